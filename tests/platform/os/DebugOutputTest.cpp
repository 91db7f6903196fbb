#include "os/DebugOutput.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugOutput, CaptureReceivesTextWhileAlive) {
    os::DebugOutputCapture outer;
    os::OutputDebugText("one");
    {
        os::DebugOutputCapture inner;
        os::OutputDebugText("two");
        EXPECT_EQ(inner.Text(), "two");
    }
    os::OutputDebugText("three\n");
    EXPECT_EQ(outer.Pieces(), (std::vector<std::string>{"one", "three\n"}));
}

// Debugger output reaches stderr only when asked for, as a debugger attaches: an unset or
// empty variable, or 0, leaves it off.
TEST(DebugOutput, TheVariableTurnsTheOutputOnOnlyWithAValueOtherThanZero) {
    struct sCase {
        const char* value;
        bool wanted;
    };
    for (const sCase& c :
         {sCase{nullptr, false}, sCase{"", false}, sCase{"0", false}, sCase{"1", true}, sCase{"yes", true}}) {
        EXPECT_EQ(os::DebugOutputWanted(c.value), c.wanted) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
