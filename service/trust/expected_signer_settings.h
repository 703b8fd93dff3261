// The expected signer of program files and update packages: the product maker's company
// registration. Fixed settings of the service program, with no override, so that nothing on the
// machine can name another signer; the diagnostics summary reports them. The test signing
// certificates carry the same registration.
#pragma once

#include <string_view>

namespace qvsky::service {

struct ExpectedSignerSettings {
    std::string_view jurisdictionCountry;  // two letters
    std::string_view organizationNumber;   // ten digits, a hyphen allowed
};

inline constexpr ExpectedSignerSettings kExpectedSigner{"SE", "559123-4567"};

}  // namespace qvsky::service
