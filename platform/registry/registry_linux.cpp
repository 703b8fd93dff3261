// The registry stand-in: HKEY_LOCAL_MACHINE as one JSON document in the state directory,
//   {"keys": {"<path in lower case>": {"path": "<path as created>",
//             "values": {"<name in lower case>": {"name": "...", "type": 1, "data": "<hex>"}}}}}
// Every read takes the document as it is on disk, so writes of other processes are seen at once. A
// write changes it under an exclusive lock on a lock file beside it and replaces it atomically (a
// temporary file written, flushed and renamed over it), owner-only; a flush syncs it under that
// lock. A document that others may write, or that belongs to someone other than root or the caller,
// is refused: it decides what the service starts at logon.
//
// A service's key ("SYSTEM\CurrentControlSet\Services\NAME") is the stand-in service manager's
// record of the service when the document has no such key: it opens while the record exists, its
// flush syncs the record, and its values are the manager's alone (reads find none, writes are
// refused).
#include "platform/registry/registry.h"
#include "platform/registry/registry_document_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/sha256/sha256.h"

namespace qvsky::platform {
namespace {

using Json = nlohmann::json;

constexpr char kDocumentName[] = "registry.json";
constexpr char kLockName[] = "registry.lock";
constexpr char kTemporaryName[] = "registry.json.new";
constexpr std::string_view kServicesKey = "system\\currentcontrolset\\services\\";

std::string Folded(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> data;
    data.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        data.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return data;
}

std::string DocumentPath() { return StateDirectory() + "/" + kDocumentName; }

// The document's keys as stored: 0 with an empty document when there is none yet.
uint32_t ReadDocument(Json& document) {
    document = Json{{"keys", Json::object()}};
    std::string text;
    const uint32_t error = ReadProtectedStateFile(DocumentPath(), true, text);
    if (error != 0) return error == kErrorFileNotFound ? 0 : error;
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("keys") || !parsed["keys"].is_object()) return kErrorInvalidData;
    document = std::move(parsed);
    return 0;
}

uint32_t WriteDocument(const Json& document) {
    const std::string folder = StateDirectory();
    const std::string temporary = folder + "/" + kTemporaryName;
    // A left-over temporary file may be someone else's: the new one is always the writer's own.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return WindowsErrorFromErrno(errno, temporary);
    UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!fd) return WindowsErrorFromErrno(errno, temporary);
    const std::string text = document.dump(2) + "\n";
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        const uint32_t error = WindowsErrorFromErrno(errno, temporary);
        unlink(temporary.c_str());
        return error;
    }
    if (rename(temporary.c_str(), DocumentPath().c_str()) != 0) {
        const uint32_t error = WindowsErrorFromErrno(errno, temporary);
        unlink(temporary.c_str());
        return error;
    }
    UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) fsync(directory.get());
    return 0;
}

// Runs `work` under the writers' lock: 0, the lock's error or what `work` answers.
template <typename Work>
uint32_t UnderWritersLock(Work work) {
    const std::string lockPath = StateDirectory() + "/" + kLockName;
    UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!lock) return WindowsErrorFromErrno(errno, lockPath);
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return WindowsErrorFromErrno(errno, lockPath);
    }
    return work();
}

// Runs `change` on the document under the writers' lock and writes the document when it answers 0.
template <typename Change>
uint32_t ChangeDocument(Change change) {
    return UnderWritersLock([&]() -> uint32_t {
        Json document;
        if (const uint32_t error = ReadDocument(document); error != 0) return error;
        if (const uint32_t error = change(document["keys"]); error != 0) return error;
        return WriteDocument(document);
    });
}

// The document and its folder synced to disk under the writers' lock, so that no write is half-way.
uint32_t SyncDocument() {
    return UnderWritersLock([]() -> uint32_t {
        const std::string folder = StateDirectory();
        const std::string path = DocumentPath();
        UniqueFd document(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!document && errno != ENOENT) return WindowsErrorFromErrno(errno, path);
        if (document && fsync(document.get()) != 0) return WindowsErrorFromErrno(errno, path);
        UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory || fsync(directory.get()) != 0) return WindowsErrorFromErrno(errno, folder);
        return 0;
    });
}

class StandInRegistryKey final : public IRegistryKey {
public:
    StandInRegistryKey(std::string foldedPath, uint32_t access) : path_(std::move(foldedPath)), access_(access) {}

    RegistryValue Query(std::string_view name, uint32_t capacity) override {
        RegistryValue value;
        if ((access_ & kKeyQueryValue) == 0) {
            value.error = kErrorAccessDenied;
            return value;
        }
        Json document;
        if (const uint32_t error = ReadDocument(document); error != 0) {
            value.error = error;
            return value;
        }
        const Json& keys = document["keys"];
        const auto key = keys.find(path_);
        const std::string valueName = Folded(name);
        if (key == keys.end() || !key->contains("values") || !(*key)["values"].contains(valueName)) {
            value.error = kErrorFileNotFound;
            return value;
        }
        const Json& stored = (*key)["values"][valueName];
        std::optional<std::vector<uint8_t>> data;
        if (stored.contains("data") && stored["data"].is_string()) data = FromHex(stored["data"].get<std::string>());
        if (!data || !stored.contains("type") || !stored["type"].is_number_unsigned() ||
            stored["type"].get<uint64_t>() > UINT32_MAX) {
            value.error = kErrorInvalidData;
            return value;
        }
        value.type = stored["type"].get<uint32_t>();
        value.size = static_cast<uint32_t>(data->size());
        if (data->size() > capacity) {
            value.error = kErrorMoreData;
            return value;
        }
        value.data = std::move(*data);
        return value;
    }

    uint32_t Set(std::string_view name, uint32_t type, const std::vector<uint8_t>& data) override {
        if ((access_ & kKeySetValue) == 0) return kErrorAccessDenied;
        return ChangeDocument([&](Json& keys) -> uint32_t {
            // Another process cannot remove a key here; a document replaced by hand may have lost it.
            if (!keys.contains(path_)) return kErrorFileNotFound;
            keys[path_]["values"][Folded(name)] = {
                {"name", std::string(name)}, {"type", type}, {"data", ToLowerHex(data)}};
            return 0;
        });
    }

    uint32_t Flush() override { return SyncDocument(); }

private:
    std::string path_;
    uint32_t access_;
};

// The key's path and those of its parents, each as created and in lower case; nothing when a part
// of the path is empty.
std::optional<std::vector<std::pair<std::string, std::string>>> KeyChain(std::string_view path) {
    std::vector<std::pair<std::string, std::string>> chain;
    if (path.empty()) return chain;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty()) return std::nullopt;
        const std::string_view prefix = path.substr(0, end);
        chain.emplace_back(std::string(prefix), Folded(prefix));
        if (end == std::string_view::npos) return chain;
        start = end + 1;
    }
}

// The stand-in manager's record of a service, as the service's key.
class ServiceRecordKey final : public IRegistryKey {
public:
    explicit ServiceRecordKey(std::string recordPath) : recordPath_(std::move(recordPath)) {}

    RegistryValue Query(std::string_view, uint32_t) override {
        RegistryValue value;
        value.error = kErrorFileNotFound;
        return value;
    }

    uint32_t Set(std::string_view, uint32_t, const std::vector<uint8_t>&) override { return kErrorAccessDenied; }

    uint32_t Flush() override {
        UniqueFd record(open(recordPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!record || fsync(record.get()) != 0) return WindowsErrorFromErrno(errno, recordPath_);
        const std::string folder = ServiceRecordsFolder();
        UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory || fsync(directory.get()) != 0) return WindowsErrorFromErrno(errno, folder);
        return 0;
    }

private:
    std::string recordPath_;
};

// The record of the service whose key `path` is, when that is a service's key and the record
// exists; else nothing. The manager names records exactly as their services.
std::optional<std::string> ServiceRecordOf(std::string_view path) {
    if (path.size() <= kServicesKey.size() || Folded(path.substr(0, kServicesKey.size())) != kServicesKey) {
        return std::nullopt;
    }
    const std::string_view name = path.substr(kServicesKey.size());
    if (name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    const std::string record = ServiceRecordsFolder() + "/" + std::string(name);
    struct stat status {};
    if (lstat(record.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return record;
}

class StandInRegistry final : public IRegistry {
public:
    RegistryKeyResult CreateKey(std::string_view path, uint32_t access) override {
        const auto chain = KeyChain(path);
        if (!chain) return {kErrorInvalidParameter, nullptr};
        const std::string folded = Folded(path);
        Json document;
        if (const uint32_t error = ReadDocument(document); error != 0) return {error, nullptr};
        bool present = true;
        for (const auto& link : *chain) present = present && document["keys"].contains(link.second);
        if (!present) {
            const uint32_t error = ChangeDocument([&](Json& keys) -> uint32_t {
                for (const auto& [asCreated, lower] : *chain) {
                    if (!keys.contains(lower)) keys[lower] = {{"path", asCreated}, {"values", Json::object()}};
                }
                return 0;
            });
            if (error != 0) return {error, nullptr};
        }
        return {0, std::make_unique<StandInRegistryKey>(folded, access)};
    }

    RegistryKeyResult OpenKey(std::string_view path, uint32_t access) override {
        if (!KeyChain(path)) return {kErrorInvalidParameter, nullptr};
        const std::string folded = Folded(path);
        Json document;
        if (const uint32_t error = ReadDocument(document); error != 0) return {error, nullptr};
        if (!folded.empty() && !document["keys"].contains(folded)) {
            if (std::optional<std::string> record = ServiceRecordOf(path)) {
                return {0, std::make_unique<ServiceRecordKey>(std::move(*record))};
            }
            return {kErrorFileNotFound, nullptr};
        }
        return {0, std::make_unique<StandInRegistryKey>(folded, access)};
    }
};

class DocumentEdit final : public IRegistryDocumentEdit {
public:
    explicit DocumentEdit(Json& keys) : keys_(keys) {}

    bool KeyExists(std::string_view path) const override { return keys_.contains(Folded(path)); }

    std::optional<std::string> Text(std::string_view path, std::string_view name) const override {
        const auto key = keys_.find(Folded(path));
        if (key == keys_.end() || !key->contains("values")) return std::nullopt;
        const auto value = (*key)["values"].find(Folded(name));
        if (value == (*key)["values"].end() || !value->contains("type") || (*value)["type"] != kRegSz ||
            !value->contains("data") || !(*value)["data"].is_string()) {
            return std::nullopt;
        }
        const auto data = FromHex((*value)["data"].get<std::string>());
        return data ? RegistryStringText(*data) : std::nullopt;
    }

    void CreateKey(std::string_view path) override {
        const auto chain = KeyChain(path);
        if (!chain || chain->empty()) {
            invalid_ = true;
            return;
        }
        for (const auto& [asCreated, lower] : *chain) {
            if (!keys_.contains(lower)) keys_[lower] = {{"path", asCreated}, {"values", Json::object()}};
        }
    }

    void Set(std::string_view path, std::string_view name, uint32_t type, const std::vector<uint8_t>& data) override {
        CreateKey(path);
        if (invalid_) return;
        keys_[Folded(path)]["values"][Folded(name)] = {
            {"name", std::string(name)}, {"type", type}, {"data", ToLowerHex(data)}};
    }

    void Remove(std::string_view path) override {
        if (!KeyChain(path) || path.empty()) {
            invalid_ = true;
            return;
        }
        const std::string folded = Folded(path);
        const std::string below = folded + "\\";
        for (auto key = keys_.begin(); key != keys_.end();) {
            if (key.key() == folded || key.key().compare(0, below.size(), below) == 0) {
                key = keys_.erase(key);
            } else {
                ++key;
            }
        }
    }

    bool Invalid() const { return invalid_; }

private:
    Json& keys_;
    bool invalid_ = false;
};

}  // namespace

uint32_t EditRegistryDocument(const std::function<uint32_t(IRegistryDocumentEdit&)>& edit) {
    return ChangeDocument([&](Json& keys) -> uint32_t {
        DocumentEdit document(keys);
        if (const uint32_t error = edit(document); error != 0) return error;
        return document.Invalid() ? kErrorInvalidParameter : 0;
    });
}

IRegistry& SystemRegistry() {
    static StandInRegistry registry;
    return registry;
}

}  // namespace qvsky::platform
