// Linux backend only: where the stand-ins keep their sockets, lock files and state. Settings with
// defaults, so that tests can point them at a temporary folder.
#pragma once

#include <string>

namespace qvsky::platform {

// QVSKY_RUNTIME_DIR, else /run/qvsky. Created (mode 0755) when missing.
std::string RuntimeDirectory();

// QVSKY_STATE_DIR, else /var/lib/qvsky. Created (mode 0700) when missing.
std::string StateDirectory();

}  // namespace qvsky::platform
