// The test setup program brings a release into an installation of the service under the test's own
// stand-in service manager, beside the driver host as the driver's service, through the service
// program's update modes: a good release replaces, adds and deletes files, commits the transaction and
// leaves the newer service answering, also when the services were stopped before; a release whose
// plan fails at a step after the arm is rolled back to the old files and service, and the setup
// program exits with 1603. A setup program started from its held file, as the update monitor starts
// it, brings in the release it was started from, whatever release is renamed over its path after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/entry/entry_translation_linux.h"
#include "platform/process/process.h"
#include "platform/suspended_process/suspended_process.h"
#include "service/common/service_names.h"
#include "service/trust/testing/signed_programs.h"
#include "service/update/program_trust.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_store.h"
#include "tests/end_to_end/testing/service_program_fixture.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;
using platform::test::OwnedHandle;
using platform::test::PathFromUtf8;
using testing::Field;
using testing::kServiceName;
using testing::RunCommand;

constexpr uint32_t kSetupPatienceMs = 300'000;
// A file that only the release renamed over the started one carries.
constexpr char kOtherReleaseFile[] = "other-release.dat";

struct UpdateCase {
    const char* name;
    bool serviceRunning;  // before the update; the driver runs with it
    const char* plan;
    uint32_t exitCode;  // the setup program's, as a Windows error number
    bool updated;       // the new set of files and the newer service; else the old ones
    UpdateTransactionPhase phase;
    const char* version;
    // Started from the held staged file, suspended; another release is renamed over the staged path
    // before it runs.
    bool renamedOverOnceStarted;
};

const UpdateCase kUpdateCases[] = {
    {"GoodRelease", true, "", 0, true, UpdateTransactionPhase::Committed, "4.0.7.0", false},
    {"GoodReleaseWithTheServicesStopped", false, "", 0, true, UpdateTransactionPhase::Committed, "4.0.7.0", false},
    {"FailsWhenValidatingTheDriver", true, "fail validate-driver\n", 1603, false, UpdateTransactionPhase::RolledBack,
     "4.0.6.0", false},
    {"FailsWhenReplacingFiles", true, "fail replace-files\n", 1603, false, UpdateTransactionPhase::RolledBack,
     "4.0.6.0", false},
    {"GoodReleaseRenamedOverOnceStarted", false, "", 0, true, UpdateTransactionPhase::Committed, "4.0.7.0", true},
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class SetupUpdateTest : public testing::ServiceProgramFixture, public ::testing::WithParamInterface<UpdateCase> {
protected:
    // Root's folders all the way up: the update modes start programs from held files there.
    SetupUpdateTest() : ServiceProgramFixture(platform::test::FolderOfThisProgram()) {}

    void SetUp() override {
        pki_ = test::SigningPkiDirectory();
        if (pki_.empty()) GTEST_SKIP() << "no test signing PKI (QVSKY_TEST_PKI_DIR)";
        const char* testState = std::getenv("QVSKY_STATE_DIR");
        if (testState == nullptr) GTEST_SKIP() << "no test state folder (QVSKY_STATE_DIR) with the code-signing trust";
        const std::string trust = testState;
        ServiceProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The code-signature stand-in's trust in the test's own state folder.
        ASSERT_TRUE(test::CopyCodeSigningTrust(trust, folder_.Utf8("state")));
        oldProgram_ = FileSha256Hex(programPath_);
        ASSERT_FALSE(oldProgram_.empty());
        Put("sub/replaced.dat", "old content");
        Put("deleted.txt", "deleted by the update");
        // The driver package file is the driver service's image, so that the driver check passes.
        const std::string package = DriverPackagePath(apiFolder_);
        ASSERT_FALSE(package.empty());
        fs::create_directories(PathFromUtf8(package).parent_path());
        fs::copy_file(QVWARDEN_HOST_PROGRAM, PathFromUtf8(package));
    }

    void Put(const std::string& relative, const std::string& content) {
        const fs::path path = PathFromUtf8(apiFolder_) / PathFromUtf8(relative);
        fs::create_directories(path.parent_path());
        test::WriteBytes(path.string(), content);
    }

    std::string Installed(const std::string& relative) {
        return test::ReadBytes((PathFromUtf8(apiFolder_) / PathFromUtf8(relative)).string());
    }

    bool Exists(const std::string& relative) { return fs::exists(PathFromUtf8(apiFolder_) / PathFromUtf8(relative)); }

    // The release with the newer service program, a replaced, an added and a deleted file, staged
    // where the update monitor would run it.
    std::string MakeRelease(const std::string& plan) {
        const std::string planFile = folder_.Utf8("plan");
        test::WriteBytes(planFile, plan);
        test::WriteBytes(folder_.Utf8("replaced.dat"), "new content");
        test::WriteBytes(folder_.Utf8("added.dat"), "added by the update");
        const std::string staged = apiFolder_ + "/QVSkyAPI_Setup";
        EXPECT_TRUE(RunCommand(std::string(QVSKY_TEST_SETUP_PROGRAM) + " --pack " + staged + " " + planFile +
                               " put:QVSkyAPI=" QVSKY_API_NEWER_PROGRAM " put:sub/replaced.dat=" +
                               folder_.Utf8("replaced.dat") + " put:added/deep/added.dat=" + folder_.Utf8("added.dat") +
                               " delete:deleted.txt 2>&1")
                        .ok);
        return staged;
    }

    // Starts the staged release as the update monitor does, from the file held as it was checked,
    // and renames another release, with a file of its own, over the staged path before it runs.
    OwnedHandle StartHeldThenRenameOver(const std::string& staged, const std::vector<std::string>& arguments) {
        test::WriteBytes(folder_.Utf8("other.dat"), "only in the other release");
        const std::string other = apiFolder_ + "/other-release";
        EXPECT_TRUE(RunCommand(std::string(QVSKY_TEST_SETUP_PROGRAM) + " --pack " + other +
                               " - put:QVSkyAPI=" QVSKY_API_NEWER_PROGRAM " put:" + kOtherReleaseFile + "=" +
                               folder_.Utf8("other.dat") + " 2>&1")
                        .ok);
        platform::ProgramFile program;
        EXPECT_EQ(program.Open(staged), 0u);
        platform::SuspendedProcess started;
        EXPECT_EQ(platform::StartSuspended(program, arguments, apiFolder_, started), 0u);
        OwnedHandle process(started.process);
        const OwnedHandle thread(started.thread);
        std::error_code renamed;
        fs::rename(PathFromUtf8(other), PathFromUtf8(staged), renamed);
        EXPECT_FALSE(renamed) << renamed.message();
        uint32_t error = 0;
        EXPECT_TRUE(platform::ResumeSuspended(started.thread, error)) << error;
        return process;
    }

    std::string pki_;
    std::string oldProgram_;  // the digests of the service programs
    std::string newProgram_ = FileSha256Hex(QVSKY_API_NEWER_PROGRAM);
    std::string temporary_;
};

TEST_P(SetupUpdateTest, EndsWithTheOldOrTheNewInstallation) {
    const UpdateCase& c = GetParam();
    if (c.serviceRunning) {
        ASSERT_EQ(Send(kServiceName, 0), 0u);
        ASSERT_TRUE(AwaitState(kServiceName, platform::kServiceRunning));
        ASSERT_TRUE(AwaitState(kDriverServiceName, platform::kServiceRunning));
    }
    const std::string setup = MakeRelease(c.plan);
    ASSERT_FALSE(HasFailure());

    // The setup program unpacks below the test's own temporary folder.
    temporary_ = folder_.Utf8("tmp");
    fs::create_directories(PathFromUtf8(temporary_));
    setenv("TMPDIR", temporary_.c_str(), 1);
    const std::vector<std::string> arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                "/RESTARTEXITCODE=3010", "/SP-"};
    const OwnedHandle process(c.renamedOverOnceStarted ? StartHeldThenRenameOver(setup, arguments)
                                                       : OwnedHandle(platform::StartProcess(setup, arguments)));
    unsetenv("TMPDIR");
    ASSERT_TRUE(process);
    const std::optional<uint32_t> exitCode = platform::WaitForProcessExit(process.get(), kSetupPatienceMs);
    ASSERT_TRUE(exitCode.has_value()) << "the setup program did not end";
    EXPECT_EQ(*exitCode, static_cast<uint32_t>(platform::ExitStatusFromErrorNumber(c.exitCode)));

    if (c.updated) {
        EXPECT_EQ(FileSha256Hex(apiFolder_ + "/QVSkyAPI"), newProgram_);
        EXPECT_EQ(Installed("sub/replaced.dat"), "new content");
        EXPECT_EQ(Installed("added/deep/added.dat"), "added by the update");
        EXPECT_FALSE(Exists("deleted.txt"));
    } else {
        EXPECT_EQ(FileSha256Hex(apiFolder_ + "/QVSkyAPI"), oldProgram_);
        EXPECT_EQ(Installed("sub/replaced.dat"), "old content");
        EXPECT_FALSE(Exists("added/deep/added.dat"));
        EXPECT_EQ(Installed("deleted.txt"), "deleted by the update");
    }
    EXPECT_FALSE(Exists(kOtherReleaseFile)) << "only the started release is brought in";
    EXPECT_NE(fs::status(PathFromUtf8(apiFolder_ + "/QVSkyAPI")).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    UpdateTransactionRecord record;
    ASSERT_TRUE(ReadUpdateTransaction(apiFolder_, record));
    EXPECT_EQ(record.phase, c.phase);
    EXPECT_EQ(record.expected_version, "4.0.7.0") << "armed by the carried service program";
    EXPECT_EQ(record.protection_was_running, c.serviceRunning);
    EXPECT_EQ(record.driver_was_running, c.serviceRunning);

    ASSERT_TRUE(AwaitState(kServiceName, platform::kServiceRunning));
    EXPECT_EQ(Field(Ask("status").text, "agentVersion"), c.version);
    // The folder the setup program unpacked into, outside the installation, went with it.
    EXPECT_TRUE(fs::is_empty(PathFromUtf8(temporary_)));
}

INSTANTIATE_TEST_SUITE_P(Releases, SetupUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::service
