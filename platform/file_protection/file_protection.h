// Restricting a file to the service: on Windows a protected DACL that grants full access to
// LocalSystem and the Administrators group only ("D:P(A;;FA;;;SY)(A;;FA;;;BA)"), with inheritance
// from the folder cut off; on Linux owner root and mode 0600. A file is never reached through a
// link: a symbolic link (Windows: any reparse point) is refused, not followed to its target.
// A folder is restricted the same way, its entries inherited by every file and folder below it
// ("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); on Linux owner root and mode 0700.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

enum class FileProtectionStatus : uint8_t {
    Protected,             // the access list is in place
    Replaced,              // others could write the file: a new, restricted copy took its place
    Missing,               // nothing to protect: the file's attributes cannot be read
    IsFolder,              // refused: the path names a folder where a file was asked for
    IsFile,                // refused: the path names a file where a folder was asked for
    IsLink,                // refused: the path names a link, which is not followed
    DescriptorFailed,      // the security descriptor could not be built; `error` holds why
    DescriptorWithoutAcl,  // the built descriptor held no usable DACL
    ApplyFailed,           // the access list could not be set; `error` holds why
};

struct FileProtectionResult {
    FileProtectionStatus status = FileProtectionStatus::Protected;
    uint32_t error = 0;  // a Windows error number for the two failures that carry one
};

class IFileProtection {
public:
    virtual ~IFileProtection() = default;
    // In place: for a file this process has just made, which nobody else can hold open yet.
    virtual FileProtectionResult RestrictToService(const std::string& path) = 0;
    // For a file that others may have opened already: narrowing its access list in place would not
    // take back a handle opened for writing before. So a file that anyone but the service could
    // write is replaced: its content is copied into a new, restricted file beside it, flushed and
    // renamed over it, and what an earlier handle writes goes to the old file, which nothing reads.
    // Any other file is restricted in place.
    virtual FileProtectionResult SecureForService(const std::string& path) = 0;
    virtual FileProtectionResult RestrictFolderToService(const std::string& path) = 0;
};

IFileProtection& SystemFileProtection();

}  // namespace qvsky::platform
