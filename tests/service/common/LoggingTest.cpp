/*
 * Checks what the log functions send to two places: the logger's records, caught by a memory sink,
 * and the debugger output, caught by a capture object. LogPrint, LogPrintUtf8 and LogPrintW format
 * a line, put the time in front and pass it to both, or to the debugger alone when there is no
 * logger; the DebugPrint functions write to the debugger only. The fixture sets up sink, service
 * and capture before it makes the owner, and loggers come from that owner. Further tests cover
 * owner shutdown, creation failures, threads and the time text.
 */
#include "common/Logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "logservice/LogService.h"
#include "os/DebugOutput.h"

namespace {

// Members are built from top to bottom and destroyed from bottom to top. The owner needs the
// service when it is created and writes to the log and the debugger output when it ends, so it has
// to stay last.
class LoggingTest : public testing::Test {
protected:
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner = CreateLogOwner("CorvaneW");
};

// HH:MM:SS.mmm plus colon and blank is 14 characters, hence the substr(14) in the tests below.
const std::regex kPrefix(R"(^\d\d:\d\d:\d\d\.\d\d\d: )");

TEST_F(LoggingTest, LineGoesToLoggerAsFormattedAndToDebuggerWithLineFeed) {
    auto logger = m_owner->CreateLogger("Manager");
    LogPrint(logger, eLogLevel_Log, "port %d", 5000);

    const auto records = m_sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].owner, "CorvaneW");
    EXPECT_EQ(records[0].logger, "Manager");
    EXPECT_EQ(records[0].level, "Log");
    EXPECT_TRUE(std::regex_search(records[0].text, kPrefix));
    EXPECT_EQ(records[0].text.substr(14), "port 5000");
    EXPECT_EQ(m_debug.Text(), records[0].text + "\n");
}

TEST_F(LoggingTest, FormatEndingInLineFeedGetsNoSecond) {
    auto logger = m_owner->CreateLogger("Manager");
    LogPrint(logger, eLogLevel_Warning, "done\n");
    EXPECT_EQ(m_sink->Records().at(0).text.substr(14), "done\n");
    EXPECT_EQ(m_debug.Text().substr(14), "done\n");
}

struct RoutingCase {
    bool withLogger;
    unsigned level;
    bool reachesLogger;
};

// GoogleTest finds this by its name and uses it to describe a failing case in words instead of raw
// bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) {
    *os << (c.withLogger ? "logger" : "no logger") << ", level " << c.level;
}

// LoggingTest already is a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LoggingRoutingTest : public LoggingTest, public testing::WithParamInterface<RoutingCase> {};

TEST_P(LoggingRoutingTest, LevelAndLoggerDecideWhereTheLineGoes) {
    const RoutingCase c = GetParam();
    std::shared_ptr<ILogger> logger = c.withLogger ? m_owner->CreateLogger("L") : nullptr;
    LogPrint(logger, c.level, "x");
    LogPrintUtf8(logger, c.level, "y");
    LogPrintW(logger, c.level, L"z");
    // One record per print function or none at all, while the debugger gets all three lines in
    // each case.
    EXPECT_EQ(m_sink->Records().size(), c.reachesLogger ? 3u : 0u);
    EXPECT_EQ(m_debug.Pieces().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggingRoutingTest,
                         testing::Values(RoutingCase{false, eLogLevel_Error, false},
                                         RoutingCase{true, eLogLevel_Debug, false},
                                         RoutingCase{true, eLogLevel_Trace, true},
                                         RoutingCase{true, eLogLevel_Error, true}));

TEST_F(LoggingTest, LongMessageIsCutAfterTheUntouchedPrefix) {
    const std::string message(2000, 'a');
    LogPrint(nullptr, eLogLevel_Log, "%s", message.c_str());
    // The limit of 1006 bytes covers the message only: 14 for the prefix, 1006 for the text and 1
    // for the added line feed make 1021.
    EXPECT_EQ(m_debug.Text().size(), 14u + 1006u + 1u);

    m_debug.Clear();
    const std::wstring wide(2000, L'b');
    LogPrintW(nullptr, eLogLevel_Log, L"%ls", wide.c_str());
    EXPECT_EQ(m_debug.Text().size(), 14u + 1006u + 1u);
}

// The message is 1007 bytes, one over the limit. Dropping the whole two-byte character leaves
// 1005, where a plain cut would leave a lone C3.
TEST_F(LoggingTest, Utf8CutInsideACharacterKeepsTheLine) {
    auto logger = m_owner->CreateLogger("Reader");
    // 1005 bytes of ASCII then a two-byte character: the cut at 1006 falls inside it.
    const std::string message = std::string(1005, 'a') + "\xC3\xA9";
    LogPrintUtf8(logger, eLogLevel_Error, "%s", message.c_str());
    const auto records = m_sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.substr(14), std::string(1005, 'a'));
    EXPECT_EQ(m_debug.Text().substr(14), std::string(1005, 'a') + "\n");
}

TEST_F(LoggingTest, InvalidUtf8IsReplacedNotDropped) {
    auto logger = m_owner->CreateLogger("Reader");
    // The literal is split because a hex escape takes all hex digits that follow: \xFFb would be
    // one escape. FF cannot occur in UTF-8 and comes out as EF BF BD, the replacement character.
    LogPrintUtf8(logger, eLogLevel_Error, "got '%s'",
                 "a\xFF"
                 "b");
    const auto records = m_sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.substr(14),
              "got 'a\xEF\xBF\xBD"
              "b'");
}

TEST_F(LoggingTest, WideLinesArriveAsUtf8) {
    auto logger = m_owner->CreateLogger("Manager");
    LogPrintW(logger, eLogLevel_Error, L"error='%ls'", L"caf\u00e9");
    EXPECT_EQ(m_sink->Records().at(0).text.substr(14), "error='caf\xC3\xA9'");
}

TEST_F(LoggingTest, DebugPrintAddsNoLineFeedAndNeverLogs) {
    DebugPrint("Run Step %d", 0);
    DebugPrintW(L"Run Step %d", 1);
    DebugPrintUtf8("%s", "\xC3\xA9");
    const auto pieces = m_debug.Pieces();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].substr(14), "Run Step 0");
    EXPECT_EQ(pieces[1].substr(14), "Run Step 1");
    EXPECT_EQ(pieces[2].substr(14), "\xC3\xA9");
    EXPECT_TRUE(m_sink->Records().empty());
}

TEST_F(LoggingTest, ChildLoggerHangsUnderItsParent) {
    auto manager = m_owner->CreateLogger("Manager");
    auto child = manager->CreateLogger("Channel0");
    child->Log(eLogLevel_Trace, "t");
    EXPECT_EQ(m_sink->Records().at(0).logger, "Manager.Channel0");
    EXPECT_NE(child->GetLogObject(), nullptr);
}

TEST_F(LoggingTest, OwnerChecksEveryLoggerWasReleased) {
    auto logger = m_owner->CreateLogger("Manager");
    EXPECT_EQ(GetLiveLoggerCount(), 1);
    logger.reset();
    EXPECT_EQ(GetLiveLoggerCount(), 0);
    // With the count at 0 the owner's end leaves a line in the debugger output and no record.
    m_owner.reset();
    EXPECT_NE(m_debug.Text().find("Delete LOG owner on exit => rest_cnt=0 (must be '0')\n"),
              std::string::npos);
    EXPECT_TRUE(m_sink->Records().empty());
}

TEST_F(LoggingTest, OwnerReportsALeftOverLogger) {
    auto logger = m_owner->CreateLogger("Manager");
    // The owner ends while logger is still held, so one is left over. The report is a record of
    // its own under main, without the time prefix.
    m_owner.reset();
    EXPECT_NE(m_debug.Text().find("rest_cnt=1"), std::string::npos);
    const auto records = m_sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "main");
    EXPECT_EQ(records[0].level, "Error");
    EXPECT_EQ(records[0].text, "At least one logger was NOT removed on exit !!!\n");
}

TEST(LoggingWithoutService, CreationFailuresGiveEmptyResults) {
    logservice::ScopedService none(nullptr);
    EXPECT_EQ(CreateLogOwner("CorvaneW"), nullptr);

    auto sink = std::make_shared<logservice::MemorySink>();
    // Takes the place of the empty service while that one is still in scope. Here the owner can be
    // made but its loggers cannot; both failures show as a null pointer.
    logservice::ScopedService noLoggers(sink, {.failOwnerCreation = false, .failLoggerCreation = true});
    auto owner = CreateLogOwner("CorvaneW");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->CreateLogger("Manager"), nullptr);
}

TEST_F(LoggingTest, LinesFromManyThreadsArriveWhole) {
    auto logger = m_owner->CreateLogger("Manager");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([logger, t] {
            for (int i = 0; i < 100; ++i) {
                LogPrint(logger, eLogLevel_Log, "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto records = m_sink->Records();
    ASSERT_EQ(records.size(), 400u);
    // The pattern spans the whole record, so two lines mixed into one would not match.
    const std::regex whole(R"(^\d\d:\d\d:\d\d\.\d\d\d: thread \d line \d+$)");
    for (const auto& record : records) {
        EXPECT_TRUE(std::regex_match(record.text, whole)) << record.text;
    }
}

TEST(FileTimeToText, GivesLocalTimeOfDay) {
    const char* previous = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the pointer from getenv.
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-01-01 13:05:07.042 UTC on the 1601 scale.
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
    // The scale counts 100 ns steps: a second is 10000000 and a millisecond 10000.
    const uint64_t time = kUnixEpoch + (1704114307ULL * 10000000ULL) + 42ULL * 10000ULL;
    EXPECT_EQ(FileTimeToText(time), "13:05:07.042");
    // An unset TZ differs from an empty one, so it is removed again rather than set to empty.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A log that keeps Warning and above.
class WarningsOnlySink final : public logservice::ILogSink {
public:
    void Write(const logservice::LogRecord& record) override { records.push_back(record); }
    bool Accepts(const std::string& level) const override { return logservice::LevelRank(level) >= 3; }
    std::vector<logservice::LogRecord> records;
};

TEST(LoggingLevel, ALineBelowTheLogsLevelIsDroppedBeforeItIsFormatted) {
    auto sink = std::make_shared<WarningsOnlySink>();
    logservice::ScopedService service(sink);
    os::DebugOutputCapture debug;
    std::unique_ptr<CLogOwner> owner = CreateLogOwner("CorvaneW");
    auto logger = owner->CreateLogger("Channel0");
    LogPrint(logger, eLogLevel_Trace, "pass %d", 1);
    LogPrintUtf8(logger, eLogLevel_Log, "answer %s", "x");
    LogPrintW(logger, eLogLevel_Log, L"answer %ls", L"x");
    // Unlike the Debug line in the routing test, a line the sink does not accept is missing from
    // the debugger output too.
    EXPECT_TRUE(sink->records.empty());
    EXPECT_EQ(debug.Text(), "");
    LogPrint(logger, eLogLevel_Warning, "kept");
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_NE(debug.Text().find("kept"), std::string::npos);
    // Without a logger there is no level to go by: the debugger output has everything.
    LogPrint(nullptr, eLogLevel_Trace, "unowned");
    EXPECT_NE(debug.Text().find("unowned"), std::string::npos);
    logger.reset();
}

}  // namespace
