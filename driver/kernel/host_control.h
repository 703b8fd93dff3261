// What the Linux driver host and the tests steer in the user-space kernel layer: the IRQL of the
// calling thread, the clock, pool accounting and failure injection, the system's version and routine
// table, the I/O manager (load and unload, devices and links, file objects, requests) and the host
// process's stop. Hosted code only; the driver never includes this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/kernel/kernel.h"

// Access rights a file is opened with.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define GENERIC_ALL 0x10000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_READ 0x80000000

namespace qvsky::kernel {

// Puts every knob below, and those of the filtering engine (filter_engine_control.h), back to its
// default (real clock, no injected failures, the default system, no stale links, the base filtering
// engine running). Pool accounting, live blocks and engine objects stay: leaks are not forgotten.
void ResetKernelControls();

// --- IRQL ---
// Runs `body` on this thread at DISPATCH_LEVEL, as a DPC or a classify callback would run.
void RunAtDispatchLevel(const std::function<void()>& body);

// --- Clock ---
// Under the virtual clock time moves only when a test advances it or when a thread waits out a
// time-out: an unsatisfied timed wait (or delay) gives other threads a short real-time grace to
// satisfy it, then moves the virtual clock to its deadline and times out. Times in 100-ns units;
// system time counts from 1601-01-01 UTC.
void UseVirtualClock(ULONGLONG interruptTime, LONGLONG systemTime);
// Moves interrupt time and system time forward together.
void AdvanceClock(ULONGLONG interval);
// Sets the wall clock alone (as when the user changes it); interrupt time does not move.
void SetSystemTime(LONGLONG systemTime);

// --- Pool ---
struct PoolTagUsage {
    ULONG tag = 0;
    SIZE_T liveBlocks = 0;
    SIZE_T liveBytes = 0;
    SIZE_T allocations = 0;  // successful allocations since the process started
};
PoolTagUsage PoolUsageOf(ULONG tag);
// One line per tag that still holds blocks ("pool tag 'QVWk': 2 blocks, 48 bytes"); empty when none.
std::string PoolLeakReport();
// Allocation attempts so far (pool and lookaside misses), to aim FailPoolAllocationNumber.
ULONGLONG PoolAllocationAttempts();
// Makes attempt number `attempt` (counted as PoolAllocationAttempts counts) fail.
void FailPoolAllocationNumber(ULONGLONG attempt);
// Makes every allocation with this tag fail until the faults are cleared.
void FailPoolAllocationsWithTag(ULONG tag);
void ClearPoolFaults();

// --- System: version and routine table ---
struct OsVersion {
    ULONG major = 10;
    ULONG minor = 0;
    ULONG build = 19045;
    ULONG ntddi = NTDDI_WIN10_VB;
    NTSTATUS status = STATUS_SUCCESS;  // what RtlGetVersion answers
};
void SetOsVersion(const OsVersion& version);
// Adds, replaces or (with nullptr) removes a routine that MmGetSystemRoutineAddress finds.
void SetSystemRoutine(const std::string& name, PVOID address);
// The table's NtQuerySystemInformation answers class 227 (pool zeroing) with this status and byte;
// pool honours POOL_ZERO_ALLOCATION only while the byte is non-zero.
void SetPoolZeroingAnswer(NTSTATUS status, UCHAR supported);
// The default table's entry, for tests that put it back after removing it.
PVOID DefaultNtQuerySystemInformation();

// --- I/O manager ---
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // bytes copied back to the caller (buffered I/O, not an error)
};
using IoCompletion = std::function<void(const IoResult&)>;
class IoRequest;
using IoRequestPtr = std::shared_ptr<IoRequest>;

struct DeviceRecord {
    std::string name;
    DEVICE_TYPE deviceType = 0;
    ULONG characteristics = 0;
    ULONG flags = 0;
    BOOLEAN exclusive = FALSE;
    ULONG extensionSize = 0;
    std::string sddl;
    bool hasClassGuid = false;
};

// Builds a driver object and runs `entry` at PASSIVE_LEVEL. On failure the driver object is gone
// and the driver must have left no device or link behind.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
// Calls the unload routine; every file must be closed first and no device or link may remain.
void UnloadDriver(PDRIVER_OBJECT driver);

std::vector<DeviceRecord> Devices();
std::optional<DeviceRecord> FindDevice(const std::string& name);
std::optional<std::string> SymbolicLinkTarget(const std::string& link);
// A link left behind by an earlier instance; fails with STATUS_OBJECT_NAME_COLLISION if present.
NTSTATUS CreateStaleSymbolicLink(const std::string& link, const std::string& target);
// The next device creation or link creation fails with this status.
void FailNextDeviceCreation(NTSTATUS status);
void FailNextSymbolicLink(NTSTATUS status);

// Opens a device by name (a device name or a link to one) with FILE_READ_DATA and/or FILE_WRITE_DATA
// access (GENERIC_READ/GENERIC_WRITE/GENERIC_ALL are mapped); sends IRP_MJ_CREATE.
NTSTATUS OpenFile(const std::string& name, ACCESS_MASK access, PFILE_OBJECT* file);
// Sends IRP_MJ_CLEANUP, waits until the file's requests have completed (their callbacks returned),
// then sends IRP_MJ_CLOSE.
void CloseFile(PFILE_OBJECT file);

// Builds a device-control request (buffered: one system buffer of max(input, output) bytes holding
// the input), checks the code's required access against the file's, and calls the driver. `done` is
// called exactly once with the result, on the thread that completes the request (possibly before
// this returns), before waiters for the request see it completed. Returns the dispatch routine's status (or the I/O
// manager's refusal).
NTSTATUS SendDeviceControl(PFILE_OBJECT file, ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                           IoCompletion done, IoRequestPtr* request = nullptr);
// The next buffered device control carries no system buffer whatever its lengths, as a request
// built by another kernel component may arrive.
void DropNextSystemBuffer();
// Sends and waits for completion.
IoResult DeviceControl(PFILE_OBJECT file, ULONG code, std::span<const UCHAR> input, ULONG outputLength);
// IoCancelIrp on a request that has not completed; returns its answer (FALSE once completed).
bool CancelRequest(const IoRequestPtr& request);
IoResult WaitForCompletion(const IoRequestPtr& request);
bool IsCompleted(const IoRequestPtr& request);
PIRP IrpOf(const IoRequestPtr& request);

// --- Host process ---
// The host stops on SIGTERM or SIGINT. BlockStopSignals must run before any thread starts, so that
// no other thread is ever handed them; it also ignores SIGPIPE, so that a vanished client cannot end
// the host. WaitForStopSignal returns once a stop signal has arrived.
void BlockStopSignals();
void WaitForStopSignal();

}  // namespace qvsky::kernel
