// The callback record handed to the codec SDK: memory and message callbacks.
#include <gtest/gtest.h>

#include <string>

#include "streams/McBase.h"

namespace Reelkit {
namespace {

class McCallbacksTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each test starts from a freshly filled record.
    McCallbacksTest() { InitMcCallbacks(m_callbacks); }
    mc_callbacks m_callbacks;
};

TEST_F(McCallbacksTest, FillsTheMemoryAndMessageMembersOnly) {
    EXPECT_EQ(m_callbacks.context, nullptr);
    EXPECT_NE(m_callbacks.allocate, nullptr);
    EXPECT_NE(m_callbacks.release, nullptr);
    EXPECT_NE(m_callbacks.reallocate, nullptr);
    EXPECT_EQ(m_callbacks.unused_a, nullptr);
    EXPECT_EQ(m_callbacks.unused_b, nullptr);
    for (void* member : m_callbacks.unused) {
        EXPECT_EQ(member, nullptr);
    }
    // The first argument is null like the record's own context, so the memory callbacks have to
    // work without one.
    void* block = m_callbacks.allocate(nullptr, 16);
    ASSERT_NE(block, nullptr);
    // Reallocation may move the block, so the old pointer is replaced at once and only the new one
    // is released.
    block = m_callbacks.reallocate(nullptr, block, 64);
    ASSERT_NE(block, nullptr);
    m_callbacks.release(nullptr, block);
}

TEST_F(McCallbacksTest, MessageTwoPrintsTheNumberAndTheText) {
    ::testing::internal::CaptureStdout();
    // The callback itself adds the leading space, the " - " and the line feed; the caller passes
    // only the number and the text.
    m_callbacks.message2(nullptr, 42, "%s", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " 42 - x\n");
}

TEST_F(McCallbacksTest, LongMessagesAreCutToTheirBuffer) {
    // Longer than the largest limit below, so each of the four printing callbacks has to cut it.
    const std::string text(3000, 'm');
    ::testing::internal::CaptureStdout();
    m_callbacks.message1(nullptr, "%s", text.c_str());
    // The line feed comes on top of the 2047 characters, so a cut message still ends its line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(2047, 'm') + "\n");
    ::testing::internal::CaptureStdout();
    m_callbacks.message3(nullptr, "%s", text.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(2047, 'm') + "\n");
    ::testing::internal::CaptureStdout();
    m_callbacks.message4(nullptr, "%s", text.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(1023, 'm') + "\n");
    ::testing::internal::CaptureStdout();
    // The limit of 255 covers the text alone; the number and the dash are printed in addition to
    // it.
    m_callbacks.message2(nullptr, 7, "%s", text.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " 7 - " + std::string(255, 'm') + "\n");
}

TEST_F(McCallbacksTest, MessageFivePrintsNothing) {
    ::testing::internal::CaptureStdout();
    // The arguments match the format, so the silence comes from the callback and not from a
    // formatting error.
    m_callbacks.message5(nullptr, "%s %d", "ignored", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(McBaseTest, CarriesAFilledRecord) {
    mc_base base;
    EXPECT_NE(base.callbacks()->allocate, nullptr);
    EXPECT_EQ(base.callbacks()->context, nullptr);
    // The record does not lie at the start of the object, so a pointer to mc_base cannot stand in
    // for a pointer to its callbacks.
    EXPECT_NE(static_cast<void*>(base.callbacks()), static_cast<void*>(&base));
}

}  // namespace
}  // namespace Reelkit
