// SHA-256 through CNG. Each hash owns its algorithm provider and the hash-object buffer that CNG
// asks the caller to supply; a failed step poisons the hash so that no partial digest comes out.
#include "platform/sha256/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <vector>

namespace qvsky::platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> hashObject;
    bool usable = false;

    State() {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            algorithm = nullptr;
            return;
        }
        DWORD objectLength = 0;
        ULONG copied = 0;
        if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                              sizeof objectLength, &copied, 0))) {
            return;
        }
        hashObject.resize(objectLength);
        if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, hashObject.data(), objectLength, nullptr, 0, 0))) {
            hash = nullptr;
            return;
        }
        usable = true;
    }

    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

bool Sha256::Update(std::span<const uint8_t> bytes) {
    // BCryptHashData takes a ULONG length, so very large spans go in slices.
    constexpr size_t kMaxSlice = 1u << 30;
    while (state_->usable && !bytes.empty()) {
        const size_t slice = std::min(bytes.size(), kMaxSlice);
        state_->usable = BCRYPT_SUCCESS(
            BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(slice), 0));
        bytes = bytes.subspan(slice);
    }
    return state_->usable;
}

std::optional<Sha256Digest> Sha256::Finish() {
    if (!state_->usable) return std::nullopt;
    // A finished CNG hash cannot take more data or be finished again.
    state_->usable = false;
    Sha256Digest digest{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace qvsky::platform
