// Linux backend only: where the stand-ins keep their sockets, lock files and state. Settings with
// defaults, so that tests can point them at a temporary folder.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

// QVSKY_RUNTIME_DIR, else /run/qvsky. Created (mode 0755) when missing.
std::string RuntimeDirectory();

// QVSKY_STATE_DIR, else /var/lib/qvsky. Created (mode 0700) when missing.
std::string StateDirectory();

// The calling user's own folder for the objects of its session ("Local\" mutexes, local socket
// servers): "qvsky" in XDG_RUNTIME_DIR (when it is an absolute path), else "qvsky-" and the real
// user id in the temporary folder (TMPDIR, else /tmp). Never the machine's runtime folder, which
// only root may write. Created (mode 0700) when missing. 0 with its path; 5 when it is not a folder
// (a link is not) of this user that nobody else may enter, since another user could then take or
// squat this user's objects; or the error of its creation.
uint32_t UserRuntimeDirectory(std::string& directory);

// Reads a file of the state folder that decides what root does (who programs are started as, what
// the registry holds). 0 with its text; 2 when it does not exist; 5 when it is not a regular file of
// root (or of the caller, when `callerMayOwn`) that only its owner may write; else the error of
// reading it. A link is not followed.
uint32_t ReadProtectedStateFile(const std::string& path, bool callerMayOwn, std::string& text);

}  // namespace qvsky::platform
