// The cloud host setting.
#include "service/cloud/cloud_host.h"

#include <cstdlib>

#include "platform/text/text.h"

namespace qvsky::service {

std::u16string CloudApiHost() {
    const char* configured = std::getenv("QVSKY_CLOUD_HOST");
    // An unset or empty variable falls back to the default host; the UTF-8 value is converted to
    // UTF-16.
    return platform::Utf8ToUtf16(configured && *configured ? configured : kDefaultCloudApiHost);
}

}  // namespace qvsky::service
