#include "tools/update_crash_tables/installation.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/program_names/program_names.h"
#include "platform/testing/file_journal.h"
#include "platform/testing/test_support.h"
#include "service/update/install_walk.h"
#include "service/update/update_paths.h"
#include "service/update/update_service_control.h"

namespace qvsky::crash_tables {
namespace {

namespace fs = std::filesystem;
using platform::test::PathFromUtf8;

// A path formed below the root folder, as below the install directory.
std::string BelowInstallation(const std::string& path) { return path.substr(path.find_first_not_of('/')); }

// Where the driver package's file lies below the install directory.
std::string DriverPackageFile() { return BelowInstallation(service::DriverPackagePath("/")); }

// The prepared program's whole content, so a set holds the exact bytes an installed copy must
// match.
std::string Program(const std::string& programsFolder, const char* name) {
    return ReadFileBytes(programsFolder + "/" + name);
}

// A data file's path below the install directory and its exact content, used both to write the
// release's source and to expect the result.
struct DataFile {
    const char* path;
    const char* content;
};

// The update's data files: one replaced, one added.
constexpr DataFile kReplaced{"bin/engine.dat", "engine 2\n"};
// Its folder is absent from the old installation, so the update must create it.
constexpr DataFile kAdded{"plugins/added.dat", "added by the update\n"};
// The file the update deletes.
constexpr char kDeleted[] = "obsolete.dat";

}  // namespace

// These words also name the release and plan files and the case's command-line argument.
const char* UpdateName(Update update) { return update == Update::Good ? "good" : "bad"; }

std::string ReleaseFile(const std::string& programsFolder, Update update) {
    return programsFolder + "/release-" + UpdateName(update);
}

// The Good update gets an empty plan; PackRelease writes the text to plan-<name> and packs it with
// the release.
std::string UpdatePlan(Update update) { return update == Update::Good ? "" : "fail validate\n"; }

FileSet OldInstallation(const std::string& programsFolder) {
    FileSet files = OldInstalledSet(programsFolder);
    files["qvskyapi.log"] = "the service's log before the update\n";
    files["cache.bin"] = "the policy cache before the update\n";
    return files;
}

// Reads the prepared programs folder, so PrepareTablePrograms must have run first.
FileSet OldInstalledSet(const std::string& programsFolder) {
    return {
        {platform::kServiceProgramFileName, Program(programsFolder, kInstalledProgramFile)},
        {DriverPackageFile(), Program(programsFolder, kDriverImageFile)},
        {"bin/engine.dat", "engine 1\n"},
        {kDeleted, "a file the update deletes\n"},
    };
}

// A committed update leaves the driver package untouched.
FileSet NewInstalledSet(const std::string& programsFolder) {
    FileSet files = OldInstalledSet(programsFolder);
    files[platform::kServiceProgramFileName] = Program(programsFolder, kNewProgramFile);
    files[kReplaced.path] = kReplaced.content;
    files[kAdded.path] = kAdded.content;
    files.erase(kDeleted);
    return files;
}

// Entries read "put:<relative>=<source>" or "delete:<relative>". The program's source stays in the
// programs folder, while the data files are rewritten, truncated, on each call.
std::vector<std::string> ReleaseEntries(const std::string& programsFolder, const std::string& dataFolder) {
    std::vector<std::string> entries = {std::string("put:") + platform::kServiceProgramFileName + "=" + programsFolder +
                                        "/" + kNewProgramFile};
    for (const DataFile& file : {kReplaced, kAdded}) {
        const fs::path source = PathFromUtf8(dataFolder) / PathFromUtf8(file.path);
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary | std::ios::trunc) << file.content;
        entries.push_back(std::string("put:") + file.path + "=" + platform::test::Utf8FromPath(source));
    }
    entries.push_back(std::string("delete:") + kDeleted);
    return entries;
}

// Strips the leading slashes of a path formed under "/", so it matches the journal's relative
// names.
std::string TransactionRecordFile() { return BelowInstallation(service::TransactionRecordPath("/")); }

// A missing install directory gives an empty set, because the error_code constructor then yields
// the end iterator.
FileSet InstalledSet(const std::string& installDirectory) {
    FileSet files;
    const fs::path root = PathFromUtf8(installDirectory);
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(root, error); entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
        const std::string relative = entry->path().lexically_relative(root).generic_string();
        // Skips the updates tree without descending into it, so staged files never count as
        // installed.
        if (service::IsUnderUpdatesDirectory(relative)) {
            if (entry->is_directory()) entry.disable_recursion_pending();
            continue;
        }
        // Only regular files are kept; folders appear only through the paths of their files.
        if (entry->is_regular_file() && !service::IsExcludedRootFile(relative)) {
            files[relative] = ReadFileBytes(platform::test::Utf8FromPath(entry->path()));
        }
    }
    return files;
}

std::string ReadFileBytes(const std::string& path) { return platform::test::ReadWholeFile(path); }

}  // namespace qvsky::crash_tables
