#include "logservice/LogService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST(LogService, FileSinkKeepsOneFilePerOwner) {
    const auto folder =
        std::filesystem::path(testing::TempDir()) / ("logservice_file_sink_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto sink = std::make_shared<logservice::FileLogSink>(folder.string());
    sink->Write({"CorvaneW", "Manager", "Log", "first\n"});
    sink->Write({"CorvaneW", "Manager", "Error", "second"});
    sink->Write({"../Other", "x", "Log", "third\n"});

    std::ifstream file(folder / "CorvaneW.log");
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    EXPECT_NE(text.find("\tManager\tLog\tfirst\n"), std::string::npos);
    EXPECT_NE(text.find("\tManager\tError\tsecond\n"), std::string::npos);
    // An owner name never leads outside the folder.
    EXPECT_TRUE(std::filesystem::exists(folder / ".._Other.log"));
    std::filesystem::remove_all(folder);
}

}  // namespace
