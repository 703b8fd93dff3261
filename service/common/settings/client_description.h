// The short description of the client that the cloud's form requests carry: computer name, agent
// version and operating system, each form-encoded.
#pragma once

#include <string>
#include <string_view>

#include "platform/system_info/system_info.h"

namespace qvsky::service {

// "&name=" name (left out when unreadable), "&version=" version, "&os=" operating system.
std::string BuildClientQueryString(std::string_view version,
                                   platform::ISystemInfo& system = platform::SystemInformation());

// Product name (or "Windows"), then the version label or release id, then " (build N)".
std::string DescribeOperatingSystem(platform::ISystemInfo& system = platform::SystemInformation());

// A plain string value of the OS version key as UTF-8; empty when missing.
std::string ReadCurrentVersionValue(std::u16string_view name,
                                    platform::ISystemInfo& system = platform::SystemInformation());

// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);

// Form encoding: unreserved bytes as they are, blank as "+", every other byte as "%XX".
std::string PercentEncode(std::string_view text);

}  // namespace qvsky::service
