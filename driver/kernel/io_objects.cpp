// The I/O manager's objects: driver objects loaded and unloaded by the host, devices with their
// security text, and symbolic links. A driver must leave no device or link of its own behind when
// its entry fails or when it unloads.
#include <algorithm>
#include <utility>

#include "driver/kernel/io_state.h"

namespace qvsky::kernel {
namespace {

// Type tags stamped into each object's Type field; 3 for devices, 4 for drivers.
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeDriver = 4;

// Every major function of a new driver starts here. It completes the packet itself and returns the
// same status, so a request the driver never handles still passes the dispatch checks: completed
// once, not pending, with a matching status.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Flags are read from the live device, not from the copy kept in the record, so a snapshot shows
// changes such as LoadDriver clearing DO_DEVICE_INITIALIZING.
DeviceRecord RecordOf(const DeviceBlock& block) {
    DeviceRecord record = block.record;
    record.flags = block.device.Flags;
    return record;
}

// Faults when the driver left a device or a link of its own behind; callers hold the lock.
void RequireNothingLeft(IoManager& io, PDRIVER_OBJECT driver, const char* when) {
    // Devices already deleted but kept alive by open files do not count as left behind.
    for (auto& [object, block] : io.devices) {
        if (block->device.DriverObject == driver && !block->deleted) {
            KernelFault("%s left the device \"%s\" behind", when, block->record.name.c_str());
        }
    }
    // Links carry no owner, so any link made through IoCreateSymbolicLink faults here, whichever
    // driver made it. Stale links from CreateStaleSymbolicLink have fromDriver false and pass.
    for (auto& [name, link] : io.links) {
        if (link.fromDriver) {
            KernelFault("%s left the symbolic link \"%s\" behind", when, name.c_str());
        }
    }
}

}  // namespace

// A function-local static, built on first use; every routine here shares this one manager and
// guards it with io.lock.
IoManager& TheIoManager() {
    static IoManager manager;
    return manager;
}

// Unnamed devices never match, even when the name asked for is empty. Deleted devices are skipped,
// so a new device may reuse the name of one still waiting on open files.
DeviceBlock* LiveDeviceNamed(IoManager& io, const std::string& name) {
    for (auto& [object, block] : io.devices) {
        if (!block->deleted && !block->record.name.empty() && block->record.name == name) {
            return block.get();
        }
    }
    return nullptr;
}

// The caller holds the lock. A deleted device outlives IoDeleteDevice while files are open; the
// last release here is what erases it.
void ReleaseFileBlock(IoManager& io, PFILE_OBJECT file) {
    DeviceBlock* device = io.files.at(file)->device;
    io.files.erase(file);
    if (--device->openFiles == 0 && device->deleted) {
        io.devices.erase(&device->device);
    }
}

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver) {
    IoManager& io = TheIoManager();
    RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    // Static because the UNICODE_STRINGs point into these arrays rather than copying them, and
    // DriverName must outlive this call.
    static WCHAR driverName[] = L"\\Driver\\QVWarden";
    static WCHAR registryText[] = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QVWarden";
    auto block = std::make_unique<DriverBlock>();
    PDRIVER_OBJECT object = &block->driver;
    object->Type = kTypeDriver;
    object->Size = sizeof(DRIVER_OBJECT);
    RtlInitUnicodeString(&object->DriverName, driverName);
    object->DriverInit = entry;
    // Every entry starts as the rejecting handler, so dispatch through a slot DriverEntry did not
    // fill still reaches a routine.
    std::fill(std::begin(object->MajorFunction), std::end(object->MajorFunction), &InvalidDeviceRequest);
    {
        std::lock_guard guard(io.lock);
        // The driver is registered before its entry runs, and the lock is dropped around the call
        // because the I/O routines DriverEntry calls take io.lock themselves.
        io.drivers.emplace(object, std::move(block));
    }
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, registryText);
    const NTSTATUS status = entry(object, &registryPath);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KernelFault("DriverEntry returned at IRQL %u", (unsigned)KeGetCurrentIrql());
    }
    std::lock_guard guard(io.lock);
    if (!NT_SUCCESS(status)) {
        // On failure the driver object is discarded, so any device or link it created must already
        // be gone, or this faults.
        RequireNothingLeft(io, object, "a failed DriverEntry");
        io.drivers.erase(object);
        *driver = NULL;
        return status;
    }
    // Devices made during DriverEntry are opened for use once it returns.
    for (PDEVICE_OBJECT device = object->DeviceObject; device != NULL; device = device->NextDevice) {
        // Devices made later, outside DriverEntry, keep the flag until the driver clears it.
        device->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    }
    *driver = object;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    IoManager& io = TheIoManager();
    RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    if (driver->DriverUnload == NULL) {
        KernelFault("UnloadDriver: the driver has no unload routine");
    }
    {
        std::lock_guard guard(io.lock);
        for (auto& [object, file] : io.files) {
            // Open files pin the driver: their requests would dispatch into unloaded code. The
            // check runs before DriverUnload is called.
            if (file->device->device.DriverObject == driver) {
                KernelFault("UnloadDriver: a file on \"%s\" is still open", file->device->record.name.c_str());
            }
        }
    }
    driver->DriverUnload(driver);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KernelFault("DriverUnload returned at IRQL %u", (unsigned)KeGetCurrentIrql());
    }
    // The lock is retaken only after DriverUnload, which deletes its devices and links through
    // routines that lock.
    std::lock_guard guard(io.lock);
    RequireNothingLeft(io, driver, "DriverUnload");
    io.drivers.erase(driver);
}

std::vector<DeviceRecord> Devices() {
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    std::vector<DeviceRecord> result;
    // Returns copies, so callers see a snapshot that later deletions do not change.
    for (auto& [object, block] : io.devices) {
        if (!block->deleted) {
            result.push_back(RecordOf(*block));
        }
    }
    return result;
}

std::optional<DeviceRecord> FindDevice(const std::string& name) {
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    const DeviceBlock* block = LiveDeviceNamed(io, name);
    if (block == nullptr) {
        return std::nullopt;
    }
    return RecordOf(*block);
}

std::optional<std::string> SymbolicLinkTarget(const std::string& link) {
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    const auto found = io.links.find(link);
    if (found == io.links.end()) {
        return std::nullopt;
    }
    return found->second.target;
}

NTSTATUS CreateStaleSymbolicLink(const std::string& link, const std::string& target) {
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    // fromDriver is false, so the link is exempt from the leftover checks and ResetIoControls
    // removes it. An existing name yields a collision and leaves the old target.
    return io.links.emplace(link, LinkRecord{target, false}).second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void FailNextDeviceCreation(NTSTATUS status) {
    // One-shot: the next IoCreateDeviceSecure returns this status and resets it to success.
    Locked(TheIoManager(), [status](IoManager& io) { io.failDevice = status; });
}

void FailNextSymbolicLink(NTSTATUS status) {
    Locked(TheIoManager(), [status](IoManager& io) { io.failLink = status; });
}

void ResetIoControls() {
    Locked(TheIoManager(), [](IoManager& io) {
        io.failDevice = STATUS_SUCCESS;
        io.failLink = STATUS_SUCCESS;
        io.dropSystemBuffer = false;
        // Only stale links go; links a driver made stay, so a loaded driver still finds its own.
        std::erase_if(io.links, [](const auto& entry) { return !entry.second.fromDriver; });
    });
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

NTSTATUS NTAPI WdmlibIoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                                          PDEVICE_OBJECT* DeviceObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDeviceSecure");
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.failDevice != STATUS_SUCCESS) {
        // std::exchange both returns the injected failure and clears it, so only one creation
        // fails.
        return std::exchange(io.failDevice, STATUS_SUCCESS);
    }
    const std::string sddl = TextOf(DefaultSDDLString);
    // rfind at position 0 is a prefix test: the text must begin with a DACL ("D:"), else the call
    // fails before any name check.
    if (sddl.rfind("D:", 0) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::string name = TextOf(DeviceName);
    // Unnamed devices are never in collision, so any number may exist.
    if (!name.empty() && LiveDeviceNamed(io, name) != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto block = std::make_unique<DeviceBlock>();
    block->record = DeviceRecord{
        name, DeviceType, DeviceCharacteristics, 0, Exclusive, DeviceExtensionSize, sddl, DeviceClassGuid != NULL};
    // Rounds the size up to whole max_align_t elements; where that type is 16 bytes, a 20-byte
    // extension takes (20+15)/16 = 2 elements, 32 bytes. A size of 0 leaves it empty and
    // DeviceExtension NULL.
    block->extension.assign((DeviceExtensionSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), {});
    PDEVICE_OBJECT device = &block->device;
    device->Type = kTypeDevice;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    // New devices go on the head of the driver's chain, so DeviceObject lists the newest first.
    device->NextDevice = DriverObject->DeviceObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = block->extension.empty() ? NULL : block->extension.data();
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    DriverObject->DeviceObject = device;
    io.devices.emplace(device, std::move(block));
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    const auto found = io.devices.find(DeviceObject);
    if (found == io.devices.end() || found->second->deleted) {
        KernelFault("IoDeleteDevice: %p is not a live device (deleted twice?)", (void*)DeviceObject);
    }
    // Walks by pointer-to-pointer so unlinking the head and a middle device are the same step; a
    // device not on the chain is left as is.
    for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link != NULL; link = &(*link)->NextDevice) {
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
        }
    }
    // A device with open files goes when the last one closes; it can no longer be opened.
    found->second->deleted = true;
    // A deleted device no longer matches LiveDeviceNamed, so it cannot be opened again; with files
    // open, ReleaseFileBlock erases it later.
    if (found->second->openFiles == 0) {
        io.devices.erase(found);
    }
}

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    if (io.failLink != STATUS_SUCCESS) {
        return std::exchange(io.failLink, STATUS_SUCCESS);
    }
    // The target is stored as text and is not checked; OpenFile resolves it only when a file is
    // opened.
    const bool created = io.links.emplace(TextOf(SymbolicLinkName), LinkRecord{TextOf(DeviceName), true}).second;
    return created ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    // Removes stale links too, as they share the same map.
    return io.links.erase(TextOf(SymbolicLinkName)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"
