// update_crash_case WORK PROGRAMS good|bad none|crash|power CHANGE: runs one case of the
// crash-point tables (test builds only, as root). Prints what went wrong, one line each, and exits 0
// when the case passed, 1 when it did not, 2 on a wrong command line. After the run without a stop
// it prints "changes N", the number of file changes of the whole update.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/file_journal.h"
#include "tools/update_crash_tables/crash_case.h"

namespace {

using namespace qvsky;
using platform::test::JournalStop;

bool ParseCase(const std::vector<std::string_view>& words, crash_tables::CrashCase& crashCase) {
    if (words[0] == "good")
        crashCase.update = crash_tables::Update::Good;
    else if (words[0] == "bad")
        crashCase.update = crash_tables::Update::Bad;
    else
        return false;
    if (words[1] == "none")
        crashCase.stop = JournalStop::None;
    else if (words[1] == "crash")
        crashCase.stop = JournalStop::Crash;
    else if (words[1] == "power")
        crashCase.stop = JournalStop::PowerCut;
    else
        return false;
    const auto [end, error] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), crashCase.change);
    return error == std::errc() && end == words[2].data() + words[2].size() &&
           (crashCase.change == 0) == (crashCase.stop == JournalStop::None);
}

}  // namespace

int main(int argc, char** argv) {
    crash_tables::CrashCase crashCase;
    if (argc != 6 || !ParseCase({argv[3], argv[4], argv[5]}, crashCase)) {
        std::fputs("usage: update_crash_case WORK PROGRAMS good|bad none|crash|power CHANGE\n", stderr);
        return 2;
    }
    const std::vector<std::string> failures =
        crash_tables::RunCrashCase(crashCase, argv[1], argv[2], QVSKY_SERVICE_MANAGER_PROGRAM);
    for (const std::string& failure : failures) std::printf("case failed: %s\n", failure.c_str());
    if (crashCase.stop == JournalStop::None) {
        std::printf("changes %llu\n", static_cast<unsigned long long>(
                                          platform::test::JournalChangeCount(crash_tables::JournalPath(argv[1]))));
    }
    return failures.empty() ? 0 : 1;
}
