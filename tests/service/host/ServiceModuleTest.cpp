#include "host/ServiceModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "HostTestSupport.h"
#include "com/Object.h"
#include "os/DebugOutput.h"
#include "os/ExceptionHook.h"

namespace {

// Hands the module's event lines to a log the test keeps.
class SharedEventLog final : public os::IEventLog {
public:
    explicit SharedEventLog(std::shared_ptr<os::MemoryEventLog> log) : m_log(std::move(log)) {}
    void Report(std::string_view text) override { m_log->Report(text); }

private:
    std::shared_ptr<os::MemoryEventLog> m_log;
};

// An exception hook whose results the test chooses.
class ScriptedHook final : public com::Object<os::IHookException> {
public:
    ScriptedHook(com::HRESULT hook, com::HRESULT unhook) : m_hook(hook), m_unhook(unhook) {}
    com::HRESULT Hook(int, int, int) override { return m_hook; }
    com::HRESULT Unhook() override { return m_unhook; }

private:
    com::HRESULT m_hook;
    com::HRESULT m_unhook;
};

com::ClassRegistration RegisterScriptedHook(com::HRESULT hook, com::HRESULT unhook) {
    return com::ClassRegistration(os::CLSID_HookException, com::MakerFor([hook, unhook] {
                                      return com::MakeObject<ScriptedHook>(hook, unhook);
                                  }));
}

class ServiceModuleTest : public testing::Test {
protected:
    ServiceModuleTest() {
        setenv("CORVANEW_LOCK_DIR", m_folder.Path().c_str(), 1);
        std::filesystem::create_directories(m_folder.Path() / "data");
        WriteText(m_folder.Path() / "registry.json",
                  R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon": {"DefaultDir": ")" +
                      (m_folder / "data") + R"("}})");
    }
    ~ServiceModuleTest() override {
        unsetenv("CORVANEW_LOCK_DIR");
        std::filesystem::current_path(m_previousFolder);
    }

    sServicePlatform Platform() {
        sServicePlatform platform;
        platform.modulePath = "/opt/corvane/bin/CorvaneW";
        platform.registryFile = m_folder.Path() / "registry.json";
        platform.unitFolder = m_folder.Path() / "units";
        platform.fallbackFolder = m_folder / "fallback";
        platform.makeEventLog = [log = m_events](const std::string&, bool) {
            return std::make_unique<SharedEventLog>(log);
        };
        platform.instanceWait = std::chrono::milliseconds(1);
        platform.instanceWaits = 3;
        platform.uninstallPoll = std::chrono::milliseconds(1);
        return platform;
    }

    std::vector<std::string> DebugLines() const {
        std::vector<std::string> lines;
        for (const auto& piece : m_debug.Pieces()) {
            lines.push_back(piece.size() > 14 ? piece.substr(14) : piece);
        }
        return lines;
    }

    std::filesystem::path m_previousFolder = std::filesystem::current_path();
    TestFolder m_folder;
    std::shared_ptr<os::MemoryEventLog> m_events = std::make_shared<os::MemoryEventLog>();
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    os::DebugOutputCapture m_debug;
};

TEST_F(ServiceModuleTest, ConstructionPreparesTheFolders) {
    CCorvaneWModule module(Platform());
    EXPECT_EQ(module.ServiceName(), "CorvaneW");
    EXPECT_EQ(module.Folders().defaultFolder, (m_folder / "data") + "/CorvaneW");
    EXPECT_EQ(module.Folders().settings, m_folder / "fallback");
    EXPECT_EQ(module.Folders().program, "/opt/corvane/bin/");
    EXPECT_TRUE(std::filesystem::is_directory(module.Folders().logs));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(module.Folders().defaultFolder));
}

struct RequestCase {
    uint32_t code;
    const char* debugLine;  // after the request line; empty for none
    const char* eventLine;
    bool stops;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << "code " << c.code;
}

class ServiceRequestTest : public ServiceModuleTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(ServiceRequestTest, AnswersEachControlCode) {
    const RequestCase& c = GetParam();
    CCorvaneWModule module(Platform());
    m_debug.Clear();
    EXPECT_EQ(module.ServiceRequest(c.code), 0u);
    std::vector<std::string> expected;
    if (c.code != SERVICE_CONTROL_INTERROGATE) {
        expected.push_back("CorvaneW::ServiceRequest(dwOpcode = " + std::to_string(c.code) + ")\n");
    }
    if (*c.debugLine) {
        expected.push_back(c.debugLine);
    }
    EXPECT_EQ(DebugLines(), expected);
    EXPECT_EQ(m_events->Lines(),
              *c.eventLine ? std::vector<std::string>{c.eventLine} : std::vector<std::string>{});
    EXPECT_EQ(module.CurrentState(), c.stops ? os::ServiceState::StopPending : os::ServiceState::Stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServiceRequestTest,
    testing::Values(RequestCase{1, "", "", true}, RequestCase{2, "", "", false},
                    RequestCase{3, "", "", false}, RequestCase{4, "", "", false},
                    RequestCase{5, "Service Shutting Down\n", "Service Shutting Down\n", true},
                    RequestCase{15, "Service PreShutting Down\n", "Service PreShutting Down\n", true},
                    RequestCase{6, "Bad service request\n", "Bad service request\n", false},
                    RequestCase{14, "Bad service request\n", "Bad service request\n", false},
                    RequestCase{16, "Bad service request\n", "Bad service request\n", false}));

TEST_F(ServiceModuleTest, WithoutTheHookComponentTheRunFails) {
    CCorvaneWModule module(Platform());
    EXPECT_EQ(module.Run(), com::E_FAIL);
    EXPECT_EQ(DebugLines().back(), "ERROR on HookException.CoCreateInstance()\n");
}

TEST_F(ServiceModuleTest, AFailedHookEndsTheRun) {
    auto hook = RegisterScriptedHook(com::E_FAIL, com::S_OK);
    CCorvaneWModule module(Platform());
    EXPECT_EQ(module.Run(), com::E_FAIL);
    EXPECT_EQ(DebugLines().back(), "ERROR on HookException->Hook()\n");
}

TEST_F(ServiceModuleTest, RunGoesOnWithoutChannelsAndReturnsTheUnhookFailure) {
    auto hook = RegisterScriptedHook(com::S_OK, com::E_UNEXPECTED);
    CCorvaneWModule module(Platform());
    module.onRunning = [&module] { module.PostQuit(); };
    m_debug.Clear();
    EXPECT_EQ(module.Run(), com::E_UNEXPECTED);

    const std::string config = module.Folders().settings + "/config.json";
    const std::string error = "No folder for config file " + config;
    std::vector<std::string> steps;
    for (const auto& line : DebugLines()) {
        if (line.rfind("Run", 0) == 0 || line.rfind("->Run", 0) == 0 ||
            line.rfind("ERROR on Manager", 0) == 0) {
            steps.push_back(line);
        }
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"->Run()\n", "Run Step 0\n", "Run Step 1\n", "Run Step 2\n",
                                        "ERROR on Manager->Start() : error='" + error + "'\n", "Run Step 3\n",
                                        "Run Step 4 (END1)\n", "Run Step 5 (END2)\n", "Run End\n"}));
    EXPECT_EQ(m_events->Lines(), (std::vector<std::string>{"ERROR on Service starting: " + error + "\n"}));
}

TEST_F(ServiceModuleTest, ARunningInstanceMakesTheRunWaitAndGiveUp) {
    auto hook = RegisterScriptedHook(com::S_OK, com::S_OK);
    os::SingleInstanceEvent::Result result{};
    int error = 0;
    auto first = os::SingleInstanceEvent::Create("Global\\CorvaneW_SafeEvent", false, result, error);
    ASSERT_EQ(result, os::SingleInstanceEvent::Result::Created);
    CCorvaneWModule module(Platform());
    m_debug.Clear();
    EXPECT_EQ(module.Run(), E_ACCESSDENIED);
    EXPECT_EQ(DebugLines(), (std::vector<std::string>{"->Run()\n", "Waiting for previous instance to Exit\n",
                                                      "Waiting for previous instance to Exit\n",
                                                      "Waiting for previous instance to Exit\n"}));
}

TEST_F(ServiceModuleTest, StartWithoutRegistrationEndsWithTheRegistryError) {
    CCorvaneWModule module(Platform());
    EXPECT_EQ(module.Start(), ENOENT);
}

TEST_F(ServiceModuleTest, FailedDeleteIsNotASuccessfulUninstall) {
    CCorvaneWModule module(Platform());
    std::filesystem::create_directories(m_folder.Path() / "units");
    ASSERT_EQ(module.Install(true), com::S_OK);
    // A unit that cannot be removed: a folder in its place.
    std::filesystem::remove(m_folder.Path() / "units" / "CorvaneW.service");
    std::filesystem::create_directories(m_folder.Path() / "units" / "CorvaneW.service" / "x");
    EXPECT_FALSE(module.Uninstall());
    EXPECT_EQ(module.Install(true), com::E_FAIL);
    EXPECT_EQ(module.UnregisterAppId(), com::E_FAIL);
}

TEST_F(ServiceModuleTest, UnregServerSucceedsWhenTheServiceAndItsRegistrationAreGone) {
    CCorvaneWModule module(Platform());
    std::filesystem::create_directories(m_folder.Path() / "units");
    ASSERT_EQ(module.Install(true), com::S_OK);
    EXPECT_EQ(module.UnregisterAppId(), com::S_OK);
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "units" / "CorvaneW.service"));
    EXPECT_EQ(module.UnregisterAppId(), com::S_OK);  // nothing left to remove is no failure
}

// A channel the test makes give up.
class FailingChannel final : public IManagedChannel {
public:
    explicit FailingChannel(std::shared_ptr<std::atomic<bool>> failed) : m_failed(std::move(failed)) {}
    bool Init(CLogOwner&, const std::string&) override { return true; }
    void Stop() override {}
    bool HasFailed() const override { return m_failed->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_failed;
};

// Run by systemd, the service shows a channel that gave up in its status line, and runs on.
TEST_F(ServiceModuleTest, AsAServiceAChannelThatGivesUpShowsInTheStatus) {
    auto hook = RegisterScriptedHook(com::S_OK, com::S_OK);
    WriteText(m_folder.Path() / "registry.json",
              R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon": {"DefaultDir": ")" +
                  (m_folder / "data") +
                  R"("}, "HKEY_CLASSES_ROOT\\AppID\\{375e207b-1095-45e4-9937-f05dbb19101c}_CorvaneW": )"
                  R"({"LocalService": "CorvaneW"}})");
    const std::string socketPath = m_folder / "notify";
    NotifySocket notifications(socketPath);
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    sServicePlatform platform = Platform();
    platform.makeManager = [failed] {
        return std::make_unique<CManager>(
            [failed](int32_t, const sChannelBoxConfig&) { return std::make_unique<FailingChannel>(failed); });
    };
    CCorvaneWModule module(std::move(platform));
    unsetenv("NOTIFY_SOCKET");
    WriteText(module.Folders().settings + "/config.json",
              R"({"ChannelBox": [{"name": "News", "interface": "127.0.0.1", "port": 4002, "media": "/m",)"
              R"( "Main": "Main"}]})");
    std::thread service([&module] { module.Start(); });
    EXPECT_EQ(notifications.Next(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=100000000\n");
    EXPECT_EQ(notifications.Next(), "READY=1\nSTATUS=Running\n");
    *failed = true;
    EXPECT_EQ(notifications.Next(), "STATUS=Running; failed channels: News\n");
    EXPECT_EQ(module.CurrentState(), os::ServiceState::Running);
    module.ServiceRequest(SERVICE_CONTROL_STOP);
    service.join();
    EXPECT_EQ(notifications.Next(), "STOPPING=1\nSTATUS=Stop pending\n");
    EXPECT_EQ(notifications.Next(), "STATUS=Stopped\n");
    EXPECT_NE(LoggedText(*m_sink).find("Manager\tError\t"), std::string::npos) << LoggedText(*m_sink);
    EXPECT_NE(LoggedText(*m_sink).find("Player#1 News on port 4002 has FAILED"), std::string::npos);
    const std::vector<std::string> events = m_events->Lines();
    EXPECT_NE(std::find(events.begin(), events.end(), "Running; failed channels: News\n"), events.end());
}

TEST_F(ServiceModuleTest, TheUnitWaitsForTheNetworkAndNamesNoWindowsService) {
    CCorvaneWModule module(Platform());
    std::filesystem::create_directories(m_folder.Path() / "units");
    ASSERT_EQ(module.Install(true), com::S_OK);
    std::ifstream in(m_folder.Path() / "units" / "CorvaneW.service");
    const std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(unit.find("Wants=network-online.target\nAfter=network-online.target\n"), std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("RPCSS"), std::string::npos);
}

}  // namespace
