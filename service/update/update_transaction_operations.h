// What the update transaction's modes do to the machine beyond their own files: the recovery task,
// the service's recovery configuration, the two services, and the processes of the transaction's
// owner and of the desktop program. One interface, so that the modes run on a fake in tests and on
// the system's operations in the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service_host/service_host.h"
#include "service/common/service_names.h"
#include "service/update/owner_process.h"
#include "service/update/update_transaction_record.h"

namespace qvsky::service {

class IUpdateTransactionOperations {
public:
    virtual ~IUpdateTransactionOperations() = default;

    // The recovery task and the service configuration: true only when the change was verified.
    virtual bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory,
                                      bool armed) = 0;
    virtual bool EnsureDormantRecoveryTask(const std::string& installDirectory) = 0;
    virtual bool RemoveRecoveryTask() = 0;
    virtual bool ConfigureServiceForUpdate(const std::string& installDirectory, bool armed) = 0;

    // The services: a state, or a Windows error number (0 when the service runs, or is stopped).
    virtual bool QueryServiceState(const std::string& serviceName, uint32_t& state, uint32_t* processId) = 0;
    virtual uint32_t StartServiceAndWait(const std::string& serviceName) = 0;
    virtual uint32_t StopServiceProgram() = 0;
    virtual bool VerifyInstalledDriverFile(const std::string& installDirectory) = 0;

    // Processes: an owner is a process id with its creation time.
    virtual bool IsOwnerProcessAlive(uint32_t processId, uint64_t creationTime) = 0;
    virtual ProcessTree BuildProcessTree() = 0;
    // The root's subtree, children before their parent, the root last.
    virtual std::vector<uint32_t> CollectProcessSubtree(const ProcessTree& tree, uint32_t rootId) = 0;
    virtual bool TerminateOwnerProcessTree(uint32_t processId, uint64_t creationTime) = 0;
    virtual bool TerminateDesktopPrograms(const std::string& desktopProgramPath) = 0;

    // The updated service became healthy with the version the record expects.
    virtual bool WaitForHealthyService(const std::string& installDirectory, const UpdateTransactionRecord& record) = 0;
};

}  // namespace qvsky::service
