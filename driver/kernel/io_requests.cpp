// The I/O manager's requests: file objects, packets built as the system builds them for buffered I/O,
// dispatch, completion and cancellation. It checks the request protocol that the system enforces
// with bug checks or Driver Verifier: a request is completed once, never with STATUS_PENDING or with
// a cancel routine still set; a dispatch routine that returns STATUS_PENDING has marked the request
// pending, and one that does not has completed it with the status it returns; a cancel routine
// releases the cancel spin lock.
#include <algorithm>
#include <utility>

#include "driver/kernel/io_state.h"

namespace qvsky::kernel {
namespace {

constexpr CSHORT kTypeFile = 5;
constexpr CSHORT kTypeIrp = 6;
// What a buffered request's system buffer holds beyond the input: pool is not zeroed, so output the
// driver does not write would reach the caller as stale bytes.
constexpr UCHAR kStaleFill = 0xCC;
// How long closing a file waits for its requests once cleanup has run.
constexpr auto kCloseLimit = std::chrono::seconds(60);

KSPIN_LOCK g_cancelLock = 0;

FileBlock* FileBlockOf(IoManager& io, PFILE_OBJECT file, const char* routine) {
    const auto found = io.files.find(file);
    if (found == io.files.end()) {
        KernelFault("%s: %p is not an open file", routine, (void*)file);
    }
    return found->second.get();
}

IoRequestPtr NewRequest(FileBlock* file, UCHAR major) {
    auto request = std::make_shared<IoRequest>();
    request->file = file;
    request->irp.Type = kTypeIrp;
    request->irp.Size = sizeof(IRP) + sizeof(IO_STACK_LOCATION);
    request->irp.RequestorMode = UserMode;
    request->irp.IoStatus.Status = STATUS_PENDING;
    request->irp.Tail.Overlay.Thread = (PVOID)CurrentThreadToken();
    request->irp.Tail.Overlay.OriginalFileObject = &file->file;
    request->irp.Tail.Overlay.CurrentStackLocation = &request->stack;
    request->stack.MajorFunction = major;
    request->stack.DeviceObject = &file->device->device;
    request->stack.FileObject = &file->file;
    return request;
}

NTSTATUS Dispatch(const IoRequestPtr& request) {
    IoManager& io = TheIoManager();
    RequireIrqlAtMost(PASSIVE_LEVEL, "the I/O manager's request dispatch");
    {
        std::lock_guard guard(io.lock);
        io.outstanding.emplace(&request->irp, request);
        ++request->file->outstanding;
    }
    PDEVICE_OBJECT device = request->stack.DeviceObject;
    const UCHAR major = request->stack.MajorFunction;
    const NTSTATUS status = device->DriverObject->MajorFunction[major](device, &request->irp);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KernelFault("dispatch routine of major function 0x%X returned at IRQL %u", (unsigned)major,
                    (unsigned)KeGetCurrentIrql());
    }
    const bool markedPending = (request->stack.Control & SL_PENDING_RETURNED) != 0;
    if (status == STATUS_PENDING) {
        if (!markedPending) {
            KernelFault("dispatch routine of major function 0x%X returned STATUS_PENDING without IoMarkIrpPending",
                        (unsigned)major);
        }
        return status;
    }
    std::lock_guard guard(io.lock);
    if (!request->completed) {
        KernelFault("dispatch routine of major function 0x%X returned 0x%X without completing the request",
                    (unsigned)major, (unsigned)status);
    }
    if (markedPending) {
        KernelFault("dispatch routine of major function 0x%X marked the request pending but returned 0x%X",
                    (unsigned)major, (unsigned)status);
    }
    if (request->result.status != status) {
        KernelFault("dispatch routine of major function 0x%X returned 0x%X but completed the request with 0x%X",
                    (unsigned)major, (unsigned)status, (unsigned)request->result.status);
    }
    return status;
}

// Ends a request: the caller's callback first, then the waiters. A request the driver held gives back
// its file's reference only after the callback has returned, so that closing the file cannot overtake
// a callback still running on another thread (a reply it queues after the close would be lost).
void FinishRequest(IoRequest& request, const IoResult& result, bool heldByDriver) {
    // Only the one completer touches `done`; moved out, it lets go of the callback's captures.
    if (const IoCompletion notify = std::move(request.done)) {
        notify(result);
    }
    IoManager& io = TheIoManager();
    std::lock_guard guard(io.lock);
    request.completed = true;
    request.result = result;
    if (heldByDriver) {
        --request.file->outstanding;
    }
    io.changed.notify_all();
}

NTSTATUS SendAndWait(FileBlock* file, UCHAR major) {
    const IoRequestPtr request = NewRequest(file, major);
    Dispatch(request);
    return WaitForCompletion(request).status;
}

ACCESS_MASK GrantedAccess(ACCESS_MASK access) {
    ACCESS_MASK granted = 0;
    if (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) {
        granted |= FILE_READ_DATA;
    }
    if (access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) {
        granted |= FILE_WRITE_DATA;
    }
    return granted;
}

}  // namespace

NTSTATUS OpenFile(const std::string& name, ACCESS_MASK access, PFILE_OBJECT* file) {
    IoManager& io = TheIoManager();
    *file = NULL;
    FileBlock* block;
    {
        std::lock_guard guard(io.lock);
        const auto link = io.links.find(name);
        DeviceBlock* device = LiveDeviceNamed(io, link != io.links.end() ? link->second.target : name);
        if (device == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if ((device->device.Flags & DO_EXCLUSIVE) != 0 && device->openFiles != 0) {
            return STATUS_ACCESS_DENIED;
        }
        auto created = std::make_unique<FileBlock>();
        block = created.get();
        block->file.Type = kTypeFile;
        block->file.Size = sizeof(FILE_OBJECT);
        block->file.DeviceObject = &device->device;
        block->device = device;
        block->access = GrantedAccess(access);
        ++device->openFiles;
        io.files.emplace(&block->file, std::move(created));
    }
    const NTSTATUS status = SendAndWait(block, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        std::lock_guard guard(io.lock);
        ReleaseFileBlock(io, &block->file);
        return status;
    }
    *file = &block->file;
    return status;
}

void CloseFile(PFILE_OBJECT file) {
    IoManager& io = TheIoManager();
    FileBlock* block;
    {
        std::lock_guard guard(io.lock);
        block = FileBlockOf(io, file, "CloseFile");
    }
    SendAndWait(block, IRP_MJ_CLEANUP);
    {
        // The close follows only when every request of the file has completed, as each holds a reference.
        std::unique_lock lock(io.lock);
        if (!io.changed.wait_for(lock, kCloseLimit, [block] { return block->outstanding == 0; })) {
            KernelFault("CloseFile: %u requests of the file were not completed after its cleanup",
                        (unsigned)block->outstanding);
        }
    }
    SendAndWait(block, IRP_MJ_CLOSE);
    std::lock_guard guard(io.lock);
    ReleaseFileBlock(io, file);
}

NTSTATUS SendDeviceControl(PFILE_OBJECT file, ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                           IoCompletion done, IoRequestPtr* request) {
    IoManager& io = TheIoManager();
    FileBlock* block;
    bool dropSystemBuffer;
    {
        std::lock_guard guard(io.lock);
        block = FileBlockOf(io, file, "SendDeviceControl");
        dropSystemBuffer = std::exchange(io.dropSystemBuffer, false);
    }
    IoRequestPtr created = NewRequest(block, IRP_MJ_DEVICE_CONTROL);
    const auto inputLength = (ULONG)input.size();
    created->outputLength = outputLength;
    created->done = std::move(done);
    created->stack.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    created->stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    created->stack.Parameters.DeviceIoControl.IoControlCode = code;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            created->buffered = true;
            if (dropSystemBuffer) {
                break;
            }
            created->systemBuffer.assign(std::max(inputLength, outputLength), kStaleFill);
            std::copy(input.begin(), input.end(), created->systemBuffer.begin());
            created->irp.AssociatedIrp.SystemBuffer =
                created->systemBuffer.empty() ? NULL : created->systemBuffer.data();
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The input is buffered; the output would travel in an MDL, which this layer does not build.
            created->systemBuffer.assign(input.begin(), input.end());
            created->irp.AssociatedIrp.SystemBuffer =
                created->systemBuffer.empty() ? NULL : created->systemBuffer.data();
            break;
        default:
            // The caller's own buffers, as METHOD_NEITHER passes them.
            created->userInput.assign(input.begin(), input.end());
            created->userOutput.assign(outputLength, kStaleFill);
            created->stack.Parameters.DeviceIoControl.Type3InputBuffer =
                created->userInput.empty() ? NULL : created->userInput.data();
            created->irp.UserBuffer = created->userOutput.empty() ? NULL : created->userOutput.data();
            break;
    }
    if (request != nullptr) {
        *request = created;
    }
    const ULONG required = (code >> 14) & 3;
    if (((required & FILE_READ_ACCESS) && !(block->access & FILE_READ_DATA)) ||
        ((required & FILE_WRITE_ACCESS) && !(block->access & FILE_WRITE_DATA))) {
        FinishRequest(*created, IoResult{STATUS_ACCESS_DENIED, 0, {}}, false);
        return STATUS_ACCESS_DENIED;
    }
    return Dispatch(created);
}

void DropNextSystemBuffer() {
    Locked(TheIoManager(), [](IoManager& io) { io.dropSystemBuffer = true; });
}

IoResult DeviceControl(PFILE_OBJECT file, ULONG code, std::span<const UCHAR> input, ULONG outputLength) {
    IoRequestPtr request;
    SendDeviceControl(file, code, input, outputLength, nullptr, &request);
    return WaitForCompletion(request);
}

bool CancelRequest(const IoRequestPtr& request) {
    {
        IoManager& io = TheIoManager();
        std::lock_guard guard(io.lock);
        if (request->completed) {
            return false;
        }
    }
    // The request may complete meanwhile; `request` keeps the packet alive, and a completed packet has
    // no cancel routine, so the cancel then finds nothing to call.
    return IoCancelIrp(&request->irp) != FALSE;
}

IoResult WaitForCompletion(const IoRequestPtr& request) {
    IoManager& io = TheIoManager();
    std::unique_lock lock(io.lock);
    io.changed.wait(lock, [&request] { return request->completed; });
    return request->result;
}

bool IsCompleted(const IoRequestPtr& request) {
    return Locked(TheIoManager(), [&request](IoManager&) { return request->completed; });
}

PIRP IrpOf(const IoRequestPtr& request) { return &request->irp; }

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    IoManager& io = TheIoManager();
    IoRequestPtr request;
    {
        std::lock_guard guard(io.lock);
        const auto found = io.outstanding.find(Irp);
        if (found == io.outstanding.end()) {
            KernelFault("IoCompleteRequest: %p is not an outstanding request (completed twice?)", (void*)Irp);
        }
        request = std::move(found->second);
        io.outstanding.erase(found);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        KernelFault("IoCompleteRequest: request %p completed with STATUS_PENDING", (void*)Irp);
    }
    // Atomic: a racing IoCancelIrp may be taking the routine away at this moment.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != NULL) {
        KernelFault("IoCompleteRequest: request %p completed with its cancel routine still set", (void*)Irp);
    }
    IoResult result{Irp->IoStatus.Status, Irp->IoStatus.Information, {}};
    if (request->buffered) {
        if (result.information > request->outputLength || result.information > request->systemBuffer.size()) {
            KernelFault("IoCompleteRequest: information %lu exceeds the output length %u",
                        (unsigned long)result.information,
                        (unsigned)std::min<SIZE_T>(request->outputLength, request->systemBuffer.size()));
        }
        if (!NT_ERROR(result.status)) {
            result.output.assign(request->systemBuffer.begin(),
                                 request->systemBuffer.begin() + (std::ptrdiff_t)result.information);
        }
    }
    Irp->PendingReturned = (request->stack.Control & SL_PENDING_RETURNED) != 0;
    FinishRequest(*request, result, true);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    routine(Irp->Tail.Overlay.CurrentStackLocation->DeviceObject, Irp);
    if (__atomic_load_n(&g_cancelLock, __ATOMIC_RELAXED) == CurrentThreadToken()) {
        KernelFault("cancel routine returned holding the cancel spin lock");
    }
    if (KeGetCurrentIrql() != irql) {
        KernelFault("cancel routine returned at IRQL %u, not %u", (unsigned)KeGetCurrentIrql(), (unsigned)irql);
    }
    return TRUE;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

}  // extern "C"
