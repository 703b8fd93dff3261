// The configuration store against real files: validation texts, defaults, unknown members kept,
// the written form, and saves that fail without harming the old file.
#include "service/common/settings/config_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/file_protection/file_protection_fake.h"
#include "platform/testing/test_support.h"
#include "service/common/settings/config_file_protection.h"

namespace qvsky::service {
namespace {

// Each test gets a fresh temporary folder and a manager whose log lines are collected in lines_,
// and whose file protection records each temporary path, runs the optional onProtect_ hook and
// answers protectionAnswer_.
class ConfigManagerTest : public testing::Test {
protected:
    // manager_ is declared last, so every field its lambdas touch through this is already
    // constructed when it is built.
    ConfigManagerTest()
        : path_(folder_.Utf8(kConfigFileName)),
          manager_([this](const std::string& line) { lines_.push_back(line); },
                   [this](const std::string& path) {
                       protectedPaths_.push_back(path);
                       if (onProtect_) onProtect_();
                       return protectionAnswer_;
                   }) {}

    // Deletes first because AppendToFile adds to a file that is already there; a failed write
    // records a fatal failure.
    void Write(std::string_view content) {
        platform::DeleteFileAt(path_);
        ASSERT_TRUE(platform::AppendToFile(path_, content));
    }
    // "<missing>" lets a comparison show that the file is gone.
    std::string Read() const { return platform::ReadWholeFile(path_).value_or("<missing>"); }
    bool Logged(std::string_view line) const {
        for (const auto& l : lines_) {
            if (l == line) return true;
        }
        return false;
    }
    // Lists the folder's entries by name, so a test can show that no temporary file was left
    // behind.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(platform::test::PathFromUtf8(folder_.Utf8()))) {
            names.push_back(platform::test::Utf8FromPath(entry.path().filename()));
        }
        return names;
    }

    platform::test::TempFolder folder_;
    std::string path_;
    std::vector<std::string> lines_;
    std::vector<std::string> protectedPaths_;
    bool protectionAnswer_ = true;
    std::function<void()> onProtect_;
    ConfigManager manager_;
};

// One file sets every member to a value that must be normalised: the credential is trimmed, "
// SV-fi" becomes sv_SE, the local deadline -5 becomes -1, the cloud deadline 1700000000.9 is
// truncated to 1700000000, and the policy comes back with maxPauseSeconds 0. Allowlist entries are
// trimmed but not de-duplicated, and RDP members that are absent keep their defaults, such as
// failureWindowSeconds 300.
TEST_F(ConfigManagerTest, LoadsEveryMemberAndNormalises) {
    Write(R"({"clientCredential":"  key-1 \n","languageCode":" SV-fi","debugMode":true,"verboseMode":true,
              "showBlockNotifications":false,"localProtectionPausedUntilUnixSeconds":-5,
              "cloudProtectionPausedUntilUnixSeconds":1700000000.9,
              "protectionPausePolicy":{"userPauseAllowed":false,"maxPauseSeconds":3600},
              "rdpBruteForceProtection":{"enabled":false,"failureThreshold":1,"maxTrackedAddresses":4096,
                                         "allowlistedRemoteAddresses":[" 10.0.0.1 ","::1","10.0.0.1"]}})");
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_EQ(manager_.GetConfiguredText(), "key-1");
    EXPECT_EQ(manager_.GetLanguageCode(), "sv_SE");
    EXPECT_TRUE(manager_.debugMode);
    EXPECT_TRUE(manager_.verboseMode);
    EXPECT_FALSE(manager_.showBlockNotifications);
    EXPECT_EQ(manager_.localProtectionPausedUntilUnixSeconds, -1);
    EXPECT_EQ(manager_.cloudProtectionPausedUntilUnixSeconds, 1700000000);
    const ProtectionPausePolicy policy = manager_.GetProtectionPausePolicy();
    EXPECT_FALSE(policy.userPauseAllowed);
    EXPECT_EQ(policy.maxPauseSeconds, 0u);
    EXPECT_FALSE(policy.indefinitePauseAllowed);
    const RdpBruteForceProtectionSettings rdp = manager_.GetRdpBruteForceSettings();
    EXPECT_FALSE(rdp.enabled);
    EXPECT_EQ(rdp.failureThreshold, 1u);
    EXPECT_EQ(rdp.failureWindowSeconds, 300u);
    EXPECT_EQ(rdp.allowlistedRemoteAddresses, (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.1"}));
    EXPECT_TRUE(Logged("ConfigManager: Configuration loaded successfully"));
}

// A failed load keeps the defaults and creates nothing; the first save starts from an empty
// object, so the new file holds only the two members the save wrote.
TEST_F(ConfigManagerTest, MissingFileKeepsDefaultsAndTheFirstSaveCreatesIt) {
    EXPECT_FALSE(manager_.LoadConfig(path_));
    EXPECT_TRUE(Logged("ConfigManager: Config file not found at " + path_));
    EXPECT_EQ(manager_.GetLanguageCode(), "en_GB");
    EXPECT_TRUE(manager_.showBlockNotifications);
    EXPECT_EQ(platform::QueryFileSize(path_), std::nullopt);

    agent_contract::DesktopDisplayPreferences preferences;
    preferences.languageCode = "sv";
    preferences.showBlockNotifications = false;
    ASSERT_TRUE(manager_.SaveDesktopDisplayPreferences(path_, preferences));
    EXPECT_EQ(Read(), "{\n    \"languageCode\": \"sv_SE\",\n    \"showBlockNotifications\": false\n}");
    EXPECT_EQ(manager_.GetLanguageCode(), "sv_SE");
    EXPECT_TRUE(Logged("ConfigManager: Desktop display preferences saved successfully"));
}

// One file that must fail to load, with the text expected in the log.
struct BadFileCase {
    const char* name;
    std::string content;
    const char* error;  // the text after "Error reading config file - "; empty: a parse failure
};

class ConfigManagerBadFileTest : public ConfigManagerTest, public testing::WithParamInterface<BadFileCase> {};

// A good file is loaded first, so the test can show that the failing load keeps debugMode true and
// the language sv_SE; the log is cleared so only the failure's lines are counted.
TEST_P(ConfigManagerBadFileTest, FailsWithItsTextAndChangesNothing) {
    const BadFileCase& c = GetParam();
    Write(R"({"debugMode":true,"languageCode":"sv"})");
    ASSERT_TRUE(manager_.LoadConfig(path_));
    lines_.clear();
    Write(c.content);
    EXPECT_FALSE(manager_.LoadConfig(path_));
    // A parse failure logs two lines and a validation failure one; in both cases the file stays
    // byte for byte as written.
    if (*c.error == '\0') {
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0].rfind("ConfigManager: Failed to parse config file - ", 0), 0u) << lines_[0];
        EXPECT_EQ(lines_[1], "ConfigManager: Malformed configuration was left unchanged at " + path_);
    } else {
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], std::string("ConfigManager: Error reading config file - ") + c.error);
    }
    EXPECT_EQ(Read(), c.content);
    EXPECT_TRUE(manager_.debugMode);
    EXPECT_EQ(manager_.GetLanguageCode(), "sv_SE");
}

// TooDeep's 200 nested arrays exceed the 64-level limit and fail in parsing; RootArray parses,
// then fails while pruning with the library's erase type error, because LoadConfig has no object
// check of its own.
const std::vector<BadFileCase> kBadFiles = {
    {"Empty", "", ""},
    {"NotJson", "debugMode=true", ""},
    {"Truncated", R"({"debugMode":tr)", ""},
    {"BrokenUtf8", "{\"languageCode\":\"\xC3\x28\"}", ""},
    {"TooDeep", std::string(200, '[') + std::string(200, ']'), ""},
    {"RootArray", "[1,2]", "[json.exception.type_error.307] cannot use erase() with array"},
    {"TextNotString", R"({"languageCode":5})", "[json.exception.type_error.302] type must be string, but is number"},
    {"FlagNotBoolean", R"({"debugMode":"yes"})", "[json.exception.type_error.302] type must be boolean, but is string"},
    {"DeadlineNotNumber", R"({"localProtectionPausedUntilUnixSeconds":true})",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {"PolicyNotObject", R"({"protectionPausePolicy":[]})", "protectionPausePolicy must be an object"},
    {"PolicyBool", R"({"protectionPausePolicy":{"userPauseAllowed":1}})",
     "protectionPausePolicy.userPauseAllowed must be a boolean"},
    {"MaxPauseFloat", R"({"protectionPausePolicy":{"maxPauseSeconds":1.5}})",
     "protectionPausePolicy.maxPauseSeconds must be an integer"},
    {"MaxPauseNegative", R"({"protectionPausePolicy":{"maxPauseSeconds":-1}})",
     "protectionPausePolicy.maxPauseSeconds must be non-negative"},
    {"MaxPauseTooLarge", R"({"protectionPausePolicy":{"maxPauseSeconds":4294967296}})",
     "protectionPausePolicy.maxPauseSeconds is outside the supported range"},
    {"MaxPauseHuge", R"({"protectionPausePolicy":{"maxPauseSeconds":18446744073709551615}})",
     "protectionPausePolicy.maxPauseSeconds is outside the supported range"},
    {"RdpNotObject", R"({"rdpBruteForceProtection":true})", "rdpBruteForceProtection must be an object"},
    {"RdpEnabledNotBool", R"({"rdpBruteForceProtection":{"enabled":"on"}})",
     "[json.exception.type_error.302] type must be boolean, but is string"},
    {"ThresholdZero", R"({"rdpBruteForceProtection":{"failureThreshold":0}})",
     "rdpBruteForceProtection.failureThreshold is outside the supported range"},
    {"TrackedTooMany", R"({"rdpBruteForceProtection":{"maxTrackedAddresses":4097}})",
     "rdpBruteForceProtection.maxTrackedAddresses is outside the supported range"},
    {"WindowString", R"({"rdpBruteForceProtection":{"failureWindowSeconds":"300"}})",
     "rdpBruteForceProtection.failureWindowSeconds must be an integer"},
    {"BanNegative", R"({"rdpBruteForceProtection":{"banDurationSeconds":-3}})",
     "rdpBruteForceProtection.banDurationSeconds must be non-negative"},
    {"AllowListNotArray", R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":"1.2.3.4"}})",
     "rdpBruteForceProtection.allowlistedRemoteAddresses must be an array"},
    {"AllowListNumber", R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":[1234]}})",
     "rdpBruteForceProtection.allowlistedRemoteAddresses entries must be strings"},
    {"AllowListHyphen", R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":["-"]}})",
     "rdpBruteForceProtection.allowlistedRemoteAddresses contains an invalid address"},
    {"AllowListHostName", R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":["server.example"]}})",
     "rdpBruteForceProtection.allowlistedRemoteAddresses contains an invalid address"},
    {"AllowListDigits", R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":["12345"]}})",
     "rdpBruteForceProtection.allowlistedRemoteAddresses contains an invalid address"},
};

// The name member becomes the test's suffix, for example
// Table/ConfigManagerBadFileTest.FailsWithItsTextAndChangesNothing/RootArray.
INSTANTIATE_TEST_SUITE_P(Table, ConfigManagerBadFileTest, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFileCase>& param) {
                             return std::string(param.param.name);
                         });

// Values at the edge of each range are accepted: maxPauseSeconds 0, failureThreshold 4294967295
// and maxTrackedAddresses 1. A deadline above INT64_MAX saturates to INT64_MAX, and -1e300 becomes
// -1.
TEST_F(ConfigManagerTest, LimitsAndOddNumbersAreReadAsIntended) {
    Write(R"({"protectionPausePolicy":{"maxPauseSeconds":0},
              "rdpBruteForceProtection":{"failureThreshold":4294967295,"maxTrackedAddresses":1},
              "localProtectionPausedUntilUnixSeconds":18446744073709551615,
              "cloudProtectionPausedUntilUnixSeconds":-1e300})");
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_EQ(manager_.GetProtectionPausePolicy().maxPauseSeconds, 0u);
    // userPauseAllowed is absent from the file, so its default true is read.
    EXPECT_TRUE(manager_.GetProtectionPausePolicy().userPauseAllowed);
    EXPECT_EQ(manager_.GetRdpBruteForceSettings().failureThreshold, 4294967295u);
    EXPECT_EQ(manager_.GetRdpBruteForceSettings().maxTrackedAddresses, 1u);
    // A huge deadline stays a far deadline; it never wraps into "until resumed".
    EXPECT_EQ(manager_.localProtectionPausedUntilUnixSeconds, INT64_MAX);
    EXPECT_EQ(manager_.cloudProtectionPausedUntilUnixSeconds, -1);
}

// {"a":{"a":...}} with `levels` objects in all.
std::string NestedObjects(int levels) {
    // For example, NestedObjects(3) builds {"a":{"a":{}}}.
    std::string text;
    for (int i = 1; i < levels; ++i) text += R"({"a":)";
    text += "{}";
    text += std::string(static_cast<size_t>(levels - 1), '}');
    return text;
}

// 64 levels load and 65 fail with the out_of_range.407 text; when a syntax error comes before deep
// nesting, the parse error is reported, so the depth check does not hide it.
TEST_F(ConfigManagerTest, NestingIsLimitedTo64LevelsAndAnEarlierSyntaxErrorIsReportedFirst) {
    Write(NestedObjects(64));
    EXPECT_TRUE(manager_.LoadConfig(path_));

    lines_.clear();
    Write(NestedObjects(65));
    EXPECT_FALSE(manager_.LoadConfig(path_));
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0],
              "ConfigManager: Failed to parse config file - [json.exception.out_of_range.407] configuration "
              "nesting is deeper than 64 levels");

    lines_.clear();
    Write(R"({"x":tru,"y":)" + NestedObjects(70) + "}");
    EXPECT_FALSE(manager_.LoadConfig(path_));
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_[0].find("parse_error"), std::string::npos) << lines_[0];
}

TEST_F(ConfigManagerTest, UnspecifiedAddressesInTheAllowListLoadAndLaterSavesWork) {
    Write(R"({"rdpBruteForceProtection":{"allowlistedRemoteAddresses":["0.0.0.0"," :: ","10.0.0.1"]}})");
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_EQ(manager_.GetRdpBruteForceSettings().allowlistedRemoteAddresses,
              (std::vector<std::string>{"0.0.0.0", "::", "10.0.0.1"}));
    EXPECT_TRUE(manager_.SaveDesktopDisplayPreferences(path_, {"sv_SE", false}));
    EXPECT_TRUE(manager_.LoadConfig(path_));
}

// The top-level member cloudApiHost causes the rewrite, which also drops eventPollSeconds from the
// section.
TEST_F(ConfigManagerTest, LegacyMembersArePrunedAndTheCleanFileWrittenBack) {
    Write(R"({"cloudApiHost":"old.example","rdpBruteForceProtection":{"eventPollSeconds":"x","enabled":true}})");
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_EQ(Read(), "{\n    \"rdpBruteForceProtection\": {\n        \"enabled\": true\n    }\n}");
    // Without the top-level member the file is left as it is, even with the section's member.
    const std::string onlySection = R"({"rdpBruteForceProtection":{"eventPollSeconds":"x"}})";
    Write(onlySection);
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_EQ(Read(), onlySection);
}

// The input has CRLF line ends, unsorted keys, UTF-8 text, a null and an unknown RDP member. Three
// different saves must keep all of them and rewrite the file in sorted, four-space, LF form. The
// credential in AgentConfiguration is never written, so "secret" survives.
TEST_F(ConfigManagerTest, EverySaveKeepsUnknownMembersAndWritesSortedFourSpaceLf) {
    Write(
        "{\r\n\"zeta\": {\"b\": [1, 2], \"a\": \"\xC3\xA5\xE2\x82\xAC\"}, \"clientCredential\": \"secret\",\r\n"
        "\"alpha\": null, \"rdpBruteForceProtection\": {\"custom\": 1}}");
    agent_contract::AgentConfiguration configuration;
    configuration.clientCredential = "ignored";
    configuration.debugMode = true;
    configuration.languageCode = "sv_SE";
    configuration.localProtectionPausedUntilUnixSeconds = -9;
    ASSERT_TRUE(manager_.SaveConfig(path_, configuration));
    ASSERT_TRUE(manager_.SaveDesktopDisplayPreferences(path_, {"en", false}));
    // The expected text shows the policy as it is written after normalisation, and the cloud
    // deadline -4 stored as -1.
    ASSERT_TRUE(manager_.SaveCloudPausePolicy(path_, ProtectionPausePolicy{false, 50, true}, int64_t{-4}));
    EXPECT_EQ(Read(),
              "{\n"
              "    \"alpha\": null,\n"
              "    \"clientCredential\": \"secret\",\n"
              "    \"cloudProtectionPausedUntilUnixSeconds\": -1,\n"
              "    \"debugMode\": true,\n"
              "    \"languageCode\": \"en_GB\",\n"
              "    \"localProtectionPausedUntilUnixSeconds\": -1,\n"
              "    \"protectionPausePolicy\": {\n"
              "        \"indefinitePauseAllowed\": false,\n"
              "        \"maxPauseSeconds\": 0,\n"
              "        \"userPauseAllowed\": false\n"
              "    },\n"
              "    \"rdpBruteForceProtection\": {\n"
              "        \"custom\": 1\n"
              "    },\n"
              "    \"showBlockNotifications\": false,\n"
              "    \"verboseMode\": false,\n"
              "    \"zeta\": {\n"
              "        \"a\": \"\xC3\xA5\xE2\x82\xAC\",\n"
              "        \"b\": [\n"
              "            1,\n"
              "            2\n"
              "        ]\n"
              "    }\n"
              "}");
    EXPECT_EQ(manager_.GetConfiguredText(), "secret");
    EXPECT_EQ(manager_.cloudProtectionPausedUntilUnixSeconds, -1);
    // Only the configuration file is left in the folder, so each temporary file was moved into
    // place.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{std::string(kConfigFileName)});
    // Every temporary file was protected before the content went in, named after the target.
    ASSERT_EQ(protectedPaths_.size(), 3u);
    EXPECT_NE(protectedPaths_[0], protectedPaths_[1]);
    // Temporary names start with the target path followed by ".tmp.".
    EXPECT_EQ(protectedPaths_[0].rfind(path_ + ".tmp.", 0), 0u);
}

// The invalid section fails all three saves with the validation text, while the file and the
// cached cloud deadline stay as they were. A root array fails through
// ReadConfigDocumentForUpdate's own object check.
TEST_F(ConfigManagerTest, AnInvalidSectionFailsEverySaveUntilCorrected) {
    const std::string bad = R"({"rdpBruteForceProtection":{"failureThreshold":0}})";
    Write(bad);
    EXPECT_FALSE(manager_.SaveConfig(path_, {}));
    EXPECT_FALSE(manager_.SaveDesktopDisplayPreferences(path_, {}));
    EXPECT_FALSE(manager_.SaveCloudPausePolicy(path_, std::nullopt, int64_t{5}));
    EXPECT_TRUE(
        Logged("ConfigManager: Failed to save config file - "
               "rdpBruteForceProtection.failureThreshold is outside the supported range"));
    EXPECT_TRUE(
        Logged("ConfigManager: Failed to save desktop display preferences - "
               "rdpBruteForceProtection.failureThreshold is outside the supported range"));
    EXPECT_EQ(Read(), bad);
    EXPECT_EQ(manager_.cloudProtectionPausedUntilUnixSeconds, 0);
    Write("[]");
    EXPECT_FALSE(manager_.SaveConfig(path_, {}));
    EXPECT_TRUE(Logged("ConfigManager: Failed to save config file - config root must be an object"));
}

// The protection callback refuses after the temporary file was created: that file is deleted, the
// old file is untouched and debugMode keeps its old value false.
TEST_F(ConfigManagerTest, ARefusedProtectionLeavesNoTemporaryFileAndTheOldFileWhole) {
    const std::string old = R"({"debugMode":false,"keep":"me"})";
    Write(old);
    protectionAnswer_ = false;
    agent_contract::AgentConfiguration configuration;
    configuration.debugMode = true;
    EXPECT_FALSE(manager_.SaveConfig(path_, configuration));
    ASSERT_EQ(protectedPaths_.size(), 1u);
    EXPECT_TRUE(Logged("ConfigManager: Failed to apply configured file protection to " + protectedPaths_[0]));
    EXPECT_TRUE(Logged("ConfigManager: Failed to save config file - failed to protect temporary configuration file"));
    EXPECT_EQ(Read(), old);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{std::string(kConfigFileName)});
    EXPECT_FALSE(manager_.debugMode);
}

TEST_F(ConfigManagerTest, AFailedReplaceRemovesTheTemporaryFile) {
    // While the temporary file is being written, a folder takes the target's place: the replace
    // fails, the save reports it and no temporary file is left behind.
    onProtect_ = [this] {
        // This runs inside the protection callback, after the temporary file exists but before it
        // is written, so the later move meets a folder that is not empty.
        std::filesystem::create_directory(platform::test::PathFromUtf8(path_));
        ASSERT_TRUE(platform::AppendToFile(path_ + "/inside", "x"));
    };
    EXPECT_FALSE(manager_.SaveCloudPausePolicy(path_, std::nullopt, int64_t{7}));
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("ConfigManager: Failed to save cloud pause policy - "
                                  "failed to replace configuration atomically",
                                  0),
              0u)
        << lines_.back();
    // The folder under the configuration name is the only entry left.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{std::string(kConfigFileName)});
    // Store never ran, so the cached deadline keeps its default 0.
    EXPECT_EQ(manager_.cloudProtectionPausedUntilUnixSeconds, 0);
}

// Four threads each save five deadlines, from 1 to 305. fileMutex runs the saves one after the
// other, the unknown member survives every rewrite, and no temporary file remains.
TEST_F(ConfigManagerTest, ConcurrentSavesRunOneAfterTheOther) {
    Write(R"({"other":1})");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this, i] {
            for (int j = 0; j < 5; ++j) {
                EXPECT_TRUE(manager_.SaveCloudPausePolicy(path_, std::nullopt, int64_t{i * 100 + j + 1}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(manager_.LoadConfig(path_));
    EXPECT_GT(manager_.cloudProtectionPausedUntilUnixSeconds, 0);
    EXPECT_NE(Read().find("\"other\": 1"), std::string::npos);
    EXPECT_EQ(FolderEntries().size(), 1u);
    // Twenty saves, twenty different temporary names.
    std::sort(protectedPaths_.begin(), protectedPaths_.end());
    // unique returns the end only when no two neighbouring entries of the sorted list are equal.
    EXPECT_EQ(std::unique(protectedPaths_.begin(), protectedPaths_.end()), protectedPaths_.end());
}

// One platform outcome, the answer HardenConfigFileAcl must give and the single line it must log.
struct HardenCase {
    const char* name;
    std::string path;
    platform::FileProtectionResult result;
    bool expected;
    const char* line;  // empty: nothing logged
};

class HardenConfigFileAclTest : public testing::TestWithParam<HardenCase> {};

// The fake returns the case's result. The empty path must not reach it, so it records no path for
// that case and one path otherwise.
TEST_P(HardenConfigFileAclTest, AnswersAndLogsEachOutcome) {
    const HardenCase& c = GetParam();
    platform::FakeFileProtection protection;
    protection.SetResult(c.result);
    std::vector<std::string> lines;
    EXPECT_EQ(HardenConfigFileAcl(
                  c.path, [&](const std::string& l) { lines.push_back(l); }, protection),
              c.expected);
    if (*c.line == '\0') {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(protection.Paths().size(), c.path.empty() ? 0u : 1u);
}

using Status = platform::FileProtectionStatus;
// The DescriptorFailed and ApplyFailed rows carry error codes to show that the code appears in the
// line; Protected alone logs nothing.
const std::vector<HardenCase> kHardenCases = {
    {"Protected", "c.json", {Status::Protected, 0}, true, ""},
    {"EmptyPath", "", {Status::Protected, 0}, false, "Refusing to harden empty config path"},
    {"Missing",
     "c.json",
     {Status::Missing, 0},
     true,
     "Skipping config ACL hardening because file does not exist: c.json"},
    {"Folder", "dir", {Status::IsFolder, 0}, false, "Refusing to harden config path because it is a directory: dir"},
    {"Link", "c.json", {Status::IsLink, 0}, false, "Refusing to harden config path because it is a link: c.json"},
    {"Replaced",
     "c.json",
     {Status::Replaced, 0},
     true,
     "Replaced the config file by a new service-only copy, so that no handle opened before reaches it: c.json"},
    {"NoDescriptor",
     "c.json",
     {Status::DescriptorFailed, 1336},
     false,
     "Failed to build config file security descriptor: 1336"},
    {"NoDacl",
     "c.json",
     {Status::DescriptorWithoutAcl, 0},
     false,
     "Config file security descriptor did not contain a DACL"},
    {"Refused", "c.json", {Status::ApplyFailed, 5}, false, "Failed to harden config file ACL: 5"},
};

// Each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Table, HardenConfigFileAclTest, testing::ValuesIn(kHardenCases),
                         [](const testing::TestParamInfo<HardenCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::service
