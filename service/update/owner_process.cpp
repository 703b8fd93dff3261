/*
 * Finds and ends an owner process together with its descendants, and ends running desktop programs
 * started from a given path. A process is identified by its id plus its creation time, because ids
 * are reused: liveness and termination checks compare the creation time, and tree building drops
 * any link whose parent was created after its child. OpenedProcess holds an open handle with its
 * wait and terminate steps. TerminateOwnerProcessTree lists the processes, collects the owner's
 * subtree with children before parents, removes the caller and its ancestors, then ends each
 * process in turn.
 */
#include "service/update/owner_process.h"

#include <optional>
#include <set>
#include <unordered_map>

#include "platform/file_tree/file_tree.h"
#include "platform/program_names/program_names.h"
#include "platform/win_error.h"
#include "service/common/scoped_handles.h"

namespace qvsky::service {
namespace {

constexpr uint32_t kTerminateWaitMs = 15'000;

// A process opened to query it (and to end it), closed on every path.
class OpenedProcess {
public:
    // error_ is declared before handle_, so it is initialised first and can receive the open's
    // error code inside the handle's initializer.
    OpenedProcess(uint32_t processId, bool terminate)
        : handle_(platform::OpenProcessForQuery(processId, terminate, error_)) {}

    platform::NativeHandle Get() const { return handle_.Get(); }
    uint32_t Error() const { return error_; }
    // A zero-millisecond wait that times out means the process has not exited yet.
    bool Running() const {
        return platform::WaitForProcess(Get(), 0).outcome == platform::ProcessWaitOutcome::TimedOut;
    }
    bool Ended() const { return platform::WaitForProcess(Get(), 0).outcome == platform::ProcessWaitOutcome::Exited; }

    // Ends it with `exitCode` and waits for the end. True when it ended (also by itself before the
    // terminate reached it).
    bool Terminate(uint32_t exitCode) const {
        const uint32_t error = platform::TerminateProcessHandle(Get(), exitCode);
        // A terminate refused with access denied counts as success only if the process has already
        // exited, for example because it ended by itself first.
        if (error != 0) return error == platform::kErrorAccessDenied && Ended();
        // Waits up to kTerminateWaitMs, 15 seconds, for the exit. A process still running after
        // that counts as not ended.
        return platform::WaitForProcess(Get(), kTerminateWaitMs).outcome == platform::ProcessWaitOutcome::Exited;
    }

private:
    uint32_t error_ = 0;
    ScopedHandle handle_;
};

}  // namespace

bool IsOwnerProcessAlive(uint32_t processId, uint64_t creationTime) {
    const OpenedProcess process(processId, false);
    // A null handle means the open failed, for example for an id no longer in use.
    if (process.Get() == nullptr || !process.Running()) return false;
    const std::optional<uint64_t> created = platform::ProcessCreationTime(process.Get());
    // A zero or unknown creation time never matches, so passing 0 as creationTime cannot confirm
    // any process.
    return created && *created != 0 && *created == creationTime;
}

bool GetProcessCreationTime(uint32_t processId, uint64_t& creationTime) {
    const OpenedProcess process(processId, false);
    if (process.Get() == nullptr) return false;
    const std::optional<uint64_t> created = platform::ProcessCreationTime(process.Get());
    if (!created || *created == 0) return false;
    creationTime = *created;
    return true;
}

bool CreatedNoLaterThan(const std::optional<uint64_t>& parent, const std::optional<uint64_t>& child) {
    // An unknown time on either side gives false, so BuildProcessTree drops such a link rather
    // than risk a reused id.
    return parent && child && *parent <= *child;
}

ProcessTree BuildProcessTree(const std::vector<platform::ProcessEntry>& processes) {
    std::unordered_map<uint32_t, std::optional<uint64_t>> created;
    // A duplicate id keeps the creation time of its last entry.
    for (const platform::ProcessEntry& process : processes) created[process.id] = process.creationTime;
    ProcessTree tree;
    for (const platform::ProcessEntry& process : processes) {
        // A process listed as its own parent is not linked, which would otherwise put a self-loop
        // in the tree.
        if (process.parentId == process.id) continue;
        const auto parent = created.find(process.parentId);
        // A parent created after its child is an older process's reused id.
        if (parent == created.end() || !CreatedNoLaterThan(parent->second, process.creationTime)) continue;
        tree[process.parentId].push_back(process.id);
    }
    return tree;
}

ProcessTree BuildProcessTree() {
    std::vector<platform::ProcessEntry> processes;
    if (platform::ListProcesses(processes) != 0) return {};
    return BuildProcessTree(processes);
}

// An iterative depth-first walk using an explicit stack. It returns a post-order, with every child
// before its parent and the root last, and includes the root even when it has no entry in the
// tree. For example, the tree {1: [2, 3], 2: [4]} walked from 1 gives 4, 2, 3, 1.
std::vector<uint32_t> CollectProcessSubtree(const ProcessTree& tree, uint32_t rootId) {
    struct Visit {
        uint32_t id;
        size_t nextChild;
    };
    std::vector<uint32_t> order;
    std::set<uint32_t> visited{rootId};
    std::vector<Visit> path{{rootId, 0}};
    while (!path.empty()) {
        const uint32_t id = path.back().id;
        const auto children = tree.find(id);
        if (children != tree.end() && path.back().nextChild < children->second.size()) {
            const uint32_t child = children->second[path.back().nextChild++];
            // An id is taken once, so a loop of reused ids ends.
            if (visited.insert(child).second) path.push_back({child, 0});
            continue;
        }
        order.push_back(id);
        path.pop_back();
    }
    return order;
}

namespace {

// Follows parent links up from processId. It stops at an unknown parent, a self-parent, a parent
// created after its child when both times are known, or an id already seen.
std::set<uint32_t> AncestorsOf(const std::vector<platform::ProcessEntry>& processes, uint32_t processId) {
    std::unordered_map<uint32_t, const platform::ProcessEntry*> byId;
    for (const platform::ProcessEntry& process : processes) byId[process.id] = &process;
    std::set<uint32_t> ancestors;
    for (auto child = byId.find(processId); child != byId.end();) {
        const platform::ProcessEntry& entry = *child->second;
        const auto parent = byId.find(entry.parentId);
        if (parent == byId.end() || entry.parentId == entry.id) break;
        // Unlike BuildProcessTree, unknown times do not break the chain here; only a known, later
        // parent time does.
        const bool timesKnown = parent->second->creationTime && entry.creationTime;
        // A parent created after its child holds a reused id: the real ancestors have gone.
        if (timesKnown && !CreatedNoLaterThan(parent->second->creationTime, entry.creationTime)) break;
        if (!ancestors.insert(entry.parentId).second) break;
        child = parent;
    }
    return ancestors;
}

}  // namespace

std::vector<uint32_t> OwnerTreeToEnd(const std::vector<platform::ProcessEntry>& processes, uint32_t ownerId,
                                     uint32_t callerId) {
    const std::set<uint32_t> ancestors = AncestorsOf(processes, callerId);
    // Ending the first process or any ancestor of the caller would also take the caller down, so
    // nothing is returned then.
    if (ownerId == kFirstProcessId || ancestors.contains(ownerId)) return {};
    std::vector<uint32_t> ids = CollectProcessSubtree(BuildProcessTree(processes), ownerId);
    // The caller may itself descend from the owner. It, the first process and the caller's
    // ancestors are removed, and the children-first order of the rest is kept.
    std::erase_if(ids, [&](uint32_t id) { return id == callerId || id == kFirstProcessId || ancestors.contains(id); });
    return ids;
}

bool TerminateOwnerProcessTree(uint32_t processId, uint64_t creationTime) {
    // An owner already gone, or whose id now belongs to a process with a different creation time,
    // counts as done.
    if (!IsOwnerProcessAlive(processId, creationTime)) return true;
    std::vector<platform::ProcessEntry> processes;
    if (platform::ListProcesses(processes) != 0) return false;
    bool failed = false;
    for (const uint32_t id : OwnerTreeToEnd(processes, processId, platform::CurrentProcessId())) {
        const OpenedProcess process(id, true);
        if (process.Get() == nullptr) {
            // 87: the process has ended and is gone.
            failed = failed || process.Error() != platform::kErrorInvalidParameter;
            continue;
        }
        // The owner's id is checked again against its creation time, because the id could have
        // been reused between listing and opening.
        if (id == processId) {
            const std::optional<uint64_t> created = platform::ProcessCreationTime(process.Get());
            if (!created || *created != creationTime) {
                failed = true;
                continue;
            }
        }
        // A failure is recorded but the loop goes on, so the remaining processes are still ended.
        if (!process.Terminate(platform::kErrorTimeout)) failed = true;
    }
    // Success also requires that the owner itself is no longer alive after the loop.
    return !failed && !IsOwnerProcessAlive(processId, creationTime);
}

bool TerminateDesktopPrograms(const std::string& desktopProgramPath) {
    uint32_t attributes = 0;
    if (const uint32_t error = platform::QueryAttributes(desktopProgramPath, attributes); error != 0) {
        // Only a missing file or folder counts as nothing to end. Any other attribute error fails.
        return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
    }
    std::string resolved;
    // The final path is case-folded so it can be compared with each process's case-folded image
    // path.
    if (platform::FinalPathOf(desktopProgramPath, resolved) != 0) return false;
    resolved = platform::FoldFileNameCase(resolved);
    std::vector<platform::ProcessEntry> processes;
    if (platform::ListProcesses(processes) != 0) return false;
    for (const platform::ProcessEntry& entry : processes) {
        // Filtering by executable name first avoids opening every process.
        if (!platform::SameFileName(entry.executableName, platform::kDesktopProgramFileName)) continue;
        const OpenedProcess process(entry.id, true);
        // Processes that cannot be opened are skipped here, whereas in the owner tree an open
        // failure fails the result.
        if (process.Get() == nullptr) continue;
        const std::optional<std::string> image = platform::OpenedProcessImagePath(process.Get());
        if (!image || platform::FoldFileNameCase(*image) != resolved) continue;
        // Stops at the first failure, so matching processes later in the list are left running.
        if (!process.Terminate(0)) return false;
    }
    return true;
}

}  // namespace qvsky::service
