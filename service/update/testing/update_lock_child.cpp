// A process that takes the update transaction lock of the installation INSTALL, for the lock tests:
//   hold INSTALL MARKER MS  takes the lock, creates MARKER, holds the lock MS milliseconds, releases
//                           it, exits 0
//   die INSTALL MARKER      takes the lock, creates MARKER and ends without releasing it (as when killed)
//   take INSTALL MS         waits up to MS milliseconds; exits 0 when it got the lock, else with the error
// Exits with 2 on a mode it does not know, with 1 when the lock could not be taken for hold or die.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "service/update/update_transaction_store.h"

namespace {

bool ParseNumber(std::string_view text, uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvsky::service;
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    uint32_t number = 0;
    if (args.size() == 3 && args[0] == "take" && ParseNumber(args[2], number)) {
        const UpdateTransactionLock lock = AcquireUpdateTransactionLock(std::string(args[1]), number);
        return lock.held ? 0 : static_cast<int>(LockFailureExitCode(lock));
    }
    const bool hold = args.size() == 4 && args[0] == "hold" && ParseNumber(args[3], number);
    const bool die = args.size() == 3 && args[0] == "die";
    if (!hold && !die) return 2;
    // Static, so that a dying holder ends still holding the lock with its handle reachable.
    static UpdateTransactionLock lock = AcquireUpdateTransactionLock(std::string(args[1]), 1000);
    if (!lock.held || !qvsky::platform::AppendToFile(std::string(args[2]), "held")) return 1;
    if (die) std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(number));
    return 0;
}
