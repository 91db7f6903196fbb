// The manager running real channel controllers whose components are fakes.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "ChannelTestKit.h"
#include "channel/ManagedChannelBox.h"
#include "host/Manager.h"

namespace fakes {
namespace {

class ManagerChannels : public ::testing::Test {
protected:
    ManagerChannels() {
        m_folder = std::filesystem::temp_directory_path() /
                   ("channel-manager-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    ~ManagerChannels() override { std::filesystem::remove_all(m_folder); }

    void WriteConfig(const std::string& text, const std::string& name = "config.json") {
        std::ofstream(m_folder / name) << text;
    }

    // Channel "Bad" cannot make its teletext player; channel "Broken" starts but every pass of its
    // work loop fails; the others get everything.
    ChannelMaker Maker() {
        return [this](int32_t index, const sChannelBoxConfig& config) {
            auto factory = std::make_unique<FakeFactory>(m_env, config.name + ":");
            factory->anyPort = true;
            if (config.name == "Bad") {
                factory->failing = {"TTPlayer"};
            }
            if (config.name == "Broken") {
                factory->tick = []() -> uint32_t { throw std::runtime_error("tick broke"); };
            }
            m_indexes.push_back(index);
            m_factories.push_back(std::move(factory));
            return ChannelBoxMaker(m_factories.back()->Components())(index, config);
        };
    }

    std::filesystem::path m_folder;
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    os::DebugOutputCapture m_debug;
    sEnvironment m_env;
    std::vector<std::unique_ptr<FakeFactory>> m_factories;
    std::vector<int32_t> m_indexes;
};

const char* kThreeChannels =
    R"({"ChannelBox": [)"
    R"({"name": "A", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN", "PGM": "PGM"},)"
    R"({"name": "Bad", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN", "PGM": "PGM"},)"
    R"({"name": "C", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN", "PGM": "PGM"}]})";

TEST_F(ManagerChannels, StartsOneChannelPerEntryDropsTheFailedOneAndStopsTheRestInOrder) {
    WriteConfig(kThreeChannels, "config3.json");
    CManager manager(Maker());
    const std::string folder = m_folder.string() + "/";
    ASSERT_TRUE(manager.Start(folder, folder, folder + "Logs", 3));
    EXPECT_EQ(manager.ChannelCount(), 2u);
    EXPECT_EQ(m_indexes, (std::vector<int32_t>{2, 3, 4}));
    // The failed channel was taken down at once, before the third was built.
    const std::vector<std::string> calls = m_env.log.Calls();
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("Bad:Player1.Uninit"), at("C:create Player1 MAIN 1 -32000"));
    m_env.log.Clear();
    manager.Stop();
    const std::vector<std::string> stops = m_env.log.Calls();
    const auto stopAt = [&](const std::string& call) {
        return std::find(stops.begin(), stops.end(), call) - stops.begin();
    };
    // Every channel goes down whole, in configuration order.
    EXPECT_LT(stopAt("A:Player1.Uninit"), stopAt("A:Recorder2.Close"));
    EXPECT_LT(stopAt("A:Recorder2.Close"), stopAt("C:Player1.Uninit"));
    EXPECT_LT(stopAt("C:Recorder2.Close"), static_cast<long>(stops.size()));
}

// A channel that gives up is reported once at Error level and named by every check; the other
// channel keeps serving.
TEST_F(ManagerChannels, AChannelThatGivesUpIsReportedAndTheOthersRunOn) {
    WriteConfig(
        R"({"ChannelBox": [)"
        R"({"name": "A", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN", "PGM": "PGM"},)"
        R"({"name": "Broken", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN", "PGM": "PGM"}]})");
    CManager manager(Maker());
    const std::string folder = m_folder.string() + "/";
    ASSERT_TRUE(manager.Start(folder, folder, folder + "Logs", 0));
    ASSERT_EQ(manager.ChannelCount(), 2u);
    std::vector<std::string> failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (failed.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failed = manager.CheckChannels();
    }
    EXPECT_EQ(failed, std::vector<std::string>{"Broken"});
    EXPECT_EQ(manager.CheckChannels(), std::vector<std::string>{"Broken"});
    int reports = 0;
    for (const logservice::LogRecord& record : m_sink->Records()) {
        if (record.text.find("Player#2 Broken on port 4002 has FAILED") != std::string::npos) {
            ++reports;
            EXPECT_EQ(record.level, "Error");
            EXPECT_EQ(record.logger, "Manager");
        }
    }
    EXPECT_EQ(reports, 1);
    // The healthy channel's work loop still runs its passes.
    EXPECT_TRUE(m_factories[0]->Get<FakeSender>("SCTE_PGM")->WaitPasses(3));
}

TEST_F(ManagerChannels, TheStartFailsWhenNoChannelIsLeft) {
    WriteConfig(
        R"({"ChannelBox": [{"name": "Bad", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN"}]})");
    CManager manager(Maker());
    const std::string folder = m_folder.string() + "/";
    EXPECT_FALSE(manager.Start(folder, folder, folder + "Logs", 0));
    EXPECT_EQ(manager.ChannelCount(), 0u);
    EXPECT_EQ(manager.ErrorText(), "Can't start any player from config file " + folder + "config.json");
    bool logged = false;
    for (const logservice::LogRecord& record : m_sink->Records()) {
        logged |= record.text.find("Can't start player#1 Bad on port 4002.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ManagerChannels, WithoutABoardEveryChannelIsDroppedAndSaysWhy) {
    WriteConfig(
        R"({"ChannelBox": [{"name": "A", "interface": "127.0.0.1", "port": 4002, "media": "/m", "Main": "MAIN"}]})");
    CManager manager;
    const std::string folder = m_folder.string() + "/";
    EXPECT_FALSE(manager.Start(folder, folder, folder + "Logs", 0));
    bool logged = false;
    for (const logservice::LogRecord& record : m_sink->Records()) {
        logged |=
            record.text.find("CHBPlayer::Init #1 CoCreateInstance(CLSID_HBExtMgr)") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace fakes
