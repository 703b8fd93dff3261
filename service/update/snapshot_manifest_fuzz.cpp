// The snapshot manifest reader on arbitrary bytes: it never crashes, fills the entries only when it
// accepts, and every accepted path passes the walk rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "service/update/install_walk.h"
#include "service/update/rollback_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::service;
    std::vector<SnapshotEntry> entries;
    const bool accepted = ParseSnapshotManifest(std::string_view(reinterpret_cast<const char*>(data), size), entries);
    if (accepted == entries.empty()) std::abort();
    for (const SnapshotEntry& entry : entries) {
        if (!IsSnapshotPathAllowed(entry.path) || entry.sha256.size() != 64) std::abort();
    }
    return 0;
}
