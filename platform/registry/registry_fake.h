// A registry for tests: values held in memory by key and name (exactly as spelled), reads that
// honour the buffer size as the registry does, set failures of create, write and flush, and a
// record of every key opened with its access, of every write and of every key flushed. With
// `keysMustExist`, OpenKey finds only the keys created, planted or holding a planted value, as the
// registry does.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace qvsky::platform {

class FakeRegistry final : public IRegistry {
public:
    struct StoredValue {
        uint32_t type = kRegNone;
        std::vector<uint8_t> data;
    };
    struct Opened {
        std::string path;
        uint32_t access = 0;
    };

    uint32_t createError = 0;  // answered by CreateKey and OpenKey when not 0
    uint32_t setError = 0;     // answered by every write when not 0
    uint32_t flushError = 0;   // answered by every flush when not 0
    bool keysMustExist = false;

    RegistryKeyResult CreateKey(std::string_view path, uint32_t access) override {
        {
            const std::lock_guard lock(mutex_);
            if (createError == 0) keys_.insert(std::string(path));
        }
        return Open(path, access);
    }
    RegistryKeyResult OpenKey(std::string_view path, uint32_t access) override {
        {
            const std::lock_guard lock(mutex_);
            if (keysMustExist && createError == 0 && !keys_.contains(std::string(path))) {
                opened_.push_back({std::string(path), access});
                return {kErrorFileNotFound, nullptr};
            }
        }
        return Open(path, access);
    }

    void Plant(const std::string& path, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
        const std::lock_guard lock(mutex_);
        keys_.insert(path);
        values_[{path, name}] = {type, std::move(data)};
    }
    void PlantKey(const std::string& path) {
        const std::lock_guard lock(mutex_);
        keys_.insert(path);
    }
    // Deletes the key with its values (not its subkeys).
    void RemoveKey(const std::string& path) {
        const std::lock_guard lock(mutex_);
        keys_.erase(path);
        std::erase_if(values_, [&](const auto& entry) { return entry.first.first == path; });
    }

    std::optional<StoredValue> Stored(const std::string& path, const std::string& name) const {
        const std::lock_guard lock(mutex_);
        const auto found = values_.find({path, name});
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

    std::vector<Opened> OpenedKeys() const {
        const std::lock_guard lock(mutex_);
        return opened_;
    }

    uint32_t Writes() const {
        const std::lock_guard lock(mutex_);
        return writes_;
    }

    // The paths of the keys flushed, in order, also those whose flush failed.
    std::vector<std::string> FlushedKeys() const {
        const std::lock_guard lock(mutex_);
        return flushed_;
    }

private:
    class Key final : public IRegistryKey {
    public:
        Key(FakeRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {}

        RegistryValue Query(std::string_view name, uint32_t capacity) override {
            const std::lock_guard lock(registry_.mutex_);
            RegistryValue value;
            const auto found = registry_.values_.find({path_, std::string(name)});
            if (found == registry_.values_.end()) {
                value.error = kErrorFileNotFound;
                return value;
            }
            value.type = found->second.type;
            value.size = static_cast<uint32_t>(found->second.data.size());
            if (found->second.data.size() > capacity) {
                value.error = kErrorMoreData;
            } else {
                value.data = found->second.data;
            }
            return value;
        }

        uint32_t Set(std::string_view name, uint32_t type, const std::vector<uint8_t>& data) override {
            const std::lock_guard lock(registry_.mutex_);
            ++registry_.writes_;
            if (registry_.setError != 0) return registry_.setError;
            registry_.values_[{path_, std::string(name)}] = {type, data};
            return 0;
        }

        uint32_t Flush() override {
            const std::lock_guard lock(registry_.mutex_);
            registry_.flushed_.push_back(path_);
            return registry_.flushError;
        }

    private:
        FakeRegistry& registry_;
        std::string path_;
    };

    RegistryKeyResult Open(std::string_view path, uint32_t access) {
        const std::lock_guard lock(mutex_);
        opened_.push_back({std::string(path), access});
        if (createError != 0) return {createError, nullptr};
        return {0, std::make_unique<Key>(*this, std::string(path))};
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, StoredValue> values_;
    std::set<std::string> keys_;
    std::vector<Opened> opened_;
    std::vector<std::string> flushed_;
    uint32_t writes_ = 0;
};

}  // namespace qvsky::platform
