// The disk after a power cut, rebuilt from the journal's base and its changes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>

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
            const std::string content = ReadAll(entry.path());
            names.files[relative] = std::make_shared<FileNode>(FileNode{content, content, Permissions(entry)});
        }
    }
    return names;
}

}  // namespace

std::optional<PowerCutImage> ImageAfterPowerCut(const std::string& journalPath, uint64_t changes) {
    const std::optional<std::vector<JournalRecord>> decoded = DecodeJournal(ReadAll(PathFromUtf8(journalPath)));
    if (!decoded) return std::nullopt;
    std::vector<JournalRecord> records;
    for (const JournalRecord& record : *decoded) {
        if (record.kind == JournalKind::PowerCut || records.size() == changes) break;
        records.push_back(record);
    }
    size_t barrier = 0;  // the number of records whose name changes reached the disk
    for (size_t i = 0; i < records.size(); ++i) {
        if (IsBarrier(records[i])) barrier = i + 1;
    }

    Names live = ReadBase(PathFromUtf8(journalPath + ".base"));
    Names disk = live;
    for (size_t i = 0; i < records.size(); ++i) {
        const JournalRecord& record = records[i];
        Node node;
        const auto found = live.files.find(record.path);
        const Node existing = found != live.files.end() ? found->second : nullptr;
        switch (record.kind) {
            case JournalKind::Create:
                // Truncating keeps the file; what reached the disk of it stays until the next flush.
                node = existing ? existing : std::make_shared<FileNode>();
                node->current.clear();
                node->permissions = record.attributes;
                break;
            case JournalKind::Copy:
                node = std::make_shared<FileNode>(FileNode{record.content, std::nullopt, record.attributes});
                break;
            case JournalKind::Write:
                if (!existing) return std::nullopt;
                if (existing->current.size() < record.offset + record.content.size()) {
                    existing->current.resize(record.offset + record.content.size(), '\0');
                }
                existing->current.replace(record.offset, record.content.size(), record.content);
                if (record.writeThrough) existing->durable = existing->current;
                break;
            case JournalKind::Flush:
                if (!existing) return std::nullopt;
                existing->durable = existing->current;
                break;
            case JournalKind::FlushVolume:
                for (auto& [name, file] : live.files) file->durable = file->current;
                break;
            case JournalKind::Move:
                // A rename keeps the file; what it may run as comes with it.
                if (existing && record.attributes != 0) existing->permissions = record.attributes;
                break;
            default:
                break;
        }
        live.Apply(record, node);
        if (i < barrier) disk.Apply(record, node);
    }

    PowerCutImage image;
    image.folders = disk.folders;
    for (const auto& [name, file] : disk.files) {
        // Content that never reached the disk reads as zeros.
        image.files[name] = {file->durable ? *file->durable : std::string(file->current.size(), '\0'),
                             file->permissions};
    }
    return image;
}

bool RebuildAfterPowerCut(const std::string& journalPath, const std::string& folder) {
    const std::optional<PowerCutImage> image =
        ImageAfterPowerCut(journalPath, std::numeric_limits<uint64_t>::max());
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
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file.content;
        if (file.permissions != 0) fs::permissions(path, static_cast<fs::perms>(file.permissions), error);
    }
    return !error;
}

}  // namespace qvsky::platform::test
