// The service updating itself on Linux, end to end, as root: QVSkyAPI 4.0.6.0, signed by the product
// signer, installed in a module folder below a folder only root may change, with the driver package
// file beside it (byte for byte the driver host that runs as "QVWarden") and its recovery task made
// dormant by its own mode, under a stand-in service manager of the test's own. The test cloud
// publishes a release: the stand-in setup program carrying the service program 4.0.7.0 and a file
// the release adds, signed by the product signer; the first update check is brought to the first
// poll. The service downloads, proves and stages the release and hands it to its monitor copy, which
// runs it; the setup program arms the transaction with the new service program, stops the service,
// replaces the files, validates the driver, starts the service and validates it.
// A good release ends with 4.0.7.0 answering on the control pipe, the record committed; a release
// that fails after the arm ends rolled back, with the old files and 4.0.6.0 answering and the staged
// setup program gone. Either way the recovery task is dormant, the service's configuration is its
// normal one, the driver runs (a good update never stopped its host), and the monitor copy waits in
// the list of files deleted at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/delete_at_restart/delete_at_restart_linux.h"
#include "platform/program_names/program_names.h"
#include "platform/scheduled_tasks/task_store_linux.h"
#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/test_support.h"
#include "service/cloud/status_sync.h"
#include "service/trust/testing/signed_programs.h"
#include "service/update/recovery_task.h"
#include "service/update/service_update_configuration.h"
#include "service/update/update_monitor_launch.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_store.h"
#include "tests/end_to_end/testing/service_program_fixture.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace p = platform;
using testing::Await;
using testing::Field;
using testing::kServiceName;
using testing::RunCommand;

constexpr char kOldVersion[] = "4.0.6.0";
constexpr char kNewVersion[] = "4.0.7.0";
constexpr char kReleasePath[] = "update/release/4.0.7.0/2026-12-01T08:30:00Z";
constexpr char kDownloadPath[] = "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.exe";
// A file of the release that the old installation does not have.
constexpr char kAddedFile[] = "notes/release.txt";
// From the service's start to the monitor's end: a download, two signature checks, a snapshot and
// two starts of large sanitizer programs.
constexpr auto kUpdatePatience = 240s;

struct ReleaseCase {
    const char* name;
    const char* plan;  // the setup program's plan
    UpdateTransactionPhase phase;
    bool installed;  // the release's files are the installation's afterwards
    // The driver host runs on in the process it had before the update (checked only then: a rollback
    // stops the new service, whose orderly stop without a hand-off stops the driver, and starts the
    // driver again).
    bool sameDriverHost;
};

const ReleaseCase kReleaseCases[] = {
    {"Good", "", UpdateTransactionPhase::Committed, true, true},
    {"FailsAfterTheArm", "fail validate\n", UpdateTransactionPhase::RolledBack, false, false},
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class SelfUpdateTest : public testing::ServiceProgramFixture, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    SelfUpdateTest() : ServiceProgramFixture(p::test::FolderOfThisProgram()) {}

    // The old and the new service program, signed once for every case; and the trust of the
    // code-signing stand-in, the test state folder's roots and revocation lists (each case's fixture
    // points the state folder at one of its own).
    static void SetUpTestSuite() {
        if (const char* testState = std::getenv("QVSKY_STATE_DIR")) trustFrom_ = testState;
        if (!p::test::IsRoot() || test::SigningPkiDirectory().empty()) return;
        programs_ = std::make_unique<p::test::TempFolder>();
        oldProgram_ = programs_->Utf8("old");
        newProgram_ = programs_->Utf8("new");
        programsSigned_ = test::StripAndSignAsProduct(QVSKY_SIGN_FILE_PROGRAM, QVSKY_API_PROGRAM, oldProgram_) &&
                          test::StripAndSignAsProduct(QVSKY_SIGN_FILE_PROGRAM, QVSKY_API_NEWER_PROGRAM, newProgram_);
    }
    static void TearDownTestSuite() { programs_.reset(); }

    void SetUp() override {
        if (!p::test::IsRoot()) GTEST_SKIP() << "only root passes the update modes' caller check";
        if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI (QVSKY_TEST_PKI_DIR)";
        if (trustFrom_.empty() || !fs::exists(trustFrom_ + "/code-signing-roots.pem")) {
            GTEST_SKIP() << "no code-signing roots in the test state folder (QVSKY_STATE_DIR)";
        }
        // The manager's environment reaches the service and, through it, the monitor and the setup.
        setenv(kFirstUpdateCheckDelayVariable, "0", 1);
        ServiceProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(test::CopyCodeSigningTrust(trustFrom_, folder_.Utf8("state")));

        // The service's log tells the update's road when a case fails.
        test::WriteBytes(configPath_,
                         std::string(R"({"clientCredential":")") + testing::kTestCredential + R"(","debugMode":true})");
        // The installation: the signed service program and the driver package's file.
        fs::remove(programPath_);
        ASSERT_TRUE(programsSigned_);
        fs::copy_file(oldProgram_, programPath_, fs::copy_options::overwrite_existing);
        const std::string driverPackage = DriverPackagePath(apiFolder_);
        ASSERT_FALSE(driverPackage.empty());
        fs::create_directories(fs::path(driverPackage).parent_path());
        fs::copy_file(QVWARDEN_HOST_PROGRAM, driverPackage);
        const testing::Output dormant =
            RunCommand(programPath_ + " --ensure-dormant-update-recovery \"" + apiFolder_ + "\" 2>&1");
        ASSERT_TRUE(dormant.ok) << dormant.text;

        // The release: the new service program and an added file, with the case's plan.
        const std::string release = folder_.Utf8("release");
        fs::create_directories(release);
        test::WriteBytes(release + "/added.txt", "what this release brings\n");
        test::WriteBytes(release + "/plan.txt", GetParam().plan);
        const std::string packed = release + "/packed";
        const testing::Output pack = RunCommand(
            std::string(QVSKY_TEST_SETUP_PROGRAM) + " --pack " + Quoted(packed) + " " + Quoted(release + "/plan.txt") +
            " " + Quoted(std::string("put:") + p::kServiceProgramFileName + "=" + newProgram_) + " " +
            Quoted(std::string("put:") + kAddedFile + "=" + release + "/added.txt") + " 2>&1");
        ASSERT_TRUE(pack.ok) << pack.text;
        const std::string setup = release + "/" + p::kSetupProgramFileName;
        ASSERT_TRUE(test::SignAsProduct(QVSKY_SIGN_FILE_PROGRAM, packed, setup));
        ASSERT_TRUE(testing::TestCloudCommand(kReleasePath, test::ReadBytes(setup)));
    }

    void TearDown() override {
        if (HasFailure() && !apiFolder_.empty()) {
            std::cout << "--- installation ---\n" << RunCommand("ls -laR " + Quoted(apiFolder_) + " 2>&1").text;
        }
        ServiceProgramFixture::TearDown();
        unsetenv(kFirstUpdateCheckDelayVariable);
    }

    // The copies of the monitor listed for deletion at the next start.
    std::vector<std::string> MonitorCopiesToDelete() {
        std::vector<std::string> copies;
        for (const std::string& path : p::PendingDeletesAtRestart()) {
            const fs::path file(path);
            if (file.parent_path() == fs::path(apiFolder_) / "updates" &&
                IsUpdateMonitorCopyName(file.filename().string())) {
                copies.push_back(path);
            }
        }
        return copies;
    }

    UpdateTransactionPhase Phase() {
        UpdateTransactionRecord record;
        return ReadUpdateTransaction(apiFolder_, record) ? record.phase : UpdateTransactionPhase::Armed;
    }

    std::string AnsweringVersion() { return Field(Ask("status").text, "agentVersion"); }

    static inline std::unique_ptr<p::test::TempFolder> programs_;
    static inline std::string oldProgram_;
    static inline std::string newProgram_;
    static inline bool programsSigned_ = false;
    static inline std::string trustFrom_;
};

TEST_P(SelfUpdateTest, ReleaseFromTheCloudEndsCommittedOrRolledBack) {
    const ReleaseCase& release = GetParam();
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    const uint32_t oldService = Status(kServiceName).processId;
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    const uint32_t driverHost = Status(kDriverServiceName).processId;
    EXPECT_NE(driverHost, 0u);

    // Once the release is downloaded, the manifest fails: a service that runs again after the update
    // (the old one after a rollback) must not be offered the same release at its first poll.
    ASSERT_TRUE(Await([] { return testing::TestCloudRequestCount(kDownloadPath) >= 1; }, kUpdatePatience));
    ASSERT_TRUE(testing::TestCloudCommand("update/fault/manifest-status/503"));

    const std::string answering = release.installed ? kNewVersion : kOldVersion;
    ASSERT_TRUE(Await([&] { return !MonitorCopiesToDelete().empty() && Phase() == release.phase; }, kUpdatePatience))
        << "phase " << static_cast<uint32_t>(Phase());
    EXPECT_TRUE(Await([&] { return AnsweringVersion() == answering; })) << Ask("status").text;
    EXPECT_EQ(Status(kServiceName).currentState, p::kServiceRunning);
    EXPECT_NE(Status(kServiceName).processId, oldService);

    UpdateTransactionRecord record;
    ASSERT_TRUE(ReadUpdateTransaction(apiFolder_, record));
    EXPECT_EQ(record.expected_version, kNewVersion);
    EXPECT_TRUE(record.protection_was_running);
    EXPECT_TRUE(record.driver_was_running);

    // The installation is the release's or the old one, byte for byte.
    EXPECT_EQ(test::ReadBytes(programPath_) == test::ReadBytes(newProgram_), release.installed);
    EXPECT_EQ(test::ReadBytes(programPath_) == test::ReadBytes(oldProgram_), !release.installed);
    EXPECT_EQ(fs::exists(apiFolder_ + "/" + kAddedFile), release.installed);
    if (release.phase == UpdateTransactionPhase::RolledBack) {
        EXPECT_FALSE(fs::exists(apiFolder_ + "/" + p::kSetupProgramFileName));
    }

    // The recovery task dormant, running the installed program.
    p::StoredTask task;
    ASSERT_EQ(p::LoadTask(kRecoveryTaskName, task), 0u);
    EXPECT_FALSE(task.definition.enabled);
    EXPECT_TRUE(task.definition.triggers.empty());
    ASSERT_EQ(task.definition.actions.size(), 1u);
    EXPECT_TRUE(fs::equivalent(task.definition.actions[0].path, programPath_)) << task.definition.actions[0].path;

    // The service's normal configuration.
    p::ScopedServiceControlHandle service(control_);
    ASSERT_EQ(control_.Open(manager_.Get(), kServiceName, p::kServiceAllAccess, service.Out()), 0u);
    p::ServiceConfig config;
    ASSERT_EQ(control_.QueryConfig(service.Get(), config), 0u);
    EXPECT_EQ(config.startType, p::kServiceAutoStart);
    p::ServiceFailureActions actions;
    ASSERT_EQ(control_.QueryFailureActions(service.Get(), actions), 0u);
    EXPECT_EQ(actions, AgentServiceFailureActions(false));
    bool onNonCrash = false;
    ASSERT_EQ(control_.QueryFailureActionsOnNonCrash(service.Get(), onNonCrash), 0u);
    EXPECT_TRUE(onNonCrash);

    // The driver runs as it did at the arm; a good update's stops never stopped it.
    EXPECT_EQ(Status(kDriverServiceName).currentState, p::kServiceRunning);
    if (release.sameDriverHost) {
        EXPECT_EQ(Status(kDriverServiceName).processId, driverHost);
    }
    EXPECT_EQ(MonitorCopiesToDelete().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Releases, SelfUpdateTest, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
