// State of the I/O manager stand-in, shared by its two halves: the objects (drivers, devices,
// symbolic links) and the requests (files, packets, completion, cancellation).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/kernel/host_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {

struct DriverBlock {
    DRIVER_OBJECT driver{};
};

struct DeviceBlock {
    DEVICE_OBJECT device{};
    DeviceRecord record;
    std::vector<std::max_align_t> extension;
    ULONG openFiles = 0;
    bool deleted = false;
};

struct LinkRecord {
    std::string target;
    bool fromDriver = false;
};

struct FileBlock {
    FILE_OBJECT file{};
    DeviceBlock* device = nullptr;
    ACCESS_MASK access = 0;
    ULONG outstanding = 0;
};

class IoRequest {
public:
    IRP irp{};
    IO_STACK_LOCATION stack{};
    std::vector<UCHAR> systemBuffer;
    std::vector<UCHAR> userInput;
    std::vector<UCHAR> userOutput;
    ULONG outputLength = 0;
    bool buffered = false;
    IoCompletion done;
    FileBlock* file = nullptr;
    // Guarded by the I/O manager's lock.
    bool completed = false;
    IoResult result;
};

// Everything is guarded by `lock`; `changed` is notified when a request completes.
struct IoManager {
    std::mutex lock;
    std::condition_variable changed;
    std::map<PDRIVER_OBJECT, std::unique_ptr<DriverBlock>> drivers;
    std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceBlock>> devices;
    std::map<std::string, LinkRecord> links;
    std::map<PFILE_OBJECT, std::unique_ptr<FileBlock>> files;
    std::unordered_map<PIRP, IoRequestPtr> outstanding;
    NTSTATUS failDevice = STATUS_SUCCESS;
    NTSTATUS failLink = STATUS_SUCCESS;
    bool dropSystemBuffer = false;
};

IoManager& TheIoManager();

// Callers of these hold the manager's lock.
DeviceBlock* LiveDeviceNamed(IoManager& io, const std::string& name);
// Forgets a file; a deleted device goes with its last file.
void ReleaseFileBlock(IoManager& io, PFILE_OBJECT file);

}  // namespace qvsky::kernel
