/*
 * Applies the installation's path rules while walking the install directory. The helpers split
 * paths on both "/" and "\", and compare names with or without case as the platform's file names
 * require. WalkInstallation applies the rules in order to each entry the platform walk yields: the
 * updates folder is skipped whole, left-out top-level files are passed over, and an unacceptable
 * path, a reparse point or any other kind of entry stops the walk as a failure. Every remaining
 * entry goes to the visitor, and a false answer from it also stops and fails the walk.
 */
#include "service/update/install_walk.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"
#include "service/common/module_paths.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// Splits on either separator and keeps empty elements. For example, "a//b" gives a, "", b; "a/"
// gives a, ""; and an empty path gives one empty element. IsSnapshotPathAllowed relies on these
// empty elements to refuse such paths.
std::vector<std::string_view> ElementsOf(std::string_view path) {
    std::vector<std::string_view> elements;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i])) {
            elements.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return elements;
}

bool NamesEqual(std::string_view first, std::string_view second) {
    return platform::FileNamesIgnoreCase() ? LowerAscii(first) == LowerAscii(second) : first == second;
}

}  // namespace

bool IsUnderUpdatesDirectory(std::string_view relativePath) {
    const std::vector<std::string_view> elements = ElementsOf(relativePath);
    // Only the first element is tested, so "updates/x" is inside but "a/updates" is not.
    return !elements.empty() && NamesEqual(elements.front(), kUpdatesDirectoryName);
}

bool IsExcludedRootFile(std::string_view relativePath) {
    // A path with any separator is below the top level, so it is never one of the left-out files.
    if (std::any_of(relativePath.begin(), relativePath.end(), IsSeparator)) return false;
    const std::array<std::string_view, 6> names = {kLogFileName,          kLogBackupFileName,
                                                   "qvskyapi_blocks.log", "qvskyapi_blocks.old.log",
                                                   "cache.bin",           platform::kSetupProgramFileName};
    // Unlike IsUnderUpdatesDirectory, this comparison ignores case on every platform, not only
    // where file names fold case.
    const std::string lower = LowerAscii(relativePath);
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return LowerAscii(name) == lower; });
}

bool IsSnapshotPathAllowed(std::string_view relativePath) {
    if (relativePath.empty() || IsSeparator(relativePath.front())) return false;
    if (platform::PathSeparator() == '/' && relativePath.find('\\') != std::string_view::npos) return false;
    // A drive letter makes the path absolute or drive-relative.
    if (relativePath.size() >= 2 && relativePath[1] == ':') return false;
    for (const std::string_view element : ElementsOf(relativePath)) {
        // An empty element is a doubled or trailing separator, which the normal form does not have.
        if (element.empty() || element == "." || element == "..") return false;
    }
    return true;
}

std::string SnapshotPathKey(std::string_view relativePath) {
    std::string key(relativePath);
    std::replace(key.begin(), key.end(), '\\', '/');
    // For example, "A\b.txt" gives the key "a/b.txt" where case folds and "A/b.txt" elsewhere, so
    // two spellings of one path get the same key.
    return platform::FileNamesIgnoreCase() ? LowerAscii(key) : key;
}

std::string PathBelow(std::string_view base, std::string_view relativePath) {
    std::string relative(relativePath);
    const char separator = platform::PathSeparator();
    // Both separators become the platform's own before joining, so on a "/" platform "a\b" is
    // joined as "a/b".
    std::replace_if(relative.begin(), relative.end(), IsSeparator, separator);
    return JoinUpdatePath(base, relative);
}

bool WalkInstallation(const std::string& installDirectory, const std::function<bool(const InstallEntry&)>& visit) {
    bool failed = false;
    const uint32_t error = platform::WalkFolderTree(installDirectory, [&](const platform::TreeEntry& entry) {
        // SkipFolder keeps the walk out of everything below the updates folder, not just the
        // folder entry itself.
        if (IsUnderUpdatesDirectory(entry.relativePath)) return platform::WalkStep::SkipFolder;
        if (IsExcludedRootFile(entry.relativePath)) return platform::WalkStep::Continue;
        if (!IsSnapshotPathAllowed(entry.relativePath) || entry.kind == platform::TreeEntryKind::ReparsePoint ||
            entry.kind == platform::TreeEntryKind::Other) {
            // The flag records stops chosen here, and the result requires both it and the walk's
            // own error to be clear.
            failed = true;
            return platform::WalkStep::Stop;
        }
        // The full path is joined from the entry's relative path as given, which already uses the
        // platform's separator.
        const InstallEntry found{entry.relativePath, JoinUpdatePath(installDirectory, entry.relativePath),
                                 entry.kind == platform::TreeEntryKind::Folder};
        if (!visit(found)) {
            failed = true;
            return platform::WalkStep::Stop;
        }
        return platform::WalkStep::Continue;
    });
    return error == 0 && !failed;
}

}  // namespace qvsky::service
