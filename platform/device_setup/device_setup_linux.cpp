// The stand-in device list "devices" in the state directory (device_setup.h gives its lines).
#include "platform/device_setup/device_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/file/errno_linux.h"
#include "platform/file/file.h"
#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// One parsed line; `line` keeps its exact text so that removal can write the other lines back
// unchanged.
struct Device {
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    bool removalNeedsReboot = false;
    std::string line;
};

std::string ListPath() { return StateDirectory() + "/devices"; }

// Splits at every separator and keeps empty parts: "a;;b" gives "a", "", "b", and "" gives one
// empty part, so a text ending in a newline yields a trailing empty line.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// A line without exactly three '|' fields is skipped, for example "not a device line" or the empty
// part after the last newline; empty hardware IDs are dropped, and the third field means a reboot
// only when it is exactly "reboot".
std::vector<Device> ParseDevices(const std::string& text) {
    std::vector<Device> devices;
    for (const std::string& line : Split(text, '\n')) {
        const std::vector<std::string> fields = Split(line, '|');
        if (fields.size() != 3) continue;
        Device device;
        device.instanceId = fields[0];
        for (const std::string& id : Split(fields[1], ';')) {
            if (!id.empty()) device.hardwareIds.push_back(id);
        }
        device.removalNeedsReboot = fields[2] == "reboot";
        device.line = line;
        devices.push_back(std::move(device));
    }
    return devices;
}

// Instance IDs compare without regard to ASCII case, so "root\\x" matches "ROOT\\X"; different
// lengths never match.
bool SameId(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

class LinuxDeviceList final : public DeviceList {
public:
    explicit LinuxDeviceList(std::vector<Device> devices) : devices_(std::move(devices)) {}

    // An index past the list gives kErrorNoMoreItems, which is what ends a caller's enumeration.
    uint32_t Enumerate(uint32_t index) override { return index < devices_.size() ? 0 : kErrorNoMoreItems; }

    uint32_t HardwareIds(uint32_t index, std::vector<std::string>& ids) override {
        if (index >= devices_.size()) return kErrorInvalidParameter;
        ids = devices_[index].hardwareIds;
        return 0;
    }

    uint32_t InstanceId(uint32_t index, std::string& id) override {
        if (index >= devices_.size()) return kErrorInvalidParameter;
        id = devices_[index].instanceId;
        return 0;
    }

    // The line goes from the file under its lock; the file is rewritten beside itself and renamed.
    uint32_t RemoveDevice(const std::string& instanceId, uint32_t& openError, bool& needsReboot) override {
        openError = 0;
        needsReboot = false;
        // The lock is taken on a separate ".lock" file rather than on the list, because each
        // removal replaces the list by rename.
        const UniqueFd lock(open((ListPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock) return WindowsErrorFromErrno(errno);
        // flock is retried while a signal interrupts it.
        while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        // The file is read again under the lock instead of using `devices_`, so a removal made
        // through another list since this one opened is kept; a missing file reads as no devices.
        const std::vector<Device> current = ParseDevices(ReadWholeFile(ListPath()).value_or(""));
        std::string kept;
        bool found = false;
        for (const Device& device : current) {
            // Only the first matching line is taken out; a later line with the same ID stays.
            // Lines that did not parse are not in `current`, so the rewritten file drops them too.
            if (!found && SameId(device.instanceId, instanceId)) {
                found = true;
                needsReboot = device.removalNeedsReboot;
                continue;
            }
            kept += device.line + "\n";
        }
        // Not found is reported through `openError` with result 0, and the file is left as it was.
        if (!found) {
            openError = kErrorNoSuchDevinst;
            return 0;
        }
        const std::string temporary = ListPath() + ".tmp";
        const UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The temporary file is flushed to disk before the rename, so the list that replaces the
        // old one is never partly written.
        if (!out || !WriteAll(out.get(), kept) || fsync(out.get()) != 0) return WindowsErrorFromErrno(errno);
        return MoveFileReplacing(temporary, ListPath());
    }

private:
    std::vector<Device> devices_;
};

class LinuxDeviceSetup final : public IDeviceSetup {
public:
    uint32_t OpenAllDevices(std::unique_ptr<DeviceList>& list) override {
        // Each open reads the file afresh; a missing or unreadable file gives an empty list and
        // still result 0.
        list = std::make_unique<LinuxDeviceList>(ParseDevices(ReadWholeFile(ListPath()).value_or("")));
        return 0;
    }
};

}  // namespace

IDeviceSetup& SystemDeviceSetup() {
    static LinuxDeviceSetup setup;
    return setup;
}

}  // namespace qvsky::platform
