// The computer identity: a stable, anonymous fingerprint of the machine, the SHA-256 of a text
// built from the machine GUID, the CPUID signature, selected SMBIOS fields and system facts. The
// composition of that text is a contract: the desktop program derives the same value from it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_info/system_info.h"

namespace qvsky::service {

struct ComputerIdentitySources {
    std::string processorText;
    std::string firmwareText;
    std::string systemText;
    std::string machineGuidText;
};

std::string ReadProcessorSignature(platform::ISystemInfo& system);
// Every structure and string is checked against the table's end: a short or hostile table gives
// a shorter text, never a read beyond it.
std::string ReadFirmwareSignature(platform::ISystemInfo& system);
std::string ReadSystemSignature(platform::ISystemInfo& system);

ComputerIdentitySources CollectComputerIdentitySources(platform::ISystemInfo& system);

// 64 lower-case hex digits. Throws std::runtime_error when every source is empty or hashing fails.
std::string ComputerIdentity(const ComputerIdentitySources& sources);

std::string GenerateComputerIdentity(platform::ISystemInfo& system);

// Keeps the first successful result; a failed computation stores nothing, so the next call tries
// again. Concurrent first callers wait for the one that computes.
class ComputerIdentityCache {
public:
    std::string Get(const std::function<std::string()>& generate);

private:
    std::mutex mutex_;
    std::optional<std::string> identity_;
};

// The process-wide identity, computed once from this machine; a failed computation is retried by
// the next call.
std::string GetComputerIdentity();

}  // namespace qvsky::service
