// Appends numbered lines to the service log beside a given program path, as a second process
// writing at the same time as others: log_append_child <program path> <tag> <count>.
#include <string>

#include "platform/win_error.h"
#include "service/common/log_file.h"
#include "service/common/module_paths.h"

int main(int argc, char** argv) {
    if (argc != 4) return static_cast<int>(qvsky::platform::kErrorInvalidParameter);
    qvsky::service::InitLogFilePath(argv[1]);
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        if (!qvsky::service::AppendLogLine(std::string(argv[2]) + " line " + std::to_string(i))) return 1;
    }
    return 0;
}
