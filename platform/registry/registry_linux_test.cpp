// The registry stand-in's document: how it is written and which documents it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry/registry.h"
#include "platform/registry/registry_document_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Fixture that points QVSKY_STATE_DIR at a fresh temporary folder, so the registry's document
// lands in that folder. The variable's earlier value is kept and put back in TearDown, so later
// tests see the environment as it was.
class RegistryDocumentTest : public testing::Test {
protected:
    void SetUp() override {
        // getenv returns null when the variable is unset; previous_ then stays empty, and TearDown
        // unsets the variable instead of restoring it.
        const char* previous = std::getenv("QVSKY_STATE_DIR");
        if (previous != nullptr) previous_ = previous;
        // The overwrite flag 1 replaces any inherited value. The variable is set before the test
        // body calls SystemRegistry.
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        // The folder must exist before DocumentAsFound writes a document into it with
        // std::ofstream, which does not create folders.
        std::filesystem::create_directories(folder_.Utf8("state"));
    }
    void TearDown() override {
        if (previous_) {
            setenv("QVSKY_STATE_DIR", previous_->c_str(), 1);
        } else {
            unsetenv("QVSKY_STATE_DIR");
        }
    }

    // Path of the registry document inside the fixture's state folder; the tests stat it, write it
    // by hand and check what lies beside it.
    std::string Document() const { return folder_.Utf8("state/registry.json"); }

    test::TempFolder folder_;
    // Empty when QVSKY_STATE_DIR was unset before the test.
    std::optional<std::string> previous_;
};

// A single Set must leave a document owned by the effective user, open to that owner alone, and no
// other file beside it.
TEST_F(RegistryDocumentTest, WrittenOwnerOnlyAndReplacedWhole) {
    RegistryKeyResult key = SystemRegistry().CreateKey("Software\\Vendor", kKeySetValue | kKeyQueryValue);
    ASSERT_EQ(key.error, 0u);
    ASSERT_EQ(key.key->Set("Name", kRegSz, RegistryStringData("value")), 0u);

    struct stat status {};
    ASSERT_EQ(stat(Document().c_str(), &status), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so any
    // extra bit fails the comparison, not just group or other access.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
    // Nothing is left beside it but the writers' lock.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Utf8("state"))) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.json", "registry.lock"}));
}

// One document as found on disk: its text, the file mode it is given, and the errors expected from
// opening the key and from reading its value.
struct DocumentCase {
    const char* caseName;
    const char* text;
    mode_t mode;
    // Expected result of OpenKey; a nonzero value ends the case before any Query.
    uint32_t openError;
    uint32_t queryError;  // of the value "Name" when the key opened
};

// Modes 0622 and 0660 differ from 0600 only by group or other write permission, and both are
// refused when the key opens. Faults in the data or the type pass the open and show up only on
// Query. In the stored text, keys and value names are indexed in lower case beside their written
// form.
const DocumentCase kDocumentCases[] = {
    {"Readable",
     R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{"name":{"name":"Name","type":1,"data":"6100"}}}}})",
     0600, 0, 0},
    {"WritableByOthers", R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{}}}})", 0622,
     kErrorAccessDenied, 0},
    {"WritableByTheGroup", R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{}}}})", 0660,
     kErrorAccessDenied, 0},
    {"NotJson", "{\"keys\":", 0600, kErrorInvalidData, 0},
    {"WithoutKeys", "{}", 0600, kErrorInvalidData, 0},
    {"DataNotHex",
     R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{"name":{"name":"Name","type":1,"data":"zz"}}}}})",
     0600, 0, kErrorInvalidData},
    {"DataOfHalfAByte",
     R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{"name":{"name":"Name","type":1,"data":"610"}}}}})",
     0600, 0, kErrorInvalidData},
    {"TypeBeyondThirtyTwoBits",
     R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{"name":{"name":"Name","type":4294967297,"data":"6100"}}}}})",
     0600, 0, kErrorInvalidData},
    {"TypeNegative",
     R"({"keys":{"software\\vendor":{"path":"Software\\Vendor","values":{"name":{"name":"Name","type":-1,"data":"6100"}}}}})",
     0600, 0, kErrorInvalidData},
};

// Shares the fixture's state folder and takes one DocumentCase per instance.
class RegistryDocumentCaseTest : public RegistryDocumentTest, public testing::WithParamInterface<DocumentCase> {};

TEST_P(RegistryDocumentCaseTest, DocumentAsFound) {
    const DocumentCase& c = GetParam();
    // The temporary ofstream closes at the end of this statement, so the text is on disk before
    // chmod and OpenKey run.
    std::ofstream(Document()) << c.text;
    ASSERT_EQ(chmod(Document().c_str(), c.mode), 0);
    // The key is opened as "SOFTWARE\\Vendor" while the document indexes it as "software\\vendor",
    // so every case also relies on paths comparing without case.
    RegistryKeyResult key = SystemRegistry().OpenKey("SOFTWARE\\Vendor", kKeyQueryValue | kKeySetValue);
    EXPECT_EQ(key.error, c.openError);
    if (key.error != 0) {
        // A refused document is never replaced by a write.
        EXPECT_NE(SystemRegistry().CreateKey("Software\\Other", kKeySetValue).error, 0u);
        return;
    }
    // A zero result means the stored hex and type parsed. Odd-length hex, non-hex digits, and a
    // type that is negative or above 32 bits each answer kErrorInvalidData.
    EXPECT_EQ(key.key->Query("Name", 64).error, c.queryError);
}

// The generator uses caseName as the test's name suffix, and gtest requires those names to be
// unique.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryDocumentCaseTest, testing::ValuesIn(kDocumentCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

// One record file in the services folder and a key path, with whether that path counts as the
// service's key.
struct ServiceKeyCase {
    const char* caseName;
    const char* record;  // the record file created in "services/", or "" for none
    const char* key;
    bool opens;
};

// Only the services path followed by the record's exact name opens, in any case. A deeper key, the
// services key itself, another service's record and ".." all fail.
const ServiceKeyCase kServiceKeyCases[] = {
    {"RecordOfTheService", "QVSkyAPI", "SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI", true},
    {"PathInOtherCase", "QVSkyAPI", "system\\currentcontrolset\\SERVICES\\QVSkyAPI", true},
    {"NoRecord", "", "SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI", false},
    {"OtherService", "QVWarden", "SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI", false},
    {"BelowTheServiceKey", "QVSkyAPI", "SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI\\Parameters", false},
    {"TheServicesKeyItself", "QVSkyAPI", "SYSTEM\\CurrentControlSet\\Services", false},
    {"ParentFolder", "QVSkyAPI", "SYSTEM\\CurrentControlSet\\Services\\..", false},
};

class RegistryServiceKeyTest : public RegistryDocumentTest, public testing::WithParamInterface<ServiceKeyCase> {};

// A service's key is the service manager's record: it flushes while the record exists, and its values
// are the manager's.
TEST_P(RegistryServiceKeyTest, FlushesTheServiceRecord) {
    const ServiceKeyCase& c = GetParam();
    std::filesystem::create_directories(folder_.Utf8("state/services"));
    // An empty record name creates no file. The record's contents never appear as the key's
    // values, as the checks of "Start" below show.
    if (*c.record != '\0') std::ofstream(folder_.Utf8(std::string("state/services/") + c.record)) << "start=2\n";
    // FlushRegistryKey succeeds exactly when OpenKey on the same path succeeds, as the next
    // assertion checks against the same expectation.
    EXPECT_EQ(FlushRegistryKey(SystemRegistry(), c.key), c.opens);
    RegistryKeyResult key = SystemRegistry().OpenKey(c.key, kKeyQueryValue | kKeySetValue);
    // Every refused path answers not found rather than access denied.
    ASSERT_EQ(key.error, c.opens ? 0u : kErrorFileNotFound);
    if (!c.opens) return;
    EXPECT_EQ(key.key->Query("Start", 64).error, kErrorFileNotFound);
    // Writing to the service's key is refused even with set-value access, because its values
    // belong to the service manager.
    EXPECT_EQ(key.key->Set("Start", kRegDword, {2, 0, 0, 0}), kErrorAccessDenied);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryServiceKeyTest, testing::ValuesIn(kServiceKeyCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

// Several keys changed in one write: a removal takes the key and the keys below it, never a key whose
// name merely begins alike, and paths compare without case.
TEST_F(RegistryDocumentTest, AnEditRemovesAKeyWithTheKeysBelowIt) {
    // The first edit writes a value and three more keys in one call; returning 0 lets it be
    // written.
    ASSERT_EQ(EditRegistryDocument([](IRegistryDocumentEdit& edit) -> uint32_t {
                  edit.Set("Cache\\Tree\\Task", "Id", kRegSz, RegistryStringData("{1}"));
                  edit.CreateKey("Cache\\Tree\\Task\\Below");
                  // "Task Two" and "TaskTwo" begin with the removed key's name but are not below
                  // it, so they must survive the removal.
                  edit.CreateKey("Cache\\Tree\\Task Two");
                  edit.CreateKey("Cache\\Tree\\TaskTwo");
                  return 0;
              }),
              0u);
    ASSERT_EQ(EditRegistryDocument([](IRegistryDocumentEdit& edit) -> uint32_t {
                  // The path and value name are read back in other cases, which shows that lookups
                  // inside an edit ignore case.
                  EXPECT_EQ(edit.Text("CACHE\\tree\\task", "ID"), "{1}");
                  edit.Remove("cache\\TREE\\task");
                  return 0;
              }),
              0u);
    // Expected presence of each key after the removal; the parent "Cache\\Tree" must remain.
    struct Case {
        const char* path;
        bool present;
    } cases[] = {
        {"Cache\\Tree\\Task", false},    {"Cache\\Tree\\Task\\Below", false},
        {"Cache\\Tree\\Task Two", true}, {"Cache\\Tree\\TaskTwo", true},
        {"Cache\\Tree", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A key counts as present when OpenKey with read access succeeds.
        EXPECT_EQ(SystemRegistry().OpenKey(c.path, kKeyRead).error == 0, c.present);
    }
    // A failed edit writes nothing, and a path with an empty part is refused.
    EXPECT_EQ(EditRegistryDocument([](IRegistryDocumentEdit& edit) -> uint32_t {
                  edit.CreateKey("Cache\\Other");
                  // The callback's nonzero code becomes EditRegistryDocument's result, and the key
                  // created before it is not written.
                  return kErrorAccessDenied;
              }),
              kErrorAccessDenied);
    EXPECT_EQ(EditRegistryDocument([](IRegistryDocumentEdit& edit) -> uint32_t {
                  edit.CreateKey("Cache\\Another");
                  // The doubled separator makes an empty part, so the whole edit fails with
                  // kErrorInvalidParameter, and "Cache\\Another", created first, is not written
                  // either.
                  edit.CreateKey("Cache\\\\Empty");
                  return 0;
              }),
              kErrorInvalidParameter);
    EXPECT_EQ(SystemRegistry().OpenKey("Cache\\Other", kKeyRead).error, kErrorFileNotFound);
    EXPECT_EQ(SystemRegistry().OpenKey("Cache\\Another", kKeyRead).error, kErrorFileNotFound);
}

}  // namespace
}  // namespace qvsky::platform
