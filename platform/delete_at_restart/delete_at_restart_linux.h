// Linux only: the stand-in service manager's boot runs the deletions that were scheduled for the
// next start.
#pragma once

#include <string>
#include <vector>

namespace qvsky::platform {

// The paths scheduled now, in order; empty when the list is missing or refused.
std::vector<std::string> PendingDeletesAtRestart();

// Deletes every scheduled file (one already gone is fine) and empties the list.
void RunDeletesAtRestart();

}  // namespace qvsky::platform
