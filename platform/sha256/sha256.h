// SHA-256 (FIPS 180-4). Windows: CNG (BCryptOpenAlgorithmProvider "SHA256", BCryptCreateHash,
// BCryptHashData, BCryptFinishHash). Linux: OpenSSL EVP.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvsky::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental hash. Every call fails once one has failed; Finish may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool Update(std::span<const uint8_t> bytes);
    bool Update(std::string_view bytes);
    std::optional<Sha256Digest> Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::optional<Sha256Digest> Sha256Of(std::span<const uint8_t> bytes);
std::optional<Sha256Digest> Sha256Of(std::string_view bytes);

std::string ToLowerHex(std::span<const uint8_t> bytes);

}  // namespace qvsky::platform
