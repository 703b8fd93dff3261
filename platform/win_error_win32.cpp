// The Windows build holds the error table to the system's own numbers, so a wrong value in it
// cannot make the Linux stand-ins answer differently from Windows.
#include "platform/win_error.h"

#include <windows.h>
#include <setupapi.h>
#include <winhttp.h>

namespace qvsky::platform {

static_assert(kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(kErrorTooManyOpenFiles == ERROR_TOO_MANY_OPEN_FILES);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
// The order here differs from the header's; each assert is independent, so order does not matter.
static_assert(kErrorNotSameDevice == ERROR_NOT_SAME_DEVICE);
static_assert(kErrorWriteProtect == ERROR_WRITE_PROTECT);
static_assert(kErrorNotReady == ERROR_NOT_READY);
static_assert(kErrorGenFailure == ERROR_GEN_FAILURE);
// ERROR_NO_TOKEN is what a thread-token query reports when the thread is not impersonating.
static_assert(kErrorNoToken == ERROR_NO_TOKEN);
static_assert(kErrorPrivilegeNotHeld == ERROR_PRIVILEGE_NOT_HELD);
static_assert(kErrorWriteFault == ERROR_WRITE_FAULT);
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(kErrorFileExists == ERROR_FILE_EXISTS);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorBrokenPipe == ERROR_BROKEN_PIPE);
static_assert(kErrorDiskFull == ERROR_DISK_FULL);
static_assert(kErrorCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED);
static_assert(kErrorSemTimeout == ERROR_SEM_TIMEOUT);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(kErrorFileTooLarge == ERROR_FILE_TOO_LARGE);
static_assert(kErrorCannotCopy == ERROR_CANNOT_COPY);
static_assert(kErrorDirectory == ERROR_DIRECTORY);
// The SetupAPI names come from setupapi.h, included above; without it these lines would not
// compile.
static_assert(kErrorExpectedSectionName == ERROR_EXPECTED_SECTION_NAME);
static_assert(kErrorBadSectionNameLine == ERROR_BAD_SECTION_NAME_LINE);
static_assert(kErrorSectionNameTooLong == ERROR_SECTION_NAME_TOO_LONG);
static_assert(kErrorGeneralSyntax == ERROR_GENERAL_SYNTAX);
static_assert(kErrorWrongInfStyle == ERROR_WRONG_INF_STYLE);
static_assert(kErrorSectionNotFound == ERROR_SECTION_NOT_FOUND);
static_assert(kErrorLineNotFound == ERROR_LINE_NOT_FOUND);
// ERROR_NO_SUCH_DEVINST is also SetupAPI's, defined in setupapi.h alongside the INF errors.
static_assert(kErrorNoSuchDevinst == ERROR_NO_SUCH_DEVINST);
static_assert(kErrorDirNotEmpty == ERROR_DIR_NOT_EMPTY);
static_assert(kErrorBusy == ERROR_BUSY);
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE);
static_assert(kErrorPipeBusy == ERROR_PIPE_BUSY);
static_assert(kErrorMoreData == ERROR_MORE_DATA);
// WAIT_TIMEOUT comes from the wait API rather than the error list, but its value fits the same
// unsigned comparison.
static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(kErrorMrMidNotFound == ERROR_MR_MID_NOT_FOUND);
// The three overlapped I/O codes: aborted, incomplete and pending.
static_assert(kErrorOperationAborted == ERROR_OPERATION_ABORTED);
static_assert(kErrorIoIncomplete == ERROR_IO_INCOMPLETE);
static_assert(kErrorIoPending == ERROR_IO_PENDING);
static_assert(kErrorCantopen == ERROR_CANTOPEN);
static_assert(kErrorIoDevice == ERROR_IO_DEVICE);
static_assert(kErrorNotFound == ERROR_NOT_FOUND);
static_assert(kErrorNoSystemResources == ERROR_NO_SYSTEM_RESOURCES);
static_assert(kErrorTimeout == ERROR_TIMEOUT);
// RPC_S_SERVER_UNAVAILABLE is defined as a long; comparing it with uint32_t works because the
// value is positive.
static_assert(kRpcServerUnavailable == RPC_S_SERVER_UNAVAILABLE);
static_assert(kErrorNotEnoughQuota == ERROR_NOT_ENOUGH_QUOTA);
static_assert(kErrorInvalidOperation == ERROR_INVALID_OPERATION);
static_assert(kErrorInvalidState == ERROR_INVALID_STATE);
// Service control manager codes, which winerror.h defines.
static_assert(kErrorInvalidServiceControl == ERROR_INVALID_SERVICE_CONTROL);
static_assert(kErrorServiceRequestTimeout == ERROR_SERVICE_REQUEST_TIMEOUT);
static_assert(kErrorServiceAlreadyRunning == ERROR_SERVICE_ALREADY_RUNNING);
static_assert(kErrorServiceDisabled == ERROR_SERVICE_DISABLED);
static_assert(kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(kErrorServiceCannotAcceptCtrl == ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
static_assert(kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE);
static_assert(kErrorFailedServiceControllerConnect == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
static_assert(kErrorServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);
static_assert(kErrorProcessAborted == ERROR_PROCESS_ABORTED);
static_assert(kErrorServiceMarkedForDelete == ERROR_SERVICE_MARKED_FOR_DELETE);
static_assert(kErrorServiceExists == ERROR_SERVICE_EXISTS);
// The WinHTTP names need winhttp.h, which is included here and not in the header.
static_assert(kErrorWinhttpTimeout == ERROR_WINHTTP_TIMEOUT);
static_assert(kErrorWinhttpInvalidUrl == ERROR_WINHTTP_INVALID_URL);
static_assert(kErrorWinhttpNameNotResolved == ERROR_WINHTTP_NAME_NOT_RESOLVED);
static_assert(kErrorWinhttpOperationCancelled == ERROR_WINHTTP_OPERATION_CANCELLED);
static_assert(kErrorWinhttpCannotConnect == ERROR_WINHTTP_CANNOT_CONNECT);
static_assert(kErrorWinhttpConnectionError == ERROR_WINHTTP_CONNECTION_ERROR);
static_assert(kErrorWinhttpHeaderNotFound == ERROR_WINHTTP_HEADER_NOT_FOUND);
static_assert(kErrorWinhttpInvalidServerResponse == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
static_assert(kErrorWinhttpSecureFailure == ERROR_WINHTTP_SECURE_FAILURE);
// The event log names are plain winerror.h codes in the 15000 range.
static_assert(kErrorEvtInvalidQuery == ERROR_EVT_INVALID_QUERY);
// The file holds no run-time code; it either compiles or stops the build, and adds nothing to the
// program.
static_assert(kErrorEvtChannelNotFound == ERROR_EVT_CHANNEL_NOT_FOUND);

}  // namespace qvsky::platform
