// The Linux stand-in's own answers: the session's objects lie in the user's own runtime folder, so
// an unprivileged user has them too, beside root's and apart from them; the session is the real
// user id; an administrator is judged as the pipes judge one; there is no elevation; a local
// socket's peer is the process at its other end.
#include "platform/desktop_system/desktop_system.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/handles/fd_linux.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/scoped_variable_linux.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr char kAsUserMarker[] = "QVSKY_DESKTOP_SYSTEM_AS_NOBODY";
// What the root side hands its unprivileged child: the name of the mutex it holds, and its runtime
// folder, which only root may write.
constexpr char kHeldNameVariable[] = "QVSKY_DESKTOP_SYSTEM_HELD_NAME";
constexpr char kRootRuntimeVariable[] = "QVSKY_DESKTOP_SYSTEM_ROOT_RUNTIME";

std::string UserFolder() {
    std::string folder;
    EXPECT_EQ(UserRuntimeDirectory(folder), 0u);
    return folder;
}

TEST(DesktopSystemLinuxTest, LocalNamesLieInTheUsersOwnFolder) {
    const std::string name = test::UniqueName("QVSkyLocal");
    bool existed = true;
    uint32_t error = 1;
    const test::OwnedHandle mutex(SystemDesktop().CreateInstanceMutex("Local\\" + name, existed, error));
    ASSERT_TRUE(mutex);
    const std::filesystem::path lock = std::filesystem::path(UserFolder()) / "mutex" / (name + ".lock");
    EXPECT_TRUE(std::filesystem::is_regular_file(lock));
    EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(RuntimeDirectory()) / "mutex" / (name + ".lock")));

    std::string server;
    ASSERT_EQ(SystemDesktop().LocalServerName("Brindlecove.Activate.7", server), 0u);
    EXPECT_EQ(server, UserFolder() + "/Brindlecove.Activate.7");
}

TEST(DesktopSystemLinuxTest, TheSessionIsTheRealUserId) {
    uint32_t session = 0xFFFFFFFF;
    ASSERT_EQ(SystemDesktop().CurrentSessionId(session), 0u);
    EXPECT_EQ(session, getuid());
}

TEST(DesktopSystemLinuxTest, ThereIsNoElevation) {
    uint32_t error = 0;
    EXPECT_EQ(SystemDesktop().StartElevated("/bin/true", "", error), nullptr);
    EXPECT_EQ(error, kErrorNotSupported);
}

TEST(DesktopSystemLinuxTest, ALocalSocketsPeerIsTheProcessAtItsOtherEnd) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd first(ends[0]);
    const UniqueFd second(ends[1]);
    EXPECT_EQ(SystemDesktop().LocalSocketPeerProcessId(first.get()), CurrentProcessId());
    EXPECT_EQ(SystemDesktop().LocalSocketPeerProcessId(-1), std::nullopt) << "not a socket";
}

// Run by the test below as nobody, with root's runtime folder and a mutex that root holds.
TEST(DesktopSystemAsUserLinuxTest, AnUnprivilegedUserHasASessionOfItsOwn) {
    if (std::getenv(kAsUserMarker) == nullptr) {
        if (!test::IsRoot()) GTEST_SKIP() << "needs root to start a child as nobody";
        const std::string name = "Local\\" + test::UniqueName("QVSkyAsUser");
        bool existed = true;
        uint32_t error = 1;
        const test::OwnedHandle held(SystemDesktop().CreateInstanceMutex(name, existed, error));
        ASSERT_TRUE(held);
        const test::ScopedVariable heldName(kHeldNameVariable, name);
        const test::ScopedVariable rootRuntime(kRootRuntimeVariable, RuntimeDirectory());
        EXPECT_EQ(test::RunTestsAsNobody("DesktopSystemAsUserLinuxTest.*", kAsUserMarker), 0);
        EXPECT_TRUE(SystemDesktop().IsAdministrator()) << "root";
        return;
    }
    // Here as nobody, with the machine's runtime folder being root's.
    const test::ScopedVariable machineRuntime("QVSKY_RUNTIME_DIR", std::string(std::getenv(kRootRuntimeVariable)));
    IDesktopSystem& system = SystemDesktop();
    uint32_t session = 0;
    ASSERT_EQ(system.CurrentSessionId(session), 0u);
    EXPECT_EQ(session, test::kNobodyId);

    const std::string name = std::getenv(kHeldNameVariable);
    bool existed = true;
    uint32_t error = 1;
    const test::OwnedHandle mine(system.CreateInstanceMutex(name, existed, error));
    ASSERT_TRUE(mine) << "error " << error;
    EXPECT_FALSE(existed) << "root's mutex of the same name is another session's";
    const test::OwnedHandle again(system.CreateInstanceMutex(name, existed, error));
    ASSERT_TRUE(again);
    EXPECT_TRUE(existed);
    EXPECT_EQ(system.CreateInstanceMutex("Global\\" + name.substr(6), existed, error), nullptr);
    EXPECT_EQ(error, kErrorAccessDenied) << "machine-wide names are root's";

    std::string server;
    ASSERT_EQ(system.LocalServerName("Brindlecove.Activate", server), 0u);
    EXPECT_EQ(server.rfind(UserFolder() + "/", 0), 0u) << server;

    EXPECT_FALSE(system.IsAdministrator());
    const test::ScopedVariable admins("QVSKY_ADMIN_GROUP", std::string("nogroup"));
    EXPECT_TRUE(system.IsAdministrator()) << "a member of the administrators' group";
}

}  // namespace
}  // namespace qvsky::platform
