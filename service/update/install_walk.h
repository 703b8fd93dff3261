// Which files belong to the installation: the rules of every walk over the install directory and of
// every path read back from the snapshot manifest. The "updates" directory and six files at the top
// (logs, block history, policy cache, staged setup program) are left out of every walk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/file_tree/file_tree.h"

namespace qvsky::service {

// The path lies in the top-level "updates" directory (or is it).
bool IsUnderUpdatesDirectory(std::string_view relativePath);

// One of the six left-out files directly in the install directory, matched without regard to case.
bool IsExcludedRootFile(std::string_view relativePath);

// Non-empty, relative, in its lexically normal form ("/" and "\" alike as separators), without "."
// or ".." elements. On Linux a "\" is refused: there it is part of a name, not a separator.
bool IsSnapshotPathAllowed(std::string_view relativePath);

// The key under which a relative path is compared with others: "\" turned into "/" and, where the
// file system folds case, lower-cased.
std::string SnapshotPathKey(std::string_view relativePath);

// `relativePath` ("/" or "\" separated) below `base`, joined with the platform's separator.
std::string PathBelow(std::string_view base, std::string_view relativePath);

// An entry of the installation that every walk must handle: a file or a folder.
struct InstallEntry {
    std::string relativePath;  // with the platform's separator
    std::string fullPath;
    bool isFolder = false;
};

// Walks the installation under the walk rules: the "updates" directory and left-out files are
// skipped; a reparse point, an unacceptable path or an entry that is neither file nor folder fails
// the walk, and so does a walk error or a visitor that answers false.
bool WalkInstallation(const std::string& installDirectory, const std::function<bool(const InstallEntry&)>& visit);

}  // namespace qvsky::service
