// The text of the exception being handled, for the entry points that turn any exception into a log
// line or a failed result: its message when it is a standard exception, a fixed text otherwise.
#pragma once

#include <exception>
#include <string>

namespace qvsky::service {

// Call only inside a catch block.
inline std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace qvsky::service
