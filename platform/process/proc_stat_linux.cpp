#include "platform/process/proc_stat_linux.h"

namespace qvsky::platform {

std::vector<std::string_view> StatFieldsAfterName(std::string_view stat) {
    std::vector<std::string_view> fields;
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

}  // namespace qvsky::platform
