// The version of this build of the service program; nothing else lives in this unit, so a test
// program of another version links the same source built with its own QVSKY_PROGRAM_VERSION.
#include "service/common/program_version.h"

namespace qvsky::service {

const char* ProgramVersion() { return QVSKY_PROGRAM_VERSION; }

}  // namespace qvsky::service
