// The service-only access list of a file: a protected DACL built from SDDL and set with
// SetNamedSecurityInfoW, so that inherited entries from the folder no longer apply.
#include "platform/file_protection/file_protection.h"

#include <windows.h>
// windows.h first: these two need its types.
#include <aclapi.h>
#include <sddl.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Sets the protected DACL of `sddl` on the path, which must be a folder exactly when `folder` is.
FileProtectionResult ApplyProtectedDacl(const std::string& path, const wchar_t* sddl, bool folder) {
    std::wstring wide = ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {FileProtectionStatus::Missing, 0};
    const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isFolder && !folder) return {FileProtectionStatus::IsFolder, 0};
    if (!isFolder && folder) return {FileProtectionStatus::IsFile, 0};

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return {FileProtectionStatus::DescriptorFailed, GetLastError()};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
        LocalFree(descriptor);
        return {FileProtectionStatus::DescriptorWithoutAcl, 0};
    }
    const DWORD error = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) return {FileProtectionStatus::ApplyFailed, error};
    return {FileProtectionStatus::Protected, 0};
}

class Win32FileProtection final : public IFileProtection {
public:
    FileProtectionResult RestrictToService(const std::string& path) override {
        return ApplyProtectedDacl(path, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false);
    }

    FileProtectionResult RestrictFolderToService(const std::string& path) override {
        return ApplyProtectedDacl(path, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true);
    }
};

}  // namespace

IFileProtection& SystemFileProtection() {
    static Win32FileProtection protection;
    return protection;
}

}  // namespace qvsky::platform
