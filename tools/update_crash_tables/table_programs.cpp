#include "tools/update_crash_tables/table_programs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "service/trust/testing/signed_programs.h"
#include "tools/update_crash_tables/installation.h"

namespace qvsky::crash_tables {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Output goes to stderr, keeping the caller's stdout clean; only a shell exit status of 0 counts
// as success.
bool Run(const std::string& command) { return std::system((command + " >&2").c_str()) == 0; }

std::string Strip(const std::string& from, const std::string& to) {
    return Run("strip --strip-all -o " + Quoted(to) + " " + Quoted(from)) ? "" : "cannot strip " + from;
}

std::string Sign(const std::string& from, const std::string& to) {
    return service::test::SignAsProduct(QVSKY_SIGN_FILE_PROGRAM, from, to) ? "" : "cannot sign " + from;
}

std::string StripAndSign(const std::string& program, const std::string& to) {
    return service::test::StripAndSignAsProduct(QVSKY_SIGN_FILE_PROGRAM, program, to)
               ? ""
               : "cannot strip and sign " + program;
}

// Both updates share folder/data, whose files ReleaseEntries rewrites with the same content. The
// packed file is signed into release-<name>, and the ".unsigned" copy is removed whether or not
// signing worked.
std::string PackRelease(const std::string& folder, Update update) {
    const std::string plan = folder + "/plan-" + UpdateName(update);
    std::ofstream(plan, std::ios::binary | std::ios::trunc) << UpdatePlan(update);
    const std::string packed = ReleaseFile(folder, update) + ".unsigned";
    std::string command = Quoted(folder + "/" + kSetupProgramFile) + " --pack " + Quoted(packed) + " " + Quoted(plan);
    for (const std::string& entry : ReleaseEntries(folder, folder + "/data")) command += " " + Quoted(entry);
    if (!Run(command)) return std::string("cannot pack the ") + UpdateName(update) + " release";
    const std::string error = Sign(packed, ReleaseFile(folder, update));
    fs::remove(packed);
    return error;
}

}  // namespace

std::string PrepareTablePrograms(const std::string& programsFolder) {
    std::error_code ignored;
    fs::remove_all(programsFolder, ignored);
    fs::create_directories(programsFolder);
    fs::permissions(programsFolder, fs::perms::owner_all);
    const std::string folder = programsFolder + "/";
    // All four steps run in list order before any result is checked, so a failure returns the
    // first message.
    for (const std::string& error : {StripAndSign(QVSKY_API_JOURNALED_PROGRAM, folder + kInstalledProgramFile),
                                     StripAndSign(QVSKY_API_NEWER_PROGRAM, folder + kNewProgramFile),
                                     Strip(QVWARDEN_HOST_PROGRAM, folder + kDriverImageFile),
                                     Strip(QVSKY_TEST_SETUP_PROGRAM, folder + kSetupProgramFile)}) {
        if (!error.empty()) return error;
    }
    for (const Update update : {Update::Good, Update::Bad}) {
        if (std::string error = PackRelease(programsFolder, update); !error.empty()) return error;
    }
    return {};
}

}  // namespace qvsky::crash_tables
