// The update manager over the cloud transport against the test cloud: the check's results, and a
// download table of real files whose proof fails at each step (signed at test time; the signer
// outcomes a backend cannot show are the fake trust's, in the update manager's own tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"
#include "service/common/program_version.h"
#include "service/common/testing/test_cloud_client.h"
#include "service/core/update_environment.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

using agent_contract::UpdateState;
using test::ReadBytes;
using test::WriteBytes;

constexpr char kOffered[] = "4.0.7.0";

// The test setup program as the build signed it for these tests ("unsigned": as built).
std::string SetupProgram(const std::string& name) { return test::ProgramBesideTests(name); }

// Each test gets a fresh manager bound to the test cloud, with its log lines collected in log_.
class UpdateCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto host = testing::TestCloudHost();
        // A skip in SetUp skips the test body too, so manager_ stays empty only in tests that
        // never run.
        if (!host) GTEST_SKIP() << "no test cloud";
        ASSERT_TRUE(testing::TestCloudReset());
        UpdateManagerEnvironment environment = CloudUpdateEnvironment();
        environment.cloudHost = *host;
        manager_.emplace([this](const std::string& line) { log_.push_back(line); }, std::move(environment));
    }
    // Resets again so that releases and faults set by one test do not reach the next.
    void TearDown() override { testing::TestCloudReset(); }

    // Publishes `file` as the release for `version`; the command path carries the version and a
    // fixed release time.
    void Publish(const std::string& file, const std::string& version = kOffered) {
        ASSERT_TRUE(testing::TestCloudCommand("update/release/" + version + "/2026-12-01T08:30:00Z", file));
    }

    bool Logged(const std::string& line) const {
        for (const std::string& l : log_)
            if (l == line) return true;
        return false;
    }

    // The setup program's path inside the per-test folder; the download test checks that it is the
    // only file left there.
    std::string Target() const { return folder_.Utf8(platform::kSetupProgramFileName); }

    platform::test::TempFolder folder_;
    std::optional<UpdateManager> manager_;
    std::vector<std::string> log_;
};

TEST_F(UpdateCloudTest, NewerReleaseIsOffered) {
    Publish("setup");
    EXPECT_EQ(manager_->CheckForUpdate("4.0.6.0"), std::string(kOffered));
    const UpdateStatus status = manager_->GetStatus();
    EXPECT_EQ(status.state, UpdateState::Available);
    EXPECT_EQ(status.availableUpdateVersion, kOffered);
    // The check asks for the manifest exactly once.
    EXPECT_EQ(testing::TestCloudRequestCount("/v4/client/download/manifest"), 1);
}

TEST_F(UpdateCloudTest, RunningVersionIsCurrent) {
    Publish("setup", "4.0.6.0");
    EXPECT_EQ(manager_->CheckForUpdate("4.0.6.0"), std::string());
    const UpdateStatus status = manager_->GetStatus();
    EXPECT_EQ(status.state, UpdateState::Current);
    // A successful check records its time as both the last check and the last successful check.
    EXPECT_NE(status.lastUpdateCheckAtUnixSeconds, 0);
    EXPECT_EQ(status.lastSuccessfulUpdateCheckAtUnixSeconds, status.lastUpdateCheckAtUnixSeconds);
}

TEST_F(UpdateCloudTest, FailedChecks) {
    Publish("setup");
    const struct {
        std::string name;
        std::string command;
        std::string body;
    } cases[] = {
        {"Status500", "update/fault/manifest-status/500", ""},
        {"NoRelease", "update/fault/none", ""},
        {"LargerThanLimit", "update/manifest-text", std::string(65'537, ' ')},
        {"BadManifest", "update/manifest-text", "{\"version\":\"4.0.7.0\"}"},
    };
    // Each case resets the cloud, republishes the release (except NoRelease) and sets one fault;
    // LargerThanLimit's body is 65,537 spaces, one byte over 64 KiB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testing::TestCloudReset());
        if (c.name != "NoRelease") Publish("setup");
        ASSERT_TRUE(testing::TestCloudCommand(c.command, c.body));
        // nullopt, unlike the empty string returned when the version is current, marks a failed
        // check.
        EXPECT_EQ(manager_->CheckForUpdate("4.0.6.0"), std::nullopt);
        EXPECT_EQ(manager_->GetStatus().state, UpdateState::Failed);
        EXPECT_EQ(manager_->GetStatus().availableUpdateVersion, "");
    }
}

struct DownloadCase {
    std::string name;
    std::string published;  // the setup program published and, unless `served` says otherwise, served
    std::string command;    // a fault set after the check
    std::string served;     // a program served in place of the published one
    std::string error;      // empty: staged
};

class UpdateCloudDownloadTest : public UpdateCloudTest, public ::testing::WithParamInterface<DownloadCase> {};

// Each case publishes a signed program, stages a placeholder at the target and, after a successful
// check, may set a fault or a substitute file; the target may change only when the download passes
// every proof.
TEST_P(UpdateCloudDownloadTest, TargetReplacedOnlyAfterEveryCheck) {
    const DownloadCase& c = GetParam();
    const std::string published = SetupProgram(c.published);
    // Programs not signed for this backend are skipped rather than failed.
    if (!std::filesystem::exists(platform::test::PathFromUtf8(published)))
        GTEST_SKIP() << "not signed for this backend: " << published;
    Publish(ReadBytes(published));
    // A known placeholder shows whether a failed download left the target untouched.
    WriteBytes(Target(), "the setup program staged before");
    ASSERT_EQ(manager_->CheckForUpdate("4.0.6.0"), std::string(kOffered));
    if (!c.command.empty()) {
        ASSERT_TRUE(testing::TestCloudCommand(c.command));
    }
    if (!c.served.empty()) {
        std::string served = ReadBytes(SetupProgram(c.served));
        served.resize(ReadBytes(published).size(), '\0');  // the published size: only the digest differs
        ASSERT_TRUE(testing::TestCloudCommand("update/served-file", served));
    }

    const bool staged = manager_->DownloadUpdate(kOffered, Target());
    // Every case, failing or not, makes exactly one download request.
    EXPECT_EQ(testing::TestCloudRequestCount(std::string("/v4/client/download/") + kOffered + "/QVSkyAPI_Setup.exe"),
              1);
    int others = 0;
    // Counts every file in the folder with a name other than the target's, so a temporary download
    // must be gone after success and after failure alike.
    for (const auto& entry : std::filesystem::directory_iterator(platform::test::PathFromUtf8(folder_.Utf8())))
        others += entry.path().filename() != platform::test::PathFromUtf8(platform::kSetupProgramFileName);
    EXPECT_EQ(others, 0) << "no temporary file is left";
    if (c.error.empty()) {
        EXPECT_TRUE(staged);
        EXPECT_EQ(ReadBytes(Target()), ReadBytes(published));
        EXPECT_EQ(manager_->GetStatus().state, UpdateState::Ready);
        // The offer was consumed: a second download needs a new check and asks the cloud nothing.
        EXPECT_FALSE(manager_->DownloadUpdate(kOffered, Target()));
        EXPECT_EQ(
            testing::TestCloudRequestCount(std::string("/v4/client/download/") + kOffered + "/QVSkyAPI_Setup.exe"), 1);
        return;
    }
    EXPECT_FALSE(staged);
    EXPECT_EQ(ReadBytes(Target()), "the setup program staged before");
    EXPECT_EQ(manager_->GetStatus().state, UpdateState::Failed);
    EXPECT_TRUE(Logged("UpdateManager: " + c.error)) << ::testing::PrintToString(log_);
}

// Each error is the log text after "UpdateManager: ". Transport faults (status, stall, wrong
// length) share one message, a same-size substitute fails the checksum, and the remaining cases
// fail the signer or version proof.
const std::vector<DownloadCase> kDownloadCases = {
    {"Staged", "UpdateSetup_expected", "", "", ""},
    {"Status404", "UpdateSetup_expected", "update/fault/download-status/404", "", "update download was rejected"},
    {"StalledThenClosed", "UpdateSetup_expected", "update/fault/download-stall/0/300", "",
     "update download was rejected"},
    {"OneByteShort", "UpdateSetup_expected", "update/fault/short", "", "update download was rejected"},
    {"OneByteLong", "UpdateSetup_expected", "update/fault/long", "", "update download was rejected"},
    {"OtherFileSameSize", "UpdateSetup_expected", "", "UpdateSetup_other", "update checksum mismatch"},
    {"Unsigned", "UpdateSetup_unsigned", "", "", "update signer mismatch"},
    {"OtherOrganisation", "UpdateSetup_other", "", "", "update signer mismatch"},
    {"RevokedSigner", "UpdateSetup_revoked", "", "", "update signer mismatch"},
    {"OtherVersion", "UpdateSetupOther_expected", "", "", "update version mismatch"},
};

// The service program carries the version its version text says, so that a downloaded program of
// the same build passes the download's version proof.
TEST(ServiceProgramVersionTest, StampedWithItsVersionText) {
    EXPECT_TRUE(
        FileVersionMatches(platform::test::ProgramBesideThisOne(platform::kServiceProgramFileName), ProgramVersion()));
}

// The test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateCloudDownloadTest, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
