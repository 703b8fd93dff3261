/*
 * Decides whether an updated agent service is healthy. It first checks the installed service
 * program's signature. It then polls the service manager and probes the running service process
 * over its control pipe until three tries in a row see the same process, running and reporting the
 * expected version. Last, it checks the driver service and the installed driver file.
 * ProbeServiceStatus sends one GetAgentStatus header, reads a header that IsStatusAnswer must
 * accept, then reads exactly payloadLength bytes and decodes them. Each check can be replaced
 * through ServiceHealthSystem, and an empty function falls back to the real check here.
 */
#include "service/update/service_health.h"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "contract/frame.h"
#include "contract/payload_limits.h"
#include "contract/record_decoders.h"
#include "platform/program_file/program_file.h"
#include "platform/program_names/program_names.h"
#include "service/update/program_trust.h"
#include "service/update/update_paths.h"
#include "service/update/update_wait_scale.h"

namespace qvsky::service {
namespace {

namespace ipc = agent_contract::windows_ipc;
using std::chrono::milliseconds;

// How long ConnectToPipeServedBy may wait for the pipe; kChunkTimeoutMs is the separate limit for
// each message moved over it.
constexpr uint32_t kPipeWaitMs = 5000;
constexpr uint32_t kChunkTimeoutMs = 5000;
// With tries 3000 ms apart and no time spent in a try, tries start at 0, 3000, ... 87,000 ms: 30
// tries before the loop stops at 90,000 ms.
constexpr milliseconds kHealthTimeout{90'000};
constexpr milliseconds kTryInterval{3000};
constexpr uint32_t kHealthyTriesNeeded = 3;
// The probe sends this id, and IsStatusAnswer accepts no other, so an answer to some other request
// is refused.
constexpr uint32_t kProbeRequestId = 1;

// Every header field must match, and payloadLength is bounded here, before ProbeServiceStatus
// sizes a vector from it.
bool IsStatusAnswer(const ipc::FrameHeader& answer) {
    return answer.magic == ipc::kFrameMagic && answer.version == ipc::kFrameVersion &&
           answer.kind == ipc::FrameKind::Response && answer.messageType == ipc::AgentMessageType::GetAgentStatus &&
           answer.requestId == kProbeRequestId && answer.status == ipc::FrameStatus::Ok &&
           answer.payloadLength <= agent_contract::kMaxPayloadSize;
}

// A non-zero Open result fails at once, without asking for the signer.
bool ServiceProgramSigned(const std::string& installDirectory) {
    platform::ProgramFile program;
    return program.Open(JoinUpdatePath(installDirectory, platform::kServiceProgramFileName)) == 0 &&
           VerifyProductSigner(program);
}

// One try: the service runs as a process, and that process answers the probe with a healthy status
// of the expected version. The process id when so, 0 otherwise.
uint32_t HealthyServiceProcess(const UpdateTransactionRecord& record, const ServiceHealthSystem& system) {
    uint32_t state = 0;
    uint32_t processId = 0;
    // A failed query, a state other than running or a reported process id of 0 all give 0, which
    // makes the caller restart its count.
    if (!QueryServiceState(kAgentServiceName, state, &processId, system.services) ||
        state != platform::kServiceRunning || processId == 0) {
        return 0;
    }
    agent_contract::AgentStatus status;
    // An injected probe replaces the pipe probe; either one gets the process id the manager just
    // reported.
    const bool answered = system.probe ? system.probe(processId, status) : ProbeServiceStatus(processId, status);
    // The version must equal the record's expected_version exactly; an answering agent that
    // reports it is not running is unhealthy too.
    return answered && status.agentRunning && status.agentVersion == record.expected_version ? processId : 0;
}

}  // namespace

// The direction only picks the platform call; both directions use the same per-message time-out.
bool TransferProbeBytes(platform::PipeConnection& pipe, std::span<uint8_t> bytes, ProbeTransfer direction) {
    // Windows: each message is an overlapped operation with an event, cancelled on its time-out
    // (the pipe facility keeps a buffer whose cancellation is not confirmed within 2000 ms). A Linux
    // socket holds no operation after its time-out, so nothing is left to keep there.
    return direction == ProbeTransfer::Send ? platform::SendPipeBytes(pipe, bytes, kChunkTimeoutMs)
                                            : platform::ReceivePipeBytes(pipe, bytes, kChunkTimeoutMs);
}

bool ProbeServiceStatus(uint32_t serviceProcessId, agent_contract::AgentStatus& status, std::string_view pipeName) {
    // A zero process id fails before any connection is tried.
    if (serviceProcessId == 0) return false;
    uint32_t error = 0;
    // The lambda names the process that must be serving the pipe; the tests confirm that nothing
    // is sent when another process serves it.
    const std::unique_ptr<platform::PipeConnection> pipe = platform::ConnectToPipeServedBy(
        pipeName, platform::PipeDirection::Duplex, kPipeWaitMs,
        [serviceProcessId]() -> std::optional<uint32_t> { return serviceProcessId; }, error);
    if (!pipe) return false;

    // Only kind, type and id are set; the other fields keep FrameHeader's defaults, which the
    // tests pin as version 6, payload length 0 and status Ok.
    ipc::FrameHeader request;
    request.kind = ipc::FrameKind::Request;
    request.messageType = ipc::AgentMessageType::GetAgentStatus;
    request.requestId = kProbeRequestId;
    std::array<uint8_t, ipc::kFrameHeaderSize> requestBytes = ipc::EncodeFrameHeader(request);
    if (!TransferProbeBytes(*pipe, requestBytes, ProbeTransfer::Send)) return false;

    std::array<uint8_t, ipc::kFrameHeaderSize> answerBytes{};
    ipc::FrameHeader answer;
    if (!TransferProbeBytes(*pipe, answerBytes, ProbeTransfer::Receive) ||
        !ipc::DecodeFrameHeader(answerBytes, answer) || !IsStatusAnswer(answer)) {
        return false;
    }
    // The size comes from a header that is already bounded. A zero length gives an empty read that
    // succeeds, and the decode then refuses the empty payload.
    std::vector<uint8_t> payload(answer.payloadLength);
    if (!TransferProbeBytes(*pipe, payload, ProbeTransfer::Receive)) return false;
    agent_contract::AgentStatus decoded;
    // The status is decoded into a local, so the caller's status is left untouched on any failure.
    if (!agent_contract::DecodeAgentStatus(payload, decoded)) return false;
    status = std::move(decoded);
    return true;
}

bool WaitForHealthyService(const std::string& installDirectory, const UpdateTransactionRecord& record,
                           const ServiceHealthSystem& system) {
    // The signature is checked before any probe; an unsigned program returns false with no probe
    // made.
    const bool programSigned = system.serviceProgramSigned ? system.serviceProgramSigned(installDirectory)
                                                           : ServiceProgramSigned(installDirectory);
    if (!programSigned) return false;
    platform::IClock& clock = system.services.clock;
    const milliseconds start = clock.Monotonic();
    uint32_t healthyTries = 0;
    uint32_t rememberedProcess = 0;
    // Elapsed time is measured on the monotonic clock against the start. Example: processes 100,
    // 100, 200, 200, 200 give counts 1, 2, 1, 2, 3, so the service is healthy after five probes.
    while (clock.Monotonic() - start < kHealthTimeout) {
        const uint32_t process = HealthyServiceProcess(record, system);
        if (process == 0) {
            healthyTries = 0;
            rememberedProcess = 0;
        } else if (process != rememberedProcess) {
            // A restarted service: its first healthy try counts as one.
            healthyTries = 1;
            rememberedProcess = process;
        } else {
            ++healthyTries;
        }
        // The driver checks run once, after the third healthy try in a row; any failure there
        // returns false at once and is not retried.
        if (healthyTries >= kHealthyTriesNeeded) {
            uint32_t driverState = 0;
            // A driver service the manager cannot report fails, even if the driver did not run
            // before the update.
            if (!QueryServiceState(kDriverServiceName, driverState, nullptr, system.services)) return false;
            // A driver that was stopped before the update may stay stopped.
            if (record.driver_was_running && driverState != platform::kServiceRunning) return false;
            return system.driverFileVerified ? system.driverFileVerified(installDirectory)
                                             : VerifyInstalledDriverFile(installDirectory, system.services);
        }
        // The wait happens only after a try that did not finish the check, so success returns
        // without sleeping.
        clock.SleepFor(ScaledUpdateWait(kTryInterval));
    }
    return false;
}

}  // namespace qvsky::service
