// A run of the test setup program: the steps that bring a carried installation into the install
// directory through the service program's update-transaction modes, as the product's setup program
// does, departing from a good update where the plan says so. Each step and its result are written
// to the standard error stream as "test setup: STEP" lines.
//
// The carried service program is unpacked into a fresh folder of root's alone below the system's
// temporary folder (TMPDIR on Linux), which the run removes at its end; a run ended from outside (a
// job, a journal's crash or power cut) leaves it behind, so tests point TMPDIR at a folder of their own.
#pragma once

#include <cstdint>
#include <string>

#include "tools/test_setup/setup_payload.h"
#include "tools/test_setup/setup_plan.h"

namespace qvsky::test_setup {

// The steps in order: read-states, arm, stop-service, replace-files, validate-driver, start-service,
// validate. 0 when every step succeeded; 1603 when one failed (from stop-service on after asking the
// recovery program for the rollback); a plan's exit code as it stands. `ownProgram` is started with
// "--linger" for a lingering child.
uint32_t RunSetup(const std::string& installDirectory, const std::string& ownProgram, const Payload& payload,
                  const Plan& plan);

// What a lingering child does: sleeps far longer than any test waits.
[[noreturn]] void SleepFarLonger();

}  // namespace qvsky::test_setup
