/*
 * Records each file change that the file facility reports inside a watched folder into a journal
 * file, next to a base snapshot of the folder taken when the journal begins. EnableFileJournal
 * creates the snapshot (hard links where the file system counts them, copies otherwise) together
 * with empty journal and count files, but only when no journal exists yet, and then installs a
 * FileJournal as the observer. Before runs ahead of each change and gives a file shared with the
 * base a base copy of its own; After encodes the change relative to the folder, appends it and
 * raises the count kept in the .count file. When the count reaches the configured stop, the
 * process either exits, or, for a power cut, appends a PowerCut record, leaves a .cut marker and
 * hangs; while the marker exists, Before hangs every later change. ChangesThatPlace and
 * JournalChangeCount read the files back.
 */
#include "platform/testing/file_journal.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_tree/file_tree.h"
#include "platform/testing/file_journal_format.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {
namespace {

namespace fs = std::filesystem;

// The base snapshot, the change counter and the power-cut marker sit beside the journal, named
// after it.
std::string BaseFolderOf(const std::string& journalPath) { return journalPath + ".base"; }
std::string CountFileOf(const std::string& journalPath) { return journalPath + ".count"; }
std::string CutFileOf(const std::string& journalPath) { return journalPath + ".cut"; }

// The permission bits of what lies at `path` now; 0 when nothing does.
uint32_t PermissionsOf(std::string_view path) {
    std::error_code error;
    const fs::file_status status = fs::status(PathFromUtf8(path), error);
    // fs::status follows symlinks, so a link reports its target's bits, masked to the permission
    // bits alone.
    return error || !fs::exists(status) ? 0 : static_cast<uint32_t>(status.permissions() & fs::perms::mask);
}

// Every file of the linked base reports its second link: a file system that does not count them
// (Wine's) leaves no way to tell a shared file, so the base is copied there.
bool LinksAreCounted(const fs::path& base) {
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(base, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        // One regular file with fewer than two links is enough to fall back to copies; an
        // iteration error also answers false.
        if (entry->is_regular_file() && fs::hard_link_count(entry->path(), error) < 2) return false;
    }
    return !error;
}

// After a power cut nothing of this process may act again; the test ends it.
[[noreturn]] void WaitForGood() {
    // Sleeps instead of exiting, so no exit handler or destructor runs; the process stays until
    // the test kills it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string ReadAll(const fs::path& path) { return ReadWholeFile(Utf8FromPath(path)); }

void WriteAll(const fs::path& path, const std::string& bytes) {
    // Truncates on every write, and failures to open or write go unreported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Generic(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    // The generic form uses '/' on every platform, which Relative and the folder prefix rely on.
    return std::string(text.begin(), text.end());
}

std::string Folded(std::string text) {
    // Only ASCII letters are lowered, so C:/Data/A.txt becomes c:/data/a.txt while other bytes of
    // UTF-8 names stay as they are.
    if (FileNamesIgnoreCase()) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    return text;
}

class FileJournal final : public FileChangeObserver {
public:
    // The watched folder is stored in the same generic, folded form that Relative compares
    // against.
    explicit FileJournal(FileJournalSettings settings)
        : settings_(std::move(settings)), folder_(Folded(Generic(PathFromUtf8(settings_.watchedFolder)))) {}

    uint32_t Before(const FileChange& change) override {
        // Once a power cut is marked, every later change from any process using this journal stops
        // here, before it touches the disk.
        if (JournalPowerCutMarked(settings_.journalPath)) WaitForGood();
        // Only changes that alter a file's content or attributes in place need the base copy split
        // off, and a copy alters its target. Moves and deletes act on a link, not on the shared
        // data.
        switch (change.kind) {
            case FileChangeKind::Create:
            case FileChangeKind::Write:
            case FileChangeKind::SetAttributes:
                SeparateFromBase(change.path);
                break;
            case FileChangeKind::Copy:
                SeparateFromBase(change.target);
                break;
            default:
                break;
        }
        return 0;
    }

    void After(const FileChange& change) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock keeps appends and count updates from concurrent threads in one order.
        const std::optional<std::string> path = Relative(change.path);
        const std::optional<std::string> target = Relative(change.target);
        JournalRecord record;
        record.path = path.value_or("");
        record.target = target.value_or("");
        record.offset = change.offset;
        record.attributes = change.attributes;
        record.writeThrough = change.writeThrough;
        switch (change.kind) {
            case FileChangeKind::Create:
                record.kind = JournalKind::Create;
                // A create records the new file's permissions as read from disk, replacing the
                // change's attributes.
                record.attributes = PermissionsOf(change.path);
                break;
            case FileChangeKind::Write:
                record.kind = JournalKind::Write;
                record.content = change.bytes;
                break;
            case FileChangeKind::Flush:
                record.kind = JournalKind::Flush;
                break;
            case FileChangeKind::Copy:
                // What arrives in the folder, from wherever it came.
                if (!target) return;
                record.kind = JournalKind::Copy;
                record.path = *target;
                record.target.clear();
                record.content = ReadAll(PathFromUtf8(change.target));
                record.attributes = PermissionsOf(change.target);
                break;
            case FileChangeKind::Move:
                // A move within the folder stays a move. A move from outside becomes a Copy of
                // what it brings in, and a move to outside becomes a Delete of the source path.
                if (path && target) {
                    record.kind = JournalKind::Move;
                    record.attributes = PermissionsOf(change.target);
                } else if (target) {  // moved in: arrives whole, and durably
                    record.kind = JournalKind::Copy;
                    record.path = *target;
                    record.target.clear();
                    record.content = ReadAll(PathFromUtf8(change.target));
                    record.attributes = PermissionsOf(change.target);
                } else {  // moved out: gone from the folder
                    record.kind = JournalKind::Delete;
                }
                break;
            case FileChangeKind::Delete:
                record.kind = JournalKind::Delete;
                break;
            case FileChangeKind::CreateFolder:
                record.kind = JournalKind::CreateFolder;
                record.attributes = PermissionsOf(change.path);
                break;
            case FileChangeKind::RemoveFolder:
                record.kind = JournalKind::RemoveFolder;
                break;
            case FileChangeKind::SetAttributes:
                record.kind = JournalKind::SetAttributes;
                break;
            case FileChangeKind::FlushVolume:
                record.kind = JournalKind::FlushVolume;
                break;
        }
        // A change outside the folder (other than a copy or move into it) is not the folder's.
        if (!path && change.kind != FileChangeKind::FlushVolume && record.kind != JournalKind::Copy) return;
        if (change.kind == FileChangeKind::FlushVolume) record.path.clear();
        Append(record);
        // The count is read from the .count file rather than memory, so it carries on across
        // processes and re-enabled journals; the fifth change recorded writes 5.
        const uint64_t count = JournalChangeCount(settings_.journalPath) + 1;
        WriteAll(PathFromUtf8(CountFileOf(settings_.journalPath)), std::to_string(count));
        // Stops only when the count equals stopAfter exactly, after that change has been appended;
        // later counts never stop.
        if (settings_.stop == JournalStop::None || count != settings_.stopAfter) return;
        if (settings_.stop == JournalStop::PowerCut) {
            // The PowerCut record and the marker are written before the hang, so ChangesThatPlace
            // ends its scan there and Before blocks any later change.
            JournalRecord cut;
            cut.kind = JournalKind::PowerCut;
            Append(cut);
            WriteAll(PathFromUtf8(CutFileOf(settings_.journalPath)), "");
            WaitForGood();
        }
        // std::_Exit ends at once, without exit handlers or stream flushing; Append has already
        // flushed the journal.
        std::_Exit(kJournalStopExitCode);
    }

private:
    // A file of the folder that the base shares (a link) gets a copy of its own in the base before
    // it is changed in place. Writers outside the facility change the base's file with the folder's.
    void SeparateFromBase(std::string_view path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A change without a path has nothing to separate.
        if (path.empty()) return;
        const fs::path live = PathFromUtf8(path);
        std::error_code error;
        // Only a regular file with a second link can be shared with the base, and any error leaves
        // the file alone.
        if (!fs::is_regular_file(live, error) || fs::hard_link_count(live, error) < 2 || error) return;
        const fs::path base = PathFromUtf8(BaseFolderOf(settings_.journalPath));
        // Walks the whole base and matches entries by identity through fs::equivalent, so a match
        // holds whatever the base entry is named.
        for (auto entry = fs::recursive_directory_iterator(base, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            if (!entry->is_regular_file() || !fs::equivalent(entry->path(), live, error)) continue;
            // The copy is made beside the base entry with ".own" appended, given the live file's
            // permissions, and renamed over the entry. The base then holds unlinked data while the
            // live file keeps its own.
            const fs::path own = entry->path().string() + ".own";
            fs::copy_file(live, own, fs::copy_options::overwrite_existing, error);
            fs::permissions(own, fs::status(live, error).permissions(), error);
            fs::rename(own, entry->path(), error);
        }
    }

    // The path below the watched folder, "/"-joined; nothing when it lies elsewhere.
    std::optional<std::string> Relative(std::string_view path) const {
        if (path.empty()) return std::nullopt;
        const std::string generic = Generic(PathFromUtf8(path));
        const std::string folded = Folded(generic);
        // The path must be longer than the folder plus '/', so the folder itself answers nothing.
        // The comparison uses the folded text but the result keeps the original case: with folder
        // c:/w, C:/W/Sub/A.txt gives Sub/A.txt.
        if (folded.size() <= folder_.size() + 1 || folded.compare(0, folder_.size(), folder_) != 0 ||
            folded[folder_.size()] != '/') {
            return std::nullopt;
        }
        return generic.substr(folder_.size() + 1);
    }

    void Append(const JournalRecord& record) {
        // Each record opens, appends and flushes the file anew, so records written before a hang
        // or _Exit have reached the file.
        std::ofstream out(PathFromUtf8(settings_.journalPath), std::ios::binary | std::ios::app);
        out << EncodeJournalRecord(record);
        out.flush();
    }

    FileJournalSettings settings_;
    std::string folder_;
    std::mutex mutex_;
};

std::unique_ptr<FileJournal>& CurrentJournal() {
    // One journal per process; EnableFileJournal replaces it and DisableFileJournal releases it.
    static std::unique_ptr<FileJournal> journal;
    return journal;
}

}  // namespace

bool EnableFileJournal(const FileJournalSettings& settings) {
    const fs::path journal = PathFromUtf8(settings.journalPath);
    std::error_code error;
    // Only a new journal gets a fresh base, count and cleared marker; an existing journal is
    // continued with its base, count and any cut marker.
    if (!fs::exists(journal, error)) {
        const fs::path base = PathFromUtf8(BaseFolderOf(settings.journalPath));
        // Clears a stale base left by an earlier run before copying.
        fs::remove_all(base, error);
        // Links, not copies: a folder of large programs is taken at once. A file changed in place
        // gets a base copy of its own first (Before).
        fs::copy(PathFromUtf8(settings.watchedFolder), base,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links,
                 error);
        // A failed link copy, or links the file system does not count, falls back to a full copy
        // of the folder.
        if (error || !LinksAreCounted(base)) {
            fs::remove_all(base, error);
            error.clear();
            fs::copy(PathFromUtf8(settings.watchedFolder), base,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        }
        if (error) return false;
        WriteAll(journal, "");
        WriteAll(PathFromUtf8(CountFileOf(settings.journalPath)), "0");
        // Removes any marker from an earlier run, which would otherwise make Before hang at once.
        fs::remove(PathFromUtf8(CutFileOf(settings.journalPath)), error);
    }
    // The observer is unhooked before the old journal is destroyed, so no change reaches a freed
    // journal.
    SetFileChangeObserver(nullptr);
    CurrentJournal() = std::make_unique<FileJournal>(settings);
    SetFileChangeObserver(CurrentJournal().get());
    return true;
}

void DisableFileJournal() {
    // Unhooked before the reset, for the same reason as in EnableFileJournal.
    SetFileChangeObserver(nullptr);
    CurrentJournal().reset();
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    // Opening at the end makes tellg give the size. A file that cannot be opened or read in full
    // answers empty, as an empty file does.
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
    return bytes;
}

bool JournalPowerCutMarked(const std::string& journalPath) {
    std::error_code error;
    return fs::exists(PathFromUtf8(CutFileOf(journalPath)), error);
}

std::optional<std::vector<uint64_t>> ChangesThatPlace(const std::string& journalPath, const std::string& path) {
    const std::optional<std::vector<JournalRecord>> records = DecodeJournal(ReadWholeFile(journalPath));
    // A journal that does not decode answers nothing, unlike the empty list for a path that was
    // never placed.
    if (!records) return std::nullopt;
    std::vector<uint64_t> changes;
    for (size_t k = 0; k < records->size(); ++k) {
        const JournalRecord& record = (*records)[k];
        // Records after a PowerCut are not counted.
        if (record.kind == JournalKind::PowerCut) break;
        const bool named =
            (record.kind == JournalKind::Create || record.kind == JournalKind::Copy) && record.path == path;
        // Positions are 1-based, so a Create as the first record and a Move onto the path as the
        // fourth give {1, 4}.
        if (named || (record.kind == JournalKind::Move && record.target == path)) changes.push_back(k + 1);
    }
    return changes;
}

uint64_t JournalChangeCount(const std::string& journalPath) {
    const std::string text = ReadAll(PathFromUtf8(CountFileOf(journalPath)));
    // A missing or empty count file reads as 0.
    return text.empty() ? 0 : std::stoull(text);
}

}  // namespace qvsky::platform::test
