// The install snapshot that a rollback puts back exactly: a copy of every installed file in the
// snapshot tree, with each copy's size and SHA-256 in the manifest "snapshot.json".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/update/program_trust.h"

namespace qvsky::service {

struct SnapshotEntry {
    std::string path;  // relative to the install directory, elements joined by "/"
    uint64_t size = 0;
    std::string sha256;

    bool operator==(const SnapshotEntry&) const = default;
};

inline constexpr size_t kMaxSnapshotFiles = 8192;
inline constexpr uint64_t kMaxSnapshotBytes = 0x80000000;
inline constexpr uint64_t kMaxSnapshotManifestBytes = 0x1000000;

// What the snapshot operations check program files with, and how they read a file's size (a test
// can make files look larger than they are).
struct SnapshotChecks {
    ServiceProgramTrust trust;
    std::function<std::optional<uint64_t>(const std::string& path)> fileSize;
};

bool TakeRollbackSnapshot(const std::string& installDirectory, std::vector<SnapshotEntry>& entries,
                          const SnapshotChecks& checks = {});
bool WriteSnapshotManifest(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries);
bool ReadSnapshotManifest(const std::string& installDirectory, std::vector<SnapshotEntry>& entries);
// The manifest's text, all or nothing: `entries` is filled only when every check passes.
bool ParseSnapshotManifest(std::string_view bytes, std::vector<SnapshotEntry>& entries);
bool VerifyRollbackSnapshot(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries,
                            const SnapshotChecks& checks = {});

// The keys (SnapshotPathKey) of the entries' paths.
std::set<std::string> KeptSnapshotPaths(const std::vector<SnapshotEntry>& entries);

bool RemoveFilesNotInSnapshot(const std::string& installDirectory, const std::set<std::string>& keptPaths);
bool RestoreRollbackSnapshot(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries,
                             const SnapshotChecks& checks = {});
bool FlushInstallTree(const std::string& installDirectory);

}  // namespace qvsky::service
