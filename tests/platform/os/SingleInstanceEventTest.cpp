/*
 * Checks that a name claimed through os::SingleInstanceEvent is refused to a second claimant until
 * the first object lets go, that names become lock files in one folder, and that an unusable
 * folder is reported as a failure. The fixture points CORVANEW_LOCK_DIR at a fresh folder for each
 * test, so claims made elsewhere on the machine can't change the results.
 */
#include "os/SingleInstanceEvent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestFolder.h"

namespace {

class SingleInstanceEventTest : public testing::Test {
protected:
    SingleInstanceEventTest() { setenv("CORVANEW_LOCK_DIR", m_folder.Path().c_str(), 1); }
    ~SingleInstanceEventTest() override { unsetenv("CORVANEW_LOCK_DIR"); }

    TestFolder m_folder;
};

TEST_F(SingleInstanceEventTest, SecondCreationFindsTheFirstUntilItEnds) {
    os::SingleInstanceEvent::Result result{};
    // Starts at -1 so that the check for 0 shows that Create wrote it.
    int error = -1;
    auto first = os::SingleInstanceEvent::Create("Global\\CorvaneW_SafeEvent", true, result, error);
    ASSERT_EQ(result, os::SingleInstanceEvent::Result::Created);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(first.IsHeld());

    auto second = os::SingleInstanceEvent::Create("Global\\CorvaneW_SafeEvent", false, result, error);
    EXPECT_EQ(result, os::SingleInstanceEvent::Result::AlreadyExists);
    EXPECT_FALSE(second.IsHeld());

    // The second attempt passed false, so isService being true shows that the refused claim left
    // the holder's record alone.
    const auto holder = os::OpenSingleInstanceEvent("Global\\CorvaneW_SafeEvent");
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_TRUE(holder->isService);

    // Assigning an empty object ends the first claim while the variable lives on.
    first = os::SingleInstanceEvent();
    EXPECT_FALSE(os::OpenSingleInstanceEvent("Global\\CorvaneW_SafeEvent").has_value());
    auto third = os::SingleInstanceEvent::Create("Global\\CorvaneW_SafeEvent", false, result, error);
    EXPECT_EQ(result, os::SingleInstanceEvent::Result::Created);
}

TEST_F(SingleInstanceEventTest, NamesStayInsideTheFolder) {
    EXPECT_EQ(os::SingleInstanceEventPath("Global\\a/b"), m_folder.Path() / "a_b.lock");
    EXPECT_EQ(os::SingleInstanceEventPath("CorvaneW2_SafeEvent"),
              m_folder.Path() / "CorvaneW2_SafeEvent.lock");
}

TEST_F(SingleInstanceEventTest, UnusableFolderFails) {
    // The parent "no" doesn't exist either.
    setenv("CORVANEW_LOCK_DIR", (m_folder.Path() / "no" / "such").c_str(), 1);
    os::SingleInstanceEvent::Result result{};
    int error = 0;
    auto event = os::SingleInstanceEvent::Create("x", false, result, error);
    EXPECT_EQ(result, os::SingleInstanceEvent::Result::Failed);
    EXPECT_NE(error, 0);
}

}  // namespace
