// The machine's registry: create or open a key of HKEY_LOCAL_MACHINE, read a value into a buffer of
// a given size, write a value. Errors are Windows error numbers on both backends (0 success,
// kErrorFileNotFound for a missing key or value, kErrorMoreData for a buffer too small,
// kErrorAccessDenied for a key opened without the right). Windows: RegCreateKeyExW, RegOpenKeyExW,
// RegQueryValueExW, RegSetValueExW, RegFlushKey and RegCloseKey, the access mask passed through as
// given (so the 64-bit view flag reaches the system). Linux: one JSON document in the state
// directory, written atomically and readable by its owner only; key paths and value names compare
// without case, as the registry compares them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace qvsky::platform {

// Access rights as the registry numbers them.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWow64View64 = 0x0100;  // KEY_WOW64_64KEY

// Value types as the registry numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

struct RegistryValue {
    uint32_t error = 0;  // 0, kErrorFileNotFound, kErrorMoreData, ...
    uint32_t type = kRegNone;
    // The size of the value's data in bytes: also when it did not fit (kErrorMoreData).
    uint32_t size = 0;
    std::vector<uint8_t> data;  // the data when it was read, else empty
};

class IRegistryKey {
public:
    virtual ~IRegistryKey() = default;

    // Reads the value `name` ("" is the key's default value) into a buffer of `capacity` bytes.
    virtual RegistryValue Query(std::string_view name, uint32_t capacity) = 0;

    // Writes the value with its type and data as given; 0 or the error number.
    virtual uint32_t Set(std::string_view name, uint32_t type, const std::vector<uint8_t>& data) = 0;

    // Writes the key's values to disk before it answers; 0 or the error number.
    virtual uint32_t Flush() = 0;
};

struct RegistryKeyResult {
    uint32_t error = 0;
    std::unique_ptr<IRegistryKey> key;  // set when `error` is 0; closed when it is destroyed
};

class IRegistry {
public:
    virtual ~IRegistry() = default;

    // A non-volatile key of HKEY_LOCAL_MACHINE, created with its missing parents; `path` is
    // separated by '\'.
    virtual RegistryKeyResult CreateKey(std::string_view path, uint32_t access) = 0;
    // An existing key: kErrorFileNotFound when it is missing.
    virtual RegistryKeyResult OpenKey(std::string_view path, uint32_t access) = 0;
};

IRegistry& SystemRegistry();

// Opens the key `path` of HKEY_LOCAL_MACHINE in the 64-bit view and writes it to disk: true when
// the key opened and its flush succeeded.
bool FlushRegistryKey(IRegistry& registry, std::string_view path);

// REG_SZ data as the registry holds it: the text in UTF-16 little endian with its terminating NUL.
std::vector<uint8_t> RegistryStringData(std::string_view utf8);

// The text of string data up to its first NUL (or its end), as UTF-8; nothing when the data is
// not whole UTF-16 code units.
std::optional<std::string> RegistryStringText(const std::vector<uint8_t>& data);

}  // namespace qvsky::platform
