#include "os/ExceptionHook.h"

#include <gtest/gtest.h>

#include <csignal>

#include "com/ComPtr.h"

namespace {

com::ComPtr<os::IHookException> CreateHook() {
    com::ComPtr<os::IHookException> hook;
    com::CoCreateInstance(os::CLSID_HookException, nullptr, com::CLSCTX_ALL, os::IHookException::iid,
                          hook.ReleaseAndGetVoidAddress());
    return hook;
}

TEST(ExceptionHook, IsReachedOnlyWhileRegistered) {
    EXPECT_FALSE(CreateHook());
    auto registration = os::RegisterHookException();
    EXPECT_TRUE(CreateHook());
}

TEST(ExceptionHook, HookAndUnhookPairUp) {
    auto registration = os::RegisterHookException();
    auto hook = CreateHook();
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->Unhook(), com::E_FAIL);  // not hooked yet
    EXPECT_EQ(hook->Hook(0, 1, 0), com::S_OK);
    auto other = CreateHook();
    EXPECT_EQ(other->Hook(0, 1, 0), com::E_FAIL);  // the handlers are taken
    EXPECT_EQ(hook->Unhook(), com::S_OK);
    EXPECT_EQ(other->Hook(0, 1, 0), com::S_OK);
    EXPECT_EQ(other->Unhook(), com::S_OK);
}

TEST(ExceptionHookDeathTest, CrashIsReportedWithABacktrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto registration = os::RegisterHookException();
            auto hook = CreateHook();
            hook->Hook(0, 1, 0);
            std::raise(SIGSEGV);
        },
        "crash: signal 11");
}

}  // namespace
