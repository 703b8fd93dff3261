// A fresh folder that stands in for the program's directory, so the service log lands there.
#pragma once

#include "platform/testing/test_support.h"
#include "service/common/module_paths.h"

namespace qvsky::service::testing_support {

class TempLogDirectory {
public:
    TempLogDirectory() { InitLogFilePath(folder_.Utf8("QVSkyAPI.exe")); }

    std::string Path() const { return folder_.Utf8(); }
    std::string ProgramPath() const { return folder_.Utf8("QVSkyAPI.exe"); }

private:
    platform::test::TempFolder folder_;
};

}  // namespace qvsky::service::testing_support
