// Builds protected QUIC client Initial packets with OpenSSL alone (HKDF, AES-128-GCM, AES-128-ECB for
// the header-protection mask), independently of the driver's primitives, so that the driver's
// decryption is checked against a second implementation. Test and benchmark code only.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/testing/hex.h"

namespace qvwarden_test {

// Writes a QUIC variable-length integer in the shortest of three forms: one byte below 0x40, two
// bytes with prefix 0x40 below 0x4000, otherwise four bytes with prefix 0x80. For example, 1200
// (0x4B0) becomes 0x44 0xB0.
inline void PutVarInt(std::vector<uint8_t>* out, uint64_t value) {
    if (value < 0x40) {
        out->push_back(static_cast<uint8_t>(value));
    } else if (value < 0x4000) {
        out->push_back(static_cast<uint8_t>(0x40 | value >> 8));
        out->push_back(static_cast<uint8_t>(value));
    } else {
        for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | (value >> (8 * i))));
    }
}

// A CRYPTO frame carrying `data` at `offset`.
inline std::vector<uint8_t> CryptoFrame(uint64_t offset, const std::vector<uint8_t>& data) {
    // Frame type 0x06, followed by the offset and the data length as variable-length integers,
    // then the data itself.
    std::vector<uint8_t> frame = {0x06};
    PutVarInt(&frame, offset);
    PutVarInt(&frame, data.size());
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Fields of one client Initial for BuildInitialPacket. The defaults give a version 1 packet with a
// 4-byte packet number 2 and no source CID or token.
struct InitialPacketFields {
    uint32_t version = 1;
    std::vector<uint8_t> dcid = Hex("8394c8f03e515708");  // the DCID of RFC 9001 Appendix A
    std::vector<uint8_t> scid;
    std::vector<uint8_t> token;
    uint64_t packetNumber = 2;
    // Must be 1 to 4, since length minus one is stored in the low two bits of the first byte.
    size_t packetNumberLength = 4;
    std::vector<uint8_t> frames;  // padded with PADDING up to `packetSize`
    size_t packetSize = 1200;     // at least; grows to fit the frames
    // When set, the last tag byte is flipped after encryption, so decryption must fail
    // authentication while the header still unprotects.
    bool corruptTag = false;
};

struct InitialSecrets {
    std::vector<uint8_t> key, iv, hp;
};

namespace quic_builder_detail {

// HKDF-SHA256 in the given mode. Salt and info are passed to OpenSSL only when non-empty. The
// context is freed before any throw, and the output is cut to the length OpenSSL reports.
inline std::vector<uint8_t> Hkdf(int mode, const std::vector<uint8_t>& salt, const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& info, size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::vector<uint8_t> out(length);
    size_t outLength = length;
    bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_hkdf_mode(ctx, mode) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) == 1;
    if (ok && !salt.empty()) ok = EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1;
    if (ok && !info.empty()) ok = EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1;
    ok = ok && EVP_PKEY_derive(ctx, out.data(), &outLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HKDF failed");
    out.resize(outLength);
    return out;
}

inline std::vector<uint8_t> ExpandLabel(const std::vector<uint8_t>& secret, const std::string& label, size_t length) {
    const std::string full = "tls13 " + label;
    // The TLS 1.3 HkdfLabel: a 2-byte output length, a 1-byte label length, "tls13 " plus the
    // label, and an empty context. For "client in" with length 32 this is 00 20 0F, then the 15
    // label bytes, then 00.
    std::vector<uint8_t> info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    return Hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, secret, info, length);
}

// A non-null tag selects GCM: the AAD is fed first, then the input, and the 16-byte tag is read
// after finalising. A null tag selects a block mode with padding off, so 16 bytes in give exactly
// 16 bytes out.
inline void Aes(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key, const uint8_t* iv, const uint8_t* aad,
                size_t aadLength, const uint8_t* in, size_t length, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) == 1;
    if (ok && tag == nullptr) ok = EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (ok && aadLength > 0) ok = EVP_EncryptUpdate(ctx, nullptr, &written, aad, static_cast<int>(aadLength)) == 1;
    ok = ok && EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + written, &written) == 1;
    if (ok && tag != nullptr) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
}

}  // namespace quic_builder_detail

inline bool IsVersion2(uint32_t version) { return version == 0x6B3343CF || version == 0x709A50C4; }

inline InitialSecrets DeriveInitialSecrets(uint32_t version, const std::vector<uint8_t>& dcid) {
    using namespace quic_builder_detail;
    const bool v2 = IsVersion2(version);
    const std::vector<uint8_t> salt =
        Hex(v2 ? "0dede3def700a6db819381be6e269dcbf9bd2ed9" : "38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    // HKDF-Extract is HMAC(salt, DCID); OpenSSL's HKDF refuses the empty DCID that QUIC allows.
    std::vector<uint8_t> initial(32);
    unsigned int initialLength = 0;
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), dcid.data(), dcid.size(), initial.data(),
         &initialLength);
    // The client Initial secret. The key, IV and header-protection key are expanded from it with a
    // label prefix chosen by version.
    const std::vector<uint8_t> client = ExpandLabel(initial, "client in", 32);
    const std::string prefix = v2 ? "quicv2 " : "quic ";
    return {ExpandLabel(client, prefix + "key", 16), ExpandLabel(client, prefix + "iv", 12),
            ExpandLabel(client, prefix + "hp", 16)};
}

// The protected packet.
inline std::vector<uint8_t> BuildInitialPacket(const InitialPacketFields& f) {
    using namespace quic_builder_detail;
    // Long header with the fixed bit set (0xC0). Version 2 carries the Initial type as 1, version
    // 1 as 0. With a 4-byte packet number, version 1 gives 0xC3.
    const uint8_t type = IsVersion2(f.version) ? 1 : 0;
    std::vector<uint8_t> header = {static_cast<uint8_t>(0xC0 | type << 4 | (f.packetNumberLength - 1))};
    for (int i = 3; i >= 0; --i) header.push_back(static_cast<uint8_t>(f.version >> (8 * i)));
    header.push_back(static_cast<uint8_t>(f.dcid.size()));
    header.insert(header.end(), f.dcid.begin(), f.dcid.end());
    header.push_back(static_cast<uint8_t>(f.scid.size()));
    header.insert(header.end(), f.scid.begin(), f.scid.end());
    PutVarInt(&header, f.token.size());
    header.insert(header.end(), f.token.begin(), f.token.end());

    // Length is written as a 2-byte integer, so the size is known before it is.
    const size_t fixed = header.size() + 2 + f.packetNumberLength + 16;
    std::vector<uint8_t> payload = f.frames;
    // Zero bytes are PADDING frames. Frames longer than packetSize are kept whole, and the packet
    // grows to fit them.
    if (payload.size() + fixed < f.packetSize) payload.resize(f.packetSize - fixed, 0);
    // The header-protection sample starts 4 bytes past the packet number and is 16 bytes long, so
    // the packet number plus payload must cover at least 4 bytes ahead of the tag.
    if (payload.size() + f.packetNumberLength < 4) payload.resize(4 - f.packetNumberLength, 0);  // room for the sample
    const size_t length = f.packetNumberLength + payload.size() + 16;
    // Length counts the packet number, payload and tag. It is forced into the 2-byte form, which
    // holds values up to 0x3FFF. For example, 4 + 1162 + 16 = 1182 is written as 0x44 0x9E.
    header.push_back(static_cast<uint8_t>(0x40 | length >> 8));
    header.push_back(static_cast<uint8_t>(length));
    // Taken before the packet number bytes are appended, so it points at their first byte.
    const size_t packetNumberOffset = header.size();
    for (size_t i = f.packetNumberLength; i-- > 0;) header.push_back(static_cast<uint8_t>(f.packetNumber >> (8 * i)));

    const InitialSecrets secrets = DeriveInitialSecrets(f.version, f.dcid);
    std::vector<uint8_t> nonce = secrets.iv;
    // The nonce is the IV with the packet number XORed into its last 8 bytes, aligned big-endian.
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(f.packetNumber >> (8 * i));
    std::vector<uint8_t> packet = header;
    packet.resize(header.size() + payload.size() + 16);
    // The unprotected header, packet number included, is the AAD. The ciphertext follows the
    // header and the tag follows the ciphertext.
    Aes(EVP_aes_128_gcm(), secrets.key, nonce.data(), header.data(), header.size(), payload.data(), payload.size(),
        packet.data() + header.size(), packet.data() + header.size() + payload.size());
    if (f.corruptTag) packet.back() ^= 0x01;

    uint8_t mask[16];
    // The sample is read after any tag corruption, so the mask matches the bytes actually sent.
    Aes(EVP_aes_128_ecb(), secrets.hp, nullptr, nullptr, 0, packet.data() + packetNumberOffset + 4, 16, mask, nullptr);
    // Long headers mask only the low 4 bits of the first byte. The packet number bytes take mask
    // bytes 1 onward.
    packet[0] ^= mask[0] & 0x0F;
    for (size_t i = 0; i < f.packetNumberLength; ++i) packet[packetNumberOffset + i] ^= mask[1 + i];
    return packet;
}

}  // namespace qvwarden_test
