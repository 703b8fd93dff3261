// The lock file as a file opened without sharing, created with an access list of its own.
#include "platform/lock_file/lock_file.h"

#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

uint32_t TryLockFile(const std::string& path, NativeHandle& lock) {
    lock = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr)) {
        return GetLastError();
    }
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    LocalFree(attributes.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE) return error;
    lock = file;
    return 0;
}

}  // namespace qvsky::platform
