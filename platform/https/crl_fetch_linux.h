// Linux backend only: the CRL fetch of the HTTPS stand-in, shared with the code-signature stand-in,
// which checks the certificates of a signature as Windows does.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace qvsky::platform {

// The first http URI among the certificate's CRL distribution points; empty when it names none.
std::string CrlUrlOf(X509* certificate);

// Fetches the CRL (DER or PEM) with a separate plain-HTTP transfer (15 s at most); null on failure.
X509_CRL* FetchCrl(const std::string& url);

}  // namespace qvsky::platform
