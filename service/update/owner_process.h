// The processes an update transaction deals with: its owner, known by process id and creation time
// so that a reused id never stands for it; the owner's process tree, ended children first; and the
// running desktop programs of the install directory.
//
// A process found by its parent id counts as that parent's child only when the parent was not
// created after it: an id whose process ended long ago may have been reused by an older process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace qvsky::service {

// The system's first process, which adopts the orphans of the machine (on Linux, init): never a
// transaction's owner, never ended.
inline constexpr uint32_t kFirstProcessId = 1;

// The process with this id still runs and was created at `creationTime` (100 ns units since 1601);
// a time of 0 names no process. Every failure means not alive.
bool IsOwnerProcessAlive(uint32_t processId, uint64_t creationTime);

// The running process's creation time; true only when it is non-zero.
bool GetProcessCreationTime(uint32_t processId, uint64_t& creationTime);

// The one rule by which a process found by its parent id counts as that parent's child: the parent
// was created no later than the child (two processes started in one clock tick carry the same
// time). False when either time is unknown.
bool CreatedNoLaterThan(const std::optional<uint64_t>& parent, const std::optional<uint64_t>& child);

// Parent process id -> the ids of its children.
using ProcessTree = std::map<uint32_t, std::vector<uint32_t>>;

// The tree of one listing of processes.
ProcessTree BuildProcessTree(const std::vector<platform::ProcessEntry>& processes);
// The tree of a snapshot of all processes now; empty when there is none.
ProcessTree BuildProcessTree();

// The root's subtree, each id once, the children of an id before the id itself: the root comes last.
std::vector<uint32_t> CollectProcessSubtree(const ProcessTree& tree, uint32_t rootId);

// The processes that ending the owner's tree ends, in the order of CollectProcessSubtree, never
// the caller: none at all when the owner is the first process or one of the caller's ancestors,
// whose end would take the machine or the caller's own starters with it. An ancestor is found by
// parent links whose parent was not created after its child (or whose times are unknown, which
// counts as an ancestor rather than risk one).
std::vector<uint32_t> OwnerTreeToEnd(const std::vector<platform::ProcessEntry>& processes, uint32_t ownerId,
                                     uint32_t callerId);

// Ends the owner and its subtree (OwnerTreeToEnd of a snapshot) with exit code 1460. True when the
// owner was not alive to begin with, or when nothing failed and the owner no longer runs.
bool TerminateOwnerProcessTree(uint32_t processId, uint64_t creationTime);

// Ends, with exit code 0, every running desktop program started from `desktopProgramPath` (the
// install directory's); desktop programs started from elsewhere are left alone. True also when the
// file does not exist.
bool TerminateDesktopPrograms(const std::string& desktopProgramPath);

}  // namespace qvsky::service
