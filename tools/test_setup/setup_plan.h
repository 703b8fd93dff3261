// The plan of a test setup program: how a run departs from a good update, one directive per line
// (blank lines ignored):
//   fail STEP        the step fails without acting
//   hang STEP        at the step's start the program sleeps far longer than any test waits
//   exit STEP CODE   at the step's start the program exits with CODE
//   linger STEP      at the step's start the program leaves a child sleeping as long, and goes on
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qvsky::test_setup {

enum class Step { ReadStates, Arm, StopService, ReplaceFiles, ValidateDriver, StartService, Validate };

enum class DirectiveKind { Fail, Hang, Exit, Linger };

struct Directive {
    DirectiveKind kind = DirectiveKind::Fail;
    Step step = Step::ReadStates;
    uint32_t code = 0;  // of an exit
};

using Plan = std::vector<Directive>;

// "read-states", "arm", "stop-service", "replace-files", "validate-driver", "start-service", "validate".
std::string_view StepName(Step step);

// The directives in the order of the text; nothing when a line names an unknown directive or step,
// lacks its arguments or has more.
std::optional<Plan> ParsePlan(std::string_view text);

}  // namespace qvsky::test_setup
