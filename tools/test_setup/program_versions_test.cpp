// The update tests' programs carry the versions their releases stand for, as the update download's
// proof reads them from the program file: the newer service program and the setup program the next
// version, the journaled service program the shipped one.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_version/file_version.h"
#include "platform/testing/test_support.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::test_setup {
namespace {

TEST(ProgramVersionsTest, EachProgramCarriesItsReleasesVersion) {
    const struct {
        const char* program;
        platform::FileVersionParts version;
    } cases[] = {
        {"QVSkyAPINewer", {4, 0, 7, 0}},
        {"QVSkyAPIJournaled", {4, 0, 6, 0}},
        {"QVSkyTestSetup", {4, 0, 7, 0}},
        {"QVSkyTestSetupOther", {4, 0, 8, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::optional<platform::FileVersionParts> version =
            platform::ReadFileVersion(service::test::ProgramBesideTests(c.program));
        ASSERT_TRUE(version);
        EXPECT_EQ(*version, c.version);
    }
}

}  // namespace
}  // namespace qvsky::test_setup
