// The control device's dispatch routines: open, cleanup and close, and the dispatcher of the nine
// control codes. Buffered I/O only: the handlers see one system buffer that holds the input on entry
// and receives the output.
#include "driver/driver_state.h"
#include "driver/include/qvwarden_device.h"
#include "driver/notification_queue.h"
#include "driver/policy_store.h"
#include "driver/rule_table.h"

namespace {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

BOOLEAN IsReadCode(ULONG code) {
    return code == IOCTL_READ_BLOCK_NOTIFICATIONS || code == IOCTL_GET_HASH_COUNTS || code == IOCTL_GET_IP_RULE_COUNTS;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
    UNREFERENCED_PARAMETER(deviceObject);
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchCleanupClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
    UNREFERENCED_PARAMETER(deviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (g_DriverState != NULL) status = CancelFilePendingReads(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return CompleteRequest(irp, status, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    UNREFERENCED_PARAMETER(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;

    if (g_DriverState == NULL) return CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0);
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if ((inputLength != 0 || outputLength != 0) && buffer == NULL) {
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Whatever a read handler leaves unwritten reaches the caller as zeros, never as stale input.
    if (IsReadCode(code) && outputLength != 0) RtlZeroMemory(buffer, outputLength);

    ULONG bytesReturned = 0;
    NTSTATUS status;
    switch (code) {
        case IOCTL_READ_BLOCK_NOTIFICATIONS:
            status = ReadBlockNotifications(irp, &bytesReturned);
            // The queue owns the request now; it may already have been completed.
            if (status == STATUS_PENDING) return STATUS_PENDING;
            break;
        case IOCTL_GET_HASH_COUNTS:
            status = GetHashCounts(buffer, outputLength, &bytesReturned);
            break;
        case IOCTL_GET_IP_RULE_COUNTS:
            status = RuleTableGetCounts(buffer, outputLength, &bytesReturned);
            break;
        case IOCTL_ADD_IP_HASHES:
            status = AddHashBatch(PolicySetIp, buffer, inputLength);
            break;
        case IOCTL_CLEAR_HASHES:
            status = ClearHashSets();
            break;
        case IOCTL_ADD_DOMAIN_HASHES:
            status = AddHashBatch(PolicySetDomain, buffer, inputLength);
            break;
        case IOCTL_ADD_IP_RULES:
            status = RuleTableAdd(buffer, inputLength);
            break;
        case IOCTL_REMOVE_IP_RULES:
            status = RuleTableRemove(buffer, inputLength);
            break;
        case IOCTL_CLEAR_IP_RULES:
            status = RuleTableClear();
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    // Errors and warnings (STATUS_DEVICE_BUSY among them) return no bytes.
    return CompleteRequest(irp, status, NT_SUCCESS(status) ? bytesReturned : 0);
}
