// QVSkySignFile: signs a program file for the Linux stand-in of code signatures. Writes OUTPUT as
// INPUT's bytes followed by a detached CMS signature over them (SHA-256, the signer's certificate
// and chain included) behind the signature trailer. Windows programs are signed with osslsigncode.
//   QVSkySignFile --certs CERTS.pem --key KEY.pem INPUT OUTPUT
// CERTS.pem holds the signing certificate first, then the certificates of its chain.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/code_signature/code_signature_linux.h"

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "QVSkySignFile: %s\n", message.c_str());
    ERR_print_errors_fp(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string certsPath, keyPath, input, output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--certs" && i + 1 < argc) {
            certsPath = argv[++i];
        } else if (arg == "--key" && i + 1 < argc) {
            keyPath = argv[++i];
        } else if (input.empty()) {
            input = arg;
        } else if (output.empty()) {
            output = arg;
        } else {
            return Fail("unexpected argument " + arg);
        }
    }
    if (certsPath.empty() || keyPath.empty() || input.empty() || output.empty())
        return Fail("usage: QVSkySignFile --certs CERTS.pem --key KEY.pem INPUT OUTPUT");

    std::ifstream in(input, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return Fail("cannot read " + input);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    if (qvsky::platform::SplitSignedFile(bytes)) return Fail(input + " is signed already");

    BIO* certsFile = BIO_new_file(certsPath.c_str(), "r");
    BIO* keyFile = BIO_new_file(keyPath.c_str(), "r");
    X509* signer = certsFile ? PEM_read_bio_X509(certsFile, nullptr, nullptr, nullptr) : nullptr;
    STACK_OF(X509)* chain = sk_X509_new_null();
    while (X509* certificate = signer ? PEM_read_bio_X509(certsFile, nullptr, nullptr, nullptr) : nullptr)
        sk_X509_push(chain, certificate);
    ERR_clear_error();
    EVP_PKEY* key = keyFile ? PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms =
        signer && key && data ? CMS_sign(signer, key, chain, data, CMS_BINARY | CMS_DETACHED) : nullptr;
    unsigned char* der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    std::string trailer;
    if (length > 0)
        trailer = qvsky::platform::SignatureTrailerFor(std::string_view(reinterpret_cast<char*>(der), length));
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
    X509_free(signer);
    BIO_free(keyFile);
    BIO_free(certsFile);
    if (trailer.empty()) return Fail("cannot sign " + input + " with " + certsPath);

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << content << trailer;
    out.close();
    if (!out) return Fail("cannot write " + output);
    return 0;
}
