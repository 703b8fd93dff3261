#include "service/update/system_update_operations.h"

#include "platform/win_error.h"

namespace qvsky::service {
namespace {

using platform::kErrorCallNotImplemented;

class SystemOperations final : public IUpdateTransactionOperations {
public:
    bool RegisterRecoveryTask(const std::string&, const std::string&, bool) override { return false; }
    bool EnsureDormantRecoveryTask(const std::string&) override { return false; }
    bool RemoveRecoveryTask() override { return false; }
    bool ConfigureServiceForUpdate(const std::string&, bool) override { return false; }
    bool QueryServiceState(const std::string&, uint32_t&, uint32_t*) override { return false; }
    uint32_t StartServiceAndWait(const std::string&) override { return kErrorCallNotImplemented; }
    uint32_t StopServiceProgram() override { return kErrorCallNotImplemented; }
    bool VerifyInstalledDriverFile(const std::string&) override { return false; }
    bool IsOwnerProcessAlive(uint32_t, uint64_t) override { return false; }
    bool GetProcessCreationTime(uint32_t, uint64_t&) override { return false; }
    ProcessTree BuildProcessTree() override { return {}; }
    std::vector<uint32_t> CollectProcessSubtree(const ProcessTree&, uint32_t) override { return {}; }
    bool TerminateOwnerProcessTree(uint32_t, uint64_t) override { return false; }
    bool TerminateDesktopPrograms(const std::string&) override { return false; }
    bool WaitForHealthyService(const std::string&, const UpdateTransactionRecord&) override { return false; }
};

}  // namespace

IUpdateTransactionOperations& SystemUpdateTransactionOperations() {
    static SystemOperations operations;
    return operations;
}

}  // namespace qvsky::service
