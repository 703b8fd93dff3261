// The update manager on injected transport calls, clock and trust: the check's three results and
// the state and times they leave, and every way a download can fail without touching the target.
#include "service/update/update_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

using agent_contract::UpdateState;
using test::ReadBytes;
using test::WriteBytes;

// The version every download test is offered. The download transport checks its request path
// against it, and the helper test expects the stamped QVSkyTestSetup program to carry it.
constexpr char kOffered[] = "4.0.7.0";

// Answers every file with one outcome.
class OneAnswerTrust final : public platform::ICodeSignatureTrust {
public:
    // The single result returned by both Verify and VerifyOpenFile, whatever path or open file
    // they get. The fixture sets a signer from "SE", and each download case may replace it before
    // the check runs.
    platform::CodeSignatureCheck answer;
    platform::CodeSignatureCheck Verify(const std::string&) override { return answer; }
    platform::CodeSignatureCheck VerifyOpenFile(const platform::ProgramFile&) override { return answer; }
};

// Builds a check that succeeded and found a signer, carrying the given country and serial. The
// download cases vary only these two fields, while Unsigned below leaves the whole check
// default-constructed.
platform::CodeSignatureCheck SignedBy(std::string country, std::string number) {
    platform::CodeSignatureCheck check;
    check.verification = platform::kTrustSuccess;
    check.signerFound = true;
    check.jurisdictionCountry = std::move(country);
    check.serialNumber = std::move(number);
    return check;
}

// The stamped test setup program of the offered version and one of another version.
std::string StampedProgram(const std::string& name) { return test::ProgramBesideTests(name); }

// Delegates to ComputeFileSha256, which the helper test shows returns lowercase hex, or an empty
// string when the file is missing.
std::string Sha256Hex(const std::string& path) { return ComputeFileSha256(path); }

std::string ManifestFor(const std::string& version, uint64_t size, const std::string& digest) {
    const std::string path = "/v4/client/download/" + version + "/QVSkyAPI_Setup.exe";
    return nlohmann::json{{"version", version},
                          {"published_at", "2026-12-01T08:30:00Z"},
                          {"windows",
                           {{"filename", "QVSkyAPI_Setup.exe"},
                            {"size_bytes", size},
                            {"sha256", digest},
                            {"download_path", path},
                            {"checksum_path", path + ".sha256"}}}}
        .dump();
}

// What the transport throws.
enum class Thrown { Nothing, Standard, Other };

// Fixture that builds the manager on first use. Its transport callbacks read the fixture's fields
// at each call, so tests can change answers between calls.
class UpdateManagerTest : public testing::Test {
protected:
    // This default answer is the signer the Success download case expects. Cases meant to fail on
    // the signer replace it before the check.
    UpdateManagerTest() { trust_.answer = SignedBy("SE", "5591234567"); }

    // Creates the manager once and returns the same one afterwards. The callbacks capture this
    // fixture, so setting status_, thrown_ or trust_.answer later still takes effect without
    // rebuilding.
    UpdateManager& Manager() {
        if (!manager_) {
            UpdateManagerEnvironment environment;
            environment.cloudHost = u"cloud.test";
            environment.clock = &clock_;
            environment.trust = &trust_;
            // Each manifest request is counted and checked: host, port 443, the manifest path, the
            // two headers, a timeout total of 20000 and a 65536 byte limit. Only then does it
            // answer.
            environment.httpsGet = [this](const HttpsRequestParameters& request, uint32_t byteLimit,
                                          HttpResponse& response, std::string& error) {
                ++gets_;
                EXPECT_EQ(request.host, u"cloud.test");
                EXPECT_EQ(request.port, 443);
                EXPECT_EQ(request.path, u"/v4/client/download/manifest");
                EXPECT_EQ(request.headers,
                          (HttpHeaderList{{"User-Agent", "QVSkyAPI/4.0.6.0"}, {"Accept", "application/json"}}));
                const HttpTimeouts& timeouts = request.timeouts;
                EXPECT_EQ(timeouts.resolve + timeouts.connect + timeouts.send + timeouts.receive, 20000);
                EXPECT_EQ(byteLimit, 65536u);
                clock_.Advance(std::chrono::seconds(3));  // the check takes a while
                // Throwing is tried before the no-response branch, so a throwing case ignores
                // getSucceeds_.
                if (thrown_ == Thrown::Standard) throw std::runtime_error("transport broke");
                if (thrown_ == Thrown::Other) throw 42;
                if (!getSucceeds_) {
                    error = "Network error: No response";
                    return false;
                }
                // Any status is passed through unjudged. The check cases expect the manager to
                // accept 299 and to fail on 304 and 500.
                response.statusCode = status_;
                response.body = manifestBody_;
                return true;
            };
            // Records the path the manager downloads to, then reports downloadStatus_. On a
            // non-200 status it writes nothing yet still returns true, so a failure must come from
            // the manager reading the status. On 200 it checks that the expected size equals the
            // served byte count.
            environment.httpsDownloadToFile = [this](const HttpsRequestParameters& request, uint64_t expectedSize,
                                                     const std::u16string& target, uint32_t& status, std::string&) {
                ++downloads_;
                EXPECT_EQ(request.path, platform::Utf8ToUtf16(std::string("/v4/client/download/") + kOffered +
                                                              "/QVSkyAPI_Setup.exe"));
                EXPECT_EQ(request.headers, (HttpHeaderList{{"User-Agent", "QVSkyAPI/4.0.6.0"},
                                                           {"Accept", "application/octet-stream"},
                                                           {"Accept-Encoding", "identity"}}));
                EXPECT_EQ(request.timeouts.receive, 300000);
                EXPECT_EQ(request.timeouts.send, 30000);
                downloadedTo_ = platform::Utf16ToUtf8(target);
                status = downloadStatus_;
                if (status != 200) return true;
                EXPECT_EQ(expectedSize, served_.size());
                WriteBytes(downloadedTo_, served_);
                return true;
            };
            // Every log line is kept so tests can search for a failure's text.
            manager_.emplace([this](const std::string& line) { log_.push_back(line); }, std::move(environment));
        }
        return *manager_;
    }

    // The manifest offers `served` as the offered version.
    void Offer(const std::string& served) {
        // The served bytes are written to "published" only so they can be hashed; OnlyTargetLeft
        // ignores that file. The manifest then carries their true size and digest, so the checksum
        // passes unless a case overrides the digest.
        served_ = served;
        const std::string file = folder_.Utf8("published");
        WriteBytes(file, served);
        manifestBody_ = ManifestFor(kOffered, served.size(), Sha256Hex(file));
    }

    // Tests write this file beforehand, so a failed download can be shown to leave it unchanged.
    std::string Target() const { return folder_.Utf8(platform::kSetupProgramFileName); }

    // Counts folder entries other than "published" and the target. Any leftover, such as a
    // temporary download, makes it false. An entry carrying the target's name is allowed even when
    // it is a folder, as in the staging test.
    bool OnlyTargetLeft() const {
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(platform::test::PathFromUtf8(folder_.Utf8()))) {
            const std::string name = platform::test::Utf8FromPath(entry.path().filename());
            if (name != "published" && name != platform::kSetupProgramFileName) ++files;
        }
        return files == 0;
    }

    platform::test::TempFolder folder_;
    // Every manifest request advances this clock 3 seconds. A time equal to the value read before
    // a check therefore shows that the manager keeps the check's start time.
    platform::FakeClock clock_{1'800'000'000};
    OneAnswerTrust trust_;
    std::optional<UpdateManager> manager_;
    std::vector<std::string> log_;
    // getSucceeds_, thrown_ and status_ drive the manifest request; downloadStatus_ and served_
    // drive the download. gets_ and downloads_ count calls, so a test can prove no download was
    // attempted.
    bool getSucceeds_ = true;
    Thrown thrown_ = Thrown::Nothing;
    uint32_t status_ = 200;
    std::string manifestBody_;
    std::string served_;
    uint32_t downloadStatus_ = 200;
    std::string downloadedTo_;
    int gets_ = 0;
    int downloads_ = 0;
};

// Before any check, the status holds the Unknown state, zero times and an empty version.
TEST_F(UpdateManagerTest, StartsUnknown) {
    const UpdateStatus status = Manager().GetStatus();
    EXPECT_EQ(status.state, UpdateState::Unknown);
    EXPECT_EQ(status.lastUpdateCheckAtUnixSeconds, 0);
    EXPECT_EQ(status.lastSuccessfulUpdateCheckAtUnixSeconds, 0);
    EXPECT_EQ(status.availableUpdateVersion, "");
}

// One manifest check. When manifestVersion is set, the body comes from ManifestFor with size 10
// and a digest of 64 'a' characters, which is valid in form; no download follows.
struct CheckCase {
    std::string name;
    std::string manifestVersion;  // empty: the body below
    std::string body;
    uint32_t status = 200;
    bool getSucceeds = true;
    Thrown thrown = Thrown::Nothing;
    // nullopt when the check failed, an empty string when nothing newer is offered, and the
    // offered version otherwise. The cases pair these with Failed, Current and Available.
    std::optional<std::string> result;
    UpdateState state;
};

class UpdateCheckTest : public UpdateManagerTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(UpdateCheckTest, ResultStateAndTimes) {
    const CheckCase& c = GetParam();
    manifestBody_ = c.manifestVersion.empty() ? c.body : ManifestFor(c.manifestVersion, 10, std::string(64, 'a'));
    status_ = c.status;
    getSucceeds_ = c.getSucceeds;
    thrown_ = c.thrown;
    // start is read before the call. The request then moves the clock 3 seconds, so both times
    // equal start only if the manager stamps the moment the check began.
    const int64_t start = clock_.UnixSeconds();
    EXPECT_EQ(Manager().CheckForUpdate("4.0.6.0"), c.result);
    const UpdateStatus status = Manager().GetStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.lastUpdateCheckAtUnixSeconds, start);
    // Only Current and Available count as completed. A Failed case must leave the success time at
    // 0, because no earlier check succeeded in this fixture.
    const bool completed = c.state == UpdateState::Current || c.state == UpdateState::Available;
    EXPECT_EQ(status.lastSuccessfulUpdateCheckAtUnixSeconds, completed ? start : 0) << "the start, not the end";
    EXPECT_EQ(status.availableUpdateVersion, c.state == UpdateState::Available ? *c.result : "");
    // A failed check must log at least one line. rfind at position 0 matches only a prefix, so
    // every line must begin with "UpdateManager: ".
    ASSERT_FALSE(log_.empty() && c.state == UpdateState::Failed);
    for (const std::string& line : log_) EXPECT_EQ(line.rfind("UpdateManager: ", 0), 0u) << line;
}

const std::vector<CheckCase> kCheckCases = {
    {"Newer", "4.0.7.0", "", 200, true, Thrown::Nothing, std::string("4.0.7.0"), UpdateState::Available},
    {"NewerByNumber", "4.0.10.0", "", 299, true, Thrown::Nothing, std::string("4.0.10.0"), UpdateState::Available},
    {"Same", "4.0.6.0", "", 200, true, Thrown::Nothing, std::string(), UpdateState::Current},
    {"Older", "4.0.5.9", "", 200, true, Thrown::Nothing, std::string(), UpdateState::Current},
    {"Status500", "4.0.7.0", "", 500, true, Thrown::Nothing, std::nullopt, UpdateState::Failed},
    {"Status304", "4.0.7.0", "", 304, true, Thrown::Nothing, std::nullopt, UpdateState::Failed},
    {"NoResponse", "4.0.7.0", "", 200, false, Thrown::Nothing, std::nullopt, UpdateState::Failed},
    {"TransportThrows", "4.0.7.0", "", 200, true, Thrown::Standard, std::nullopt, UpdateState::Failed},
    {"TransportThrowsANonStandardException", "4.0.7.0", "", 200, true, Thrown::Other, std::nullopt,
     UpdateState::Failed},
    {"BadManifest", "", "{\"version\":\"4.0.7.0\"}", 200, true, Thrown::Nothing, std::nullopt, UpdateState::Failed},
};

// Each case's name becomes the test name, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateCheckTest, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

TEST_F(UpdateManagerTest, FailedCheckKeepsLastSuccessfulTimeAndDropsTheOffer) {
    Offer("setup");
    const int64_t first = clock_.UnixSeconds();
    ASSERT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::string(kOffered));
    // Six hours later a failing check moves lastUpdateCheckAt to second but keeps the success time
    // at first. status_ is changed after the manager exists, and the callback reads it at call
    // time.
    clock_.Advance(std::chrono::hours(6));
    const int64_t second = clock_.UnixSeconds();
    status_ = 500;
    EXPECT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::nullopt);
    const UpdateStatus status = Manager().GetStatus();
    EXPECT_EQ(status.lastUpdateCheckAtUnixSeconds, second);
    EXPECT_EQ(status.lastSuccessfulUpdateCheckAtUnixSeconds, first);
    // The failed check cleared the offer: nothing is downloaded.
    EXPECT_FALSE(Manager().DownloadUpdate(kOffered, Target()));
    EXPECT_EQ(downloads_, 0);
}

TEST_F(UpdateManagerTest, CurrentCheckDropsAnEarlierOffer) {
    Offer("setup");
    ASSERT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::string(kOffered));
    // With the offered version as the current one, nothing is newer, so the result is an empty
    // string. The earlier offer must be gone, because DownloadUpdate refuses without calling the
    // transport.
    EXPECT_EQ(Manager().CheckForUpdate(kOffered), std::string());
    EXPECT_FALSE(Manager().DownloadUpdate(kOffered, Target()));
    EXPECT_EQ(downloads_, 0);
}

// A manifest that names a member twice is refused by its shape check, whichever of the two a reader
// would keep: nothing is offered and nothing is downloaded.
TEST_F(UpdateManagerTest, RepeatedMemberRefusesTheManifestBeforeAnyDownload) {
    // Each member is inserted, followed by a comma, right after the first occurrence of opening.
    // Because it lands before the original, the parsed document keeps the original and would pass
    // the member count; only repeat detection refuses it.
    struct Repeat {
        const char* name;
        const char* opening;  // the object's opening the member is put after
        const char* member;
        const char* error;
    };
    const Repeat repeats[] = {
        {"TwoVersions", "{", "\"version\":\"4.0.7.0\"", "manifest root fields are not canonical"},
        {"TwoFilenames", "\"windows\":{", "\"filename\":\"QVSkyAPI_Setup.exe\"",
         "manifest Windows package fields are not canonical"},
        {"TwoPackages", "{", "\"windows\":{\"filename\":\"other.exe\"}", "manifest root fields are not canonical"},
    };
    // A real stamped program is offered, so a manifest that slipped through would lead to an
    // actual download. downloads_ staying 0 proves none happened.
    Offer(ReadBytes(StampedProgram("QVSkyTestSetup")));
    const std::string good = manifestBody_;
    for (const Repeat& repeat : repeats) {
        SCOPED_TRACE(repeat.name);
        manifestBody_ = good;
        // For "{" the first occurrence is the root's opening. Finding "\"windows\":{" relies on
        // dump() writing no space after the colon.
        const size_t at = manifestBody_.find(repeat.opening);
        ASSERT_NE(at, std::string::npos);
        manifestBody_.insert(at + std::strlen(repeat.opening), std::string(repeat.member) + ",");
        // The log is cleared each round, so only this round's error text is found.
        log_.clear();
        EXPECT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::nullopt);
        EXPECT_EQ(Manager().GetStatus().state, UpdateState::Failed);
        EXPECT_EQ(Manager().GetStatus().availableUpdateVersion, "");
        bool logged = false;
        for (const std::string& line : log_) logged = logged || line.find(repeat.error) != std::string::npos;
        EXPECT_TRUE(logged) << testing::PrintToString(log_);
        EXPECT_FALSE(Manager().DownloadUpdate(kOffered, Target()));
        EXPECT_EQ(downloads_, 0);
    }
}

// A download of a stamped program signed (per the trust) by `signer`; `edit` changes the case.
struct DownloadCase {
    std::string name;
    std::string program;     // the served file: a stamped test setup program
    std::string version;     // asked for
    std::string targetName;  // empty: the setup program's own name; "lower case": that in lower case
    uint32_t downloadStatus = 200;
    std::string manifestDigest;  // empty: the served file's
    platform::CodeSignatureCheck signature = SignedBy("SE", "5591234567");
    // An empty error means the case expects success. requested says whether the transport should
    // be called at all: the two false cases expect a refusal before any request. Their "x" is
    // never searched for, because the log check passes when requested is false.
    std::string error;  // the failure's text in the log; empty: success
    bool requested = true;
};

class UpdateDownloadTest : public UpdateManagerTest, public testing::WithParamInterface<DownloadCase> {};

TEST_P(UpdateDownloadTest, TargetReplacedOnlyAfterEveryCheck) {
    const DownloadCase& c = GetParam();
    const std::string program = StampedProgram(c.program);
    ASSERT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(program))) << program;
    Offer(ReadBytes(program));
    if (!c.manifestDigest.empty()) manifestBody_ = ManifestFor(kOffered, served_.size(), c.manifestDigest);
    downloadStatus_ = c.downloadStatus;
    trust_.answer = c.signature;
    // Known contents are written in advance, so a failed download can be shown to leave the target
    // byte for byte.
    WriteBytes(Target(), "the setup program staged before");
    ASSERT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::string(kOffered));
    // The check's own log lines are dropped, so only the download's lines are searched.
    log_.clear();

    // For "lower case", targetName is first reset to the setup program's name inside the range-for
    // and then lowered character by character. The case expects the manager to refuse a target
    // differing only in case, with no request.
    std::string targetName = c.targetName.empty() ? platform::kSetupProgramFileName : c.targetName;
    if (c.targetName == "lower case")
        for (char& ch : targetName = platform::kSetupProgramFileName) ch = static_cast<char>(std::tolower(ch));
    const std::string target = folder_.Utf8(targetName);
    const bool staged = Manager().DownloadUpdate(c.version, target);
    const UpdateStatus status = Manager().GetStatus();
    EXPECT_EQ(downloads_, c.requested ? 1 : 0);
    // This holds for success and failure alike: no temporary download may remain.
    EXPECT_TRUE(OnlyTargetLeft()) << "no temporary file is left";
    if (c.error.empty()) {
        EXPECT_TRUE(staged);
        EXPECT_EQ(ReadBytes(Target()), served_);
        EXPECT_EQ(status.state, UpdateState::Ready);
        EXPECT_EQ(status.availableUpdateVersion, kOffered);
        // The transport wrote to "<target>.download.<process id>." plus a counter, not to the
        // target, and the file was moved into place afterwards.
        EXPECT_EQ(downloadedTo_.rfind(Target() + ".download." + std::to_string(platform::CurrentProcessId()) + ".", 0),
                  0u)
            << downloadedTo_;
        // The download consumed the offer.
        EXPECT_FALSE(Manager().DownloadUpdate(kOffered, Target()));
        EXPECT_EQ(downloads_, 1);
        return;
    }
    EXPECT_FALSE(staged);
    EXPECT_EQ(ReadBytes(Target()), "the setup program staged before");
    EXPECT_EQ(status.state, UpdateState::Failed);
    // Requested failures keep the offer. An unrequested refusal keeps it only when the asked
    // version is the offered one, as with the lower-case target; the other-version case clears it.
    EXPECT_EQ(status.availableUpdateVersion, c.requested ? kOffered : (c.version == kOffered ? kOffered : ""));
    bool logged = false;
    // The log line must equal "UpdateManager: " plus the case's text exactly.
    for (const std::string& line : log_) logged = logged || line == "UpdateManager: " + c.error;
    EXPECT_TRUE(logged || !c.requested) << testing::PrintToString(log_);
}

// A default-constructed check, which the Unsigned case expects to be refused as a signer mismatch.
platform::CodeSignatureCheck Unsigned() { return {}; }

const std::vector<DownloadCase> kDownloadCases = {
    {"Success", "QVSkyTestSetup", kOffered, "", 200, "", SignedBy("SE", "5591234567"), "", true},
    {"OtherVersionAsked", "QVSkyTestSetup", "4.0.8.0", "", 200, "", SignedBy("SE", "5591234567"), "x", false},
    {"TargetNameOtherCase", "QVSkyTestSetup", kOffered, "lower case", 200, "", SignedBy("SE", "5591234567"), "x",
     false},
    {"Status404", "QVSkyTestSetup", kOffered, "", 404, "", SignedBy("SE", "5591234567"),
     "update download was rejected"},
    {"DigestMismatch", "QVSkyTestSetup", kOffered, "", 200, std::string(64, 'b'), SignedBy("SE", "5591234567"),
     "update checksum mismatch"},
    {"Unsigned", "QVSkyTestSetup", kOffered, "", 200, "", Unsigned(), "update signer mismatch"},
    {"OtherOrganisation", "QVSkyTestSetup", kOffered, "", 200, "", SignedBy("SE", "5560000000"),
     "update signer mismatch"},
    {"OtherFileVersion", "QVSkyTestSetupOther", kOffered, "", 200, "", SignedBy("SE", "5591234567"),
     "update version mismatch"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateDownloadTest, testing::ValuesIn(kDownloadCases),
                         [](const testing::TestParamInfo<DownloadCase>& param) { return param.param.name; });

TEST_F(UpdateManagerTest, StagingOntoAFolderFailsWithTheMoveError) {
    Offer(ReadBytes(StampedProgram("QVSkyTestSetup")));
    ASSERT_EQ(Manager().CheckForUpdate("4.0.6.0"), std::string(kOffered));
    // The target path is made a folder holding one entry, so the final move onto it fails after
    // every earlier check has passed.
    std::filesystem::create_directories(platform::test::PathFromUtf8(Target()) / "inside");
    EXPECT_FALSE(Manager().DownloadUpdate(kOffered, Target()));
    EXPECT_EQ(Manager().GetStatus().state, UpdateState::Failed);
    bool logged = false;
    for (const std::string& line : log_)
        logged = logged || line.rfind("UpdateManager: failed to stage update atomically: error ", 0) == 0;
    EXPECT_TRUE(logged) << testing::PrintToString(log_);
    EXPECT_TRUE(OnlyTargetLeft());
}

// Other tests in this process may already have advanced the counter, so only the step of exactly
// one between two calls is checked. The number after the prefix is read with stoull.
TEST(UpdateDownloadHelpersTest, TemporaryNamesCountUpPerProcess) {
    const std::string prefix = "dir/QVSkyAPI_Setup.download." + std::to_string(platform::CurrentProcessId()) + ".";
    const std::string first = MakeDownloadTempPath("dir/QVSkyAPI_Setup");
    const std::string second = MakeDownloadTempPath("dir/QVSkyAPI_Setup");
    ASSERT_EQ(first.rfind(prefix, 0), 0u);
    ASSERT_EQ(second.rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
}

TEST(UpdateDownloadHelpersTest, FileSha256) {
    platform::test::TempFolder folder;
    WriteBytes(folder.Utf8("abc"), "abc");
    EXPECT_EQ(ComputeFileSha256(folder.Utf8("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A missing file gives an empty string rather than an exception.
    EXPECT_EQ(ComputeFileSha256(folder.Utf8("missing")), "");
}

TEST(UpdateDownloadHelpersTest, FileVersionOfStampedPrograms) {
    EXPECT_TRUE(FileVersionMatches(StampedProgram("QVSkyTestSetup"), "4.0.7.0"));
    EXPECT_FALSE(FileVersionMatches(StampedProgram("QVSkyTestSetup"), "4.0.7.1"));
    // All four parts are required: "4.0.7" fails even though it is a prefix of the stamped
    // version.
    EXPECT_FALSE(FileVersionMatches(StampedProgram("QVSkyTestSetup"), "4.0.7"));
    EXPECT_TRUE(FileVersionMatches(StampedProgram("QVSkyTestSetupOther"), "4.0.8.0"));
    EXPECT_FALSE(FileVersionMatches(platform::ProgramFilePath(), "4.0.7.0")) << "this test program has no version";
}

}  // namespace
}  // namespace qvsky::service
