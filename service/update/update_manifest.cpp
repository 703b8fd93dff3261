/*
 * Accepts a manifest text only when it has an exact shape, and fills an UpdateManifest from it.
 * Parsing goes through a callback that records each nesting level's member names, so a name
 * repeated at the root or in the root's "windows" object is caught even though the parsed tree
 * keeps one copy. ParseUpdateManifest then runs its checks in a fixed order and returns the first
 * failure's text. The version and publication time checks are also exported for IsNewerVersion and
 * the fuzz target. Fields are copied out only after every check passes.
 */
#include "service/update/update_manifest.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <set>
#include <vector>

namespace qvsky::service {
namespace {

using Json = nlohmann::json;

// The sizes must match and every listed name must be present. With distinct names, that means
// exactly these members. For example, an extra fourth root member makes the size 4, not 3.
bool HasExactly(const Json& object, std::initializer_list<const char*> names) {
    if (object.size() != names.size()) return false;
    for (const char* name : names) {
        if (!object.contains(name)) return false;
    }
    return true;
}

// The objects of the shape check that name a member twice. The parsed document keeps only the last
// of repeated names, so repeats are seen while parsing, where every name still passes by.
struct RepeatedMembers {
    // Set when a member name repeats directly in the root object.
    bool root = false;
    bool package = false;  // the root's "windows" object
};

// levels mirrors the nesting. Arrays push a level too, so every end event pops its own level, but
// their name sets stay empty. Returning true keeps every value. Malformed text throws
// Json::exception, which the caller catches.
Json ParseNotingRepeats(std::string_view text, RepeatedMembers& repeated) {
    struct Level {
        bool package = false;
        std::set<std::string> names;  // an array's stay empty
        std::string lastName;
    };
    std::vector<Level> levels;
    return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                Level level;
                // An object is the package only when it opens while just the root is open and the
                // root's last key was "windows". Repeats at deeper levels are not flagged.
                level.package = event == Json::parse_event_t::object_start && levels.size() == 1 &&
                                levels.front().lastName == "windows";
                levels.push_back(std::move(level));
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                levels.pop_back();
                break;
            case Json::parse_event_t::key: {
                Level& level = levels.back();
                std::string name = parsed.get<std::string>();
                if (!level.names.insert(name).second) {
                    if (levels.size() == 1) repeated.root = true;
                    if (level.package) repeated.package = true;
                }
                // Kept so the next object_start knows which member it is the value of.
                level.lastName = std::move(name);
                break;
            }
            case Json::parse_event_t::value:
                break;
        }
        return true;
    });
}

bool IsNonEmptyText(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of text[from, from + count) as a number; the caller checked they are digits.
unsigned Number(std::string_view text, size_t from, size_t count) {
    // Builds the number left to right; "2026" gives 2026. With at most four digits, unsigned
    // cannot overflow.
    unsigned value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
}

// month must be 1 to 12, which the caller checks first. Gregorian leap rule: 2024 and 2000 give
// 29, 1900 gives 28.
unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month != 2) return kDays[month - 1];
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
}

}  // namespace

// Fixed length 20. Separators are checked at 1-based positions, and digits everywhere else. For
// "2026-12-01T08:30:00Z": month 12, day 1 (at most 31), then 08, 30 and 00 all in range, so it is
// accepted. "2025-02-29T00:00:00Z" fails the day check, and a seconds value of 60 is refused.
bool IsValidPublicationTime(std::string_view text) {
    if (text.size() != 20) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t position = i + 1;  // counted from 1, as the format is written
        char expected = 0;
        if (position == 5 || position == 8) expected = '-';
        if (position == 11) expected = 'T';
        if (position == 14 || position == 17) expected = ':';
        if (position == 20) expected = 'Z';
        if (expected != 0 ? text[i] != expected : !IsDigit(text[i])) return false;
    }
    const unsigned month = Number(text, 5, 2);
    const unsigned day = Number(text, 8, 2);
    if (month < 1 || month > 12) return false;
    if (day < 1 || day > DaysInMonth(Number(text, 0, 4), month)) return false;
    return Number(text, 11, 2) <= 23 && Number(text, 14, 2) <= 59 && Number(text, 17, 2) <= 59;
}

std::optional<std::array<uint16_t, 4>> ParseProductVersion(std::string_view text) {
    std::array<uint16_t, 4> parts{};
    size_t index = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('.', start);
        const std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (index == parts.size() || part.empty() || part.size() > 5) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        unsigned value = 0;
        for (const char c : part) {
            if (!IsDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        parts[index++] = static_cast<uint16_t>(value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (index != parts.size()) return std::nullopt;
    return parts;
}

bool IsNewerVersion(std::string_view a, std::string_view b) {
    const auto left = ParseProductVersion(a);
    const auto right = ParseProductVersion(b);
    if (!left || !right) return false;
    return *left > *right;
}

bool ParseUpdateManifest(std::string_view text, UpdateManifest& manifest, std::string& error) {
    // Both outputs are cleared first, so a refused text leaves a default manifest behind.
    manifest = {};
    error.clear();
    Json root;
    RepeatedMembers repeated;
    try {
        root = ParseNotingRepeats(text, repeated);
    } catch (const Json::exception& parseError) {
        // Any JSON parse error, including malformed syntax, ends here with the library's message
        // appended.
        error = std::string("manifest parsing failed: ") + parseError.what();
        return false;
    }
    const auto fail = [&error](const char* why) {
        error = why;
        return false;
    };
    if (!root.is_object()) return fail("manifest root is not an object");
    // The repeat flag is checked first because the parsed object, holding one copy of each name,
    // can still pass HasExactly.
    if (repeated.root || !HasExactly(root, {"version", "published_at", "windows"})) {
        return fail("manifest root fields are not canonical");
    }
    // operator[] on this non-const object would insert a missing member, but HasExactly has just
    // proven all three present.
    const Json& version = root["version"];
    const Json& publishedAt = root["published_at"];
    if (!IsNonEmptyText(version) || !IsNonEmptyText(publishedAt))
        return fail("manifest identity fields are missing or invalid");
    if (!IsValidPublicationTime(publishedAt.get_ref<const std::string&>()))
        return fail("manifest publication time is invalid");
    const std::string& versionText = version.get_ref<const std::string&>();
    if (!ParseProductVersion(versionText)) return fail("manifest version is invalid");
    const Json& package = root["windows"];
    if (!package.is_object()) return fail("manifest Windows package is missing");
    if (repeated.package ||
        !HasExactly(package, {"filename", "size_bytes", "sha256", "download_path", "checksum_path"})) {
        return fail("manifest Windows package fields are not canonical");
    }
    const Json& filename = package["filename"];
    const Json& sha256 = package["sha256"];
    const Json& downloadPath = package["download_path"];
    const Json& checksumPath = package["checksum_path"];
    if (!IsNonEmptyText(filename) || !IsNonEmptyText(sha256) || !IsNonEmptyText(downloadPath) ||
        !IsNonEmptyText(checksumPath))
        return fail("manifest Windows package fields are missing or invalid");
    const Json& size = package["size_bytes"];
    // Only unsigned integers pass; negative numbers and floats such as 1.0 are refused.
    if (!size.is_number_unsigned()) return fail("manifest package size is invalid");
    const uint64_t sizeBytes = size.get<uint64_t>();
    if (sizeBytes < 1 || sizeBytes > kMaxUpdatePackageSize)
        return fail("manifest package size is outside the allowed range");
    // The package is named as on Windows whatever the platform: the manifest is the cloud's, one for all.
    if (filename.get_ref<const std::string&>() != "QVSkyAPI_Setup.exe")
        return fail("manifest filename is not canonical");
    const std::string& digest = sha256.get_ref<const std::string&>();
    // Exactly 64 lowercase hex characters; uppercase digits are refused.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fail("manifest SHA-256 is invalid");
    // Both paths must be derived from the version, so a manifest cannot direct the download to any
    // other location.
    const std::string expectedDownload = "/v4/client/download/" + versionText + "/QVSkyAPI_Setup.exe";
    if (downloadPath.get_ref<const std::string&>() != expectedDownload ||
        checksumPath.get_ref<const std::string&>() != expectedDownload + ".sha256")
        return fail("manifest package paths are not canonical");
    // Reached only after every check has passed.
    manifest.version = versionText;
    manifest.published_at = publishedAt.get_ref<const std::string&>();
    manifest.filename = filename.get_ref<const std::string&>();
    manifest.size_bytes = sizeBytes;
    manifest.sha256 = digest;
    manifest.download_path = downloadPath.get_ref<const std::string&>();
    manifest.checksum_path = checksumPath.get_ref<const std::string&>();
    return true;
}

}  // namespace qvsky::service
