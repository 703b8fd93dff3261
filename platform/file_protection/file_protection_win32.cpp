// The service-only access list of a file: a protected DACL built from SDDL, so that inherited
// entries from the folder no longer apply. A file is opened without following a reparse point and
// changed through that handle; a file that others could write is replaced by a new file created
// with the protected DACL (a changed DACL does not take back a handle opened before).
#include "platform/file_protection/file_protection.h"

#include <windows.h>
// windows.h first: these two need its types.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "platform/file/file.h"
#include "platform/file/scoped_file_win32.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// What lets a holder change the file's content or its access: anyone but the service holding one
// of these could have opened the file for writing, or could open it so later.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// A security descriptor built from SDDL, freed with its owner.
class Descriptor {
public:
    explicit Descriptor(const wchar_t* sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr)) {
            result_ = {FileProtectionStatus::DescriptorFailed, GetLastError()};
            descriptor_ = nullptr;
            return;
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl_, &defaulted) || !present || dacl_ == nullptr) {
            result_ = {FileProtectionStatus::DescriptorWithoutAcl, 0};
            dacl_ = nullptr;
        }
    }
    ~Descriptor() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Protected unless the descriptor could not be built.
    FileProtectionResult Result() const { return result_; }
    PSECURITY_DESCRIPTOR Get() const { return descriptor_; }
    PACL Dacl() const { return dacl_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    PACL dacl_ = nullptr;
    FileProtectionResult result_{FileProtectionStatus::Protected, 0};
};

FileProtectionResult SetDacl(HANDLE file, const Descriptor& descriptor) {
    const DWORD error =
        SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, descriptor.Dacl(), nullptr);
    if (error != ERROR_SUCCESS) return {FileProtectionStatus::ApplyFailed, error};
    return {FileProtectionStatus::Protected, 0};
}

bool IsServiceSid(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether anyone but LocalSystem and the Administrators could write the file or change its access:
// its owner, or an entry that allows it. What cannot be read counts as yes.
bool OthersCouldWrite(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    // A missing DACL grants everyone everything.
    bool others = owner == nullptr || !IsServiceSid(owner) || dacl == nullptr;
    for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            others = true;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            others = true;  // a kind of entry not looked into
            break;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWriteRights) != 0 &&
            !IsServiceSid(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart)))) {
            others = true;
        }
    }
    LocalFree(descriptor);
    return others;
}

// A new file with the protected DACL and `content`, flushed, then moved over `path`. The move fails
// while any handle to `path` is open, the caller's own too: a file someone holds open is refused,
// not replaced under their handle.
FileProtectionResult ReplaceWithRestrictedCopy(const std::string& content, const std::string& path,
                                               const Descriptor& descriptor) {
    static std::atomic<uint64_t> counter{0};
    const std::string temporary =
        path + ".protect." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1) + 1);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Get(), FALSE};
    uint32_t error = 0;
    {
        const ScopedFile copy(CreateFileW(ToWide(temporary).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!copy.ok()) return {FileProtectionStatus::ApplyFailed, GetLastError()};
        if (!WriteAll(copy.get(), content) || !FlushFileBuffers(copy.get())) {
            // A write that moved nothing leaves no error of its own.
            error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        }
    }
    if (error == 0) error = MoveFileReplacing(temporary, path);
    if (error != 0) {
        DeleteFileW(ToWide(temporary).c_str());
        return {FileProtectionStatus::ApplyFailed, error};
    }
    return {FileProtectionStatus::Replaced, 0};
}

// What the path names, as itself (a link's own attributes, not its target's): a refusal, or
// Protected for a plain file.
FileProtectionResult Classify(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {FileProtectionStatus::IsLink, 0};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {FileProtectionStatus::IsFolder, 0};
    return {FileProtectionStatus::Protected, 0};
}

// A file of `path`, protected in place, or replaced when `replaceWhenOthersCouldWrite` and others
// could write it. It is opened as itself, never through a reparse point, and looked at again
// through the handle, so that a link swapped in meanwhile is refused too; shared fully, so that
// the service's own handle never stands in the way of the replacement.
FileProtectionResult ProtectFile(const std::string& path, bool replaceWhenOthersCouldWrite) {
    const std::wstring wide = ToWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {FileProtectionStatus::Missing, 0};
    if (const FileProtectionResult named = Classify(attributes); named.status != FileProtectionStatus::Protected) {
        return named;
    }
    const Descriptor descriptor(kFileSddl);
    if (descriptor.Result().status != FileProtectionStatus::Protected) return descriptor.Result();
    std::string content;
    {
        const ScopedFile file(CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL | WRITE_DAC,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.ok()) return {FileProtectionStatus::ApplyFailed, GetLastError()};
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(file.get(), &information)) {
            return {FileProtectionStatus::ApplyFailed, GetLastError()};
        }
        if (const FileProtectionResult opened = Classify(information.dwFileAttributes);
            opened.status != FileProtectionStatus::Protected) {
            return opened;
        }
        if (!replaceWhenOthersCouldWrite || !OthersCouldWrite(file.get())) return SetDacl(file.get(), descriptor);
        if (!ReadToEnd(file.get(), content)) return {FileProtectionStatus::ApplyFailed, GetLastError()};
    }
    return ReplaceWithRestrictedCopy(content, path, descriptor);
}

class Win32FileProtection final : public IFileProtection {
public:
    FileProtectionResult RestrictToService(const std::string& path) override { return ProtectFile(path, false); }

    FileProtectionResult SecureForService(const std::string& path) override { return ProtectFile(path, true); }

    FileProtectionResult RestrictFolderToService(const std::string& path) override {
        std::wstring wide = ToWide(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return {FileProtectionStatus::Missing, 0};
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {FileProtectionStatus::IsFile, 0};
        const Descriptor descriptor(kFolderSddl);
        if (descriptor.Result().status != FileProtectionStatus::Protected) return descriptor.Result();
        const DWORD error = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, descriptor.Dacl(), nullptr);
        if (error != ERROR_SUCCESS) return {FileProtectionStatus::ApplyFailed, error};
        return {FileProtectionStatus::Protected, 0};
    }
};

}  // namespace

IFileProtection& SystemFileProtection() {
    static Win32FileProtection protection;
    return protection;
}

}  // namespace qvsky::platform
