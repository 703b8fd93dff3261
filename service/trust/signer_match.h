// Whether a signing certificate's subject names the expected company registration: the
// jurisdiction country with the serial number, or an organisation identifier of a national trade
// register ("NTR", country, "-", number).
#pragma once

#include <string>
#include <string_view>

namespace qvsky::service {

// Upper-case two-letter country code, blanks dropped; empty when the text is no such code.
std::string NormalizeSignerCountry(std::string_view text);

// Ten digits, blanks and hyphens dropped; empty when the text is no such number.
std::string NormalizeSignerOrganisationNumber(std::string_view text);

bool SignerMatches(std::string_view jurisdictionCountry, std::string_view serialNumber,
                   std::string_view organizationIdentifier, std::string_view expectedCountry,
                   std::string_view expectedOrganisationNumber);

}  // namespace qvsky::service
