// Feeds arbitrary bytes to the log-line reader: a hand-edited or damaged log file must read back
// without a crash and within the entry limits.
#include <cstdint>
#include <string_view>

#include "service/common/log_reader.h"
#include "service/common/service_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto entry = qvsky::service::ParseLogLine(std::string_view(reinterpret_cast<const char*>(data), size));
    if (entry && (entry->message.size() > qvsky::agent_contract::kMaxTextSize ||
                  entry->category.size() > qvsky::agent_contract::kMaxTextSize)) {
        __builtin_trap();
    }
    return 0;
}
