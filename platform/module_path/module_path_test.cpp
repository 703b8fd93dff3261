// Contract of the program path on every backend: the test program finds its own file.
#include "platform/module_path/module_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(ModulePathTest, NamesTheRunningTestProgram) {
    const std::filesystem::path path = test::PathFromUtf8(ProgramFilePath());
    EXPECT_TRUE(path.is_absolute()) << ProgramFilePath();
    EXPECT_EQ(path.stem(), "platform_test");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace qvsky::platform
