// Test builds only, Linux: the end a power cut brings to the processes of a test's machine.
#pragma once

#include <cstdint>

namespace qvsky::platform::test {

// Ends every process below `rootProcessId` (found by parent links; the root itself stays): each is
// frozen first, until a pass finds none new, so that none of them acts after another has gone, then
// all are killed. Returns how many were ended. The root's own children are left for it to reap.
uint32_t EndProcessesBelow(uint32_t rootProcessId);

}  // namespace qvsky::platform::test
