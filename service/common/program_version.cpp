// The version of this build of the service program; nothing else lives in this unit, so a test
// program that defines ProgramVersion itself never pulls it in.
#include "service/common/program_version.h"

namespace qvsky::service {

const char* ProgramVersion() { return "4.0.6.0"; }

}  // namespace qvsky::service
