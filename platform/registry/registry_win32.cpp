// The registry through RegCreateKeyExW, RegOpenKeyExW, RegQueryValueExW, RegSetValueExW,
// RegFlushKey and RegCloseKey on HKEY_LOCAL_MACHINE.
#include "platform/registry/registry.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The portable constants are handed straight to the API, so each must equal its Windows value; a
// mismatch stops compilation.
static_assert(kKeyQueryValue == KEY_QUERY_VALUE && kKeySetValue == KEY_SET_VALUE && kKeyRead == KEY_READ &&
              kKeyWow64View64 == KEY_WOW64_64KEY);
static_assert(kRegNone == REG_NONE && kRegSz == REG_SZ && kRegBinary == REG_BINARY && kRegDword == REG_DWORD);

// Owns one open HKEY and closes it on destruction. Copying is deleted, so the handle is closed
// exactly once.
class Win32RegistryKey final : public IRegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    RegistryValue Query(std::string_view name, uint32_t capacity) override {
        const std::wstring valueName = ToWide(name);
        RegistryValue value;
        // The buffer is sized to `capacity` up front; RegQueryValueExW writes into it.
        value.data.resize(capacity);
        // Never a null buffer: that would ask for the size alone, and a too-small buffer must answer
        // ERROR_MORE_DATA whatever its size.
        BYTE none = 0;
        DWORD type = REG_NONE;
        // On input, the bytes available; on output, the value's full size, also on
        // ERROR_MORE_DATA. That is the size RegistryValue reports for a short buffer.
        DWORD size = capacity;
        value.error = static_cast<uint32_t>(RegQueryValueExW(key_, valueName.c_str(), nullptr, &type,
                                                             capacity == 0 ? &none : value.data.data(), &size));
        value.type = type;
        value.size = size;
        // On success the buffer shrinks to the bytes written. On any error the data is emptied: a
        // capacity of 11 for a 12-byte string gives ERROR_MORE_DATA, size 12 and no data.
        if (value.error == 0) {
            value.data.resize(size);
        } else {
            value.data.clear();
        }
        return value;
    }

    uint32_t Set(std::string_view name, uint32_t type, const std::vector<uint8_t>& data) override {
        const std::wstring valueName = ToWide(name);
        return static_cast<uint32_t>(
            RegSetValueExW(key_, valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
    }

    uint32_t Flush() override { return static_cast<uint32_t>(RegFlushKey(key_)); }

private:
    HKEY key_;
};

// Any failure carries its status and no key. On success the HKEY passes to a Win32RegistryKey,
// which then closes it.
RegistryKeyResult Wrap(LSTATUS status, HKEY key) {
    if (status != ERROR_SUCCESS) return {static_cast<uint32_t>(status), nullptr};
    return {0, std::make_unique<Win32RegistryKey>(key)};
}

class Win32Registry final : public IRegistry {
public:
    RegistryKeyResult CreateKey(std::string_view path, uint32_t access) override {
        const std::wstring keyPath = ToWide(path);
        HKEY key = nullptr;
        // Every path is relative to HKEY_LOCAL_MACHINE. RegCreateKeyExW opens the key if it exists
        // and creates any missing parents; the key is non-volatile.
        const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               access, nullptr, &key, nullptr);
        return Wrap(status, key);
    }

    RegistryKeyResult OpenKey(std::string_view path, uint32_t access) override {
        const std::wstring keyPath = ToWide(path);
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, access, &key);
        return Wrap(status, key);
    }
};

}  // namespace

// One registry object for the whole process, built on the first call; C++11 makes that
// initialization thread-safe.
IRegistry& SystemRegistry() {
    static Win32Registry registry;
    return registry;
}

}  // namespace qvsky::platform
