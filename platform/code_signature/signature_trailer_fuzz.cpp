// Feeds arbitrary files to the signature-trailer reader of the Linux code-signature stand-in. The
// first byte picks a mode: as they stand, or with the magic written over the last bytes so that the
// input reaches the length checks. An accepted file must split into content and signature that
// fill it exactly; the signature's bytes are then handed to the DER reader as the verifier does.
#include <openssl/cms.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/code_signature/code_signature_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::platform;
    if (size == 0) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) != 0 && file.size() >= 8) std::memcpy(file.data() + file.size() - 8, kSignatureTrailerMagic, 8);
    const auto parts = SplitSignedFile(file);
    if (!parts) return 0;
    const size_t total = parts->content.size() + parts->signature.size() + kSignatureTrailerSize;
    if (total != file.size() || parts->content.data() != file.data() ||
        parts->signature.data() != file.data() + parts->content.size() || parts->signature.empty() ||
        parts->signature.size() > kMaxSignatureSize)
        __builtin_trap();
    const unsigned char* der = parts->signature.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(parts->signature.size()));
    if (der > parts->signature.data() + parts->signature.size()) __builtin_trap();
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    return 0;
}
