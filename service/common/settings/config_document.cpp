/*
 * Reads and writes the service's JSON configuration with nlohmann::json. ParseConfigDocument first
 * walks the text with a SAX handler that only enforces the nesting limit, then parses it into a
 * json value. ReadConfigValues takes the top-level texts, flags and deadlines and then the two
 * sections. Each section is read by its own function, with type and range checks that throw
 * std::runtime_error naming the member's path. The Prune functions remove named members and report
 * whether they were there, and the document is written back with four-space indentation.
 */
#include "service/common/settings/config_document.h"

#include <limits>
#include <stdexcept>

#include "contract/ascii_whitespace.h"
#include "contract/normalizers.h"
#include "service/common/settings/address.h"

namespace qvsky::service {
namespace {

using nlohmann::json;

// The service writes two levels; anything far deeper is not a configuration.
constexpr int kMaxNestingDepth = 64;

// Validation failures throw std::runtime_error with the given message, while get<> calls inside
// ReadText and ReadFlag throw the library's own type errors.
[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// The library's own wording for a member of the wrong type, for the deadlines that the library
// would otherwise accept from a boolean.
[[noreturn]] void FailNotNumber(const json& value) {
    // type_name() gives a word such as "boolean", so a true value yields "... but is boolean".
    Fail(std::string("[json.exception.type_error.302] type must be number, but is ") + value.type_name());
}

void ReadText(const json& document, const char* key, std::string& out) {
    const auto found = document.find(key);
    // A missing key leaves out unchanged, so the default in ConfigValues stays. A present value of
    // another type, null included, makes get throw the library's type error.
    if (found != document.end()) out = found->get<std::string>();
}

void ReadFlag(const json& document, const char* key, bool& out) {
    const auto found = document.find(key);
    if (found != document.end()) out = found->get<bool>();
}

// Whole seconds; a fraction is cut toward zero and values beyond the 64-bit range saturate, so a
// huge deadline never wraps into "until resumed".
void ReadDeadline(const json& document, const char* key, int64_t& out) {
    const auto found = document.find(key);
    if (found == document.end()) return;
    const json& value = *found;
    int64_t deadline = 0;
    // The library stores unsigned, signed and float numbers separately, so each kind is handled
    // apart. A value beyond int64 arrives as unsigned and is capped at the int64 maximum instead
    // of being converted, which would come out negative.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<uint64_t>();
        deadline = raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(raw);
    } else if (value.is_number_integer()) {
        deadline = value.get<int64_t>();
    } else if (value.is_number_float()) {
        const double raw = value.get<double>();
        // 9.2e18 lies just under the int64 maximum of about 9.223e18, so every double that reaches
        // the cast fits. 1.5e19 becomes the maximum and -1e19 becomes -1, both before clamping.
        if (raw >= 9.2e18) {
            deadline = std::numeric_limits<int64_t>::max();
        } else if (raw <= -9.2e18) {
            deadline = -1;
        } else {
            // The cast cuts toward zero: 12.9 gives 12, and -0.5 gives 0.
            deadline = static_cast<int64_t>(raw);
        }
    } else {
        FailNotNumber(value);
    }
    // Every branch passes through ClampStoredDeadline before out is written; a rejected type
    // throws first and leaves out unchanged.
    out = ClampStoredDeadline(deadline);
}

void ReadBoolMember(const json& section, const std::string& sectionName, const char* key, bool& out) {
    const auto found = section.find(key);
    if (found == section.end()) return;
    // Unlike ReadFlag, a non-boolean value fails with the section path, for example
    // "protectionPausePolicy.userPauseAllowed must be a boolean".
    if (!found->is_boolean()) Fail(sectionName + "." + key + " must be a boolean");
    out = found->get<bool>();
}

void ReadUInt32Member(const json& section, const std::string& sectionName, const char* key, uint32_t minimum,
                      uint32_t maximum, uint32_t& out) {
    const auto found = section.find(key);
    if (found == section.end()) return;
    const std::string prefix = sectionName + "." + key;
    // is_number_integer is true for both signed and unsigned JSON integers but false for 3.0, so a
    // float is rejected even when it is whole.
    if (!found->is_number_integer()) Fail(prefix + " must be an integer");
    // A parsed non-negative integer is normally stored as unsigned, so it is checked here in
    // uint64 and cannot wrap when narrowed. The signed path mostly meets negative values, which
    // get their own message.
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        if (value > 4294967295u || value < minimum || value > maximum) Fail(prefix + " is outside the supported range");
        out = static_cast<uint32_t>(value);
        return;
    }
    const auto value = found->get<int64_t>();
    if (value < 0) Fail(prefix + " must be non-negative");
    if (value > 4294967295 || value < minimum || value > maximum) Fail(prefix + " is outside the supported range");
    out = static_cast<uint32_t>(value);
}

void ReadRdpUInt32Member(const json& section, const char* key, uint32_t maximum, uint32_t& out) {
    // Every RDP number has a minimum of 1, so zero is rejected for each one. maxTrackedAddresses
    // of 5000 also fails its maximum of 4096.
    ReadUInt32Member(section, config_keys::kRdpProtection, key, 1, maximum, out);
}

// One pass over the text that builds nothing and throws once a container opens at the nesting limit.
// It stops quietly at a syntax error, so the parse that follows reports that error as it would
// have. (A depth check inside the building parse would rescan the parent object at the end of
// every child object: a file of many sibling objects would load in quadratic time.)
class NestingLimit final : public nlohmann::json_sax<json> {
public:
    // Scalar and key events are accepted without storing anything; only containers change the
    // depth.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Up to 64 containers may be open at once. The 65th nested container, for example a 65th [ in
    // a row, throws out_of_range 407 before any value is built.
    bool Open() {
        if (depth_ >= kMaxNestingDepth) {
            throw json::out_of_range::create(
                407, "configuration nesting is deeper than " + std::to_string(kMaxNestingDepth) + " levels", nullptr);
        }
        ++depth_;
        return true;
    }
    bool Close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
};

}  // namespace

json ParseConfigDocument(std::string_view bytes) {
    NestingLimit limit;
    // The result of the SAX pass is ignored. A syntax error only makes it return false, and the
    // parse below then throws its parse_error; only the nesting limit throws from this line.
    json::sax_parse(bytes.begin(), bytes.end(), &limit);
    // The text is scanned a second time here, and this pass builds the value.
    return json::parse(bytes.begin(), bytes.end());
}

ProtectionPausePolicy ReadProtectionPausePolicy(const json& document) {
    ProtectionPausePolicy policy;
    const auto found = document.find(config_keys::kPausePolicy);
    // An absent section returns the default policy, which is not passed through
    // NormalizePausePolicy here.
    if (found == document.end()) return policy;
    if (!found->is_object()) Fail("protectionPausePolicy must be an object");
    const std::string name = "protectionPausePolicy";
    ReadBoolMember(*found, name, "userPauseAllowed", policy.userPauseAllowed);
    // A range of 0 to 4294967295 accepts any uint32, so only negative, float and oversized values
    // fail.
    ReadUInt32Member(*found, name, "maxPauseSeconds", 0, 4294967295u, policy.maxPauseSeconds);
    ReadBoolMember(*found, name, "indefinitePauseAllowed", policy.indefinitePauseAllowed);
    return NormalizePausePolicy(policy);
}

RdpBruteForceProtectionSettings ReadRdpBruteForceProtection(const json& document) {
    RdpBruteForceProtectionSettings settings;
    const auto found = document.find(config_keys::kRdpProtection);
    if (found == document.end()) return settings;
    if (!found->is_object()) Fail("rdpBruteForceProtection must be an object");
    const json& section = *found;
    // enabled is read with ReadFlag, so a non-boolean value throws the library's type error
    // instead of a message naming the section.
    ReadFlag(section, config_keys::kRdpEnabled, settings.enabled);
    ReadRdpUInt32Member(section, "failureThreshold", 4294967295u, settings.failureThreshold);
    ReadRdpUInt32Member(section, "failureWindowSeconds", 4294967295u, settings.failureWindowSeconds);
    ReadRdpUInt32Member(section, "banDurationSeconds", 4294967295u, settings.banDurationSeconds);
    ReadRdpUInt32Member(section, "maxTrackedAddresses", 4096, settings.maxTrackedAddresses);
    const auto list = section.find(config_keys::kRdpAllowlist);
    // Without an allowlist, the default list stays as it was built.
    if (list == section.end()) return settings;
    if (!list->is_array()) Fail("rdpBruteForceProtection.allowlistedRemoteAddresses must be an array");
    for (const json& entry : *list) {
        if (!entry.is_string()) Fail("rdpBruteForceProtection.allowlistedRemoteAddresses entries must be strings");
        // Each address is trimmed of ASCII whitespace, checked by ParseConfiguredAddress and
        // stored as the trimmed text rather than the parsed address. One bad entry fails the whole
        // section.
        std::string trimmed = TrimAsciiWhitespace(entry.get_ref<const std::string&>());
        IpAddress ignored;
        if (!ParseConfiguredAddress(trimmed, ignored)) {
            Fail("rdpBruteForceProtection.allowlistedRemoteAddresses contains an invalid address");
        }
        settings.allowlistedRemoteAddresses.push_back(std::move(trimmed));
    }
    return settings;
}

ConfigValues ReadConfigValues(const json& document) {
    ConfigValues values;
    ReadText(document, config_keys::kClientCredential, values.clientCredential);
    ReadText(document, config_keys::kLanguageCode, values.languageCode);
    // The tag is normalized even when the key is absent, so the default value also passes through
    // NormalizeLanguageTag.
    values.languageCode = agent_contract::NormalizeLanguageTag(values.languageCode);
    ReadFlag(document, config_keys::kDebugMode, values.debugMode);
    ReadFlag(document, config_keys::kVerboseMode, values.verboseMode);
    ReadFlag(document, config_keys::kShowBlockNotifications, values.showBlockNotifications);
    ReadDeadline(document, config_keys::kLocalPausedUntil, values.localProtectionPausedUntilUnixSeconds);
    ReadDeadline(document, config_keys::kCloudPausedUntil, values.cloudProtectionPausedUntilUnixSeconds);
    // The sections are read after the top-level members, so a type error in a top-level member is
    // reported first.
    values.pausePolicy = ReadProtectionPausePolicy(document);
    values.rdpSettings = ReadRdpBruteForceProtection(document);
    return values;
}

bool PruneRdpSectionMember(json& document) {
    const auto section = document.find(config_keys::kRdpProtection);
    if (section == document.end() || !section->is_object()) return false;
    // A missing or non-object section counts as nothing removed; otherwise the result tells
    // whether the member existed.
    return section->erase(config_keys::kRemovedRdpMember) > 0;
}

// Returns true only when the member was present and removed.
bool PruneTopLevelMember(json& document) {
    // erase by key throws the library's type error for a root that is not an object.
    return document.erase(config_keys::kRemovedTopLevel) > 0;
}

json BuildProtectionPausePolicyObject(const ProtectionPausePolicy& policy) {
    // The policy is normalized before building, so the three saved members are the normalized
    // values whatever the caller passed.
    const ProtectionPausePolicy normal = NormalizePausePolicy(policy);
    return json{{"userPauseAllowed", normal.userPauseAllowed},
                {"maxPauseSeconds", normal.maxPauseSeconds},
                {"indefinitePauseAllowed", normal.indefinitePauseAllowed}};
}

// Indents with four spaces. dump throws the library's type_error 316 for a string that is not
// valid UTF-8.
std::string SerializeConfigDocument(const json& document) { return document.dump(4); }

}  // namespace qvsky::service
