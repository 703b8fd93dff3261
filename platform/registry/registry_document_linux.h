// Linux only: several keys of the registry stand-in changed in one read-modify-write of its document,
// under the writers' cross-process lock, for the stand-ins that keep an index in the registry as
// Windows does (the task store keeps the task cache there). Paths are separated by '\' and compare
// without case, as in the registry itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::platform {

class IRegistryDocumentEdit {
public:
    virtual ~IRegistryDocumentEdit() = default;

    virtual bool KeyExists(std::string_view path) const = 0;
    // A REG_SZ value's text; nothing when the key or value is missing or not text.
    virtual std::optional<std::string> Text(std::string_view path, std::string_view name) const = 0;
    // Creates the key with its missing parents (an existing key is kept as it is).
    virtual void CreateKey(std::string_view path) = 0;
    // Creates the key with its missing parents, then sets the value.
    virtual void Set(std::string_view path, std::string_view name, uint32_t type, const std::vector<uint8_t>& data) = 0;
    // Removes the key with every key below it; a missing key is no fault.
    virtual void Remove(std::string_view path) = 0;
};

// Runs `edit` on the document as it is on disk and writes it back (flushed) when `edit` answers 0.
// Returns 0, the error of `edit`, or the error of reading or writing the document; a path with an
// empty part gives kErrorInvalidParameter and nothing is written.
uint32_t EditRegistryDocument(const std::function<uint32_t(IRegistryDocumentEdit&)>& edit);

}  // namespace qvsky::platform
