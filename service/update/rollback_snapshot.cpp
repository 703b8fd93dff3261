/*
 * Copies every file the installation walk visits into an owner-only snapshot tree and records each
 * copy's relative path, size and SHA-256 as entries, which are written to and read from a JSON
 * manifest. A rollback reads the manifest and verifies every mirror against its entry. It then
 * restores: files whose keys are not among the entries are deleted and emptied folders removed,
 * then each mirror is copied to a per-process temporary beside its target, checked, and moved into
 * place. Taking and parsing both enforce the file and byte limits, and take, verify and restore
 * each end by checking the service program against checks.trust. Every step returns false at its
 * first failure and leaves what it already changed, so a rollback that stopped partway is finished
 * by running it again.
 */
#include "service/update/rollback_snapshot.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/file/file.h"
#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "service/update/install_walk.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

using Json = nlohmann::json;

// Accepts exactly 64 characters from 0-9 and a-f only, so an upper-case or shortened digest in a
// manifest is refused before anything is compared.
bool IsLowerHexDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes everything before the last platform separator. A path without one gives an empty string,
// which HasFolder treats as a folder that already exists.
std::string ParentOf(const std::string& path) {
    const size_t separator = path.find_last_of(platform::PathSeparator());
    return separator == std::string::npos ? std::string{} : path.substr(0, separator);
}

bool HasFolder(const std::string& path) { return path.empty() || platform::CreateFolderWithParents(path) == 0; }

// A test can set checks.fileSize to report sizes larger than the real files; otherwise the size
// comes from the file system.
std::optional<uint64_t> SizeOf(const SnapshotChecks& checks, const std::string& path) {
    return checks.fileSize ? checks.fileSize(path) : platform::QueryFileSize(path);
}

// Counts path elements so that folders can be sorted deepest first: with '/' as the separator,
// "a/b/c" has two separators plus one, giving 3.
size_t ElementCount(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), platform::PathSeparator())) + 1;
}

// True only for an existing entry that is neither a folder nor a reparse point, so a mirror
// replaced by a folder or a link fails verification.
bool IsRegularFile(const std::string& path) {
    uint32_t attributes = 0;
    return platform::QueryAttributes(path, attributes) == 0 &&
           (attributes & (platform::kFileAttributeFolder | platform::kFileAttributeReparsePoint)) == 0;
}

// A file object must have exactly the three members path, sha256 and size, with size an unsigned
// integer. A negative, fractional or quoted size is refused, and so is a fourth member. The path
// must also pass IsSnapshotPathAllowed.
bool EntryFromJson(const Json& element, SnapshotEntry& entry) {
    if (!element.is_object() || element.size() != 3 || !element.contains("path") || !element.contains("sha256") ||
        !element.contains("size") || !element["path"].is_string() || !element["sha256"].is_string() ||
        !element["size"].is_number_unsigned()) {
        return false;
    }
    entry = {element["path"].get<std::string>(), element["size"].get<uint64_t>(), element["sha256"].get<std::string>()};
    return IsSnapshotPathAllowed(entry.path) && IsLowerHexDigest(entry.sha256);
}

}  // namespace

// The file count is checked before the size is read, so the file after kMaxSnapshotFiles fails,
// and sizes add up against kMaxSnapshotBytes. Each copy is flushed and hashed against its source,
// and its path is stored with '/' separators. On a false return, entries may hold the files listed
// so far.
bool TakeRollbackSnapshot(const std::string& installDirectory, std::vector<SnapshotEntry>& entries,
                          const SnapshotChecks& checks) {
    entries.clear();
    const std::string tree = RollbackSnapshotDirectory(installDirectory);
    // The update folders are root's alone on Linux.
    if (platform::CreateFolderWithParents(tree, platform::FolderAccess::OwnerOnly) != 0) return false;
    uint64_t total = 0;
    const bool walked = WalkInstallation(installDirectory, [&](const InstallEntry& entry) {
        const std::string mirror = JoinUpdatePath(tree, entry.relativePath);
        if (entry.isFolder) return platform::CreateFolderWithParents(mirror, platform::FolderAccess::OwnerOnly) == 0;
        if (entries.size() >= kMaxSnapshotFiles) return false;
        const std::optional<uint64_t> size = SizeOf(checks, entry.fullPath);
        // Comparing with the room that is left, instead of adding first, cannot overflow. With
        // 0x80000000 - 23 bytes already counted, a 23-byte file fits exactly and a 24-byte file is
        // refused.
        if (!size || *size > kMaxSnapshotBytes - total) return false;
        total += *size;
        if (platform::CreateFolderWithParents(ParentOf(mirror), platform::FolderAccess::OwnerOnly) != 0 ||
            platform::CopyFileReplacing(entry.fullPath, mirror) != 0 || !FlushFileDurably(mirror)) {
            return false;
        }
        const std::string digest = FileSha256Hex(entry.fullPath);
        // An empty digest means the source could not be hashed. A mirror that hashes differently
        // from its source fails the whole snapshot.
        if (digest.empty() || FileSha256Hex(mirror) != digest) return false;
        std::string path = entry.relativePath;
        std::replace(path.begin(), path.end(), '\\', '/');
        entries.push_back({path, *size, digest});
        return true;
    });
    // A walk stopped by any failing step is refused, and so is an installation with no file at
    // all.
    if (!walked || entries.empty()) return false;
    // Entries are kept in byte order of their paths, which is also the order the manifest lists
    // them in.
    std::sort(entries.begin(), entries.end(),
              [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.path < b.path; });
    // It is the mirrored copy of the service program that must pass the trust check, so a snapshot
    // without a trusted program is never reported as taken.
    return VerifyInstalledServiceProgram(JoinUpdatePath(tree, platform::kServiceProgramFileName), checks.trust);
}

bool WriteSnapshotManifest(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries) {
    std::string text;
    try {
        Json files = Json::array();
        for (const SnapshotEntry& entry : entries) {
            files.push_back({{"path", entry.path}, {"sha256", entry.sha256}, {"size", entry.size}});
        }
        const Json root = {{"files", std::move(files)}, {"schema", 1u}};
        // The output is compact. The default nlohmann object type orders keys, giving "files"
        // before "schema" and path, sha256, size within each file. The strict handler throws on
        // text that is not valid UTF-8, and the catch turns that into false.
        text = root.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return false;
    }
    return WriteFileAtomically(SnapshotManifestPath(installDirectory), text);
}

bool ReadSnapshotManifest(const std::string& installDirectory, std::vector<SnapshotEntry>& entries) {
    entries.clear();
    std::string bytes;
    return ReadFileLimited(SnapshotManifestPath(installDirectory), kMaxSnapshotManifestBytes, bytes) &&
           ParseSnapshotManifest(bytes, entries);
}

bool ParseSnapshotManifest(std::string_view bytes, std::vector<SnapshotEntry>& entries) {
    entries.clear();
    // Empty input, or input over 16 MiB, is refused before parsing.
    if (bytes.empty() || bytes.size() > kMaxSnapshotManifestBytes) return false;
    std::vector<SnapshotEntry> read;
    try {
        // Exceptions are enabled and comments are not allowed, so any syntax error ends in the
        // catch below.
        const Json root = Json::parse(bytes, nullptr, true, false);
        // The root must hold exactly schema and files, and schema must be the unsigned integer 1.
        // A schema of 2, of 1.0 or a missing schema is refused.
        if (!root.is_object() || root.size() != 2 || !root.contains("schema") || !root["schema"].is_number_unsigned() ||
            root["schema"].get<uint64_t>() != 1 || !root.contains("files")) {
            return false;
        }
        const Json& files = root["files"];
        if (!files.is_array() || files.empty() || files.size() > kMaxSnapshotFiles) return false;
        uint64_t total = 0;
        std::set<std::string> keys;
        for (const Json& element : files) {
            SnapshotEntry entry;
            if (!EntryFromJson(element, entry) || entry.size > kMaxSnapshotBytes - total) return false;
            total += entry.size;
            // Two entries whose paths give the same SnapshotPathKey refuse the whole manifest.
            // Restore uses the same key to decide which installed files to keep.
            if (!keys.insert(SnapshotPathKey(entry.path)).second) return false;
            read.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        return false;
    }
    // The output changes only here, after every element has passed, so a refused manifest leaves
    // entries empty.
    entries = std::move(read);
    return true;
}

bool VerifyRollbackSnapshot(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries,
                            const SnapshotChecks& checks) {
    const std::string tree = RollbackSnapshotDirectory(installDirectory);
    // Every mirror is checked before restore deletes anything, so a changed or missing mirror
    // stops the rollback with the installation untouched.
    for (const SnapshotEntry& entry : entries) {
        const std::string mirror = PathBelow(tree, entry.path);
        if (!IsRegularFile(mirror) || platform::QueryFileSize(mirror) != entry.size ||
            FileSha256Hex(mirror) != entry.sha256) {
            return false;
        }
    }
    return VerifyInstalledServiceProgram(JoinUpdatePath(tree, platform::kServiceProgramFileName), checks.trust);
}

std::set<std::string> KeptSnapshotPaths(const std::vector<SnapshotEntry>& entries) {
    std::set<std::string> kept;
    for (const SnapshotEntry& entry : entries) kept.insert(SnapshotPathKey(entry.path));
    return kept;
}

bool RemoveFilesNotInSnapshot(const std::string& installDirectory, const std::set<std::string>& keptPaths) {
    std::vector<std::string> folders;
    const bool walked = WalkInstallation(installDirectory, [&](const InstallEntry& entry) {
        if (entry.isFolder) {
            folders.push_back(entry.fullPath);
            return true;
        }
        // A file whose key is not kept is deleted, and a failed deletion stops the walk and
        // returns false. Files the walk leaves out are never visited, so they stay.
        return keptPaths.count(SnapshotPathKey(entry.relativePath)) != 0 || platform::RemoveFile(entry.fullPath) == 0;
    });
    if (!walked) return false;
    // Folders are tried deepest first, so a child emptied by the deletions is removed before its
    // parent is tried. The stable sort keeps walk order among folders of equal depth.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return ElementCount(a) > ElementCount(b); });
    // A folder that still holds files (kept or left-out ones) stays.
    for (const std::string& folder : folders) platform::RemoveEmptyFolder(folder);
    return true;
}

bool RestoreRollbackSnapshot(const std::string& installDirectory, const std::vector<SnapshotEntry>& entries,
                             const SnapshotChecks& checks) {
    if (!RemoveFilesNotInSnapshot(installDirectory, KeptSnapshotPaths(entries))) return false;
    const std::string tree = RollbackSnapshotDirectory(installDirectory);
    // The suffix is per process: process 4242 writes "bin/engine.dll.restore.4242". A temporary
    // left by a crashed run is therefore not a kept path, and a later run's deletion pass treats
    // it like any other unlisted file.
    const std::string suffix = ".restore." + std::to_string(platform::CurrentProcessId());
    for (const SnapshotEntry& entry : entries) {
        const std::string target = PathBelow(installDirectory, entry.path);
        const std::string temporary = target + suffix;
        // Recreates the parent folders of each listed file if the update or the deletion pass
        // removed them. Folders that hold no listed file do not come back.
        if (!HasFolder(ParentOf(target))) return false;
        // Clears a temporary of the same name left by an earlier attempt; a failure here is
        // ignored.
        platform::RemoveFile(temporary);
        // The target is touched only by the final move, which happens after the copy is flushed
        // and its digest matches the entry.
        const bool restored = platform::CopyFileReplacing(PathBelow(tree, entry.path), temporary) == 0 &&
                              FlushFileDurably(temporary) && FileSha256Hex(temporary) == entry.sha256 &&
                              platform::MoveFileWriteThrough(temporary, target) == 0;
        if (!restored) {
            platform::RemoveFile(temporary);
            return false;
        }
    }
    // The restored service program must pass the trust check for the rollback to count as done.
    return VerifyInstalledServiceProgram(JoinUpdatePath(installDirectory, platform::kServiceProgramFileName),
                                         checks.trust);
}

// Flushes every walked file. A walk that finds no file returns false even though nothing failed.
bool FlushInstallTree(const std::string& installDirectory) {
    size_t flushed = 0;
    const bool walked = WalkInstallation(installDirectory, [&](const InstallEntry& entry) {
        if (entry.isFolder) return true;
        ++flushed;
        return FlushFileDurably(entry.fullPath);
    });
    return walked && flushed > 0;
}

}  // namespace qvsky::service
