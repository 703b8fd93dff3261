#include "platform/program_names/program_names.h"

namespace qvsky::platform {

const char kDesktopProgramFileName[] = "QVSkyDesktop";

std::string FoldFileNameCase(std::string_view text) { return std::string(text); }

}  // namespace qvsky::platform
