// Test-only: the small installation that the crash-point tables update, and the two updates: the
// programs and files they carry, the installed sets to expect, and the installed files as they are.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvsky::crash_tables {

// The programs a table prepares once (stripped and signed) in its programs folder, by file name.
inline constexpr char kInstalledProgramFile[] = "installed-service";  // the journaled service program
inline constexpr char kNewProgramFile[] = "new-service";              // the newer service program
inline constexpr char kDriverImageFile[] = "driver-image";            // the driver host
inline constexpr char kSetupProgramFile[] = "setup";                  // the setup stand-in

// The two updates: one that is committed, one whose setup program fails after the arm.
enum class Update { Good, Bad };

const char* UpdateName(Update update);
// The release file of the update in the programs folder.
std::string ReleaseFile(const std::string& programsFolder, Update update);
// The plan the update's setup program follows.
std::string UpdatePlan(Update update);

// Relative paths ("/"-joined) to content.
using FileSet = std::map<std::string, std::string>;

// The installation as the product's setup leaves it, left-out files among them.
FileSet OldInstallation(const std::string& programsFolder);
// The installed set after a committed update (without the left-out files).
FileSet NewInstalledSet(const std::string& programsFolder);
// The old installation without the left-out files.
FileSet OldInstalledSet(const std::string& programsFolder);

// The release's entries for the setup stand-in's --pack, its data files written into `dataFolder`.
std::vector<std::string> ReleaseEntries(const std::string& programsFolder, const std::string& dataFolder);

// The transaction record's path below the install directory ("/"-joined), as the journal names it.
std::string TransactionRecordFile();

// The files of the install directory outside "updates" and the left-out files.
FileSet InstalledSet(const std::string& installDirectory);

std::string ReadFileBytes(const std::string& path);

}  // namespace qvsky::crash_tables
