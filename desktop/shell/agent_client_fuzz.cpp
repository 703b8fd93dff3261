// The agent client and its event reader against whatever a server may send. The first byte chooses
// an operation of the client or the event reader; the rest is the server's side of the connection,
// as messages of a u16 little-endian length and that many bytes (a short last one takes what is
// left). Whatever the client accepts must re-encode to itself.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "contract/list_decoders.h"
#include "contract/list_encoders.h"
#include "contract/normalizers.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"
#include "desktop/shell/agent_client.h"

namespace {

using namespace qvsky;
using namespace qvsky::agent_contract;

// Calls std::abort rather than assert, so a failed check ends the run as a crash even in a build
// where NDEBUG removes asserts.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Cuts the input into the server's messages. For example, 03 00 aa bb cc dd gives [aa bb cc] and
// then [dd], because a last single byte is its own message; 05 00 aa gives [aa], because the
// length is clamped to what is left. Empty input gives no messages.
std::deque<std::vector<uint8_t>> SplitMessages(std::span<const uint8_t> bytes) {
    std::deque<std::vector<uint8_t>> messages;
    while (!bytes.empty()) {
        // With fewer than two bytes left there is no length prefix: the remaining bytes are the
        // whole message, and the subspan on the next line strips nothing.
        size_t length = bytes.size() < 2 ? bytes.size() : static_cast<size_t>(bytes[0] | (bytes[1] << 8));
        bytes = bytes.subspan(bytes.size() < 2 ? 0 : 2);
        // A declared length beyond the remaining bytes is cut to them, so the message below never
        // reads past the input.
        length = std::min(length, bytes.size());
        messages.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        bytes = bytes.subspan(length);
    }
    return messages;
}

// The server's end as a queue of messages; afterwards the peer is gone.
class FuzzConnection final : public platform::PipeConnection {
public:
    // The destructor raises drained, so the referenced flag must outlive every FuzzConnection;
    // RunEventReader waits on it to know the reader has let its connection go.
    FuzzConnection(std::deque<std::vector<uint8_t>> messages, std::atomic<bool>& drained)
        : messages_(std::move(messages)), drained_(drained) {}
    ~FuzzConnection() override { drained_ = true; }

    // Each call hands out the next whole message regardless of the buffer's size. An empty queue
    // reports a broken pipe, so after the last message the client sees the peer gone.
    platform::PipeIoResult Read(std::span<uint8_t> buffer, uint32_t, const platform::PipeStopSignal*) override {
        if (messages_.empty()) return {platform::kErrorBrokenPipe, 0};
        const std::vector<uint8_t> message = std::move(messages_.front());
        messages_.pop_front();
        // A message longer than the buffer is reported as more data of the buffer's length and is
        // already off the queue, so it is not offered again.
        if (message.size() > buffer.size()) return {platform::kErrorMoreData, buffer.size()};
        std::copy(message.begin(), message.end(), buffer.begin());
        return {0, message.size()};
    }
    // Every write reports all bytes written; what the client sends never changes the scripted
    // answers.
    platform::PipeIoResult Write(std::span<const uint8_t> bytes, uint32_t, const platform::PipeStopSignal*) override {
        return {0, bytes.size()};
    }
    std::optional<uint32_t> PeerProcessId() override { return 1; }

private:
    std::deque<std::vector<uint8_t>> messages_;
    std::atomic<bool>& drained_;
};

// Hands out one connection with the input, then finds the pipe gone.
AgentPipeConnector OneConnection(std::deque<std::vector<uint8_t>> messages, std::atomic<bool>& drained) {
    // handedOut and pending are shared pointers, so every copy of the returned connector sees the
    // same state and only one connection is ever made.
    auto handedOut = std::make_shared<bool>(false);
    auto pending = std::make_shared<std::deque<std::vector<uint8_t>>>(std::move(messages));
    // drained is captured by reference, so the caller's flag must live until the connection built
    // here is destroyed.
    return [handedOut, pending, &drained](std::string_view, platform::PipeDirection, uint32_t,
                                          uint32_t& error) -> std::unique_ptr<platform::PipeConnection> {
        // Every call after the first fails as if the pipe did not exist, so reconnect attempts end
        // quickly.
        if (*handedOut) {
            error = platform::kErrorFileNotFound;
            return nullptr;
        }
        *handedOut = true;
        error = 0;
        // The messages move into the one connection, leaving pending empty.
        return std::make_unique<FuzzConnection>(std::move(*pending), drained);
    };
}

// Decodes the client's own list re-encoded, normalizes each decoded record and requires the exact
// list back. A record passes only if the client already returned it in normalized form, since
// normalize runs on the decoded copies and not on the records.
template <typename Record>
void RequireListRoundTrip(const std::vector<Record>& records, std::vector<uint8_t> encoded,
                          bool (*decode)(PayloadView, std::vector<Record>&), Record (*normalize)(Record)) {
    std::vector<Record> again;
    Require(decode(encoded, again));
    for (Record& record : again) record = normalize(std::move(record));
    Require(again == records);
}

// Choices 0 to 8 are queries whose answers are checked, and 9 to 14 are changes. Choice 15 never
// reaches here, so the inner default runs only for 14.
void RunOperation(uint8_t choice, WindowsAgentClient& client) {
    switch (choice) {
        case 0: {
            const AgentStatus status = client.GetStatus();
            AgentStatus again;
            Require(DecodeAgentStatus(EncodeAgentStatus(status), again) && again == status);
            break;
        }
        case 1:
            // A configuration the client could not obtain comes back empty and is not checked.
            if (const auto configuration = client.QueryConfiguration()) {
                AgentConfiguration again;
                Require(DecodeAgentConfiguration(EncodeAgentConfiguration(*configuration), again) &&
                        again == *configuration);
            }
            break;
        case 2: {
            const StatisticsSnapshot statistics = client.GetStatistics();
            StatisticsSnapshot again;
            Require(DecodeStatisticsSnapshot(EncodeStatisticsSnapshot(statistics, 16), again) && again == statistics);
            break;
        }
        case 3: {
            // 1024 is the largest count asked for; the test table shows that a larger request is
            // sent as 1024.
            const auto records = client.GetRecentBlockedConnections(1024);
            RequireListRoundTrip(records, EncodeBlockedConnectionList(records), &DecodeBlockedConnectionList,
                                 &NormalizeBlockedConnectionRecord);
            break;
        }
        case 4: {
            const auto records = client.GetBlockHistory(1024);
            RequireListRoundTrip(records, EncodeBlockedConnectionList(records), &DecodeBlockedConnectionList,
                                 &NormalizeBlockedConnectionRecord);
            break;
        }
        case 5: {
            const auto entries = client.GetLogEntries(1024);
            RequireListRoundTrip(entries, EncodeLogEntryList(entries), &DecodeLogEntryList, &NormalizeLogEntry);
            break;
        }
        case 6: {
            const auto records = client.GetActiveQuarantines(1024);
            RequireListRoundTrip(records, EncodeActiveQuarantineList(records, 65536), &DecodeActiveQuarantineList,
                                 &NormalizeActiveQuarantineRecord);
            break;
        }
        case 7:
            // Diagnostics must never be empty, because the client has a fallback text for an empty
            // or missing answer.
            Require(!client.GetSupportDiagnostics().empty());
            break;
        case 8:
            // The answer is not checked; the call only has to survive the input.
            client.IsServiceAutostartEnabled();
            break;
        default: {
            // The changes: each returns on Ok and raises one of its texts otherwise.
            try {
                switch (choice) {
                    case 9:
                        client.SetConfiguration(AgentConfiguration{});
                        break;
                    case 10:
                        client.SetDisplayPreferences({});
                        break;
                    case 11:
                        // A negative deadline; the client sends it as -1.
                        client.SetProtectionPause(-1);
                        break;
                    case 12:
                        client.SetProtectionEnabled(true);
                        break;
                    case 13:
                        client.SetServiceAutostart(false);
                        break;
                    default:
                        client.RequestSync();
                        break;
                }
            } catch (const std::runtime_error&) {
            }
            break;
        }
    }
}

// The highest value data[0] % 16 can take, kept apart from RunOperation's choices.
constexpr uint8_t kEventReader = 15;

// Every timing is 1 ms, so the failed reconnects after the single connection take little time.
// Each event the reader delivers must survive encoding and decoding unchanged.
void RunEventReader(std::deque<std::vector<uint8_t>> messages) {
    // Lives on this frame until after Stop, so it outlives the connection that sets it.
    std::atomic<bool> drained{false};
    AgentEventChannel channel(
        "fuzz", OneConnection(std::move(messages), drained),
        EventChannelTimings{.absentRetryMs = 1, .busyWaitMs = 1, .otherRetryMs = 1, .reconnectPauseMs = 1});
    channel.Start([](const AgentEvent& event) {
        AgentEvent again;
        Require(DecodeReceivedAgentEvent(EncodeAgentEvent(event), again) && again == event);
    });
    // The reader has closed the one connection once it is done with the input.
    while (!drained) std::this_thread::yield();
    // Called only once the connection is destroyed, so every message has been offered to the
    // reader before it stops.
    channel.Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no choice byte.
    if (size == 0) return 0;
    const uint8_t choice = static_cast<uint8_t>(data[0] % 16);
    std::deque<std::vector<uint8_t>> messages = SplitMessages(std::span(data + 1, size - 1));
    if (choice == kEventReader) {
        RunEventReader(std::move(messages));
        return 0;
    }
    std::atomic<bool> drained{false};
    AgentClientSeams seams;
    // A fixed identity keeps the fallback status independent of the machine.
    seams.identityProvider = [] { return std::string("identity"); };
    seams.connector = OneConnection(std::move(messages), drained);
    // A fresh client per input, so no state carries from one run to the next.
    WindowsAgentClient client(u"QVSkyAPI", seams);
    RunOperation(choice, client);
    return 0;
}
