/*
 * Derives every path the update transaction uses by joining elements with the platform separator,
 * and splits paths into their last element and folder. The layout is fixed: updates below the
 * install directory, transaction below that, and the record, snapshot manifest, rollback snapshot
 * and recovery program inside transaction, each helper building on the one above.
 */
#include "service/update/update_paths.h"

#include <algorithm>

#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"

namespace qvsky::service {

// With '\\': base "C:\a" or "C:\a\" and name "b" both give "C:\a\b"; an empty base gives "b"
// alone.
std::string JoinUpdatePath(std::string_view base, std::string_view name) {
    const char separator = platform::PathSeparator();
    std::string joined(base);
    if (!joined.empty() && joined.back() != separator) joined.push_back(separator);
    joined += name;
    return joined;
}

namespace {

size_t LastSeparator(std::string_view path) {
    // On Windows both slashes count, so "C:\a/b.exe" splits at the '/'.
    return path.find_last_of(platform::PathSeparator() == '\\' ? std::string_view("\\/") : std::string_view("/"));
}

}  // namespace

std::string_view PathFileName(std::string_view path) {
    const size_t separator = LastSeparator(path);
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// A path whose only separator is its first character, such as "/x", gives an empty folder, the
// same as a path with none.
std::string_view PathFolder(std::string_view path) {
    const size_t separator = LastSeparator(path);
    return separator == std::string_view::npos ? std::string_view() : path.substr(0, separator);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string UpdatesDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(installDirectory, kUpdatesDirectoryName);
}

std::string TransactionDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(UpdatesDirectory(installDirectory), "transaction");
}

std::string TransactionRecordPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "transaction.json");
}

std::string SnapshotManifestPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "snapshot.json");
}

std::string RollbackSnapshotDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "rollback-snapshot");
}

std::string RecoveryProgramPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), platform::kRecoveryProgramFileName);
}

}  // namespace qvsky::service
