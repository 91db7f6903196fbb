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

}  // namespace
