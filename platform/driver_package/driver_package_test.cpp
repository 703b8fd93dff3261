// The driver-package functions: the module loads and installing is offered on both backends
// (removal is missing from Wine's module, so it is not asked for here).
#include "platform/driver_package/driver_package.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

TEST(DriverPackagesTest, TheModuleLoadsOnceAndOffersInstalling) {
    IDriverPackages& packages = SystemDriverPackages();
    ASSERT_EQ(packages.Load(), 0u);
    EXPECT_EQ(packages.Load(), 0u);
    EXPECT_TRUE(packages.HasInstall());
}

}  // namespace
}  // namespace qvsky::platform
