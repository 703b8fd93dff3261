// A code-signature trust that answers from a table of files, for the outcomes a test machine cannot
// produce (a publisher Wine accepts whatever its root, a revoked chain, a missing signer).
#pragma once

#include <map>
#include <string>

#include "platform/code_signature/code_signature.h"

namespace qvsky::platform {

class FakeCodeSignatureTrust final : public ICodeSignatureTrust {
public:
    // Files not in the table are unsigned.
    std::map<std::string, CodeSignatureCheck> files;
    int verifyCalls = 0;     // every check, of a path or of a held file
    int openFileChecks = 0;  // the checks of a held file

    CodeSignatureCheck Verify(const std::string& path) override {
        ++verifyCalls;
        const auto found = files.find(path);
        return found == files.end() ? CodeSignatureCheck{} : found->second;
    }

    CodeSignatureCheck VerifyOpenFile(const ProgramFile& file) override {
        ++openFileChecks;
        return Verify(file.Path());
    }
};

}  // namespace qvsky::platform
