// Linux has no table of Windows messages.
#include "platform/error_message/error_message.h"

namespace qvsky::platform {

std::string SystemErrorMessage(uint32_t) { return {}; }

}  // namespace qvsky::platform
