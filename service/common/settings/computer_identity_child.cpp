// Test helper: writes this machine's computer identity to the file named by its argument.
#include <exception>

#include "platform/file/file.h"
#include "platform/win_error.h"
#include "service/common/settings/computer_identity.h"

int main(int argc, char** argv) {
    if (argc != 2) return static_cast<int>(qvsky::platform::kErrorInvalidParameter);
    try {
        return qvsky::platform::AppendToFile(argv[1], qvsky::service::GetComputerIdentity()) ? 0 : 1;
    } catch (const std::exception&) {
        return 2;
    }
}
