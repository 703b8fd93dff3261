/*
 * Binds the update transaction's operations interface to the machine. One stateless class forwards
 * each member to the free function of the same name in qvsky::service, and
 * SystemUpdateTransactionOperations hands out a single shared instance of it.
 * ConfigureServiceForUpdate is the only member that adds arguments: it supplies the system's
 * service control and registry so that the free function can stay testable with fakes.
 */
#include "service/update/system_update_operations.h"

#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "service/update/owner_process.h"
#include "service/update/recovery_task.h"
#include "service/update/service_health.h"
#include "service/update/service_update_configuration.h"
#include "service/update/update_service_control.h"

namespace qvsky::service {
namespace {

// Each member forwards to the machine's operation of the same name.
class SystemOperations final : public IUpdateTransactionOperations {
public:
    bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory,
                              bool armed) override {
        // The `service::` qualification is needed in every member: each member hides the free
        // function of the same name, so an unqualified call would resolve to the member itself and
        // recurse.
        return service::RegisterRecoveryTask(programPath, installDirectory, armed);
    }
    bool EnsureDormantRecoveryTask(const std::string& installDirectory) override {
        return service::EnsureDormantRecoveryTask(installDirectory);
    }
    bool RemoveRecoveryTask() override { return service::RemoveRecoveryTask(); }
    bool ConfigureServiceForUpdate(const std::string& installDirectory, bool armed) override {
        // Here the system service control and registry objects stand in for the fakes the tests
        // pass to the same function.
        return service::ConfigureServiceForUpdate(platform::SystemServiceControl(), platform::SystemRegistry(),
                                                  installDirectory, armed);
    }
    bool QueryServiceState(const std::string& serviceName, uint32_t& state, uint32_t* processId) override {
        return service::QueryServiceState(serviceName, state, processId);
    }
    uint32_t StartServiceAndWait(const std::string& serviceName) override {
        return service::StartServiceAndWait(serviceName);
    }
    uint32_t StopServiceProgram() override { return service::StopServiceProgram(); }
    bool VerifyInstalledDriverFile(const std::string& installDirectory) override {
        return service::VerifyInstalledDriverFile(installDirectory);
    }
    bool IsOwnerProcessAlive(uint32_t processId, uint64_t creationTime) override {
        return service::IsOwnerProcessAlive(processId, creationTime);
    }
    ProcessTree BuildProcessTree() override { return service::BuildProcessTree(); }
    // Stateless, like the rest: the tree is the caller's, and this member only forwards it with
    // the root id.
    std::vector<uint32_t> CollectProcessSubtree(const ProcessTree& tree, uint32_t rootId) override {
        return service::CollectProcessSubtree(tree, rootId);
    }
    bool TerminateOwnerProcessTree(uint32_t processId, uint64_t creationTime) override {
        return service::TerminateOwnerProcessTree(processId, creationTime);
    }
    bool TerminateDesktopPrograms(const std::string& desktopProgramPath) override {
        return service::TerminateDesktopPrograms(desktopProgramPath);
    }
    bool WaitForHealthyService(const std::string& installDirectory, const UpdateTransactionRecord& record) override {
        return service::WaitForHealthyService(installDirectory, record);
    }
};

}  // namespace

IUpdateTransactionOperations& SystemUpdateTransactionOperations() {
    // A function-local static is constructed once, on the first call, with thread-safe
    // initialisation, and lives until program exit. Every caller gets the same object, which is
    // harmless because the class holds no state.
    static SystemOperations operations;
    return operations;
}

}  // namespace qvsky::service
