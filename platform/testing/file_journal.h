// Test builds only: the crash and power-cut journal of the file-tree facility.
//
// A process that enables the journal appends every change that the facility makes in one watched
// folder (create, write, flush, copy, move, delete, folders, attributes, volume flush) to a journal
// file that all processes of a test share; the processes that change the folder take turns, as the
// update transaction's lock makes them. The first process to enable a journal also keeps a copy of
// the folder as it was (the base). The journal can end the process right after its k-th change
// (counted over all processes): a crash, or a power cut, which is marked in the journal so that
// RebuildAfterPowerCut can then put the folder in the state a disk would hold. At a power cut no
// process may act any more: the process that made the change, and every journaling process that
// comes to its next change, waits for good, so that the test can freeze and end every process of
// the machine it stands for before any of them acts after the cut.
//
// Each record of a file or folder that exists after the change carries its permission bits in
// `attributes` (except a change of attributes), so that the rebuilt folder keeps what may run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsky::platform::test {

// The exit code of a process that the journal ended.
inline constexpr int kJournalStopExitCode = 86;

enum class JournalStop { None, Crash, PowerCut };

struct FileJournalSettings {
    std::string journalPath;
    std::string watchedFolder;
    JournalStop stop = JournalStop::None;
    uint64_t stopAfter = 0;  // the number of the change after which the process ends, from 1
};

// Starts journaling the process's changes; false when the journal or its base cannot be made.
bool EnableFileJournal(const FileJournalSettings& settings);

// Stops journaling in this process.
void DisableFileJournal();

// The number of changes in the journal.
uint64_t JournalChangeCount(const std::string& journalPath);

// A whole file's bytes, read in one go (the journal's copies are of whole programs); empty when it
// cannot be read.
std::string ReadWholeFile(const std::string& path);

// A process of the journal cut the power.
bool JournalPowerCutMarked(const std::string& journalPath);

// The changes k (from 1) that put a file in place at `path` (below the watched folder, "/"-joined):
// its creation, a copy to it, or a move onto it. Nothing when the journal is unusable.
std::optional<std::vector<uint64_t>> ChangesThatPlace(const std::string& journalPath, const std::string& path);

// The disk as a power cut after the first `changes` changes of the journal leaves it: every folder
// and every file with its permission bits (0: unknown) and a file's content, by path below the
// folder ("/"-joined).
struct PowerCutImage {
    struct File {
        std::string content;
        uint32_t permissions = 0;
        // Not empty: the file holds the bytes of this file of the journal's base (`content` is empty).
        std::string baseFile;
        bool operator==(const File&) const = default;
    };
    std::map<std::string, uint32_t> folders;
    std::map<std::string, File> files;
    bool operator==(const PowerCutImage&) const = default;
};

// Nothing when the journal is unusable. The changes after a power-cut mark never count.
std::optional<PowerCutImage> ImageAfterPowerCut(const std::string& journalPath, uint64_t changes);

// The changes k (from 1) after which the disk's image differs from the one after change k - 1: a
// power cut at any other change leaves the disk of the change before it. A file that reached the disk
// again under another name counts as a difference even when its bytes are the same. Nothing when the
// journal is unusable.
std::optional<std::vector<uint64_t>> ChangesThatMoveTheDisk(const std::string& journalPath);

// Rebuilds `folder` from the journal's base and changes as the disk holds it after the power cut
// (or after the last change, when there was none), on the Windows file system's model: name changes
// (create, copy, move, delete, folders) reach the disk in order, and those up to the last flush,
// write-through move or volume flush are kept, later ones undone; a file's content counts as of its
// last flush or write-through write, and content never flushed reads as zeros. The folder itself is
// kept with its permission bits; what it holds is replaced.
bool RebuildAfterPowerCut(const std::string& journalPath, const std::string& folder);

}  // namespace qvsky::platform::test
