// The test setup program brings a release into an installation of the service under the test's own
// stand-in service manager, beside the driver host as the driver's service, through the service
// program's update modes: a good release replaces, adds and deletes files, commits the transaction and
// leaves the newer service answering; a release whose plan fails at a step after the arm is rolled
// back to the old files and service, and the setup program exits with 1603.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/entry/entry_translation_linux.h"
#include "platform/process/process.h"
#include "service/common/service_names.h"
#include "service/trust/testing/signed_programs.h"
#include "service/update/program_trust.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_store.h"
#include "tools/sync_once/testing/service_program_fixture.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;
using platform::test::OwnedHandle;
using platform::test::PathFromUtf8;
using testing::Field;
using testing::kServiceName;
using testing::RunCommand;

constexpr uint32_t kSetupPatienceMs = 300'000;

struct UpdateCase {
    const char* name;
    const char* plan;
    uint32_t exitCode;  // the setup program's, as a Windows error number
    bool updated;       // the new set of files and the newer service; else the old ones
    UpdateTransactionPhase phase;
    const char* version;
};

const UpdateCase kUpdateCases[] = {
    {"GoodRelease", "", 0, true, UpdateTransactionPhase::Committed, "4.0.7.0"},
    {"FailsWhenValidatingTheDriver", "fail validate-driver\n", 1603, false, UpdateTransactionPhase::RolledBack,
     "4.0.6.0"},
    {"FailsWhenReplacingFiles", "fail replace-files\n", 1603, false, UpdateTransactionPhase::RolledBack, "4.0.6.0"},
};

std::string Read(const std::string& path) { return test::ReadBytes(path); }

class SetupUpdateTest : public testing::ServiceProgramFixture, public ::testing::WithParamInterface<UpdateCase> {
protected:
    // Root's folders all the way up: the update modes start programs from held files there.
    SetupUpdateTest() : ServiceProgramFixture(platform::test::FolderOfThisProgram()) {}

    void SetUp() override {
        pki_ = test::SigningPkiDirectory();
        if (pki_.empty()) GTEST_SKIP() << "no test signing PKI (QVSKY_TEST_PKI_DIR)";
        ServiceProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The code-signature stand-in's trust store in the test's own state folder.
        fs::copy(PathFromUtf8(pki_ + "/state-template"), PathFromUtf8(folder_.Utf8("state")),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_TRUE(Sign(programPath_, programPath_));
        oldProgram_ = Read(programPath_);
        Put("sub/replaced.dat", "old content");
        Put("deleted.txt", "deleted by the update");
        // The driver package file is the driver service's image, so that the driver check passes.
        const std::string package = DriverPackagePath(apiFolder_);
        ASSERT_FALSE(package.empty());
        fs::create_directories(PathFromUtf8(package).parent_path());
        fs::copy_file(QVWARDEN_HOST_PROGRAM, PathFromUtf8(package));
    }

    bool Sign(const std::string& input, const std::string& output) {
        const std::string signedCopy = output + ".signing";
        const bool ok = RunCommand(std::string(QVSKY_SIGN_FILE_PROGRAM) + " --certs " + pki_ +
                                   "/codesign-expected.pem --key " + pki_ + "/codesign-expected.key " + input + " " +
                                   signedCopy + " 2>&1")
                            .ok;
        std::error_code error;
        fs::rename(PathFromUtf8(signedCopy), PathFromUtf8(output), error);
        return ok && !error;
    }

    void Put(const std::string& relative, const std::string& content) {
        const fs::path path = PathFromUtf8(apiFolder_) / PathFromUtf8(relative);
        fs::create_directories(path.parent_path());
        test::WriteBytes(path.string(), content);
    }

    std::string Installed(const std::string& relative) {
        return Read((PathFromUtf8(apiFolder_) / PathFromUtf8(relative)).string());
    }

    bool Exists(const std::string& relative) { return fs::exists(PathFromUtf8(apiFolder_) / PathFromUtf8(relative)); }

    // The signed release with the newer service program, a replaced, an added and a deleted file,
    // staged where the update monitor would run it.
    std::string MakeRelease(const std::string& plan) {
        newProgram_ = folder_.Utf8("QVSkyAPINewer");
        EXPECT_TRUE(Sign(QVSKY_API_NEWER_PROGRAM, newProgram_));
        const std::string planFile = folder_.Utf8("plan");
        test::WriteBytes(planFile, plan);
        test::WriteBytes(folder_.Utf8("replaced.dat"), "new content");
        test::WriteBytes(folder_.Utf8("added.dat"), "added by the update");
        const std::string release = folder_.Utf8("release");
        EXPECT_TRUE(RunCommand(std::string(QVSKY_TEST_SETUP_PROGRAM) + " --pack " + release + " " + planFile +
                               " put:QVSkyAPI=" + newProgram_ + " put:sub/replaced.dat=" + folder_.Utf8("replaced.dat") +
                               " put:added/deep/added.dat=" + folder_.Utf8("added.dat") + " delete:deleted.txt 2>&1")
                        .ok);
        const std::string staged = apiFolder_ + "/QVSkyAPI_Setup";
        EXPECT_TRUE(Sign(release, staged));
        return staged;
    }

    std::string pki_;
    std::string oldProgram_;
    std::string newProgram_;
    std::string temporary_;
};

TEST_P(SetupUpdateTest, EndsWithTheOldOrTheNewInstallation) {
    const UpdateCase& c = GetParam();
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, platform::kServiceRunning));
    ASSERT_TRUE(AwaitState(kDriverServiceName, platform::kServiceRunning));
    const std::string setup = MakeRelease(c.plan);
    ASSERT_FALSE(HasFailure());

    // The setup program unpacks below the test's own temporary folder.
    temporary_ = folder_.Utf8("tmp");
    fs::create_directories(PathFromUtf8(temporary_));
    setenv("TMPDIR", temporary_.c_str(), 1);
    const OwnedHandle process(platform::StartProcess(
        setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/RESTARTEXITCODE=3010", "/SP-"}));
    unsetenv("TMPDIR");
    ASSERT_TRUE(process);
    const std::optional<uint32_t> exitCode = platform::WaitForProcessExit(process.get(), kSetupPatienceMs);
    ASSERT_TRUE(exitCode.has_value()) << "the setup program did not end";
    EXPECT_EQ(*exitCode, static_cast<uint32_t>(platform::ExitStatusFromErrorNumber(c.exitCode)));

    if (c.updated) {
        EXPECT_EQ(Installed("QVSkyAPI"), Read(newProgram_));
        EXPECT_EQ(Installed("sub/replaced.dat"), "new content");
        EXPECT_EQ(Installed("added/deep/added.dat"), "added by the update");
        EXPECT_FALSE(Exists("deleted.txt"));
    } else {
        EXPECT_EQ(Installed("QVSkyAPI"), oldProgram_);
        EXPECT_EQ(Installed("sub/replaced.dat"), "old content");
        EXPECT_FALSE(Exists("added/deep/added.dat"));
        EXPECT_EQ(Installed("deleted.txt"), "deleted by the update");
    }
    EXPECT_NE(fs::status(PathFromUtf8(apiFolder_ + "/QVSkyAPI")).permissions() & fs::perms::owner_exec, fs::perms::none);
    UpdateTransactionRecord record;
    ASSERT_TRUE(ReadUpdateTransaction(apiFolder_, record));
    EXPECT_EQ(record.phase, c.phase);
    EXPECT_EQ(record.expected_version, "4.0.7.0") << "armed by the carried service program";

    ASSERT_TRUE(AwaitState(kServiceName, platform::kServiceRunning));
    EXPECT_EQ(Field(Ask("status").text, "agentVersion"), c.version);
    // The folder the setup program unpacked into, outside the installation, went with it.
    EXPECT_TRUE(fs::is_empty(PathFromUtf8(temporary_)));
}

INSTANTIATE_TEST_SUITE_P(Releases, SetupUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvsky::service
