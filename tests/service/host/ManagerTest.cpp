#include "host/Manager.h"

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "host/ProgramNames.h"
#include "os/DebugOutput.h"

namespace {

const std::string kTwoChannels =
    R"({"ChannelBox": [)"
    R"({"name": "A", "interface": "0.0.0.0", "port": 4002, "media": "/m", "Main": "Main"},)"
    R"({"name": "B", "interface": "0.0.0.0", "port": 4003, "media": "/m", "Main": "Main"},)"
    R"({"name": "C", "interface": "0.0.0.0", "port": 4004, "media": "/m", "Main": "Main"}]})";

// A channel that starts or fails as told and records what happened to it.
class FakeChannel final : public IManagedChannel {
public:
    FakeChannel(bool starts, std::vector<std::string>& events, std::string name)
        : m_starts(starts), m_events(events), m_name(std::move(name)) {}
    bool Init(CLogOwner&, const std::string& logsFolder) override {
        m_events.push_back("init " + m_name + " " + logsFolder);
        return m_starts;
    }
    void Stop() override { m_events.push_back("stop " + m_name); }
    bool HasFailed() const override { return false; }

private:
    bool m_starts;
    std::vector<std::string>& m_events;
    std::string m_name;
};

class ManagerTest : public testing::Test {
protected:
    ManagerTest() {
        std::filesystem::create_directories(m_folder.Path() / "settings");
        std::filesystem::create_directories(m_folder.Path() / "program");
    }

    ChannelMaker Maker(std::vector<bool> starts) {
        return [this, starts](int32_t index,
                              const sChannelBoxConfig& config) -> std::unique_ptr<IManagedChannel> {
            m_indexes.push_back(index);
            return std::make_unique<FakeChannel>(starts.at(m_indexes.size() - 1), m_events, config.name);
        };
    }

    TestFolder m_folder;
    std::string m_settings = m_folder / "settings";
    std::string m_program = m_folder / "program" + "/";
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    os::DebugOutputCapture m_debug;
    std::vector<int32_t> m_indexes;
    std::vector<std::string> m_events;
};

TEST_F(ManagerTest, ConfigFileNameFollowsTheInstance) {
    EXPECT_EQ(ConfigFileName(kNoInstanceNumber), "config.json");
    EXPECT_EQ(ConfigFileName(0), "config.json");
    EXPECT_EQ(ConfigFileName(2), "config2.json");
}

TEST_F(ManagerTest, MissingConfigIsCopiedFromTheTemplateAndUsed) {
    WriteText(m_program + "config.json", kTwoChannels);
    CManager manager(Maker({true, true, true}));
    EXPECT_TRUE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(ReadText(m_settings + "/config.json"), kTwoChannels);
    EXPECT_EQ(manager.ChannelCount(), 3u);
    EXPECT_EQ(m_indexes, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_NE(LoggedText(*m_sink).find("Start OK...\n"), std::string::npos);
}

TEST_F(ManagerTest, ExistingConfigIsNeverOverwritten) {
    WriteText(m_program + "config.json", "{}");
    WriteText(m_settings + "/config3.json", kTwoChannels);
    CManager manager(Maker({true, false, true}));
    EXPECT_TRUE(manager.Start(m_settings, m_program, "/logs", 3));
    EXPECT_EQ(m_indexes, (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(manager.ChannelCount(), 2u);
    EXPECT_NE(LoggedText(*m_sink).find("Can't start player#4 B on port 4003."), std::string::npos);
    EXPECT_EQ(m_events, (std::vector<std::string>{"init A /logs", "init B /logs", "stop B", "init C /logs"}));
    m_events.clear();
    manager.Stop();
    EXPECT_EQ(m_events, (std::vector<std::string>{"stop A", "stop C"}));
    EXPECT_NE(LoggedText(*m_sink).find("Manager\tWarning\t"), std::string::npos);
}

TEST_F(ManagerTest, NoTemplateFailsWithTheCopyError) {
    CManager manager(Maker({}));
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(manager.ErrorText(), "No folder for config file " + m_settings + "/config.json");
    EXPECT_NE(LoggedText(*m_sink).find("ERROR on copy file '" + m_program + "config.json' -> '"),
              std::string::npos);
}

struct StartFailureCase {
    const char* name;
    std::string config;
    std::string errorPrefix;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ManagerStartFailureTest : public ManagerTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(ManagerStartFailureTest, LeavesNoChannel) {
    WriteText(m_settings + "/config.json", GetParam().config);
    CManager manager(Maker({false, false, false}));
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(manager.ErrorText(), GetParam().errorPrefix + m_settings + "/config.json");
    EXPECT_EQ(manager.ChannelCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerStartFailureTest,
    testing::Values(StartFailureCase{"Broken", "{", "Bad format of config file "},
                    StartFailureCase{"Empty", R"({"ChannelBox": []})", "Empty config file "},
                    StartFailureCase{"NoChannelStarts", kTwoChannels,
                                     "Can't start any player from config file "}),
    [](const testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

TEST_F(ManagerTest, ConfigPathNamingAFolderIsABadFormat) {
    std::filesystem::create_directories(m_settings + "/config.json");
    CManager manager(Maker({}));
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(manager.ErrorText(), "Bad format of config file " + m_settings + "/config.json");
}

TEST_F(ManagerTest, WithoutTheLogServiceTheStartFails) {
    logservice::ScopedService none(nullptr);
    CManager manager(Maker({}));
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(manager.ErrorText(), "Can't create LogOwner");

    logservice::ScopedService noLoggers(m_sink, {.failOwnerCreation = false, .failLoggerCreation = true});
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_EQ(manager.ErrorText(), "Can't init LogOwner");
}

TEST_F(ManagerTest, TheBuiltInMakerStartsNoChannel) {
    WriteText(m_settings + "/config.json", kTwoChannels);
    CManager manager;
    EXPECT_FALSE(manager.Start(m_settings, m_program, "/logs", 0));
    EXPECT_NE(LoggedText(*m_sink).find("Can't start player#1 A on port 4002."), std::string::npos);
    manager.Stop();
    EXPECT_NE(m_debug.Text().find("Delete LOG owner on exit => rest_cnt=0 (must be '0')"), std::string::npos);
}

}  // namespace
