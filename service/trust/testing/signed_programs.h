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
    const std::string suffix = platform::test::Utf8FromPath(
        platform::test::PathFromUtf8(platform::ProgramFilePath()).extension());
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

}  // namespace qvsky::service::test
