/*
 * Normalises country codes and organisation numbers, and matches a certificate subject against an
 * expected registration. Both normalisers drop blanks and strip or fold formatting. They return
 * empty on any other character or a wrong length, and SignerMatches treats an empty expected value
 * as no match. A subject matches by its jurisdiction country together with its serial number, or
 * else by a trade-register organisation identifier.
 */
#include "service/trust/signer_match.h"

namespace qvsky::service {
namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::string NormalizeSignerCountry(std::string_view text) {
    std::string country;
    for (char c : text) {
        if (IsBlank(c)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Any other byte empties the result at once, such as a digit, a hyphen or either byte of a
        // non-ASCII letter, rather than being skipped.
        if (c < 'A' || c > 'Z') return {};
        country.push_back(c);
    }
    return country.size() == 2 ? country : std::string();
}

std::string NormalizeSignerOrganisationNumber(std::string_view text) {
    std::string number;
    for (const char c : text) {
        if (IsBlank(c) || c == '-') continue;
        if (c < '0' || c > '9') return {};
        number.push_back(c);
    }
    return number.size() == 10 ? number : std::string();
}

bool SignerMatches(std::string_view jurisdictionCountry, std::string_view serialNumber,
                   std::string_view organizationIdentifier, std::string_view expectedCountry,
                   std::string_view expectedOrganisationNumber) {
    const std::string country = NormalizeSignerCountry(expectedCountry);
    const std::string number = NormalizeSignerOrganisationNumber(expectedOrganisationNumber);
    // Without this, an invalid expected value would normalise to empty and match a certificate
    // whose fields are also empty or invalid.
    if (country.empty() || number.empty()) return false;
    if (NormalizeSignerCountry(jurisdictionCountry) == country &&
        NormalizeSignerOrganisationNumber(serialNumber) == number)
        return true;
    // The registration form of ETSI EN 319 412-1: "NTR", the country, "-", the number.
    const std::string_view id = organizationIdentifier;
    // Three letters, two country letters and the hyphen take 6 characters, so at least one more
    // character is needed for a number.
    if (id.size() < 7) return false;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(id[0]) != 'N' || upper(id[1]) != 'T' || upper(id[2]) != 'R') return false;
    // For example, "ntrse-559123-4567" passes: "ntr" upper-cases to NTR, "se" normalises to SE,
    // id[5] is '-', and "559123-4567" normalises to 5591234567.
    return NormalizeSignerCountry(id.substr(3, 2)) == country && id[5] == '-' &&
           NormalizeSignerOrganisationNumber(id.substr(6)) == number;
}

}  // namespace qvsky::service
