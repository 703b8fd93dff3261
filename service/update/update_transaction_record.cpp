/*
 * Reads, writes and judges the update transaction record as JSON. Parsing first requires exactly
 * the nine expected members with fixed JSON types. It then converts the numbers with range checks,
 * maps the phase text to its position in kPhaseTexts, and runs the schema check and
 * CheckIdentityTimesAndVersion. The caller's record is reset at the start and replaced only when
 * every step passes. Serialization runs ValidateUpdateTransactionRecord before building any JSON,
 * so a record that fails a check never reaches the output. ClassifyUpdateTransaction sorts a
 * record into finished, in progress or abandoned from its phase, its deadline and whether the
 * owner is alive.
 */
#include "service/update/update_transaction_record.h"

#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace qvsky::service {
namespace {

using Json = nlohmann::json;

// The position of each text is the phase's enum value (Armed 0 to RolledBack 4). PhaseFromText and
// UpdateTransactionPhaseText both depend on this order matching the enum.
constexpr std::array<std::string_view, 5> kPhaseTexts = {"armed", "installing", "validating", "committed",
                                                         "rolled_back"};

// IsCanonical requires every one of these keys and no other member. The list is in byte order, the
// same order the serialized output has.
constexpr std::array<std::string_view, 9> kKeys = {
    "deadline_at", "driver_was_running",     "expected_version", "owner_pid", "owner_started_at_100ns",
    "phase",       "protection_was_running", "schema",           "started_at"};

// Validation and parsing share these texts, so both report the same words for the same fault, and
// the tests compare them exactly.
constexpr char kSchemaError[] = "unsupported update transaction schema";
constexpr char kPhaseError[] = "invalid update transaction phase";
constexpr char kOwnerError[] = "update transaction owner process identity is missing";
constexpr char kDeadlineError[] = "invalid update transaction deadline";
constexpr char kVersionError[] = "invalid update transaction version";

// The checks that a parsed record and a record to be written share (all but the phase's).
bool CheckIdentityTimesAndVersion(const UpdateTransactionRecord& record, std::string& error) {
    // The owner is a process id together with its creation time; zero in either one counts as a
    // missing identity.
    if (record.owner_pid == 0 || record.owner_started_at_100ns == 0) {
        error = kOwnerError;
        return false;
    }
    // Because started_at is at least 1 and deadline_at is larger, the subtraction cannot overflow.
    // Example: start 1760000000 with deadline 1760007200 passes, but 1760007201 is 7201 seconds
    // and fails.
    if (record.started_at <= 0 || record.deadline_at <= record.started_at ||
        record.deadline_at - record.started_at > kMaxUpdateTransactionSeconds) {
        error = kDeadlineError;
        return false;
    }
    // The version is checked last, so an owner or time fault is reported ahead of a bad version.
    if (!IsValidVersionText(record.expected_version)) {
        error = kVersionError;
        return false;
    }
    return true;
}

bool IsCanonical(const Json& root) {
    // The size check together with the per-key contains check refuses both an extra member and a
    // missing one.
    if (!root.is_object() || root.size() != kKeys.size()) return false;
    for (const std::string_view key : kKeys) {
        if (!root.contains(key)) return false;
    }
    // The keys are known to exist at this point, so const operator[] is only used on present
    // members. is_number_integer holds for both signed and unsigned integers, so times parsed as
    // unsigned still pass.
    const auto isInteger = [&](const char* key) { return root[key].is_number_integer(); };
    // The schema and owner fields must be unsigned integers. A negative number, a float such as
    // 1.0 or a string therefore fails here rather than during conversion.
    return root["schema"].is_number_unsigned() && root["owner_pid"].is_number_unsigned() &&
           root["owner_started_at_100ns"].is_number_unsigned() && root["phase"].is_string() &&
           root["expected_version"].is_string() && isInteger("started_at") && isInteger("deadline_at") &&
           root["protection_was_running"].is_boolean() && root["driver_was_running"].is_boolean();
}

bool PhaseFromText(std::string_view text, UpdateTransactionPhase& phase) {
    // The match is exact and case-sensitive, so "INSTALLING" finds nothing. On no match, phase is
    // left untouched and false is returned.
    for (size_t i = 0; i < kPhaseTexts.size(); ++i) {
        if (kPhaseTexts[i] == text) {
            phase = static_cast<UpdateTransactionPhase>(i);
            return true;
        }
    }
    return false;
}

// A 64-bit signed time from a JSON integer; an unsigned value beyond the signed range is refused.
int64_t SignedTime(const Json& value) {
    // nlohmann stores non-negative numbers as unsigned, so a value above INT64_MAX would not keep
    // its value in get<int64_t>. The throw is caught by ParseUpdateTransaction's catch.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::out_of_range("time value out of range");
    }
    return value.get<int64_t>();
}

uint32_t Unsigned32(const Json& value) {
    // This is only called after IsCanonical has confirmed the value is unsigned. For example,
    // 4294967297 throws here, and the parse reports "parsing failed: ".
    const uint64_t number = value.get<uint64_t>();
    if (number > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("value does not fit 32 bits");
    return static_cast<uint32_t>(number);
}

}  // namespace

std::string_view UpdateTransactionPhaseText(UpdateTransactionPhase phase) {
    const auto index = static_cast<uint32_t>(phase);
    // An enum value outside 0 to 4 gives an empty view, and validation treats the empty view as an
    // invalid phase.
    return index < kPhaseTexts.size() ? kPhaseTexts[index] : std::string_view{};
}

bool IsValidVersionText(std::string_view text) {
    // The longest valid text is 23 bytes (four 5-digit parts and three dots), so the 31-byte cap
    // is only a cheap first bound.
    if (text.empty() || text.size() > 31) return false;
    size_t parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        // The part runs up to the next dot, or to the end of the text after the last dot. A
        // trailing dot therefore yields an empty final part and fails.
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A part may start with '0' only when it is exactly "0"; "00" and "06" are refused.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // The running value stops at 32 bits, so a long digit run cannot overflow the counter;
            // "4294967297" fails here.
            if (value > std::numeric_limits<uint32_t>::max()) return false;
        }
        // The 65535 bound applies to each part, so for example "70000" is refused.
        if (value > 65535) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Exactly four parts are required: "4.0.6" counts three and "4.0.6.0.1" counts five.
    return parts == 4;
}

bool ValidateUpdateTransactionRecord(const UpdateTransactionRecord& record, std::string& error) {
    // The checks run in order (schema, then phase, then the shared checks), and the first
    // failure's text wins. For example, schema 2 with owner 0 reports the schema.
    if (record.schema != 1) {
        error = kSchemaError;
        return false;
    }
    if (UpdateTransactionPhaseText(record.phase).empty()) {
        error = kPhaseError;
        return false;
    }
    if (!CheckIdentityTimesAndVersion(record, error)) return false;
    error.clear();
    return true;
}

bool ParseUpdateTransaction(std::string_view json, UpdateTransactionRecord& record, std::string& error) {
    // The record is reset before anything else, so every failure path leaves the caller with a
    // default record.
    record = UpdateTransactionRecord{};
    // The size bounds are checked before parsing: an empty text, or one of 16385 bytes or more, is
    // refused without being parsed.
    if (json.empty() || json.size() > kMaxUpdateTransactionBytes) {
        error = "update transaction record size is invalid";
        return false;
    }
    // Fields are filled into a local record, so a failure midway never leaves the caller with a
    // half-filled record.
    UpdateTransactionRecord parsed;
    try {
        // The arguments mean no callback, exceptions on, and comments not ignored. A comment is
        // therefore a syntax error, which throws and is caught below.
        const Json root = Json::parse(json, nullptr, true, false);
        if (!IsCanonical(root)) {
            error = "update transaction record is not canonical";
            return false;
        }
        parsed.schema = Unsigned32(root["schema"]);
        parsed.owner_pid = Unsigned32(root["owner_pid"]);
        parsed.owner_started_at_100ns = root["owner_started_at_100ns"].get<uint64_t>();
        parsed.started_at = SignedTime(root["started_at"]);
        parsed.deadline_at = SignedTime(root["deadline_at"]);
        parsed.expected_version = root["expected_version"].get<std::string>();
        parsed.protection_was_running = root["protection_was_running"].get<bool>();
        parsed.driver_was_running = root["driver_was_running"].get<bool>();
        if (!PhaseFromText(root["phase"].get<std::string>(), parsed.phase)) {
            error = kPhaseError;
            return false;
        }
    } catch (const std::exception& failure) {
        error = std::string("update transaction parsing failed: ") + failure.what();
        return false;
    }
    // The schema is checked after conversion; a well-formed 2 ends here with the schema error.
    if (parsed.schema != 1) {
        error = kSchemaError;
        return false;
    }
    if (!CheckIdentityTimesAndVersion(parsed, error)) return false;
    // The record is copied only now, after every check has passed.
    record = parsed;
    error.clear();
    return true;
}

bool SerializeUpdateTransaction(const UpdateTransactionRecord& record, std::string& json, std::string& error) {
    // The output is cleared first, so a refused record leaves json empty.
    json.clear();
    // A failed validation leaves its text in error unchanged, and serialization stops there.
    if (!ValidateUpdateTransactionRecord(record, error)) return false;
    try {
        // nlohmann's object keeps its keys sorted, which is the byte order the format asks for.
        Json root = Json::object();
        root["deadline_at"] = record.deadline_at;
        root["driver_was_running"] = record.driver_was_running;
        root["expected_version"] = record.expected_version;
        root["owner_pid"] = record.owner_pid;
        root["owner_started_at_100ns"] = record.owner_started_at_100ns;
        root["phase"] = std::string(UpdateTransactionPhaseText(record.phase));
        root["protection_was_running"] = record.protection_was_running;
        root["schema"] = record.schema;
        root["started_at"] = record.started_at;
        // An indent of -1 gives compact output with no spaces. The strict handler makes invalid
        // UTF-8 throw instead of being replaced.
        json = root.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& failure) {
        json.clear();
        error = std::string("update transaction serialization failed: ") + failure.what();
        return false;
    }
    return true;
}

TransactionClass ClassifyUpdateTransaction(const UpdateTransactionRecord& record, int64_t now, bool ownerAlive) {
    // A committed or rolled-back record is finished whatever the owner's state or the deadline.
    if (record.phase == UpdateTransactionPhase::Committed || record.phase == UpdateTransactionPhase::RolledBack) {
        return TransactionClass::Finished;
    }
    // The deadline must be strictly later than now. At exactly the deadline, even with the owner
    // alive, the record is abandoned.
    return ownerAlive && record.deadline_at > now ? TransactionClass::InProgress : TransactionClass::Abandoned;
}

}  // namespace qvsky::service
