// Everything the desktop runs from Qt's event loop goes through RunGuarded: an exception becomes the
// warning line "<owner> <what> failed: <text>" and never reaches the loop.
#pragma once

#include <QtGlobal>
#include <exception>

namespace qvsky::desktop {

template <typename Operation>
void RunGuarded(const char* owner, const char* what, Operation&& operation) noexcept {
    try {
        operation();
    } catch (const std::exception& error) {
        qWarning("%s %s failed: %s", owner, what, error.what());
    } catch (...) {
        qWarning("%s %s failed with an unknown error", owner, what);
    }
}

}  // namespace qvsky::desktop
