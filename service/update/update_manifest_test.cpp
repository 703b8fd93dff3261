// The manifest's checks in their order, the publication time and the product version rules.
#include "service/update/update_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qvsky::service {
namespace {

using Json = nlohmann::ordered_json;

// A digest of 64 lowercase hexadecimal characters, the form the checks accept; DigestUpperCase and
// DigestShort each break it in one way (letter case, length), so each of those failures has a
// single cause.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The accepted baseline that every edited or repeated case starts from; both package paths embed
// this version and filename, so the path checks pass only while all three agree.
Json GoodManifest() {
    return Json{{"version", "4.0.7.0"},
                {"published_at", "2026-12-01T08:30:00Z"},
                {"windows",
                 {{"filename", "QVSkyAPI_Setup.exe"},
                  {"size_bytes", 123456},
                  {"sha256", kDigest},
                  {"download_path", "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.exe"},
                  {"checksum_path", "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.exe.sha256"}}}};
}

// One parameterised case: `text` goes to the parser as it stands, and `error` is the exact message
// expected, or only its prefix when that prefix is the parse-failure text.
struct ManifestCase {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
};

// Applies `edit` to a fresh baseline and serialises it; with ordered_json an added member lands
// after the existing ones and an erased one simply disappears, so each case differs from the
// baseline in only the edited member.
std::string Edited(const std::function<void(Json&)>& edit) {
    Json manifest = GoodManifest();
    edit(manifest);
    return manifest.dump();
}

// The good manifest with `member` (written as it stands, "name":value) put in once more, at the start
// of the root or of "windows", so that the good value comes last: a reader that keeps the last of
// repeated names sees a canonical manifest.
std::string Repeating(bool inPackage, const std::string& member) {
    // dump() without indentation writes no spaces, so the searched opening "\"windows\":{" appears
    // literally; for the root the opening "{" is found at position 0.
    std::string text = GoodManifest().dump();
    const std::string opening = inPackage ? "\"windows\":{" : "{";
    const size_t at = text.find(opening);
    // The extra member goes right after the opening brace, so the parser meets the repeated value
    // first and the baseline value last.
    return text.insert(at + opening.size(), member + ",");
}

class ManifestTest : public testing::TestWithParam<ManifestCase> {};

// Both outputs are seeded with "stale" so the test can show that acceptance empties `error` and
// refusal clears `manifest`, rather than leaving earlier contents in place.
TEST_P(ManifestTest, FirstFailedCheckNamesItself) {
    UpdateManifest manifest;
    manifest.version = "stale";
    std::string error = "stale";
    const bool accepted = ParseUpdateManifest(GetParam().text, manifest, error);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(accepted) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(manifest.version, "4.0.7.0");
        EXPECT_EQ(manifest.published_at, "2026-12-01T08:30:00Z");
        EXPECT_EQ(manifest.filename, "QVSkyAPI_Setup.exe");
        // The expected size comes from the case's own text, because SizeAtLimit is accepted with a
        // size that differs from the baseline's.
        EXPECT_EQ(manifest.size_bytes, nlohmann::json::parse(GetParam().text)["windows"]["size_bytes"].get<uint64_t>());
        EXPECT_EQ(manifest.sha256, kDigest);
        EXPECT_EQ(manifest.download_path, "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.exe");
        EXPECT_EQ(manifest.checksum_path, "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.exe.sha256");
        return;
    }
    EXPECT_FALSE(accepted);
    // Parse failures append the JSON reader's own detail to the prefix, so only the prefix is
    // compared for them; every other message must match exactly.
    EXPECT_EQ(error.substr(0, GetParam().error.size()), GetParam().error) << error;
    if (GetParam().error != "manifest parsing failed: ") {
        EXPECT_EQ(error, GetParam().error);
    }
    EXPECT_EQ(manifest.version, "") << "a refused manifest leaves the output cleared";
}

// Each refusal case breaks the manifest in one way, or in two ways where the expected message
// shows which check runs first.
const std::vector<ManifestCase> kManifestCases = {
    {"Good", GoodManifest().dump(), ""},
    {"SpacingAndOrderFree",
     "{ \"windows\" : " + GoodManifest()["windows"].dump(2) +
         ", \"published_at\": \"2026-12-01T08:30:00Z\", \"version\": \"4.0.7.0\" }",
     ""},
    {"NotJson", "{\"version\":", "manifest parsing failed: "},
    {"Empty", "", "manifest parsing failed: "},
    {"InvalidUtf8", "{\"version\":\"4.0.7.0\xff\"}", "manifest parsing failed: "},
    {"RootArray", "[1]", "manifest root is not an object"},
    {"RootExtraMember", Edited([](Json& m) { m["extra"] = 1; }), "manifest root fields are not canonical"},
    {"RootMissingMember", Edited([](Json& m) { m.erase("published_at"); }), "manifest root fields are not canonical"},
    {"VersionNotText", Edited([](Json& m) { m["version"] = 4; }), "manifest identity fields are missing or invalid"},
    {"VersionEmpty", Edited([](Json& m) { m["version"] = ""; }), "manifest identity fields are missing or invalid"},
    {"PublishedAtNull", Edited([](Json& m) { m["published_at"] = nullptr; }),
     "manifest identity fields are missing or invalid"},
    {"TimeBeforeVersion", Edited([](Json& m) {
         // Both the time (a thirteenth month) and the version ("x", non-empty text that passes the
         // identity check) are bad; the expected message shows the publication time is checked
         // before the version's form.
         m["published_at"] = "2026-13-01T00:00:00Z";
         m["version"] = "x";
     }),
     "manifest publication time is invalid"},
    {"VersionInvalid", Edited([](Json& m) { m["version"] = "4.0.7"; }), "manifest version is invalid"},
    {"RootRepeatsVersion", Repeating(false, "\"version\":\"9.9.9.9\""), "manifest root fields are not canonical"},
    {"RootRepeatsVersionAlike", Repeating(false, "\"version\":\"4.0.7.0\""), "manifest root fields are not canonical"},
    {"RootRepeatsWindows", Repeating(false, "\"windows\":{\"filename\":\"other.exe\"}"),
     "manifest root fields are not canonical"},
    {"WindowsNotObject", Edited([](Json& m) { m["windows"] = "x"; }), "manifest Windows package is missing"},
    {"WindowsExtraMember", Edited([](Json& m) { m["windows"]["signature"] = "x"; }),
     "manifest Windows package fields are not canonical"},
    {"WindowsMissingMember", Edited([](Json& m) { m["windows"].erase("checksum_path"); }),
     "manifest Windows package fields are not canonical"},
    {"WindowsRepeatsFilename", Repeating(true, "\"filename\":\"other.exe\""),
     "manifest Windows package fields are not canonical"},
    {"WindowsRepeatsSize", Repeating(true, "\"size_bytes\":1"), "manifest Windows package fields are not canonical"},
    {"NestedObjectKeepsItsOwnNames", Edited([](Json& m) {
         // The nested object has a member named "filename" of its own; the package check counts
         // only the package's own members, so this case fails later, because the filename is not
         // text.
         m["windows"]["filename"] = Json{{"filename", 1}};
     }),
     "manifest Windows package fields are missing or invalid"},
    {"FilenameNotText", Edited([](Json& m) { m["windows"]["filename"] = 1; }),
     "manifest Windows package fields are missing or invalid"},
    {"DigestEmpty", Edited([](Json& m) { m["windows"]["sha256"] = ""; }),
     "manifest Windows package fields are missing or invalid"},
    {"SizeFraction", Edited([](Json& m) { m["windows"]["size_bytes"] = 1.0; }), "manifest package size is invalid"},
    {"SizeNegative", Edited([](Json& m) { m["windows"]["size_bytes"] = -1; }), "manifest package size is invalid"},
    {"SizeText", Edited([](Json& m) { m["windows"]["size_bytes"] = "1"; }), "manifest package size is invalid"},
    {"SizeZero", Edited([](Json& m) { m["windows"]["size_bytes"] = 0; }),
     "manifest package size is outside the allowed range"},
    {"SizeAboveLimit", Edited([](Json& m) { m["windows"]["size_bytes"] = 268'435'457; }),
     "manifest package size is outside the allowed range"},
    {"SizeAtLimit", Edited([](Json& m) { m["windows"]["size_bytes"] = 268'435'456; }), ""},
    {"FilenameOtherCase", Edited([](Json& m) { m["windows"]["filename"] = "QVSkyAPI_setup.exe"; }),
     "manifest filename is not canonical"},
    {"DigestUpperCase", Edited([](Json& m) { m["windows"]["sha256"] = std::string(64, 'A'); }),
     "manifest SHA-256 is invalid"},
    {"DigestShort", Edited([](Json& m) { m["windows"]["sha256"] = std::string(63, 'a'); }),
     "manifest SHA-256 is invalid"},
    {"DownloadPathOtherVersion",
     Edited([](Json& m) { m["windows"]["download_path"] = "/v4/client/download/4.0.6.0/QVSkyAPI_Setup.exe"; }),
     "manifest package paths are not canonical"},
    {"DownloadPathElsewhere",
     Edited([](Json& m) { m["windows"]["download_path"] = "/v4/client/download/4.0.7.0/../../x/QVSkyAPI_Setup.exe"; }),
     "manifest package paths are not canonical"},
    {"ChecksumPathOther",
     Edited([](Json& m) { m["windows"]["checksum_path"] = "/v4/client/download/4.0.7.0/QVSkyAPI_Setup.sha256"; }),
     "manifest package paths are not canonical"},
};

// The case names become the test names, so each one must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestTest, testing::ValuesIn(kManifestCases),
                         [](const testing::TestParamInfo<ManifestCase>& param) { return param.param.name; });

// The cases cover the leap-year rule (every fourth year, except century years not divisible by
// 400, with year 0000 counting as leap), day and month bounds, hour 24, minute 60 and second 60
// all refused, and the exact layout: a "T" separator, two-digit fields, a final uppercase "Z" and
// no offset.
TEST(PublicationTimeTest, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2024-02-29T00:00:00Z", true},   {"2023-02-29T00:00:00Z", false},
        {"1900-02-29T00:00:00Z", false},  {"2000-02-29T00:00:00Z", true},
        {"0000-02-29T12:00:00Z", true},   {"2026-02-28T23:59:59Z", true},
        {"2026-13-01T00:00:00Z", false},  {"2026-00-01T00:00:00Z", false},
        {"2026-04-31T00:00:00Z", false},  {"2026-04-00T00:00:00Z", false},
        {"2026-01-01T24:00:00Z", false},  {"2026-01-01T23:60:00Z", false},
        {"2026-01-01T23:59:60Z", false},  {"2026-01-01T00:00:00", false},
        {"2026-01-01T00:00:00z", false},  {"2026-01-01 00:00:00Z", false},
        {"2026-1-01T00:00:00ZZ", false},  {"+026-01-01T00:00:00Z", false},
        {"2026-01-01T00:00:00+0", false}, {"", false},
    };
    // A failing row prints its text, so a single loop still shows which entry broke.
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidPublicationTime(text), valid) << text;
}

// A version is exactly four dot-separated decimal parts, each from 0 to 65535, with no leading
// zero, sign, space or empty part; the last passing row shows a two-digit part being read as the
// number 10.
TEST(ProductVersionTest, Table) {
    using Parts = std::array<uint16_t, 4>;
    const std::vector<std::pair<std::string, std::optional<Parts>>> cases = {
        {"1.2.3.4", Parts{1, 2, 3, 4}},
        {"0.0.0.0", Parts{0, 0, 0, 0}},
        {"65535.65535.65535.65535", Parts{65535, 65535, 65535, 65535}},
        {"4.0.10.0", Parts{4, 0, 10, 0}},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.65536", std::nullopt},
        {"1.2.3.100000", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.-2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    // std::optional compares equal only if both sides are empty, or both hold equal arrays, so a
    // refused text must yield nullopt.
    for (const auto& [text, parts] : cases) EXPECT_EQ(ParseProductVersion(text), parts) << text;
}

TEST(ProductVersionTest, NewerComparesPartsAsNumbers) {
    EXPECT_TRUE(IsNewerVersion("4.0.10.0", "4.0.9.0"));
    EXPECT_FALSE(IsNewerVersion("4.0.9.0", "4.0.10.0"));
    EXPECT_FALSE(IsNewerVersion("4.0.6.0", "4.0.6.0"));
    EXPECT_TRUE(IsNewerVersion("5.0.0.0", "4.65535.65535.65535"));
    EXPECT_FALSE(IsNewerVersion("4.0.7.0", "4.0.6"));
    EXPECT_FALSE(IsNewerVersion("x", "4.0.6.0"));
}

}  // namespace
}  // namespace qvsky::service
