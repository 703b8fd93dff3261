// The access list every instance gets, read back from a real pipe (Wine stores it but does not
// enforce it): interactive users may read and write, but not create instances.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include "platform/pipe/pipe.h"
#include "platform/testing/test_support.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Makes a first instance with the shared security attributes, opens it with only READ_CONTROL,
// which is enough to read its DACL, and checks the entry granted to interactive users.
TEST(PipeWin32Test, InteractiveUsersMayReadAndWriteButNotCreateInstances) {
    const std::string name = test::UniqueName("qvsky-pipe-acl");
    uint32_t error = 0;
    const auto server = CreatePipeInstance({name, PipeDirection::Duplex, true, 65536}, error);
    ASSERT_TRUE(server) << error;
    const HANDLE pipe =
        CreateFileW(ToWide("\\\\.\\pipe\\" + name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID interactive = nullptr;
    // The NT authority with the single interactive RID is the SID that the descriptor string calls
    // IU.
    ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive));
    bool found = false;
    // A null DACL skips the loop, so `found` stays false and the last expectation fails.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // SidStart is the first DWORD of the SID stored inside the ACE, so its address is that
        // SID.
        if (!EqualSid(const_cast<DWORD*>(&allowed->SidStart), interactive)) continue;
        found = true;
        EXPECT_EQ(allowed->Mask & FILE_WRITE_DATA, static_cast<DWORD>(FILE_WRITE_DATA));
        EXPECT_EQ(allowed->Mask & FILE_READ_DATA, static_cast<DWORD>(FILE_READ_DATA));
        // This bit is the same as append-data, which GENERIC_WRITE would include.
        EXPECT_EQ(allowed->Mask & FILE_CREATE_PIPE_INSTANCE, 0u) << "users must not create instances";
    }
    EXPECT_TRUE(found);
    FreeSid(interactive);
    // GetSecurityInfo allocated the descriptor, and `dacl` points into it, so one LocalFree
    // releases both.
    LocalFree(descriptor);
    CloseHandle(pipe);
}

}  // namespace
}  // namespace qvsky::platform
