// The stand-in store refuses a package whose INF names files outside its own folder, before it
// copies anything.
#include "platform/driver_package/driver_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Each name is written into the INF's copy list in turn. Install must refuse it with the same
// error and leave no driver store under the state directory.
TEST(DriverStoreLinuxTest, NamesThatLeaveThePackageFolderAreRefused) {
    test::TempFolder folder;
    // Points the state directory at the temporary folder. The last argument overwrites any value
    // already set.
    setenv("QVSKY_STATE_DIR", folder.Utf8("state").c_str(), 1);
    // The names are a parent step with a backslash, a parent step with a slash, and a file in a
    // subfolder. Each one names a file outside the INF's own folder.
    const char* const names[] = {"..\\evil.sys", "../evil.sys", "sub/evil.sys"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The INF is rewritten whole on each pass, so each pass holds only its own name.
        std::ofstream(folder.Utf8("p.inf")) << "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=p.cat\n"
                                            << "[DriverCopyFiles]\n"
                                            << name << "\n"
                                            << "[DefaultInstall.NTamd64.Services]\nAddService=QVTest,,S\n"
                                            << "[DefaultInstall.NTx86.Services]\nAddService=QVTest,,S\n"
                                            << "[S]\nDisplayName=T\nServiceType=1\nStartType=3\nErrorControl=1\n";
        bool reboot = false;
        EXPECT_EQ(SystemDriverPackages().Install(folder.Utf8("p.inf"), kDiInstallDriverForceInf, reboot), 123u);
        EXPECT_FALSE(std::filesystem::exists(folder.Utf8("state/windows/system32/driverstore")));
    }
    // Clears the variable so that later tests in the process do not write into this folder.
    unsetenv("QVSKY_STATE_DIR");
}

}  // namespace
}  // namespace qvsky::platform
