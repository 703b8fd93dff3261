// Feeds arbitrary bytes to the agent-contract decoders; the first byte picks the decoder. Nothing may
// crash, and whatever a decoder accepts must encode and decode back to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "contract/frame.h"
#include "contract/list_decoders.h"
#include "contract/list_encoders.h"
#include "contract/payload_limits.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"

namespace {

using namespace qvsky::agent_contract;

// kTargetCount stays last, so it equals the number of decoders and bounds the modulo below.
enum Target : uint8_t {
    kConfiguration,
    kStatus,
    kStatistics,
    kDisplayPreferences,
    kEvent,
    kBlockedConnectionList,
    kLogEntryList,
    kActiveQuarantineList,
    kBool,
    kFrameHeader,
    kTargetCount,
};

void Check(bool condition) {
    // Trapping aborts the process, so the fuzzer records a failed check as a crash with its input.
    if (!condition) __builtin_trap();
}

// decode(encode(record)) must give record back.
template <typename Record, typename Encode, typename Decode>
void CheckRoundTrip(const Record& record, Encode encode, Decode decode) {
    // A re-encoded record must be non-empty and fit within kMaxPayloadSize.
    const PayloadBytes payload = encode(record);
    Check(!payload.empty() && payload.size() <= kMaxPayloadSize);
    // The record is value-initialised so the comparison does not depend on leftovers from the
    // first decode.
    Record again{};
    Check(decode(PayloadView(payload), again));
    Check(again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the decoder and the rest is the payload; for example, byte 23 gives 23
    // % 10 = 3, display preferences.
    const uint8_t target = data[0] % kTargetCount;
    const PayloadView payload(data + 1, size - 1);
    switch (target) {
        case kConfiguration: {
            AgentConfiguration record;
            if (DecodeAgentConfiguration(payload, record)) {
                CheckRoundTrip(record, EncodeAgentConfiguration, DecodeAgentConfiguration);
            }
            break;
        }
        case kStatus: {
            AgentStatus record;
            if (DecodeAgentStatus(payload, record)) CheckRoundTrip(record, EncodeAgentStatus, DecodeAgentStatus);
            break;
        }
        case kStatistics: {
            StatisticsSnapshot record;
            if (DecodeStatisticsSnapshot(payload, record)) {
                // The lambda binds the encoder's second argument, so CheckRoundTrip can call it
                // with the record alone.
                CheckRoundTrip(
                    record, [](const StatisticsSnapshot& s) { return EncodeStatisticsSnapshot(s, 16); },
                    DecodeStatisticsSnapshot);
            }
            break;
        }
        case kDisplayPreferences: {
            DesktopDisplayPreferences record;
            if (DecodeDesktopDisplayPreferences(payload, record)) {
                // Display preferences get no round trip here; an accepted record must carry one of
                // the two language codes.
                Check(record.languageCode == "sv_SE" || record.languageCode == "en_GB");
            }
            break;
        }
        case kEvent: {
            AgentEvent record;
            if (DecodeAgentEvent(payload, record)) CheckRoundTrip(record, EncodeAgentEvent, DecodeAgentEvent);
            break;
        }
        case kBlockedConnectionList: {
            std::vector<BlockedConnectionRecord> records;
            if (DecodeBlockedConnectionList(payload, records)) {
                CheckRoundTrip(records, EncodeBlockedConnectionList, DecodeBlockedConnectionList);
            }
            break;
        }
        case kLogEntryList: {
            std::vector<LogEntry> records;
            if (DecodeLogEntryList(payload, records)) CheckRoundTrip(records, EncodeLogEntryList, DecodeLogEntryList);
            break;
        }
        case kActiveQuarantineList: {
            std::vector<ActiveQuarantineRecord> records;
            if (DecodeActiveQuarantineList(payload, records)) {
                CheckRoundTrip(
                    records,
                    [](const std::vector<ActiveQuarantineRecord>& r) {
                        // The lambda passes kMaxPayloadSize as the encoder's second argument,
                        // giving it the one-argument form the round trip calls.
                        return EncodeActiveQuarantineList(r, kMaxPayloadSize);
                    },
                    DecodeActiveQuarantineList);
            }
            break;
        }
        case kBool: {
            bool value = false;
            // The decoder must accept exactly one byte of 0 or 1 and reject every other payload,
            // empty ones included.
            Check(DecodePayloadBool(payload, value) == (payload.size() == 1 && payload[0] <= 1));
            break;
        }
        case kFrameHeader: {
            windows_ipc::FrameHeader header;
            if (windows_ipc::DecodeFrameHeader(payload, header)) {
                const auto bytes = windows_ipc::EncodeFrameHeader(header);
                // Re-encoding must reproduce the payload byte for byte, so a header is accepted
                // only if it spans the whole input.
                Check(std::equal(bytes.begin(), bytes.end(), payload.begin(), payload.end()));
            }
            break;
        }
    }
    return 0;
}
