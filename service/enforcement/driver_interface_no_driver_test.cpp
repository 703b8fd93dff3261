// The driver client on the system's own device and service manager where no driver is installed
// (Wine): the device fails to open with ERROR_FILE_NOT_FOUND, the driver service is not found, and
// nothing is sent.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/enforcement/driver_manager.h"

namespace qvsky::service {
namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(DriverInterfaceNoDriverTest, OpenFailsCleanlyWithFileNotFound) {
    std::vector<std::string> lines;
    DriverInterface client([&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(client.Open());
    EXPECT_FALSE(client.IsOpen());
    EXPECT_TRUE(Contains(lines, "error 2,")) << testing::PrintToString(lines);
    _HASH_COUNTS counts{};
    EXPECT_FALSE(client.GetHashCounts(counts));
    std::vector<_BLOCK_NOTIFICATION> records(8);
    EXPECT_EQ(client.ReadBlockNotifications(records), 0u);
}

TEST(DriverInterfaceNoDriverTest, ConnectFailsWhenTheDriverServiceDoesNotExist) {
    std::vector<std::string> lines;
    DriverManagerEnvironment environment;
    environment.fileLog = [&](const std::string& line) { lines.push_back(line); };
    DriverManager manager([&](const std::string& line) { lines.push_back(line); }, std::move(environment));
    manager.Enable();
    EXPECT_FALSE(manager.Connect());
    EXPECT_EQ(manager.GetStatus().state, static_cast<uint32_t>(DriverConnectionState::Disconnected));
    EXPECT_TRUE(manager.GetStatus().enabled);
    EXPECT_TRUE(Contains(lines, "cannot open the driver service: error 1060")) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace qvsky::service
