// The code-signature stand-in: a detached CMS signature appended to the file, checked with OpenSSL
// in the order Windows checks an Authenticode signature: the signature over the content, the chain
// to a trusted root with the code-signing usage, then the revocation status of every certificate
// below the root. A CRL comes from the cache while it is current, else from the distribution point
// the certificate names; a status that cannot be told refuses the file, as on Windows.
#include "platform/code_signature/code_signature_linux.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/code_signature/code_signature.h"
#include "platform/file/errno_linux.h"
#include "platform/https/crl_fetch_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/sha256/sha256.h"

namespace qvsky::platform {
namespace {

// The checked reader of the trailer: a read that needs more than is left fails and does not move.
class TrailerCursor {
public:
    explicit TrailerCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool Take(size_t count, std::span<const uint8_t>& taken) {
        if (count > bytes_.size() - offset_) return false;
        taken = bytes_.subspan(offset_, count);
        offset_ += count;
        return true;
    }

    bool AtEnd() const { return offset_ == bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

// Refuses a file larger than this before reading it: no program of the product is near it.
constexpr off_t kMaxSignedFileSize = off_t(1) << 31;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;

void FreeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using Certificates = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;
// A stack of certificates that someone else owns: only the stack is freed.
void FreeStackOnly(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }
using BorrowedCertificates = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeStackOnly>>;

std::string CrlCacheDirectory() { return StateDirectory() + "/code-signing-crls"; }

// A machine-wide store is read only when it is root's and no one else can write it.
bool StoreIsSafe(const struct stat& info, bool directory) {
    const bool rightKind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    return rightKind && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool PathIsSafe(const std::string& path, bool directory) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && StoreIsSafe(info, directory);
}

// The whole of the open file, or the Windows error number of the failure.
uint32_t ReadSignedFile(const ProgramFile& file, std::vector<uint8_t>& bytes) {
    struct stat info {};
    if (fstat(static_cast<int>(file.NativeFile()), &info) != 0) return WindowsErrorFromErrno(errno, file.Path());
    if (info.st_size > kMaxSignedFileSize) return 5;  // ERROR_ACCESS_DENIED: not a program file
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        size_t count = 0;
        if (!file.ReadAt(done, bytes.data() + done, bytes.size() - done, count)) {
            return WindowsErrorFromErrno(errno, file.Path());
        }
        if (count == 0) return 38;  // ERROR_HANDLE_EOF: it shrank
        done += count;
    }
    return 0;
}

// The self-signed certificates of the roots file; an unsafe or missing file trusts nothing.
Store LoadTrustedRoots() {
    Store store(X509_STORE_new());
    if (!store) return store;
    const std::string path = CodeSigningRootsPath();
    if (!PathIsSafe(path, false)) return store;
    Bio file(BIO_new_file(path.c_str(), "r"));
    if (!file) return store;
    while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
        if (X509_check_issued(certificate, certificate) == X509_V_OK) X509_STORE_add_cert(store.get(), certificate);
        X509_free(certificate);
    }
    ERR_clear_error();
    return store;
}

int32_t ResultOfChainError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return kCertExpired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            return kCertChaining;
        case X509_V_ERR_INVALID_PURPOSE:
            return kCertWrongUsage;
        default:
            return kCertUntrustedRoot;
    }
}

// Code signing must be allowed for the signer and by every extended usage above it.
bool UsageAllowsCodeSigning(STACK_OF(X509) * chain) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const bool hasExtendedUsage = (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
        if (i == 0 && (!hasExtendedUsage || (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0))
            return false;
        if (hasExtendedUsage && (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) return false;
    }
    return true;
}

// A CRL counts when the issuer signed it and it is current (a CRL without a next update never is).
bool CrlIsCurrentFor(X509_CRL* crl, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    return key && X509_CRL_verify(crl, key) == 1 &&
           X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
           X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) < 0 && nextUpdate &&
           X509_cmp_current_time(nextUpdate) > 0;
}

Crl ReadCachedCrl(const std::string& path) {
    if (!PathIsSafe(CrlCacheDirectory(), true) || !PathIsSafe(path, false)) return nullptr;
    Bio file(BIO_new_file(path.c_str(), "rb"));
    Crl crl(file ? d2i_X509_CRL_bio(file.get(), nullptr) : nullptr);
    ERR_clear_error();
    return crl;
}

bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Keeps a fetched CRL (root-only, on disk before this returns). A cache that is not safe is left
// alone; the CRL is then fetched again next time.
void CacheCrl(X509_CRL* crl, const std::string& path) {
    const std::string directory = CrlCacheDirectory();
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (!PathIsSafe(directory, true)) return;
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(crl, &der);
    if (length <= 0) return;
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0;
    for (int done = 0; written && done < length;) {
        const ssize_t count = ::write(fd, der + done, static_cast<size_t>(length - done));
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        done += written ? static_cast<int>(count) : 0;
    }
    OPENSSL_free(der);
    if (fd >= 0) {
        written = written && fsync(fd) == 0;
        ::close(fd);
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    SyncPath(directory, O_RDONLY | O_DIRECTORY);
}

// 0 when the certificate is known not to be revoked by its issuer's current CRL.
int32_t RevocationOf(X509* certificate, X509* issuer) {
    const std::string url = CrlUrlOf(certificate);
    if (url.empty()) return kCertRevocationFailure;
    const std::string cachePath = CodeSigningCrlCachePath(url);
    Crl crl = ReadCachedCrl(cachePath);
    if (!crl || !CrlIsCurrentFor(crl.get(), issuer)) {
        crl.reset(FetchCrl(url));
        if (!crl || !CrlIsCurrentFor(crl.get(), issuer)) {
            ERR_clear_error();
            return kCertRevocationFailure;
        }
        CacheCrl(crl.get(), cachePath);
    }
    X509_REVOKED* entry = nullptr;
    return X509_CRL_get0_by_cert(crl.get(), &entry, certificate) == 0 ? kTrustSuccess : kCertRevoked;
}

std::string SubjectAttribute(X509* certificate, const char* oid) {
    std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> object(OBJ_txt2obj(oid, 1));
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = object && subject ? X509_NAME_get_index_by_OBJ(subject, object.get(), -1) : -1;
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    std::string text;
    if (length > 0) text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

CodeSignatureCheck VerifySignedFile(const ProgramFile& file) {
    CodeSignatureCheck check;
    std::vector<uint8_t> bytes;
    if (const uint32_t error = ReadSignedFile(file, bytes); error != 0) {
        check.verification = static_cast<int32_t>(error);
        return check;
    }
    const std::optional<SignedFileParts> parts = SplitSignedFile(bytes);
    if (!parts) return check;  // no signature

    // The signature must be exactly one DER object filling its place.
    const unsigned char* der = parts->signature.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(parts->signature.size())));
    if (!cms || der != parts->signature.data() + parts->signature.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        ERR_clear_error();
        return check;
    }

    // The signature over the content, by the certificate the signature names.
    Bio content(BIO_new_mem_buf(parts->content.data(), static_cast<int>(parts->content.size())));
    if (!content ||
        CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        check.verification = kTrustBadDigest;
        return check;
    }
    const BorrowedCertificates signers(CMS_get0_signers(cms.get()));
    X509* signer = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (signer == nullptr) {
        check.verification = kTrustNoSignature;
        return check;
    }

    // The chain from the signer to a trusted root, with the certificates the signature carries.
    Store roots = LoadTrustedRoots();
    Certificates carried(CMS_get1_certs(cms.get()));
    StoreContext context(X509_STORE_CTX_new());
    if (!roots || !context || X509_STORE_CTX_init(context.get(), roots.get(), signer, carried.get()) != 1) {
        check.verification = kCertUntrustedRoot;
        return check;
    }
    if (X509_verify_cert(context.get()) != 1) {
        check.verification = ResultOfChainError(X509_STORE_CTX_get_error(context.get()));
    } else if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get()); !UsageAllowsCodeSigning(chain)) {
        check.verification = kCertWrongUsage;
    } else {
        check.verification = kTrustSuccess;
        for (int i = 0; check.verification == kTrustSuccess && i + 1 < sk_X509_num(chain); ++i)
            check.verification = RevocationOf(sk_X509_value(chain, i), sk_X509_value(chain, i + 1));
    }
    ERR_clear_error();
    if (check.verification == kTrustSuccess) {
        check.signerFound = true;
        check.jurisdictionCountry = SubjectAttribute(signer, kOidJurisdictionCountry);
        check.serialNumber = SubjectAttribute(signer, kOidSerialNumber);
        check.organizationIdentifier = SubjectAttribute(signer, kOidOrganizationIdentifier);
    }
    return check;
}

class LinuxCodeSignatureTrust final : public ICodeSignatureTrust {
public:
    CodeSignatureCheck Verify(const std::string& path) override {
        ProgramFile file;
        if (const uint32_t error = file.Open(path); error != 0) {
            CodeSignatureCheck check;
            check.verification = static_cast<int32_t>(error);
            return check;
        }
        return VerifySignedFile(file);
    }

    CodeSignatureCheck VerifyOpenFile(const ProgramFile& file) override { return VerifySignedFile(file); }
};

}  // namespace

std::optional<SignedFileParts> SplitSignedFile(std::span<const uint8_t> file) {
    if (file.size() < kSignatureTrailerSize) return std::nullopt;
    TrailerCursor whole(file);
    std::span<const uint8_t> body, length, magic;
    if (!whole.Take(file.size() - kSignatureTrailerSize, body) || !whole.Take(4, length) || !whole.Take(8, magic) ||
        std::memcmp(magic.data(), kSignatureTrailerMagic, 8) != 0)
        return std::nullopt;
    const uint32_t signatureSize =
        uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 | uint32_t(length[3]) << 24;
    if (signatureSize == 0 || signatureSize > kMaxSignatureSize || signatureSize > body.size()) return std::nullopt;
    TrailerCursor signedPart(body);
    SignedFileParts parts;
    if (!signedPart.Take(body.size() - signatureSize, parts.content) ||
        !signedPart.Take(signatureSize, parts.signature))
        return std::nullopt;
    return parts;
}

std::string SignatureTrailerFor(std::string_view signature) {
    if (signature.empty() || signature.size() > kMaxSignatureSize) return {};
    std::string trailer(signature);
    const auto size = static_cast<uint32_t>(signature.size());
    for (int shift = 0; shift < 32; shift += 8) trailer.push_back(static_cast<char>((size >> shift) & 0xFF));
    trailer.append(kSignatureTrailerMagic, 8);
    return trailer;
}

std::string CodeSigningRootsPath() { return StateDirectory() + "/code-signing-roots.pem"; }

std::string CodeSigningCrlCachePath(std::string_view url) {
    const auto digest = Sha256Of(url);
    return CrlCacheDirectory() + "/" + (digest ? ToLowerHex(*digest) : std::string("unnamed")) + ".crl";
}

ICodeSignatureTrust& SystemCodeSignatureTrust() {
    static LinuxCodeSignatureTrust trust;
    return trust;
}

}  // namespace qvsky::platform
