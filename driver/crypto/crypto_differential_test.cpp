// The primitives against OpenSSL on random inputs: AES-GCM sealed by OpenSSL opens with the driver's
// code (and fails with a changed byte), HMAC with keys around the block size, HKDF extract and expand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <random>
#include <vector>

#include "driver/crypto/aes_gcm.h"
#include "driver/crypto/hkdf.h"
#include "driver/crypto/sha256.h"

namespace {

// Each test gets a Mersenne Twister with a fixed seed, so every round's key, nonce, lengths and
// bytes repeat from run to run. A round number reported by SCOPED_TRACE can then be replayed
// exactly.
class CryptoDifferential : public ::testing::Test {
protected:
    std::vector<uint8_t> Random(size_t length) {
        std::vector<uint8_t> bytes(length);
        // Each byte keeps only the low 8 bits of one 32-bit draw.
        for (auto& b : bytes) b = static_cast<uint8_t>(random_());
        return bytes;
    }
    // Gives a value from 0 to limit - 1, so zero lengths do occur and exercise empty inputs.
    // `limit` must be nonzero.
    size_t Below(size_t limit) { return random_() % limit; }

    std::mt19937 random_{20261214};
};

// Reference sealer using OpenSSL AES-128-GCM with a 12-byte nonce. For GCM the ciphertext is as
// long as the plaintext, so the output is resized to match before the update.
void OpenSslSeal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce, const std::vector<uint8_t>& aad,
                 const std::vector<uint8_t>& plaintext, std::vector<uint8_t>* ciphertext, uint8_t tag[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
    int length = 0;
    // Associated data goes through an update with a null output buffer. It is skipped when empty,
    // as the plaintext update is below.
    if (!aad.empty()) {
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())), 1);
    }
    ciphertext->resize(plaintext.size());
    if (!plaintext.empty()) {
        ASSERT_EQ(
            EVP_EncryptUpdate(ctx, ciphertext->data(), &length, plaintext.data(), static_cast<int>(plaintext.size())),
            1);
    }
    // Finalisation must come before EVP_CTRL_GCM_GET_TAG, which reads the 16-byte tag that
    // finalisation completes.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &length), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(ctx);
}

TEST_F(CryptoDifferential, AesGcmOpenMatchesOpenSslSeal) {
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Plaintexts of 0 to 1499 bytes cover the empty case, whole 16-byte blocks and partial
        // last blocks. Associated data of 0 to 79 bytes does the same for the other GHASH input.
        const auto key = Random(16), nonce = Random(12), aad = Random(Below(80)), plaintext = Random(Below(1500));
        std::vector<uint8_t> ciphertext;
        uint8_t tag[16];
        OpenSslSeal(key, nonce, aad, plaintext, &ciphertext, tag);
        AES128_KEY_SCHEDULE schedule;
        Aes128ExpandKey(key.data(), &schedule);
        std::vector<uint8_t> opened(ciphertext.size());
        ASSERT_TRUE(AesGcmOpen(&schedule, nonce.data(), aad.data(), aad.size(), ciphertext.data(), ciphertext.size(),
                               tag, opened.data()));
        ASSERT_EQ(opened, plaintext);
        // Any changed byte of the associated data or the ciphertext fails the tag.
        std::vector<uint8_t> changed = ciphertext, changedAad = aad;
        // Flips the low bit of one random ciphertext byte. With no ciphertext it flips one
        // associated-data byte instead. With both empty there is nothing to change, so the round
        // ends after the round trip.
        if (!changed.empty())
            changed[Below(changed.size())] ^= 0x01;
        else if (!changedAad.empty())
            changedAad[Below(changedAad.size())] ^= 0x01;
        else
            continue;
        EXPECT_FALSE(AesGcmOpen(&schedule, nonce.data(), changedAad.data(), changedAad.size(), changed.data(),
                                changed.size(), tag, opened.data()));
    }
}

// Key lengths of 0 to 199 fall below, at and above the 64-byte SHA-256 block. That covers keys
// that are padded, used as they are, or hashed first.
TEST_F(CryptoDifferential, HmacMatchesOpenSsl) {
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto key = Random(Below(200)), message = Random(Below(300));
        uint8_t ours[32], theirs[32];
        unsigned int theirsLength = 0;
        HmacSha256(key.data(), key.size(), message.data(), message.size(), ours);
        ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), theirs,
                       &theirsLength),
                  nullptr);
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 32), std::vector<uint8_t>(theirs, theirs + theirsLength));
    }
}

TEST_F(CryptoDifferential, HkdfMatchesOpenSsl) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // The input keying material has at least one byte, while salt and info may be empty.
        // Output lengths of 1 to 300 span up to ten 32-byte expand blocks and often end in a
        // partial one.
        const auto salt = Random(Below(100)), ikm = Random(1 + Below(100)), info = Random(Below(100));
        const size_t length = 1 + Below(300);
        std::vector<uint8_t> theirs(length), ours(length);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
        if (!salt.empty()) {  // OpenSSL refuses an empty salt; it hashes as the zero salt does
            ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())), 1);
        }
        ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
        ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())), 1);
        // `derived` carries the requested length into EVP_PKEY_derive and returns the length
        // produced.
        size_t derived = length;
        ASSERT_EQ(EVP_PKEY_derive(ctx, theirs.data(), &derived), 1);
        EVP_PKEY_CTX_free(ctx);

        // The driver side extracts a 32-byte PRK, keys HMAC once with it, and then expands with
        // that single key object.
        uint8_t prk[32];
        HkdfExtract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
        HMAC_SHA256_KEY key;
        HmacSha256SetKey(&key, prk, sizeof(prk));
        ASSERT_TRUE(HkdfExpand(&key, info.data(), info.size(), ours.data(), ours.size()));
        ASSERT_EQ(ours, theirs);
    }
}

}  // namespace
