// Authenticode trust through WinTrust: the generic verify action with the whole chain's revocation
// checked, the signing certificate taken from the trust state, and the state closed on every path.
#include "platform/code_signature/code_signature.h"

#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>

#include <softpub.h>

#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The subject attribute of the given OID as CertGetNameStringW renders it; empty when the length
// query and the read disagree or the text is not terminated.
std::string GetCertificateSubjectAttribute(PCCERT_CONTEXT certificate, const char* oid) {
    void* type = const_cast<char*>(oid);
    const DWORD length = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, type, nullptr, 0);
    if (length <= 1) return {};
    std::vector<wchar_t> text(length);
    if (CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, type, text.data(), length) != length ||
        text[length - 1] != L'\0')
        return {};
    return FromWide(std::wstring_view(text.data(), length - 1));
}

// The check of the file at `path`, read through `handle` when one is given (WinTrust then opens
// nothing itself) and from its start.
CodeSignatureCheck VerifyFile(const std::string& path, HANDLE handle) {
    const std::wstring widePath = ToWide(path);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = widePath.c_str();
    file.hFile = handle;
    LARGE_INTEGER start{};
    if (handle != nullptr && !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) {
        CodeSignatureCheck check;
        check.verification = static_cast<int32_t>(GetLastError());
        return check;
    }
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG | WTD_USE_DEFAULT_OSVER_CHECK;  // 0x500

    CodeSignatureCheck check;
    check.verification = static_cast<int32_t>(WinVerifyTrust(nullptr, &action, &data));
    if (check.verification == kTrustSuccess) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* certificate = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (certificate && certificate->pCert) {
            check.signerFound = true;
            check.jurisdictionCountry = GetCertificateSubjectAttribute(certificate->pCert, kOidJurisdictionCountry);
            check.serialNumber = GetCertificateSubjectAttribute(certificate->pCert, kOidSerialNumber);
            check.organizationIdentifier =
                GetCertificateSubjectAttribute(certificate->pCert, kOidOrganizationIdentifier);
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return check;
}

class WindowsCodeSignatureTrust final : public ICodeSignatureTrust {
public:
    CodeSignatureCheck Verify(const std::string& path) override { return VerifyFile(path, nullptr); }

    CodeSignatureCheck VerifyOpenFile(const ProgramFile& file) override {
        return VerifyFile(file.Path(), reinterpret_cast<HANDLE>(file.NativeFile()));
    }
};

}  // namespace

ICodeSignatureTrust& SystemCodeSignatureTrust() {
    static WindowsCodeSignatureTrust trust;
    return trust;
}

}  // namespace qvsky::platform
