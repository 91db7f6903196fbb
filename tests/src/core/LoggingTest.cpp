// The console sink and its fmt front ends.
#include "Logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "os/DebugOutput.h"

namespace {

// Counts how often fmt formats it: LogIf must not look at its arguments when off.
struct Counted {
    // Borrowed from the test, whose counter must outlive the formatting. Being a pointer, it lets
    // copies of the struct count in the same place.
    int* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    // The parsing of the braces is inherited from the string_view formatter, so "{}" and string
    // format options work without a parse method here.
    template <typename Context>
    auto format(const Counted& value, Context& context) const {
        // The value is const but the counter it points to is not, so the increment is allowed.
        ++*value.calls;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace Reelkit {
namespace {

using ::testing::MatchesRegex;

// What VPrintMessage writes to a stream of its own.
std::string PrintToStream(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs the message through a memory stream, so the time-stamped line can be compared as a string
// while a DebugOutputCapture in the calling test sees the other copy.
std::string PrintToStream(const char* format, ...) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    va_list arguments;
    va_start(arguments, format);
    AvLib::VPrintMessage(stream, format, arguments);
    va_end(arguments);
    // open_memstream brings text and size up to date only on a flush or close, so the string must
    // not be built before this line. The buffer then belongs to the caller, hence the free below.
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

// The time differs on each run, so only its shape is matched, for example 09:05:07.042.
// MatchesRegex has to match the whole string, so stray text before or after a message fails too.
constexpr const char* kStamp = "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]";

TEST(LibraryLoggingTest, AMessageGoesToTheDebuggerUnchangedAndToTheStreamWithATimeStamp) {
    os::DebugOutputCapture debugger;
    const std::string line = PrintToStream("channel %d ready\n", 3);
    EXPECT_THAT(line, MatchesRegex(std::string(kStamp) + ": channel 3 ready\n"));
    EXPECT_EQ(debugger.Text(), "channel 3 ready\n");
}

TEST(LibraryLoggingTest, ALeadingLineFeedComesBeforeTheTimeStamp) {
    os::DebugOutputCapture debugger;
    // The line feed moves in front of the stamp in the stream, which keeps the blank line and
    // still puts the stamp beside the text. The debugger's copy keeps its order.
    const std::string line = PrintToStream("\nUnable to open index file for writing.\n");
    EXPECT_THAT(line,
                MatchesRegex("\n" + std::string(kStamp) + ": Unable to open index file for writing.\n"));
    EXPECT_EQ(debugger.Text(), "\nUnable to open index file for writing.\n");
}

TEST(LibraryLoggingTest, ALongMessageIsCutTo1023Characters) {
    os::DebugOutputCapture debugger;
    // It goes in through %s, so the limit is tested on the formatted result and not on the format
    // string.
    const std::string message(2000, 'x');
    const std::string line = PrintToStream("%s", message.c_str());
    EXPECT_EQ(debugger.Text(), std::string(1023, 'x'));
    ASSERT_GE(line.size(), 1023u);
    // The last 1025 characters are the two of ": " and the 1023 that were kept. The stamp before
    // them varies and is left out.
    EXPECT_EQ(line.substr(line.size() - 1025), ": " + std::string(1023, 'x'));
}

// One call of the logger: mask and sink configure it, bits belong to the call. Output is expected
// when sink is null and mask & bits is not zero.
struct LoggerCase {
    const char* name;
    void* sink;
    uint32_t mask;
    uint32_t bits;
    bool prints;
};

// gtest finds this by argument lookup and shows the case name in place of the raw bytes of the
// struct.
void PrintTo(const LoggerCase& c, std::ostream* os) {
    *os << c.name;
}

class MaskedLoggerTest : public ::testing::TestWithParam<LoggerCase> {};

TEST_P(MaskedLoggerTest, PrintsOnlyWhenBitsMeetTheMaskAndNoSinkIsSet) {
    const LoggerCase& c = GetParam();
    os::DebugOutputCapture debugger;
    mc_logger logger{c.sink, c.mask};
    ::testing::internal::CaptureStdout();
    logger.log(c.bits, "picture {} of {}\n", 4, "clip");
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.prints) {
        EXPECT_THAT(out, MatchesRegex(std::string(kStamp) + ": picture 4 of clip\n"));
        EXPECT_EQ(debugger.Text(), "picture 4 of clip\n");
    } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(debugger.Text(), "");
    }
}

// Only its address is used, as a sink that is not null.
int g_sinkObject;

// One common bit is enough: 0x4000 & 0x4400 gives 0x4000 and prints, while 1 & 0x400 gives 0 and
// does not. SinkSilences has a mask that meets every bit, so only its sink can hold the message
// back.
INSTANTIATE_TEST_SUITE_P(Cases, MaskedLoggerTest,
                         ::testing::Values(LoggerCase{"MaskMet", nullptr, 0x400, 0x400, true},
                                           LoggerCase{"OneOfTwoBits", nullptr, 0x4000, 0x4400, true},
                                           LoggerCase{"MaskMissed", nullptr, 1, 0x400, false},
                                           LoggerCase{"SinkSilences", &g_sinkObject, 0xFFFFFFFF, 0x400,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryLoggingTest, BracesWithoutArgumentsPrintTheFormatErrorInstead) {
    os::DebugOutputCapture debugger;
    mc_logger logger{nullptr, 1};
    ::testing::internal::CaptureStdout();
    // The text goes through fmt even without arguments, so the braces fail. The error text then
    // reaches stdout without a stamp, and nothing reaches the debugger.
    logger.log(1, "value {}\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "argument not found\n");
    EXPECT_EQ(debugger.Text(), "");
}

TEST(LibraryLoggingTest, DoubledBracesCollapseWithoutArguments) {
    os::DebugOutputCapture debugger;
    mc_logger logger{nullptr, 1};
    ::testing::internal::CaptureStdout();
    logger.log(1, "set {{a}}\n");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(debugger.Text(), "set {a}\n");
}

TEST(LibraryLoggingTest, LogIfDoesNotFormatWhenOff) {
    os::DebugOutputCapture debugger;
    int calls = 0;
    LogIf(false, "{}\n", Counted{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(debugger.Text(), "");

    ::testing::internal::CaptureStdout();
    LogIf(true, "{}\n", Counted{&calls});
    ::testing::internal::GetCapturedStdout();
    // One formatting serves both outputs, the console and the debugger.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(debugger.Text(), "counted\n");
}

}  // namespace
}  // namespace Reelkit
