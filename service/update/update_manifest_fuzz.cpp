// Any bytes as a manifest: a manifest that is accepted holds only what the checks allow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/update/update_manifest.h"

// Runs the parser on each input and traps on any breach of its contract.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::service;
    const std::string text(reinterpret_cast<const char*>(data), size);
    UpdateManifest manifest;
    std::string error;
    const bool accepted = ParseUpdateManifest(text, manifest, error);
    // Every refusal path sets a non-empty text and success leaves it cleared, so accepted must
    // equal an empty error.
    if (accepted != error.empty()) __builtin_trap();
    if (accepted) {
        // Re-derives from the accepted output the invariants the parser's checks promise; any
        // mismatch traps.
        const std::string path = "/v4/client/download/" + manifest.version + "/QVSkyAPI_Setup.exe";
        if (!ParseProductVersion(manifest.version) || !IsValidPublicationTime(manifest.published_at) ||
            manifest.size_bytes < 1 || manifest.size_bytes > kMaxUpdatePackageSize || manifest.sha256.size() != 64 ||
            manifest.download_path != path || manifest.checksum_path != path + ".sha256")
            __builtin_trap();
    }
    (void)IsNewerVersion(text.substr(0, size / 2), text.substr(size / 2));
    return 0;
}
