// Where the update transaction keeps its files, all below the install directory. Elements are joined
// with the platform's separator, never with a leading one.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::service {

inline constexpr std::string_view kUpdatesDirectoryName = "updates";

// `base` followed by the separator and `name`; one separator also when `base` ends in one.
std::string JoinUpdatePath(std::string_view base, std::string_view name);

// The last element of a path and the path above it (empty when it has no separator); on Windows
// both '\\' and '/' separate.
std::string_view PathFileName(std::string_view path);
std::string_view PathFolder(std::string_view path);

// The product's own names match in any letter case on every system; ASCII letters alone are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

std::string UpdatesDirectory(std::string_view installDirectory);
std::string TransactionDirectory(std::string_view installDirectory);
std::string TransactionRecordPath(std::string_view installDirectory);
std::string SnapshotManifestPath(std::string_view installDirectory);
std::string RollbackSnapshotDirectory(std::string_view installDirectory);
std::string RecoveryProgramPath(std::string_view installDirectory);

}  // namespace qvsky::service
