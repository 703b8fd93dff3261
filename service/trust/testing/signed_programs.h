// Test-only: the trust test program as the build signs it at test time for each test signer
// (fixtures trust_signed_NAME), beside the tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/test_support.h"

namespace qvsky::service::test {

// The folder of the test signing PKI; empty when the tests run without one.
inline std::string SigningPkiDirectory() {
    const char* directory = std::getenv("QVSKY_TEST_PKI_DIR");
    return directory != nullptr ? directory : "";
}

// A program the build (or a test fixture) put beside the tests, named without the executable suffix.
inline std::string ProgramBesideTests(const std::string& name) {
    const std::string suffix =
        platform::test::Utf8FromPath(platform::test::PathFromUtf8(platform::ProgramFilePath()).extension());
    return platform::test::ProgramBesideThisOne(name + suffix);
}

// "unsigned" is the program as built.
inline std::string SignedProgramPath(const std::string& signer) {
    return ProgramBesideTests(signer == "unsigned" ? std::string("trust_test_program") : "trust_signed_" + signer);
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(platform::test::PathFromUtf8(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(platform::test::PathFromUtf8(path), std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's or folder's permission bits, as the trust stores' owner checks read them.
inline void SetMode(const std::string& path, unsigned mode) {
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Copies the code-signing stand-in's trust (its roots and, where there is one, its CRL cache) from
// the state folder `from` into the state folder `to`: a test that gives the system a state folder of
// its own still trusts the test signing PKI. False when `from` has no roots or a copy fails.
inline bool CopyCodeSigningTrust(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(to, error);
    fs::copy(from + "/code-signing-roots.pem", to, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    if (fs::exists(from + "/code-signing-crls", error)) {
        fs::copy(from + "/code-signing-crls", to + "/code-signing-crls",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    }
    return !error;
}

// `input` signed by the product signer of the test signing PKI (codesign-expected) with the Linux
// signing tool `signTool`, as the runnable program `output`; false when there is no PKI or a step
// fails. The tool's messages go to standard error.
inline bool SignAsProduct(const std::string& signTool, const std::string& input, const std::string& output) {
    const std::string pki = SigningPkiDirectory();
    if (pki.empty()) return false;
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    const std::string command = quoted(signTool) + " --certs " + quoted(pki + "/codesign-expected.pem") + " --key " +
                                quoted(pki + "/codesign-expected.key") + " " + quoted(input) + " " + quoted(output) +
                                " >&2";
    if (std::system(command.c_str()) != 0) return false;
    std::error_code error;
    std::filesystem::permissions(output, std::filesystem::perms(0755), error);
    return !error;
}

// `program` without its symbols, signed as by SignAsProduct: the sanitizer builds are large, and
// every step of an update copies or hashes the programs it carries.
inline bool StripAndSignAsProduct(const std::string& signTool, const std::string& program, const std::string& output) {
    const std::string stripped = output + ".stripped";
    const bool signedCopy =
        std::system(("strip --strip-all -o '" + stripped + "' '" + program + "' >&2").c_str()) == 0 &&
        SignAsProduct(signTool, stripped, output);
    std::error_code ignored;
    std::filesystem::remove(stripped, ignored);
    return signedCopy;
}

}  // namespace qvsky::service::test
