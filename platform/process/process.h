// Child processes: start a program with arguments, wait for its exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/handles/handles.h"

namespace qvsky::platform {

// Starts `program` with `arguments` (each passed as one argument, quoted as needed). Returns a
// handle for WaitForProcessExit, or null on failure. Close it with CloseNativeHandle.
NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments);

// The exit code once the process has ended within `timeoutMs`; nothing on a time-out or failure.
std::optional<uint32_t> WaitForProcessExit(NativeHandle process, uint32_t timeoutMs);

uint32_t CurrentProcessId();

}  // namespace qvsky::platform
