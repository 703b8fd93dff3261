// SHA-256 state on OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include "platform/sha256/sha256.h"

namespace qvsky::platform {

// Owns one EVP context; usable starts true only when the context was made and set up for SHA-256,
// so a failed construction makes every later Update and Finish fail instead of throwing.
struct Sha256::State {
    State() : context(EVP_MD_CTX_new()) {
        usable = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    }
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    EVP_MD_CTX* context;
    bool usable = false;  // false after a failure and after Finish
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

bool Sha256::Update(std::span<const uint8_t> bytes) {
    // Short-circuits: once unusable, EVP is no longer called and every later update fails.
    state_->usable = state_->usable && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
    return state_->usable;
}

std::optional<Sha256Digest> Sha256::Finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    const bool finished =
        state_->usable && EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 && length == digest.size();
    // Cleared whether or not finishing worked, so a second Finish or a later Update fails.
    state_->usable = false;
    if (!finished) return std::nullopt;
    return digest;
}

}  // namespace qvsky::platform
