// Test-only, Linux: runs some of the calling test program's own tests again in a child process as
// the unprivileged user "nobody", for tests of what a user other than root may and may not do.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process/child_setup_linux.h"

extern char** environ;

namespace qvsky::platform::test {

inline constexpr unsigned kNobodyId = 65534;

// Makes the calling process nobody, without supplementary groups; false when it cannot. Safe between
// fork and exec.
inline bool BecomeNobody() { return TakeCredentials(kNobodyId, kNobodyId, nullptr, 0); }

// Starts this program again as nobody with `--gtest_filter=FILTER` and `MARKER=1` in its environment
// (so the child's tests know they are the child) and waits for it. Returns its exit status: 0 when
// its tests passed, 10 when the user could not be changed, 11 when the program could not be run,
// -1 when it did not exit normally. Needs root.
inline int RunTestsAsNobody(const std::string& filter, const std::string& marker) {
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls, since the test program has threads. The leak checker is off in the
    // child: it cannot read its parent's maps as another user.
    std::vector<std::string> variables{marker + "=1", "ASAN_OPTIONS=detect_leaks=0"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("ASAN_OPTIONS=", 0) != 0) variables.emplace_back(*entry);
    }
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string filterArgument = "--gtest_filter=" + filter;
    char program[] = "/proc/self/exe";
    char* const arguments[] = {program, filterArgument.data(), nullptr};

    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!BecomeNobody()) _exit(10);
        execve(program, arguments, environment.data());
        _exit(11);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// True when this process runs as root and so may start a child as nobody.
inline bool IsRoot() { return geteuid() == 0; }

// True when this process runs as root (by its real user id).
inline bool IsRealRoot() { return getuid() == 0; }

}  // namespace qvsky::platform::test
