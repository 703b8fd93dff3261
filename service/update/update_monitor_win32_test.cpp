// The update monitor under Wine with the system's own answers: nothing runs as LocalSystem there,
// so the monitor ends with 5 before anything else; and the copy's deletion at the next restart is
// the pending rename that Windows keeps in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/file/file.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"
#include "service/update/update_monitor.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kPendingRenames[] = "PendingFileRenameOperations";

// The pending renames hold the path as UTF-16 text among others (NUL-separated).
bool PendingRenamesHold(const std::string& path) {
    // A failure to open the key or to read the value counts as not held, so a machine with no
    // pending renames at all gives false.
    const platform::RegistryKeyResult key = platform::SystemRegistry().OpenKey(kSessionManagerKey, platform::kKeyRead);
    if (key.error != 0) return false;
    // Reads at most 1u << 20 bytes of the value. The match below is a plain byte search, so the
    // path is found wherever it lies among the entries.
    const platform::RegistryValue value = key.key->Query(kPendingRenames, 1u << 20);
    if (value.error != 0) return false;
    std::vector<uint8_t> wanted = platform::RegistryStringData(path);
    wanted.resize(wanted.size() - 2);  // without its terminating NUL
    return std::search(value.data.begin(), value.data.end(), wanted.begin(), wanted.end()) != value.data.end();
}

// Builds a temporary install directory whose updates folder holds a copy of the monitor named with
// kUpdateMonitorPrefix, next to a setup program, and records each transaction operation the
// monitor calls.
struct Rig {
    platform::test::TempFolder folder{platform::test::FolderOfThisProgram()};
    std::string install = folder.Utf8("install");
    std::string ownProgram;
    std::string setup;
    std::vector<std::string> calls;

    Rig() {
        std::filesystem::create_directories(platform::test::PathFromUtf8(UpdatesDirectory(install)));
        ownProgram = JoinUpdatePath(UpdatesDirectory(install), std::string(kUpdateMonitorPrefix) + "1-2.exe");
        platform::AppendToFile(ownProgram, "copy");
        setup = JoinUpdatePath(install, "QVSkyAPI_Setup.exe");
        platform::AppendToFile(setup, "setup");
    }

    UpdateMonitorEnvironment Environment() {
        UpdateMonitorEnvironment environment;
        environment.ownProgramPath = ownProgram;
        // Every program passes the signer check, so no result here depends on signatures.
        environment.productSigner = [](const platform::ProgramFile&) { return true; };
        // Both operations log their call and report 0, so an empty `calls` after a run shows that
        // neither was reached.
        environment.operations.startServiceAndWait = [this](const std::string& name) {
            calls.push_back("start " + name);
            return 0u;
        };
        environment.operations.recoverUpdateTransaction = [this](const std::string&, bool) {
            calls.push_back("recover");
            return 0u;
        };
        environment.operations.isUpdateTransactionPending = [](const std::string&) { return false; };
        return environment;
    }
};

TEST(UpdateMonitorWin32Test, NothingIsLocalSystemHereSoItEndsWithFive) {
    Rig rig;
    ASSERT_FALSE(IsRunningAsLocalSystem());
    // The run returns kErrorAccessDenied without calling any operation, yet the last check finds
    // the copy's deletion already scheduled.
    EXPECT_EQ(RunUpdateMonitor(rig.setup, rig.Environment()), platform::kErrorAccessDenied);
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_TRUE(PendingRenamesHold(rig.ownProgram));
}

TEST(UpdateMonitorWin32Test, SelfDeletionIsAPendingRename) {
    Rig rig;
    const std::string other =
        JoinUpdatePath(UpdatesDirectory(rig.install), std::string(kUpdateMonitorPrefix) + "3-4.exe");
    platform::AppendToFile(other, "copy");
    // This is checked first so that the rename found afterwards comes from ScheduleSelfDeletion
    // and not from an earlier run. The second copy's own name keeps it apart from the Rig's copy.
    EXPECT_FALSE(PendingRenamesHold(other));
    UpdateMonitorEnvironment environment = rig.Environment();
    // Only the program path differs from the Rig's environment.
    environment.ownProgramPath = other;
    ScheduleSelfDeletion(environment);
    EXPECT_TRUE(PendingRenamesHold(other));
    // The file stays until the restart.
    EXPECT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(other)));
}

}  // namespace
}  // namespace qvsky::service
