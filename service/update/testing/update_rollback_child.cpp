// A process that rolls an installation back from its snapshot under the file journal, for the
// interruption tests:  update_rollback_child INSTALL JOURNAL none|crash|power K DIGEST
// DIGEST is the built-in digest that trusts the test's service program. Exits 0 when the rollback
// succeeded, 1 when it failed, 2 on bad arguments, 86 when the journal ended it.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/file_journal.h"
#include "service/update/rollback_snapshot.h"

int main(int argc, char** argv) {
    using namespace qvsky;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() != 5) return 2;
    platform::test::FileJournalSettings journal{args[1], args[0], platform::test::JournalStop::None, 0};
    if (args[2] == "crash") journal.stop = platform::test::JournalStop::Crash;
    if (args[2] == "power") journal.stop = platform::test::JournalStop::PowerCut;
    const auto [end, error] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), journal.stopAfter);
    if (error != std::errc() || end != args[3].data() + args[3].size()) return 2;
    if (!platform::test::EnableFileJournal(journal)) return 1;

    service::SnapshotChecks checks;
    checks.trust.productSigner = [](const platform::ProgramFile&) { return false; };
    checks.trust.builtInSha256 = args[4];
    std::vector<service::SnapshotEntry> entries;
    const bool restored = service::ReadSnapshotManifest(args[0], entries) &&
                          service::VerifyRollbackSnapshot(args[0], entries, checks) &&
                          service::RestoreRollbackSnapshot(args[0], entries, checks);
    return restored ? 0 : 1;
}
