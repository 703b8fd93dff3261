// Windows has a message for a common error number; Linux has none for any.
#include "platform/error_message/error_message.h"

#include <gtest/gtest.h>

#include "platform/file_names/file_names.h"

namespace qvsky::platform {
namespace {

TEST(ErrorMessageTest, OnlyWindowsHasMessages) {
    const bool windows = PathSeparator() == '\\';
    EXPECT_EQ(SystemErrorMessage(2).empty(), !windows);
    EXPECT_EQ(SystemErrorMessage(0xE0FFFFFFu), "");
}

}  // namespace
}  // namespace qvsky::platform
