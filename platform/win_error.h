// The Windows error numbers the platform layer answers with, on both backends: the Windows backend
// passes on what the system said, the Linux stand-ins answer the number Windows gives for the same
// failure, and callers compare against these names. Each name spells the Windows one (kErrorPipeBusy
// is ERROR_PIPE_BUSY, kWaitTimeout WAIT_TIMEOUT); the Windows build checks every value against the
// system's own (win_error_win32.cpp).
#pragma once

#include <cstdint>

namespace qvsky::platform {

// System errors.
inline constexpr uint32_t kErrorInvalidFunction = 1;
// The numbers come straight from Windows, so on the Windows backend GetLastError results compare
// equal to these without any mapping.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorCannotMake = 82;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorPipeBusy = 231;
// 234 means the output held only part of the data and more remains for another call, not a hard
// failure.
inline constexpr uint32_t kErrorMoreData = 234;
// WAIT_TIMEOUT is what the wait functions return, not a GetLastError code, yet it shares this
// table.
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorCannotCopy = 266;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorMrMidNotFound = 317;
// Overlapped I/O: 995 means the request was cancelled, 996 that it had not finished when polled,
// and 997 that it was started and is still running, not a failure.
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoIncomplete = 996;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorNoToken = 1008;
inline constexpr uint32_t kErrorCantopen = 1011;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr uint32_t kErrorNoSystemResources = 1450;
// Out of numeric order with its neighbours; position in this list carries no meaning.
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorRevisionMismatch = 1306;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInstallFailure = 1603;
// Despite the Error prefix, 3010 reports an installer success that needs a restart to finish.
inline constexpr uint32_t kErrorSuccessRebootRequired = 3010;
// From the RPC range, which Windows names with an RPC_S_ prefix rather than ERROR_.
inline constexpr uint32_t kRpcServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
inline constexpr uint32_t kErrorNotEnoughQuota = 1816;
inline constexpr uint32_t kErrorInvalidOperation = 4317;
inline constexpr uint32_t kErrorInvalidState = 5023;
// TRUST_E_SUBJECT_NOT_TRUSTED: a program file does not carry the signature it must.
inline constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;

// The service control manager's.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
// Service control manager codes, which the system's service calls give back through GetLastError.
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// SetupAPI's (INF files and devices).
inline constexpr uint32_t kErrorExpectedSectionName = 0xE0000000;
// SetupAPI codes have the top three bits set, so as uint32_t they sit far above the system range
// and never collide with it; a signed 32-bit type would hold them as negative numbers.
inline constexpr uint32_t kErrorBadSectionNameLine = 0xE0000001;
inline constexpr uint32_t kErrorSectionNameTooLong = 0xE0000002;
inline constexpr uint32_t kErrorGeneralSyntax = 0xE0000003;
inline constexpr uint32_t kErrorWrongInfStyle = 0xE0000100;
// The 0x100 group covers INF style and section or line lookups.
inline constexpr uint32_t kErrorSectionNotFound = 0xE0000101;
inline constexpr uint32_t kErrorLineNotFound = 0xE0000102;
// The 0x200 group holds device-instance errors.
inline constexpr uint32_t kErrorNoSuchDevinst = 0xE000020B;

// WinHTTP's.
inline constexpr uint32_t kErrorWinhttpTimeout = 12002;
// WinHTTP's codes start at 12000 and are returned by its calls through GetLastError.
inline constexpr uint32_t kErrorWinhttpInvalidUrl = 12005;
inline constexpr uint32_t kErrorWinhttpNameNotResolved = 12007;
inline constexpr uint32_t kErrorWinhttpOperationCancelled = 12017;
inline constexpr uint32_t kErrorWinhttpCannotConnect = 12029;
inline constexpr uint32_t kErrorWinhttpConnectionError = 12030;
inline constexpr uint32_t kErrorWinhttpHeaderNotFound = 12150;
inline constexpr uint32_t kErrorWinhttpInvalidServerResponse = 12152;
// 12175 covers TLS and certificate failures in WinHTTP.
inline constexpr uint32_t kErrorWinhttpSecureFailure = 12175;

// The event log's.
inline constexpr uint32_t kErrorEvtInvalidQuery = 15001;
// Event log codes from the 15000 range.
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;

}  // namespace qvsky::platform
