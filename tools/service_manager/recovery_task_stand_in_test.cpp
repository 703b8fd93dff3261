// The update's recovery task on the Linux task stand-in, as the update modes use it: registered and
// verified in both forms (each over the other), run by the stand-in manager at its boot and on
// request only when armed, and removed, also when it is gone already.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/update/recovery_task.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;

class RecoveryTaskStandInTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the task store is root's";
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        install_ = folder_.Utf8("opt/QV Sky");
        std::filesystem::create_directories(install_);
        std::filesystem::create_directories(folder_.Utf8("transaction"));
        // Each program notes where it runs and what it was given.
        for (const std::string& program : {ServiceProgram(), RecoveryProgram()}) {
            std::ofstream(program) << "#!/bin/sh\necho \"$(pwd)|$1|$2\" >> '" << Log() << "'\n";
            chmod(program.c_str(), 0755);
        }
    }
    void TearDown() override {
        manager_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    std::string ServiceProgram() const { return install_ + "/QVSkyAPI"; }
    std::string RecoveryProgram() const { return folder_.Utf8("transaction/QVSkyUpdateRecovery"); }
    std::string Program(bool armed) const { return armed ? RecoveryProgram() : ServiceProgram(); }
    std::string Log() const { return folder_.Utf8("runs.log"); }

    std::vector<std::string> Runs() const {
        std::ifstream in(Log());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Run(bool armed) const {
        return std::filesystem::path(Program(armed)).parent_path().string() + "|" + kRecoverUpdateTransactionOption +
               "|" + install_;
    }

    static int RunTask() {
        const std::string command =
            std::string(QVSKY_SERVICE_MANAGER_PROGRAM) + " run-task '" + kRecoveryTaskName + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    platform::test::TempFolder folder_;
    std::string install_;
    std::unique_ptr<platform::ServiceManagerProcess> manager_;
};

TEST_P(RecoveryTaskStandInTest, RegisteredVerifiedRunOnlyWhenArmedAndRemoved) {
    const bool armed = GetParam();
    ASSERT_TRUE(RegisterRecoveryTask(Program(!armed), install_, !armed));
    ASSERT_TRUE(RegisterRecoveryTask(Program(armed), install_, armed));

    manager_ = std::make_unique<platform::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM, "boot");
    ASSERT_TRUE(manager_->Running());
    if (armed) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (Runs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Runs(), armed ? std::vector<std::string>{Run(true)} : std::vector<std::string>{});

    // On request: the armed task runs (once its boot run has ended), the dormant one is disabled.
    if (armed) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        int exitCode = RunTask();
        while (exitCode == 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            exitCode = RunTask();
        }
        EXPECT_EQ(exitCode, 0);
        while (Runs().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(Runs(), (std::vector<std::string>{Run(true), Run(true)}));
    } else {
        EXPECT_EQ(RunTask(), 0x26);  // SCHED_E_TASK_DISABLED
        EXPECT_TRUE(Runs().empty());
    }

    EXPECT_TRUE(RemoveRecoveryTask());
    EXPECT_EQ(RunTask(), 2);  // the task no longer exists
    EXPECT_TRUE(RemoveRecoveryTask());
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryTaskStandInTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Armed" : "Dormant"; });

}  // namespace
}  // namespace qvsky::service
