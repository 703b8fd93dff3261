// Masking of secrets in the support diagnostics text: values after credential-like key names, and
// runs of exactly 64 hexadecimal digits (digests and tokens).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvsky::service {

// RedactHexTokens of RedactSecretValues; CR and LF then become spaces, so a value cannot start a
// line of its own in the report.
std::string RedactDiagnosticValue(std::string_view text);

// "token" or "key" (any case), optional white space and one quote, then "=" or ":": the value up to
// the next terminator becomes "<redacted-secret>".
std::string RedactSecretValues(std::string_view text);
// A run of exactly 64 hexadecimal digits becomes "<redacted-token>".
std::string RedactHexTokens(std::string_view text);

bool MatchSecretKeyName(std::string_view text, size_t position, size_t& length);
bool IsSecretValueTerminator(char character);

}  // namespace qvsky::service
