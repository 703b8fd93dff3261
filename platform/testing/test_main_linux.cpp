// The entry of every Linux test program: GoogleTest's, with one promise more. Each test starts with the
// environment the program started with. Tests point the stand-ins' state and runtime folders and the
// cloud host at folders of their own for their time; one that unset them when it ended would hand the
// machine's own folders to the tests after it in the same program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> Environment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// Called by GoogleTest before a test's fixture is made and after it is gone.
class EnvironmentKeeper final : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { started_ = Environment(); }

    void OnTestEnd(const testing::TestInfo&) override {
        const std::map<std::string, std::string> ended = Environment();
        for (const auto& variable : ended) {
            if (started_.count(variable.first) == 0) unsetenv(variable.first.c_str());
        }
        for (const auto& variable : started_) {
            const auto now = ended.find(variable.first);
            if (now == ended.end() || now->second != variable.second) {
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            }
        }
    }

private:
    std::map<std::string, std::string> started_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentKeeper);
    return RUN_ALL_TESTS();
}
