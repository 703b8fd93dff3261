// Builds TLS ClientHello bodies (after the 4-byte handshake header) field by field, so that tests,
// fuzz seeds and benchmarks can vary one field at a time. Hosted code only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvwarden_test {

struct ServerNameEntry {
    uint8_t type = 0;  // 0 = host_name
    std::string name;
};

struct ClientHelloFields {
    uint8_t versionMajor = 3;
    uint8_t versionMinor = 3;
    size_t sessionIdLength = 32;
    std::vector<uint8_t> cipherSuites = {0x13, 0x01, 0x13, 0x02, 0x13, 0x03};
    std::vector<uint8_t> compressionMethods = {0};
    std::vector<ServerNameEntry> names = {{0, "example.com"}};
    bool serverName = true;               // include a server_name extension
    int serverNameCopies = 1;             // how many server_name extensions
    size_t serverNameExtensionSlack = 0;  // bytes after the list inside the extension
    size_t keyShareLength = 36;           // a key_share extension of this many data bytes (0: none)
    std::vector<uint8_t> trailing;        // bytes after the extension block
};

inline void PutU16(std::vector<uint8_t>* out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

inline void PutExtension(std::vector<uint8_t>* out, uint16_t type, const std::vector<uint8_t>& data) {
    PutU16(out, type);
    PutU16(out, data.size());
    out->insert(out->end(), data.begin(), data.end());
}

inline std::vector<uint8_t> ClientHelloBody(const ClientHelloFields& f) {
    std::vector<uint8_t> body = {f.versionMajor, f.versionMinor};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(0xA0 + i));  // random
    body.push_back(static_cast<uint8_t>(f.sessionIdLength));
    for (size_t i = 0; i < f.sessionIdLength; ++i) body.push_back(static_cast<uint8_t>(i));
    PutU16(&body, f.cipherSuites.size());
    body.insert(body.end(), f.cipherSuites.begin(), f.cipherSuites.end());
    body.push_back(static_cast<uint8_t>(f.compressionMethods.size()));
    body.insert(body.end(), f.compressionMethods.begin(), f.compressionMethods.end());

    std::vector<uint8_t> extensions;
    PutExtension(&extensions, 0x002b, {0x02, 0x03, 0x04});  // supported_versions: TLS 1.3
    if (f.serverName) {
        std::vector<uint8_t> list;
        for (const auto& entry : f.names) {
            list.push_back(entry.type);
            PutU16(&list, entry.name.size());
            list.insert(list.end(), entry.name.begin(), entry.name.end());
        }
        std::vector<uint8_t> data;
        PutU16(&data, list.size());
        data.insert(data.end(), list.begin(), list.end());
        data.resize(data.size() + f.serverNameExtensionSlack);
        for (int i = 0; i < f.serverNameCopies; ++i) PutExtension(&extensions, 0x0000, data);
    }
    if (f.keyShareLength > 0) {
        std::vector<uint8_t> keyShare;
        PutU16(&keyShare, f.keyShareLength - 2);
        for (size_t i = 2; i < f.keyShareLength; ++i) keyShare.push_back(static_cast<uint8_t>(i * 13));
        PutExtension(&extensions, 0x0033, keyShare);
    }
    PutU16(&body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    body.insert(body.end(), f.trailing.begin(), f.trailing.end());
    return body;
}

// The handshake message: type 1, 24-bit length, body.
inline std::vector<uint8_t> ClientHelloMessage(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> message = {1, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                                    static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

}  // namespace qvwarden_test
