// A command-line client of the agent's pipes, for scripts, tests and the demo:
//   agent_pipe_client [--pipe NAME] [--wait MS] VERB [WORDS...]
//     sends one control request (verbs in client_requests.h) and prints "VERB: STATUS" and the
//     answer; exits 0 when the answer's status is Ok, 1 when it is not, 2 when no answer came or the
//     words make no request.
//   agent_pipe_client --events [--event-pipe NAME] [--wait MS] [--count N] [--time-limit MS]
//     subscribes to the event pipe and prints each event as one line until the pipe ends, N events
//     have arrived or the time limit (counted from the subscription) has passed; exits 0 then, 1 when fewer than N
//     arrived, 2 when it could not subscribe.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/pipe_names.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"
#include "service/core/pipes/testing/control_exchange.h"
#include "tools/agent_pipe_client/client_requests.h"

namespace {

using namespace qvsky;
using namespace qvsky::agent_contract;
namespace ipc = windows_ipc;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

const char* StatusName(ipc::FrameStatus status) {
    switch (status) {
        case ipc::FrameStatus::Ok:
            return "Ok";
        case ipc::FrameStatus::NotSupported:
            return "NotSupported";
        case ipc::FrameStatus::BadRequest:
            return "BadRequest";
        case ipc::FrameStatus::AccessDenied:
            return "AccessDenied";
        case ipc::FrameStatus::Failed:
            return "Failed";
    }
    return "Unknown";
}

int Usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "agent_pipe_client: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: agent_pipe_client [--pipe NAME] [--wait MS] VERB [WORDS...]\n"
                 "       agent_pipe_client --events [--event-pipe NAME] [--wait MS] [--count N] [--time-limit MS]\n");
    return 2;
}

// A server that is still starting has no pipe yet: ask again until the wait is over.
std::optional<service::test::ControlReply> Exchange(const std::string& pipe, uint32_t waitMs,
                                                    ipc::AgentMessageType type, const std::vector<uint8_t>& payload) {
    const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    std::optional<service::test::ControlReply> reply;
    do {
        reply = service::test::ExchangeControlRequest(pipe, service::test::RequestHeader(type, payload.size()), payload,
                                                      false, waitMs);
        if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (!reply && Clock::now() < until);
    return reply;
}

int SendRequest(const std::string& pipe, uint32_t waitMs, const std::vector<std::string>& words) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string error;
    std::optional<tools::ClientRequest> request = tools::ParseClientRequest(words, now, error);
    if (!request) return Usage(error);
    const std::string& verb = words[0];

    if (request->type == ipc::AgentMessageType::SetAgentConfiguration) {
        // The fields not named keep what the agent holds now.
        const auto current = Exchange(pipe, waitMs, ipc::AgentMessageType::GetAgentConfiguration, {});
        AgentConfiguration configuration;
        if (!current || current->header.status != ipc::FrameStatus::Ok ||
            !DecodeAgentConfiguration(current->payload, configuration)) {
            std::printf("%s: the current configuration could not be read\n", verb.c_str());
            return 2;
        }
        if (!tools::ApplyConfigurationFields(request->configurationFields, configuration, error)) return Usage(error);
        request->payload = EncodeAgentConfiguration(configuration);
        if (request->payload.empty()) return Usage("the configuration does not fit a request");
    }

    const auto reply = Exchange(pipe, waitMs, request->type, request->payload);
    if (!reply) {
        std::printf("%s: no answer\n", verb.c_str());
        return 2;
    }
    std::printf("%s: %s\n", verb.c_str(), StatusName(reply->header.status));
    if (reply->header.status == ipc::FrameStatus::Ok) {
        std::fputs(tools::DescribeAnswer(request->type, reply->payload).c_str(), stdout);
    }
    std::fflush(stdout);
    return reply->header.status == ipc::FrameStatus::Ok ? 0 : 1;
}

int PrintEvents(const std::string& pipe, uint32_t waitMs, std::optional<uint64_t> count,
                std::optional<uint32_t> timeLimitMs) {
    std::optional<Clock::time_point> deadline;
    const auto remaining = [&]() -> uint32_t {
        if (!deadline) return kNoTimeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        return static_cast<uint32_t>(std::max<int64_t>(left, 0));
    };
    uint32_t error = 0;
    std::unique_ptr<platform::PipeConnection> connection;
    const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    while (!(connection = platform::ConnectToPipe(pipe, platform::PipeDirection::Outbound, waitMs, error)) &&
           Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!connection) {
        std::printf("events: could not subscribe (error %u)\n", error);
        return 2;
    }
    // The time limit counts from here, so that a slow start does not eat it.
    if (timeLimitMs) deadline = Clock::now() + std::chrono::milliseconds(*timeLimitMs);
    std::printf("events: subscribed\n");
    std::fflush(stdout);
    // Exactly buffer.size() bytes, in as many messages as the agent wrote them.
    const auto readExactly = [&](std::span<uint8_t> buffer) {
        for (size_t offset = 0; offset < buffer.size();) {
            const platform::PipeIoResult read = connection->Read(buffer.subspan(offset), remaining(), nullptr);
            if (!read.Ok() || read.bytes == 0) return false;
            offset += read.bytes;
        }
        return true;
    };
    uint64_t seen = 0;
    while (!count || seen < *count) {
        std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
        ipc::FrameHeader header;
        if (!readExactly(headerBytes) || !ipc::DecodeFrameHeader(headerBytes, header) ||
            header.kind != ipc::FrameKind::Event || header.payloadLength > kMaxPayloadSize) {
            break;
        }
        std::vector<uint8_t> payload(header.payloadLength);
        if (!readExactly(payload)) break;
        AgentEvent event;
        if (payload.empty() && header.messageType == ipc::AgentMessageType::EventNotification) {
            event.kind = AgentEventKind::ServiceStopping;  // the one event that may travel without a payload
        } else if (!DecodeAgentEvent(payload, event)) {
            std::printf("event undecodable (%zu bytes)\n", payload.size());
            std::fflush(stdout);
            ++seen;
            continue;
        }
        std::printf("%s\n", tools::DescribeEvent(event).c_str());
        std::fflush(stdout);
        ++seen;
    }
    return count && seen < *count ? 1 : 0;
}

template <typename Number>
std::optional<Number> NumberOption(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return static_cast<Number>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipe = kControlPipeName;
    std::string eventPipe = kEventPipeName;
    uint32_t waitMs = 1500;
    bool events = false;
    std::optional<uint64_t> count;
    std::optional<uint32_t> timeLimitMs;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--pipe" && hasValue) {
            pipe = argv[++i];
        } else if (argument == "--event-pipe" && hasValue) {
            eventPipe = argv[++i];
        } else if (argument == "--wait" && hasValue) {
            const auto value = NumberOption<uint32_t>(argv[++i]);
            if (!value) return Usage("--wait takes milliseconds");
            waitMs = *value;
        } else if (argument == "--events") {
            events = true;
        } else if (argument == "--count" && hasValue) {
            count = NumberOption<uint64_t>(argv[++i]);
            if (!count) return Usage("--count takes a number");
        } else if (argument == "--time-limit" && hasValue) {
            timeLimitMs = NumberOption<uint32_t>(argv[++i]);
            if (!timeLimitMs) return Usage("--time-limit takes milliseconds");
        } else {
            words.push_back(argument);
        }
    }
    if (events) {
        if (!words.empty()) return Usage("--events takes no verb");
        return PrintEvents(eventPipe, waitMs, count, timeLimitMs);
    }
    return SendRequest(pipe, waitMs, words);
}
