// Test-only, Linux: one case of the crash-point tables. A fresh root-only installation in a work
// folder of its own (with its own state and runtime folders) under a stand-in service manager of its
// own that runs "QVSkyAPI" and "QVWarden", with the dormant recovery task; an update staged and
// handed to a monitor copy as the service hands it off, journaled, and interrupted at one file
// change by a crash or a power cut (or not at all: the counting run); then the recovery the system
// runs, and the checks of what it left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/file_journal.h"
#include "tools/update_crash_tables/installation.h"

namespace qvsky::crash_tables {

struct CrashCase {
    Update update = Update::Good;
    platform::test::JournalStop stop = platform::test::JournalStop::None;
    uint64_t change = 0;  // the change the case stops after, from 1 (0 without a stop)
};

// The journal of a case's work folder.
std::string JournalPath(const std::string& workFolder);

// Runs the case in `workFolder` (made here) with the programs of `programsFolder` and the stand-in
// manager `managerProgram`. Sets this process's runtime and state folders: one case per process.
// Returns what went wrong; nothing when the case passed.
std::vector<std::string> RunCrashCase(const CrashCase& crashCase, const std::string& workFolder,
                                      const std::string& programsFolder, const std::string& managerProgram);

}  // namespace qvsky::crash_tables
