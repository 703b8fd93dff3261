// The disk after a power cut, rebuilt from the journal's base and its changes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "platform/testing/file_journal.h"
#include "platform/testing/file_journal_format.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {
namespace {

namespace fs = std::filesystem;

struct FileNode {
    std::string current;
    std::optional<std::string> durable;
    uint32_t permissions = 0;
    uint64_t durableVersion = 0;  // counts the changes of what reached the disk
    // Not empty: the file still holds the bytes of this file of the base, not read yet (a base holds
    // whole programs and large sparse files that no change touches).
    std::string baseFile;

    void Load() {
        if (baseFile.empty()) return;
        current = ReadWholeFile(baseFile);
        durable = current;
        baseFile.clear();
    }

    void MakeDurable() {
        if (!baseFile.empty()) return;
        if (durable && *durable == current) return;
        durable = current;
        ++durableVersion;
    }
};

using Node = std::shared_ptr<FileNode>;

// One view of the names: the live one (every change) or the disk's (changes up to the last barrier).
struct Names {
    std::map<std::string, Node> files;
    std::map<std::string, uint32_t> folders;  // with their permission bits

    void Apply(const JournalRecord& record, const Node& node) {
        switch (record.kind) {
            case JournalKind::Create:
            case JournalKind::Copy:
                files[record.path] = node;
                break;
            case JournalKind::Move:
                if (auto found = files.find(record.path); found != files.end()) {
                    const Node moved = found->second;
                    files.erase(found);
                    files[record.target] = moved;
                }
                break;
            case JournalKind::Delete:
                files.erase(record.path);
                break;
            case JournalKind::CreateFolder:
                folders.emplace(record.path, record.attributes);
                break;
            case JournalKind::RemoveFolder:
                folders.erase(record.path);
                break;
            default:
                break;
        }
    }
};

bool IsBarrier(const JournalRecord& record) {
    return record.kind == JournalKind::Flush || record.kind == JournalKind::FlushVolume ||
           (record.kind == JournalKind::Move && record.writeThrough);
}

std::string ReadAll(const fs::path& path) { return ReadWholeFile(Utf8FromPath(path)); }

std::string Generic(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

uint32_t Permissions(const fs::directory_entry& entry) {
    return static_cast<uint32_t>(entry.status().permissions() & fs::perms::mask);
}

Names ReadBase(const fs::path& base) {
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        const std::string relative = Generic(entry.path().lexically_relative(base));
        if (entry.is_directory()) {
            names.folders.emplace(relative, Permissions(entry));
        } else if (entry.is_regular_file()) {
            names.files[relative] = std::make_shared<FileNode>(
                FileNode{{}, std::nullopt, Permissions(entry), 0, Utf8FromPath(entry.path())});
        }
    }
    return names;
}

// The journal's changes replayed one by one over the base: the live folder, and the disk, which
// takes the name changes up to each barrier as the barrier comes.
class Replay {
public:
    explicit Replay(const std::string& journalPath) {
        const std::optional<std::vector<JournalRecord>> decoded = DecodeJournal(ReadAll(PathFromUtf8(journalPath)));
        if (!decoded) return;
        for (const JournalRecord& record : *decoded) {
            if (record.kind == JournalKind::PowerCut) break;
            records_.push_back(record);
        }
        live_ = ReadBase(PathFromUtf8(journalPath + ".base"));
        disk_ = live_;
        usable_ = true;
    }

    bool Usable() const { return usable_; }
    size_t Changes() const { return records_.size(); }

    // Replays the next change; false when the journal does not hold together.
    bool Step() {
        const JournalRecord& record = records_[nodes_.size()];
        Node node;
        const auto found = live_.files.find(record.path);
        const Node existing = found != live_.files.end() ? found->second : nullptr;
        switch (record.kind) {
            case JournalKind::Create:
                // Truncating keeps the file; what reached the disk of it stays until the next flush.
                node = existing ? existing : std::make_shared<FileNode>();
                node->Load();
                node->current.clear();
                node->permissions = record.attributes;
                break;
            case JournalKind::Copy:
                node = std::make_shared<FileNode>(FileNode{record.content, std::nullopt, record.attributes, 0, {}});
                break;
            case JournalKind::Write:
                if (!existing) return usable_ = false;
                existing->Load();
                if (existing->current.size() < record.offset + record.content.size()) {
                    existing->current.resize(record.offset + record.content.size(), '\0');
                }
                existing->current.replace(record.offset, record.content.size(), record.content);
                if (record.writeThrough) existing->MakeDurable();
                break;
            case JournalKind::Flush:
                if (!existing) return usable_ = false;
                existing->Load();
                existing->MakeDurable();
                break;
            case JournalKind::FlushVolume:
                for (auto& [name, file] : live_.files) file->MakeDurable();
                break;
            case JournalKind::Move:
                // A rename keeps the file; what it may run as comes with it.
                if (existing && record.attributes != 0) existing->permissions = record.attributes;
                break;
            default:
                break;
        }
        live_.Apply(record, node);
        nodes_.push_back(node);
        if (IsBarrier(record)) {
            for (; onDisk_ < nodes_.size(); ++onDisk_) disk_.Apply(records_[onDisk_], nodes_[onDisk_]);
        }
        return true;
    }

    PowerCutImage Image() const {
        PowerCutImage image;
        image.folders = disk_.folders;
        for (const auto& [name, file] : disk_.files) {
            // Content that never reached the disk reads as zeros.
            if (!file->baseFile.empty()) {
                image.files[name] = {{}, file->permissions, file->baseFile};
                continue;
            }
            image.files[name] = {
                file->durable ? *file->durable : std::string(file->current.size(), '\0'), file->permissions, {}};
        }
        return image;
    }

    // What tells one disk image from another without its content: each file's node, the version of
    // its content on the disk (or the length of the zeros it reads as) and its permission bits.
    using FileMark = std::tuple<const FileNode*, uint64_t, bool, size_t, uint32_t>;
    std::pair<std::map<std::string, uint32_t>, std::map<std::string, FileMark>> Fingerprint() const {
        std::map<std::string, FileMark> files;
        for (const auto& [name, file] : disk_.files) {
            files[name] = {file.get(), file->durableVersion, file->durable.has_value(),
                           file->durable ? 0 : file->current.size(), file->permissions};
        }
        return {disk_.folders, std::move(files)};
    }

private:
    std::vector<JournalRecord> records_;
    std::vector<Node> nodes_;  // the node each replayed change made, for the disk to take later
    size_t onDisk_ = 0;        // the changes whose name changes reached the disk
    Names live_;
    Names disk_;
    bool usable_ = false;
};

}  // namespace

std::optional<PowerCutImage> ImageAfterPowerCut(const std::string& journalPath, uint64_t changes) {
    Replay replay(journalPath);
    if (!replay.Usable()) return std::nullopt;
    for (uint64_t k = 0; k < changes && k < replay.Changes(); ++k) {
        if (!replay.Step()) return std::nullopt;
    }
    return replay.Image();
}

std::optional<std::vector<uint64_t>> ChangesThatMoveTheDisk(const std::string& journalPath) {
    Replay replay(journalPath);
    if (!replay.Usable()) return std::nullopt;
    std::vector<uint64_t> changes;
    auto previous = replay.Fingerprint();
    for (uint64_t k = 1; k <= replay.Changes(); ++k) {
        if (!replay.Step()) return std::nullopt;
        auto fingerprint = replay.Fingerprint();
        if (fingerprint != previous) changes.push_back(k);
        previous = std::move(fingerprint);
    }
    return changes;
}

bool RebuildAfterPowerCut(const std::string& journalPath, const std::string& folder) {
    const std::optional<PowerCutImage> image = ImageAfterPowerCut(journalPath, std::numeric_limits<uint64_t>::max());
    if (!image) return false;
    const fs::path root = PathFromUtf8(folder);
    std::error_code error;
    fs::create_directories(root, error);
    for (const auto& entry : fs::directory_iterator(root, error)) fs::remove_all(entry.path(), error);
    if (error) return false;
    for (const auto& [name, permissions] : image->folders) {
        fs::create_directories(root / PathFromUtf8(name), error);
        if (permissions != 0) fs::permissions(root / PathFromUtf8(name), static_cast<fs::perms>(permissions), error);
    }
    for (const auto& [name, file] : image->files) {
        const fs::path path = root / PathFromUtf8(name);
        fs::create_directories(path.parent_path(), error);
        if (!file.baseFile.empty()) {
            // The base's file as it is: a link when the folders share a volume.
            std::error_code linked;
            fs::create_hard_link(PathFromUtf8(file.baseFile), path, linked);
            if (linked) fs::copy_file(PathFromUtf8(file.baseFile), path, error);
        } else {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << file.content;
        }
        if (file.permissions != 0) fs::permissions(path, static_cast<fs::perms>(file.permissions), error);
    }
    return !error;
}

}  // namespace qvsky::platform::test
