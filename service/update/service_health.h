// Whether an updated agent service is healthy: the status probe over the agent's control pipe, made
// only to the service's own process, and the wait for three healthy tries of one service process.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "contract/pipe_names.h"
#include "contract/records.h"
#include "platform/pipe/pipe.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_record.h"

namespace qvsky::service {

enum class ProbeTransfer { Send, Receive };

// Moves exactly bytes.size() bytes over the probe's connection, each message within 5000 ms. A
// message that neither completes nor waits, times out, moves nothing or more than was left fails.
// A timed-out message is cancelled and given 2000 ms to give up its buffer; a buffer the system
// may still write into stays allocated (the pipe facility keeps it).
bool TransferProbeBytes(platform::PipeConnection& pipe, std::span<uint8_t> bytes, ProbeTransfer direction);

// Asks the agent for its status over the control pipe, one request of its own: the pipe's server
// must be `serviceProcessId` (the service's process as the service manager reported it in the same
// try), and the answer must be a well-formed status answer whose payload decodes whole.
bool ProbeServiceStatus(uint32_t serviceProcessId, agent_contract::AgentStatus& status,
                        std::string_view pipeName = agent_contract::kControlPipeName);

// What the health wait stands on; an empty function means the real check.
struct ServiceHealthSystem {
    UpdateServiceSystem services;
    std::function<bool(uint32_t serviceProcessId, agent_contract::AgentStatus& status)> probe;
    // The install directory's service program carries the product's signature.
    std::function<bool(const std::string& installDirectory)> serviceProgramSigned;
    // VerifyInstalledDriverFile on the machine's architecture.
    std::function<bool(const std::string& installDirectory)> driverFileVerified;
};

// The install directory's service program is the product's, then within 90,000 ms (tries 3000 ms
// apart) three tries in a row find the same service process running, reachable and healthy (its
// agent runs, its version is the record's expected one); a new process starts the count again at
// one. Then the driver service must be known (and running when it ran before the update) and the
// installed driver file must be the package's.
bool WaitForHealthyService(const std::string& installDirectory, const UpdateTransactionRecord& record,
                           const ServiceHealthSystem& system = {});

}  // namespace qvsky::service
