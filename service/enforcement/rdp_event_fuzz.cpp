// Fuzzed event logs through the reader and the tracker: the input writes failed logons and
// connection events with values of any type and text, moves the clock, changes the settings and
// runs polls against a driver stand-in that checks every rule request it gets. Whatever the log
// holds, every rule sent must be a well-formed inbound TCP block of one parsed address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event_log/event_log_fake.h"
#include "service/common/settings/address.h"
#include "service/enforcement/quarantine_rules.h"
#include "service/enforcement/rdp_brute_force_tracker.h"
#include "service/enforcement/rdp_event_log_reader.h"
#include "service/enforcement/testing/rule_table_client.h"

namespace {

using namespace qvsky;
using platform::EventValue;
using platform::EventValueType;

// One second in the 100-ns units the reader's clock and event times use, so that `nowSeconds *
// kSecond` is the reader's "now".
constexpr int64_t kSecond = 10'000'000;

// The fuzz input, read through checked steps only; an exhausted input reads as zeros.
class Input {
public:
    // The input keeps only a pointer to the bytes, so the fuzz buffer must outlive every read.
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return offset_ >= size_; }
    // Past the end this yields 0 without moving the offset, so every later read is defined and the
    // main loop ends once `Empty` turns true.
    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // Big-endian, one byte per step: with `bytes` 2 and input 0x01 0x02 the value is 258; `bytes`
    // 0 gives 0, and bytes missing at the end shift in as zeros.
    uint64_t Number(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | Byte();
        return value;
    }
    // The length byte is read first, because braced-list elements are evaluated left to right; its
    // value modulo `maximum + 1` is then capped by the bytes left. For `maximum` 12 and a length
    // byte of 200 the length is 200 % 13 = 5, and the text starts just after that byte.
    std::string Text(size_t maximum) {
        const size_t length = std::min<size_t>({Byte() % (maximum + 1), size_ - std::min(offset_, size_)});
        std::string text(reinterpret_cast<const char*>(data_ + offset_), length);
        offset_ += length;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Address forms the parsers must sort out: a mapped IPv4 address, a bracketed address with a zone,
// a dash, an empty string, loopback and unspecified addresses, a pair where one text is a prefix
// of the other, padding and brackets.
const char* const kAddresses[] = {"198.51.100.23",
                                  "::ffff:198.51.100.23",
                                  "[2001:db8::1%eth0]",
                                  "2001:db8::1",
                                  "-",
                                  "",
                                  "127.0.0.1",
                                  "::1",
                                  "0.0.0.0",
                                  "::",
                                  "10.0.0.1",
                                  "10.0.0.10",
                                  " 203.0.113.7 ",
                                  "[::ffff:203.0.113.7]"};

// A byte below 0xC0 (192 of 256 values) picks a table entry as it is. 0xC0 to 0xDF appends ":" and
// a two-byte port; for example 0xC5 is 197, and 197 % 14 = 1 gives the second entry plus a port.
// Higher bytes take up to 48 raw input bytes.
std::string AddressText(Input& input) {
    const uint8_t choice = input.Byte();
    if (choice < 0xC0) return kAddresses[choice % std::size(kAddresses)];
    if (choice < 0xE0)
        return std::string(kAddresses[choice % std::size(kAddresses)]) + ":" + std::to_string(input.Number(2));
    return input.Text(48);
}

// The type byte modulo 12 selects an enumerator. Numeric values take 0 to 8 bytes whatever their
// type, so they can exceed the range that type could hold. `address` chooses address-like text for
// string values.
EventValue Value(Input& input, bool address) {
    const auto type = static_cast<EventValueType>(input.Byte() % 12);
    switch (type) {
        case EventValueType::String:
            return EventValue::Text(address ? AddressText(input) : input.Text(12));
        case EventValueType::Int8:
        case EventValueType::Int16:
        case EventValueType::Int32:
        case EventValueType::Int64:
            return EventValue::Signed(type, static_cast<int64_t>(input.Number(input.Byte() % 9)));
        case EventValueType::Null:
        case EventValueType::Other:
            // Null and Other carry empty text and zero numbers.
            return EventValue{type, {}, 0, 0};
        default:
            // Every other type gets an unsigned number built the same way as the signed ones.
            return EventValue::Unsigned(type, input.Number(input.Byte() % 9));
    }
}

// Aborting makes the fuzzer record the input as a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

// Every rule is checked as it reaches the driver stand-in.
class CheckingClient final : public service::testing::RuleTableClient {
public:
    // Each add batch must be non-empty and no larger than the per-request limit. Every rule must
    // carry the fixed header values, protocol 6 (TCP), no local address, ports or reserved bits,
    // and family 4 or 6. The batch is then passed on to the base client, whose result goes back to
    // the tracker.
    bool AddIpRules(const std::vector<_IP_RULE>& rules) override {
        Check(!rules.empty() && rules.size() <= service::kQuarantineRulesPerRequest);
        for (const _IP_RULE& rule : rules) {
            Check(rule.Version == 1 && rule.Size == 80 && rule.Action == 1 && rule.Direction == 0 &&
                  rule.Flags == 0x12 && rule.Protocol == 6 && rule.LocalPort == 0 && rule.RemotePort == 0);
            Check(rule.Reserved[0] == 0 && rule.Reserved[1] == 0 && rule.Reserved[2] == 0);
            for (const uint8_t byte : rule.LocalAddress) Check(byte == 0);
            Check(rule.Family == 4 || rule.Family == 6);
            if (rule.Family == 4) {
                // An IPv4 rule uses only the first four address bytes, and 127.x.x.x is never
                // blocked.
                for (size_t i = 4; i < 16; ++i) Check(rule.RemoteAddress[i] == 0);
                Check(rule.RemoteAddress[0] != 127);
            }
            bool zero = true;
            for (const uint8_t byte : rule.RemoteAddress) zero = zero && byte == 0;
            // The remote address must not be all zero and the expiry must be set. The id's high 32
            // bits must be at least the given constant and have the 0x5000 bits set; the low half
            // is unconstrained.
            Check(!zero && rule.Expiry > 0 && rule.Id >> 32 >= 0x52445000 && (rule.Id >> 32 & 0x5000) == 0x5000);
        }
        return RuleTableClient::AddIpRules(rules);
    }
    // Removal batches follow the same size limit, and an id of 0 is never sent.
    bool RemoveIpRules(const std::vector<uint64_t>& ids) override {
        Check(!ids.empty() && ids.size() <= service::kQuarantineRulesPerRequest);
        for (const uint64_t id : ids) Check(id != 0);
        return RuleTableClient::RemoveIpRules(ids);
    }
};

}  // namespace

// Each step takes one byte modulo 5. It either appends a failed logon, appends a connection event,
// polls through the reader and the tracker, moves the clock, or applies new settings. After the
// input ends, the tracker's final state is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    platform::FakeEventLog log;
    // These vectors are what the reader's two queries return, newest first by position, so
    // appending here is how events reach the log.
    auto& failures = log.Channel(service::kSecurityChannel, service::kFailedLogonQuery);
    auto& connections = log.Channel(service::kRdpCoreChannel, service::kRdpConnectionQuery);
    int64_t nowSeconds = 1'765'000'000;
    // The clock lambda captures `nowSeconds` by reference, so clock moves in step 3 also change
    // the time the reader gives to events without a creation time.
    service::RdpEventLogReader reader(log, nullptr, [&] { return nowSeconds * kSecond; });
    service::RdpBruteForceTracker tracker(nullptr);
    // One shared client serves both the polls and settings changes, so add and remove behaviour
    // switched in step 2 also applies there.
    const auto checking = std::make_shared<CheckingClient>();
    // Initialized on an empty log, the bookmark stays 0, so every later failed logon counts as
    // new.
    reader.Initialize();
    uint64_t recordId = 0;
    while (!input.Empty()) {
        switch (input.Byte() % 5) {
            case 0: {
                // A record id that may go back, as after a cleared log; a time around now.
                recordId = input.Byte() < 16 ? input.Byte() : recordId + 1;
                // The 16-bit signed offset puts the event up to about 9 hours either side of now.
                const int64_t offset = static_cast<int16_t>(input.Number(2));
                // For 240 of 256 byte values the time is a FILETIME: (unix seconds + 11644473600)
                // × 10^7 in 100-ns units since 1601. Other values get an arbitrary type, for which
                // the reader uses the current time.
                platform::FakeEvent event{
                    recordId,
                    input.Byte() < 240
                        ? EventValue::Unsigned(EventValueType::FileTime,
                                               static_cast<uint64_t>(nowSeconds + offset + 11'644'473'600) * 10'000'000)
                        : Value(input, false),
                    {}};
                // Half the time the logon type is a proper UInt32: 10 - (b % 2) × 7 gives 10 for
                // even b and 3 for odd b. Otherwise any value type is used.
                event.data = {{"LogonType", input.Byte() < 128 ? EventValue::Unsigned(EventValueType::UInt32,
                                                                                      10 - input.Byte() % 2 * 7)
                                                               : Value(input, false)},
                              {"IpAddress", Value(input, true)},
                              {"IpPort", Value(input, false)}};
                failures.push_back(std::move(event));
                break;
            }
            case 1: {
                // Connection times fall within ±128 s, so they land both inside and outside the
                // reader's 5 s window. The one-byte record id may be 0, which the reader skips.
                const int64_t offset = static_cast<int8_t>(input.Byte());
                connections.push_back(
                    {input.Number(1),
                     EventValue::Unsigned(EventValueType::FileTime,
                                          static_cast<uint64_t>(nowSeconds + offset + 11'644'473'600) * 10'000'000),
                     {{"ClientIP", Value(input, true)}}});
                break;
            }
            case 2: {
                // Three polls in four use the checking client; the rest give the tracker no client
                // at all.
                const bool driver = input.Byte() % 4 != 0;
                if (input.Byte() < 32) checking->AcceptAdds(input.Byte() % 3);
                checking->FailRemoves(input.Byte() < 16);
                const service::RdpBruteForceTracker::Client client = driver ? checking : nullptr;
                const int64_t now = nowSeconds * kSecond;
                // The reader reports type 3 matches as type 10 and drops empty addresses, so every
                // failure must have type 10 and a non-empty address.
                for (const auto& failure : reader.ReadFailures()) {
                    Check(failure.logonType == 10 && !failure.remoteAddress.empty());
                    tracker.RecordFailure(failure, client, now);
                }
                // Bans are expired before syncing, both at the same `now`.
                tracker.ExpireBans(client, now);
                tracker.SyncWithDriver(client, now);
                break;
            }
            case 3:
                // The clock moves forward only, by 0 to 65535 seconds.
                nowSeconds += static_cast<int64_t>(input.Number(2));
                break;
            case 4: {
                // The threshold can be 0 and the window, ban duration and tracked-address cap can
                // be 0 or large, so the tracker must handle edge settings. The allowlist is set
                // one time in four, with address-like text.
                service::RdpBruteForceProtectionSettings settings;
                settings.enabled = input.Byte() % 8 != 0;
                settings.failureThreshold = input.Byte() % 12;
                settings.failureWindowSeconds = static_cast<uint32_t>(input.Number(2));
                settings.banDurationSeconds = static_cast<uint32_t>(input.Number(4));
                settings.maxTrackedAddresses = static_cast<uint32_t>(input.Number(2) % 4200);
                if (input.Byte() < 64) settings.allowlistedRemoteAddresses = {AddressText(input)};
                // The settings change gets the client half the time and no client otherwise.
                tracker.ApplySettings(settings, input.Byte() % 2 ? checking : nullptr, nowSeconds * kSecond);
                break;
            }
        }
    }
    const int64_t now = nowSeconds * kSecond;
    // Final invariants: the listed quarantines match the active ban count, and bans still pending
    // never outnumber active ones.
    const auto records = tracker.GetActiveQuarantines(now, 4096);
    const auto counts = tracker.GetCounts(now);
    Check(records.size() == counts.activeBans && counts.pendingBans <= counts.activeBans);
    // The list runs newest quarantine first; ties are ordered by address, ascending.
    for (size_t i = 1; i < records.size(); ++i) {
        Check(records[i - 1].quarantinedAtUnixSeconds > records[i].quarantinedAtUnixSeconds ||
              (records[i - 1].quarantinedAtUnixSeconds == records[i].quarantinedAtUnixSeconds &&
               records[i - 1].remoteAddress < records[i].remoteAddress));
    }
    // Each stored address is already in canonical form (formatting it again changes nothing) and
    // is not loopback.
    for (const auto& record : records) {
        Check(service::FormatIpAddress(record.remoteAddress) == record.remoteAddress &&
              !service::IsLoopbackAddress(record.remoteAddress));
    }
    // Removing every ban through the checking client also puts the final removal requests through
    // its checks.
    tracker.RemoveAllBans(checking);
    return 0;
}
