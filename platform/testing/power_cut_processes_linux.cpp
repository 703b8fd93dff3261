/*
 * Walks the process table down from the root by parent links and sends SIGSTOP to each descendant
 * not yet frozen. It repeats the walk until a pass finds none new, so children started between
 * passes are caught, then sends SIGKILL to the whole frozen set.
 */
#include "platform/testing/power_cut_processes.h"

#include <signal.h>

#include <map>
#include <set>
#include <vector>

#include "platform/process/process.h"

namespace qvsky::platform::test {
namespace {

// The processes below the root as the process table shows them now.
std::set<uint32_t> Descendants(uint32_t root) {
    std::vector<ProcessEntry> processes;
    // A failed listing gives an empty set, so the caller's loop stops and ends nothing.
    if (ListProcesses(processes) != 0) return {};
    std::multimap<uint32_t, uint32_t> children;
    for (const ProcessEntry& process : processes) children.emplace(process.parentId, process.id);
    std::set<uint32_t> found;
    std::vector<uint32_t> pending{root};
    while (!pending.empty()) {
        const uint32_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            // The insert guard and the root check stop a cycle of parent links from looping
            // forever.
            if (child->second != root && found.insert(child->second).second) pending.push_back(child->second);
        }
    }
    return found;
}

}  // namespace

uint32_t EndProcessesBelow(uint32_t rootProcessId) {
    std::set<uint32_t> frozen;
    // Each pass reads the table anew, because a process not yet frozen may have started more
    // children.
    for (bool grew = true; grew;) {
        grew = false;
        for (const uint32_t process : Descendants(rootProcessId)) {
            if (frozen.insert(process).second) {
                kill(static_cast<pid_t>(process), SIGSTOP);
                grew = true;
            }
        }
    }
    for (const uint32_t process : frozen) kill(static_cast<pid_t>(process), SIGKILL);
    return static_cast<uint32_t>(frozen.size());
}

}  // namespace qvsky::platform::test
