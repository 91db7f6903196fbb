#include "logservice/LogService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using logservice::LogRecord;

TEST(LogService, CreationFailsWhileNoServiceIsInstalled) {
    logservice::ScopedService none(nullptr);
    EXPECT_EQ(logservice::CreateOwnerObject(), nullptr);
    EXPECT_EQ(logservice::CreateLoggerObject(), nullptr);
}

TEST(LogService, CreationCanBeToldToFail) {
    auto sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService service(sink, {.failOwnerCreation = true, .failLoggerCreation = false});
    EXPECT_EQ(logservice::CreateOwnerObject(), nullptr);
    EXPECT_NE(logservice::CreateLoggerObject(), nullptr);
}

TEST(LogService, LoggersWriteUnderTheirOwnerWithTheirPath) {
    auto sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService service(sink);
    auto owner = logservice::CreateOwnerObject();
    owner->SetName("CorvaneW");
    auto manager = logservice::CreateLoggerObject();
    manager->AttachToParent(owner);
    manager->SetName("Manager");
    auto child = logservice::CreateLoggerObject();
    child->AttachToParent(manager);
    child->SetName("Channel0");

    manager->Write("Log", "started\n");
    child->Write("Error", "failed");
    owner->Write("main", "Error", "left over\n");

    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].owner, "CorvaneW");
    EXPECT_EQ(records[0].logger, "Manager");
    EXPECT_EQ(records[0].level, "Log");
    EXPECT_EQ(records[0].text, "started\n");
    EXPECT_EQ(records[1].logger, "Manager.Channel0");
    EXPECT_EQ(records[1].level, "Error");
    EXPECT_EQ(records[2].logger, "main");
    EXPECT_EQ(records[2].text, "left over\n");
}

// A fresh folder for one test's files, removed afterwards.
class FileSinkTest : public testing::Test {
protected:
    FileSinkTest() {
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    ~FileSinkTest() override { std::filesystem::remove_all(m_folder); }

    std::string Read(const std::string& name) const {
        std::ifstream file(m_folder / name);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    static int Lines(const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    const std::filesystem::path m_folder =
        std::filesystem::path(testing::TempDir()) /
        ("logservice_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(::getpid()));
};

TEST_F(FileSinkTest, KeepsOneFilePerOwner) {
    auto sink = std::make_shared<logservice::FileLogSink>(m_folder.string());
    sink->Write({"CorvaneW", "Manager", "Log", "first\n"});
    sink->Write({"CorvaneW", "Manager", "Error", "second"});
    sink->Write({"../Other", "x", "Log", "third\n"});
    sink->Flush();

    const std::string text = Read("CorvaneW.log");
    EXPECT_NE(text.find("\tManager\tLog\tfirst\n"), std::string::npos);
    EXPECT_NE(text.find("\tManager\tError\tsecond\n"), std::string::npos);
    EXPECT_LT(text.find("first"), text.find("second"));
    // An owner name never leads outside the folder.
    EXPECT_TRUE(std::filesystem::exists(m_folder / ".._Other.log"));
}

TEST_F(FileSinkTest, EveryLineQueuedBeforeTheSinkGoesIsInItsFile) {
    {
        logservice::FileLogSink sink(m_folder.string());
        for (int i = 0; i < 1000; ++i) {
            sink.Write({"CorvaneW", "Channel0", "Trace", "line " + std::to_string(i) + "\n"});
        }
    }
    const std::string text = Read("CorvaneW.log");
    EXPECT_EQ(Lines(text), 1000);
    EXPECT_NE(text.find("\tline 999\n"), std::string::npos);
}

TEST_F(FileSinkTest, AStalledDiskNeverHoldsUpAWriterAndTheLostLinesAreCounted) {
    std::mutex gate;
    std::unique_lock held(gate);
    logservice::FileLogSink::Options options;
    options.queueCapacity = 4;
    options.beforeWrite = [&gate] { std::lock_guard pass(gate); };
    logservice::FileLogSink sink(m_folder.string(), options);
    sink.Write({"CorvaneW", "Channel0", "Log", "taken by the stalled writer\n"});
    // The writer is stuck in its first batch; the queue holds four lines, the rest are dropped.
    for (int i = 0; i < 10; ++i) {
        sink.Write({"CorvaneW", "Channel0", "Log", "queued " + std::to_string(i) + "\n"});
    }
    held.unlock();
    sink.Flush();
    EXPECT_GE(sink.DroppedLines(), 5u);
    const std::string text = Read("CorvaneW.log");
    EXPECT_NE(text.find("\tlogservice\tError\t" + std::to_string(sink.DroppedLines()) +
                        " lines dropped: the log queue was full\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Lines(text), 11 - static_cast<int>(sink.DroppedLines()) + 1);
}

TEST_F(FileSinkTest, AFullFileIsRotatedAndOnlyTheKeptOnesStay) {
    logservice::FileLogSink::Options options;
    options.rotateBytes = 200;
    options.keptFiles = 2;
    logservice::FileLogSink sink(m_folder.string(), options);
    const std::string text(60, 'x');
    for (int i = 0; i < 20; ++i) {
        sink.Write({"CorvaneW", "L", "Log", text + std::to_string(i) + "\n"});
        sink.Flush();
    }
    EXPECT_TRUE(std::filesystem::exists(m_folder / "CorvaneW.log"));
    EXPECT_TRUE(std::filesystem::exists(m_folder / "CorvaneW.log.1"));
    EXPECT_TRUE(std::filesystem::exists(m_folder / "CorvaneW.log.2"));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "CorvaneW.log.3"));
    for (const char* name : {"CorvaneW.log", "CorvaneW.log.1", "CorvaneW.log.2"}) {
        EXPECT_LE(std::filesystem::file_size(m_folder / name), 200u) << name;
    }
    EXPECT_NE(Read("CorvaneW.log").find(text + "19\n"), std::string::npos);
}

TEST_F(FileSinkTest, LinesBelowTheConfiguredLevelAreNotKept) {
    logservice::FileLogSink::Options options;
    options.minimumLevel = "Warning";
    logservice::FileLogSink sink(m_folder.string(), options);
    EXPECT_FALSE(sink.Accepts("Trace"));
    EXPECT_FALSE(sink.Accepts("Log"));
    EXPECT_TRUE(sink.Accepts("Warning"));
    EXPECT_TRUE(sink.Accepts("Error"));
    sink.Write({"CorvaneW", "L", "Log", "dropped\n"});
    sink.Write({"CorvaneW", "L", "Error", "kept\n"});
    sink.Flush();
    EXPECT_EQ(Lines(Read("CorvaneW.log")), 1);
}

// The read end of a pipe the sink echoes into; the write end is the sink's "stderr".
class EchoPipe {
public:
    EchoPipe() {
        EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~EchoPipe() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int WriteEnd() const { return m_fds[1]; }
    // Everything waiting in the pipe.
    std::string Drain() {
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    // Fills the pipe to the last byte, as a reader that stopped reading leaves it.
    void Fill() {
        const int flags = ::fcntl(m_fds[1], F_GETFL);
        ::fcntl(m_fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(m_fds[1], block.data(), block.size()) > 0) {
        }
        while (::write(m_fds[1], block.data(), 1) > 0) {
        }
        ::fcntl(m_fds[1], F_SETFL, flags);
    }

private:
    int m_fds[2] = {-1, -1};
};

TEST_F(FileSinkTest, EchoesItsLevelsOnceEachWhileTheFilesKeepTheirOwn) {
    EchoPipe echo;
    logservice::FileLogSink::Options options;
    options.minimumLevel = "Warning";
    options.echoMinimumLevel = "Log";
    options.echoFd = echo.WriteEnd();
    logservice::FileLogSink sink(m_folder.string(), options);
    EXPECT_FALSE(sink.Accepts("Trace"));
    EXPECT_TRUE(sink.Accepts("Log"));
    sink.Write({"CorvaneW", "Channel0", "Trace", "pass\n"});
    sink.Write({"CorvaneW", "Channel0", "Log", "answer"});
    sink.Write({"CorvaneW", "Manager", "Error", "broken\n"});
    sink.Flush();
    EXPECT_EQ(echo.Drain(), "Log Channel0: answer\nError Manager: broken\n");
    const std::string text = Read("CorvaneW.log");
    EXPECT_EQ(Lines(text), 1) << text;
    EXPECT_NE(text.find("\tManager\tError\tbroken\n"), std::string::npos);
}

// A stderr nobody reads (a stalled journal) costs echoes, never file lines nor a wait; the
// operator learns how many echoes were lost once it reads again.
TEST_F(FileSinkTest, AStalledEchoNeverHoldsUpTheFilesAndTheLostEchoesAreCounted) {
    EchoPipe echo;
    logservice::FileLogSink::Options options;
    options.echoMinimumLevel = "Warning";
    options.echoFd = echo.WriteEnd();
    logservice::FileLogSink sink(m_folder.string(), options);
    echo.Fill();
    for (int i = 0; i < 5; ++i) {
        sink.Write({"CorvaneW", "Channel0", "Error", "lost " + std::to_string(i) + "\n"});
        sink.Flush();
    }
    EXPECT_EQ(sink.UnechoedLines(), 5u);
    EXPECT_EQ(Lines(Read("CorvaneW.log")), 5);
    echo.Drain();
    sink.Write({"CorvaneW", "Channel0", "Warning", "back\n"});
    sink.Flush();
    EXPECT_EQ(echo.Drain(),
              "logservice: 5 lines not echoed: stderr could not take them\nWarning Channel0: back\n");
}

// A terminal is an operator watching: the channels' work from "Log" up. A pipe or the journal
// gets what needs attention.
TEST(EchoLevel, ATerminalGetsMoreThanAPipe) {
    EchoPipe pipe;
    EXPECT_EQ(logservice::EchoLevelFor(pipe.WriteEnd()), "Warning");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    EXPECT_EQ(logservice::EchoLevelFor(terminal), "Log");
    ::close(terminal);
    ::close(master);
}

}  // namespace
