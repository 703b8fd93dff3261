// The Linux stand-in of the service-only DACL: the file belongs to root and only its owner may
// read or write it; a folder belongs to root and only its owner may enter it.
#include "platform/file_protection/file_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file/errno_linux.h"

namespace qvsky::platform {
namespace {

class PosixFileProtection final : public IFileProtection {
public:
    FileProtectionResult RestrictToService(const std::string& path) override {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return {FileProtectionStatus::Missing, 0};
        if (S_ISDIR(info.st_mode)) return {FileProtectionStatus::IsFolder, 0};
        // Mode first: a file that briefly belongs to root with its old mode is no wider open than before.
        if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || chown(path.c_str(), 0, 0) != 0) {
            return {FileProtectionStatus::ApplyFailed, WindowsErrorFromErrno(errno, path)};
        }
        return {FileProtectionStatus::Protected, 0};
    }

    FileProtectionResult RestrictFolderToService(const std::string& path) override {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return {FileProtectionStatus::Missing, 0};
        if (!S_ISDIR(info.st_mode)) return {FileProtectionStatus::IsFile, 0};
        if (chmod(path.c_str(), S_IRWXU) != 0 || chown(path.c_str(), 0, 0) != 0) {
            return {FileProtectionStatus::ApplyFailed, WindowsErrorFromErrno(errno, path)};
        }
        return {FileProtectionStatus::Protected, 0};
    }
};

}  // namespace

IFileProtection& SystemFileProtection() {
    static PosixFileProtection protection;
    return protection;
}

}  // namespace qvsky::platform
