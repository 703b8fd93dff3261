// Test-only: a machine of two services, a recovery task, a service configuration and a process
// table behind the update modes' operations. Every call is recorded in order; any call can be made
// to fail by its recorded text.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/win_error.h"
#include "service/update/update_transaction_operations.h"

namespace qvsky::service::test {

class FakeUpdateOperations final : public IUpdateTransactionOperations {
public:
    // One row of the fake process table. `alive` turns false when the fake terminates the process,
    // and the row is never removed, so its id and creation time stay readable afterwards.
    struct Process {
        uint32_t parentId = 0;
        uint64_t creationTime = 0;
        bool alive = true;
    };

    // The machine.
    std::map<std::string, uint32_t> serviceStates = {{kAgentServiceName, platform::kServiceRunning},
                                                     {kDriverServiceName, platform::kServiceRunning}};
    std::string task = "dormant";        // "none", "dormant" or "armed"
    std::string taskProgram;             // the program of the registered task
    std::string serviceForm = "normal";  // "normal" or "update"
    // Keyed by process id; each entry's parentId links it into the tree that BuildProcessTree
    // derives from the living rows.
    std::map<uint32_t, Process> processes;
    uint32_t self = 0;  // the process the modes run in: it cannot end itself

    // Calls whose recorded text is listed fail (false, or the mapped error for the two that answer one).
    std::set<std::string> failing;
    // The error StartServiceAndWait returns for each listed service name; a listed service keeps
    // its state.
    std::map<std::string, uint32_t> startErrors;
    // When nonzero, StopServiceProgram returns it and leaves the agent's state unchanged.
    uint32_t stopError = 0;

    // Every call in order, as its recorded text, including calls that were made to fail.
    std::vector<std::string> calls;
    // The record passed to each WaitForHealthyService call, kept even when that call fails.
    std::vector<UpdateTransactionRecord> healthWaits;

    bool RegisterRecoveryTask(const std::string& programPath, const std::string&, bool armed) override {
        if (!Record(armed ? "RegisterRecoveryTask armed" : "RegisterRecoveryTask dormant")) return false;
        task = armed ? "armed" : "dormant";
        taskProgram = programPath;
        return true;
    }

    bool EnsureDormantRecoveryTask(const std::string&) override {
        if (!Record("EnsureDormantRecoveryTask")) return false;
        // Clearing the program distinguishes a dormant task set here from one registered with a
        // path.
        task = "dormant";
        taskProgram.clear();
        return true;
    }

    bool RemoveRecoveryTask() override {
        if (!Record("RemoveRecoveryTask")) return false;
        task = "none";
        return true;
    }

    bool ConfigureServiceForUpdate(const std::string&, bool armed) override {
        const std::string form = armed ? "update" : "normal";
        if (!Record("ConfigureServiceForUpdate " + form)) return false;
        serviceForm = form;
        return true;
    }

    bool QueryServiceState(const std::string& serviceName, uint32_t& state, uint32_t* processId) override {
        if (!Record("QueryServiceState " + serviceName)) return false;
        const auto found = serviceStates.find(serviceName);
        if (found == serviceStates.end()) return false;
        state = found->second;
        // The fake has no service process ids, so callers that ask for one always get 0.
        if (processId != nullptr) *processId = 0;
        return true;
    }

    // Not subject to `failing`: it records the call unconditionally and fails only through
    // `startErrors`.
    uint32_t StartServiceAndWait(const std::string& serviceName) override {
        calls.push_back("StartServiceAndWait " + serviceName);
        if (const auto error = startErrors.find(serviceName); error != startErrors.end()) return error->second;
        serviceStates[serviceName] = platform::kServiceRunning;
        return 0;
    }

    uint32_t StopServiceProgram() override {
        calls.push_back("StopServiceProgram");
        if (stopError != 0) return stopError;
        serviceStates[kAgentServiceName] = platform::kServiceStopped;
        return 0;
    }

    bool VerifyInstalledDriverFile(const std::string&) override { return Record("VerifyInstalledDriverFile"); }

    // Unlike IsAlive below, a creation time of 0 never matches. This holds even for a row whose
    // own creation time is 0, so an unknown creation time never counts as alive.
    bool IsOwnerProcessAlive(uint32_t processId, uint64_t creationTime) override {
        calls.push_back("IsOwnerProcessAlive");
        const auto found = processes.find(processId);
        return found != processes.end() && found->second.alive && creationTime != 0 &&
               found->second.creationTime == creationTime;
    }

    // Links a parent to its child by the system's rule.
    ProcessTree BuildProcessTree() override {
        // Only living rows are listed, so a dead process drops out of the tree along with its
        // links to its children.
        calls.push_back("BuildProcessTree");
        std::vector<platform::ProcessEntry> list;
        ListProcesses(list);
        return service::BuildProcessTree(list);
    }

    std::vector<uint32_t> CollectProcessSubtree(const ProcessTree& tree, uint32_t rootId) override {
        calls.push_back("CollectProcessSubtree");
        std::vector<uint32_t> listed;
        std::set<uint32_t> visited;
        Collect(tree, rootId, visited, listed);
        return listed;
    }

    // An owner already gone or replaced (a different creation time) counts as success without
    // killing anything.
    bool TerminateOwnerProcessTree(uint32_t processId, uint64_t creationTime) override {
        if (!Record("TerminateOwnerProcessTree")) return false;
        if (!IsAlive(processId, creationTime)) return true;
        for (const uint32_t id : SubtreeOf(processId)) {
            // `self` is spared. If the root is the modes' own process it stays alive and the call
            // returns false; a spared child does not affect the result. For example, with root 10,
            // child 11 and self 11, process 10 dies and the call returns true.
            if (id != self) processes[id].alive = false;
        }
        return !IsAlive(processId, creationTime);
    }

    bool TerminateDesktopPrograms(const std::string&) override { return Record("TerminateDesktopPrograms"); }

    bool WaitForHealthyService(const std::string&, const UpdateTransactionRecord& record) override {
        healthWaits.push_back(record);
        return Record("WaitForHealthyService");
    }

    // The process table as a snapshot lists it.
    uint32_t ListProcesses(std::vector<platform::ProcessEntry>& list) const {
        // Always succeeds. Each row keeps its id, parent and creation time; the name is a fixed
        // text.
        list.clear();
        for (const auto& [id, process] : processes) {
            if (process.alive) list.push_back({id, process.parentId, "process", process.creationTime});
        }
        return 0;
    }

    bool Alive(uint32_t processId) const {
        const auto found = processes.find(processId);
        return found != processes.end() && found->second.alive;
    }

private:
    // Records the call; false when it is to fail.
    bool Record(const std::string& call) {
        calls.push_back(call);
        // An exact match of the recorded text, such as "ConfigureServiceForUpdate update", selects
        // which call fails.
        return !failing.contains(call);
    }

    bool IsAlive(uint32_t processId, uint64_t creationTime) const {
        const auto found = processes.find(processId);
        return found != processes.end() && found->second.alive && found->second.creationTime == creationTime;
    }

    std::vector<uint32_t> SubtreeOf(uint32_t rootId) {
        std::vector<uint32_t> listed;
        std::set<uint32_t> visited;
        // BuildProcessTree appends to `calls`; restoring the copy keeps this internal use out of
        // the recorded sequence.
        const std::vector<std::string> kept = calls;
        Collect(BuildProcessTree(), rootId, visited, listed);
        calls = kept;
        return listed;
    }

    static void Collect(const ProcessTree& tree, uint32_t id, std::set<uint32_t>& visited,
                        std::vector<uint32_t>& listed) {
        // The visited set stops parent loops and repeated ids from recursing forever or listing an
        // id twice.
        if (!visited.insert(id).second) return;
        if (const auto children = tree.find(id); children != tree.end()) {
            for (const uint32_t child : children->second) Collect(tree, child, visited, listed);
        }
        // Post-order: children are listed before their parent. For example, 10 with child 11,
        // which has child 12, gives 12, 11, 10.
        listed.push_back(id);
    }
};

}  // namespace qvsky::service::test
