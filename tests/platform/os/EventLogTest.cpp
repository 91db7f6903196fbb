#include "os/EventLog.h"

#include <gtest/gtest.h>

namespace {

TEST(EventLog, LinesAreCutToTheirLimit) {
    os::MemoryEventLog log;
    log.Report("Service started\n");
    log.Report(std::string(300, 'x'));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Service started\n");
    EXPECT_EQ(lines[1].size(), 255u);
}

TEST(EventLog, SystemLogEchoesOnTheConsoleWhenAsked) {
    os::SystemEventLog log("CorvaneW_test", true);
    testing::internal::CaptureStderr();
    log.Report("Service started\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Service started\n");

    os::SystemEventLog quiet("CorvaneW_test", false);
    testing::internal::CaptureStderr();
    quiet.Report("Service started\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
