// Test programs only: turns the file journal on from the environment before main runs, so that a
// test can journal every process of an update (the monitor copy, the setup program and the modes it
// runs inherit the variables) without a command-line switch in any of them.
//
//   QVSKY_FILE_JOURNAL         the journal file (unset: no journal)
//   QVSKY_FILE_JOURNAL_FOLDER  the watched folder
//   QVSKY_FILE_JOURNAL_STOP    unset: no stop; "crash:K" or "power:K" ends the process after change K
//
// A journal that cannot be enabled ends the program at once with kJournalStopExitCode, so that a
// test never mistakes an unjournaled run for a journaled one.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/testing/file_journal.h"

namespace qvsky::platform::test {
namespace {

std::optional<FileJournalSettings> SettingsFromEnvironment(const char* journal) {
    FileJournalSettings settings;
    settings.journalPath = journal;
    const char* folder = std::getenv("QVSKY_FILE_JOURNAL_FOLDER");
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    settings.watchedFolder = folder;
    const char* stop = std::getenv("QVSKY_FILE_JOURNAL_STOP");
    if (stop == nullptr) return settings;
    const std::string_view text(stop);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view kind = text.substr(0, colon);
    const std::string_view count = text.substr(colon + 1);
    if (kind == "crash") {
        settings.stop = JournalStop::Crash;
    } else if (kind == "power") {
        settings.stop = JournalStop::PowerCut;
    } else {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), settings.stopAfter);
    if (error != std::errc() || end != count.data() + count.size() || settings.stopAfter == 0) return std::nullopt;
    return settings;
}

bool EnableFromEnvironment() {
    const char* journal = std::getenv("QVSKY_FILE_JOURNAL");
    if (journal == nullptr || *journal == '\0') return false;
    const std::optional<FileJournalSettings> settings = SettingsFromEnvironment(journal);
    if (!settings || !EnableFileJournal(*settings)) {
        WriteStandardErrorLine("file journal: cannot enable the journal of QVSKY_FILE_JOURNAL");
        std::_Exit(kJournalStopExitCode);
    }
    return true;
}

[[maybe_unused]] const bool g_enabled = EnableFromEnvironment();

}  // namespace
}  // namespace qvsky::platform::test
