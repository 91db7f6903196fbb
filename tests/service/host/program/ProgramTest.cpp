// The whole program: started, stopped, run twice and installed, as an operator would.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "../HostTestSupport.h"
#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// Both registration states live under this key: an empty object for a plain program, the same
// object with "LocalService" for a service. The tests also read it back after an install or a
// removal.
constexpr const char* kAppIdKey = "HKEY_CLASSES_ROOT\\AppID\\{375e207b-1095-45e4-9937-f05dbb19101c}_CorvaneW";

// Polls `file` until it holds `text`; the bound is generous, the poll ends as soon as it is there.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::seconds limit = 20s) {
    // A steady clock keeps the limit right even if the system time is set while a test runs.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The whole file is searched on each round, so text written before the call counts too.
        // Most callers put the line's "\n" in the text, so that a half-written line does not
        // match.
        if (ReadText(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// gtest builds a new fixture for each test, so each test has its own folder, registry file and
// lock folder, and one test's program does not wait for another's.
class ProgramTest : public testing::Test {
protected:
    ProgramTest() {
        std::filesystem::create_directories(m_folder.Path() / "lock");
        std::filesystem::create_directories(m_folder.Path() / "units");
        // The service makes only the last level of its folders, as an installation expects.
        std::filesystem::create_directories(m_folder.Path() / "data");
        std::filesystem::create_directories(m_folder.Path() / "settings");
        WriteRegistry(false);
    }

    // Replaces the whole registry file, including whatever an installation wrote into it. The
    // constructor registers a plain program; a test that needs a service without installing one
    // calls this again with true before it launches.
    void WriteRegistry(bool asService) {
        nlohmann::json registry;
        registry["HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon"] = {
            {"DefaultDir", m_folder / "data"}, {"SettingsDir", m_folder / "settings"}};
        // A new json value is null, so the empty object is set explicitly. The key has to be there
        // even with nothing in it: with "{}" as the whole registry the program ends with ENOENT.
        registry[kAppIdKey] = nlohmann::json::object();
        if (asService) {
            registry[kAppIdKey]["LocalService"] = "CorvaneW";
        }
        WriteText(m_registry, registry.dump(2));
    }

    std::map<std::string, std::string> Environment() const {
        return {{"CORVANEW_REGISTRY", m_registry},
                {"CORVANEW_LOCK_DIR", m_folder / "lock"},
                // The program's steps are debugger lines: these tests attach one.
                {"CORVANEW_DEBUG_OUTPUT", "1"},
                {"CORVANEW_UNIT_DIR", m_folder / "units"}};
    }

    // `errors` is a file name inside the test folder. Each launch in a test takes a name of its
    // own, since WaitForText could otherwise find a line left by another process. The child runs
    // beside the test until WaitExit is called.
    std::unique_ptr<ChildProcess> Launch(const std::string& errors, std::vector<std::string> arguments = {},
                                         std::map<std::string, std::string> extra = {}) {
        auto environment = Environment();
        for (const auto& [name, value] : extra) {
            // A plain insert would keep the fixture's value when the name is already there. Tests
            // rely on the override to point CORVANEW_UNIT_DIR or CORVANEW_REGISTRY elsewhere.
            environment.insert_or_assign(name, value);
        }
        auto child = std::make_unique<ChildProcess>(arguments, environment, m_folder.Path() / errors);
        // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns the
        // child. A failed start is recorded here and the test goes on.
        EXPECT_TRUE(child->Started());
        return child;
    }

    // Parses the file anew on each call, so a test sees what the last finished child wrote. Text
    // that is not JSON throws and fails the test. The result is a temporary that can be changed,
    // so [] on an absent key gives null and the comparison fails in the ordinary way.
    nlohmann::json Registry() const { return nlohmann::json::parse(ReadText(m_registry)); }

    // Must stay the first member: the two below are initialised from it, in the order of
    // declaration.
    TestFolder m_folder;
    std::string m_registry = m_folder / "registry.json";
    std::filesystem::path m_logFile = m_folder.Path() / "data" / "CorvaneW" / "Logs" / "CorvaneW.log";
};

TEST_F(ProgramTest, StartPreparesItsFoldersLogsAndStopsOnSigterm) {
    auto service = Launch("stderr.txt");
    // The folder and file checks below read what the start has made, so they have to wait for this
    // step. ASSERT ends the test here, as none of them would mean anything without it.
    ASSERT_TRUE(WaitForText(m_folder.Path() / "stderr.txt", "Run Step 3\n"))
        << ReadText(m_folder / "stderr.txt");

    EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() / "settings" / "CorvaneW"));
    EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() / "data" / "CorvaneW" / "Logs"));
    // The test puts no config.json into the settings folder, so equal contents show that the start
    // copied the template from beside the program.
    EXPECT_EQ(ReadText(m_folder.Path() / "settings" / "CorvaneW" / "config.json"),
              ReadText(std::string(CORVANE_BIN_DIR) + "/config.json"));
    // The template's channel starts on the built-in board.
    EXPECT_TRUE(WaitForText(m_logFile, "Start OK...")) << ReadText(m_logFile);

    service->Signal(SIGTERM);
    // After the exit no more output can come, so the checks below read the files once instead of
    // polling.
    EXPECT_EQ(service->WaitExit(), 0);
    const std::string errors = ReadText(m_folder / "stderr.txt");
    EXPECT_NE(errors.find("Run Step 4 (END1)\n"), std::string::npos);
    EXPECT_NE(errors.find("Delete LOG owner on exit => rest_cnt=0"), std::string::npos);
    EXPECT_NE(errors.find("Run End\n"), std::string::npos);
    EXPECT_NE(ReadText(m_logFile).find("Manager\tWarning\t"), std::string::npos);
    EXPECT_NE(ReadText(m_logFile).find("Stop NOW"), std::string::npos);
}

TEST_F(ProgramTest, BrokenBoardFileEndsTheStartWithItsReason) {
    std::filesystem::create_directories(m_folder.Path() / "settings" / "CorvaneW");
    // The only target has a width but no name. The expected message gives the file, the index
    // counted from 0 and the field: titleTargets[0].name.
    WriteText(m_folder.Path() / "settings" / "CorvaneW" / "board.json",
              R"({"titleTargets": [{"width": 64}]})");
    auto program = Launch("stderr.txt");
    EXPECT_NE(program->WaitExit(), 0);
    EXPECT_NE(ReadText(m_folder / "stderr.txt")
                  .find("ERROR on the video board: board.json: titleTargets[0].name: missing"),
              std::string::npos)
        << ReadText(m_folder / "stderr.txt");
}

TEST_F(ProgramTest, InstallDoesNotReadTheBoardFile) {
    std::filesystem::create_directories(m_folder.Path() / "settings" / "CorvaneW");
    // This text would not parse as JSON, so an exit code of 0 shows that registering succeeds
    // whatever the board file holds.
    WriteText(m_folder.Path() / "settings" / "CorvaneW" / "board.json", "not json");
    auto install = Launch("install.txt", {"-RegServer"});
    EXPECT_EQ(install->WaitExit(), 0) << ReadText(m_folder / "install.txt");
}

// Both programs get the same CORVANEW_LOCK_DIR from the fixture, which is what makes them
// instances of one another. The second must hold before its first step and go on by itself once
// the first has gone.
TEST_F(ProgramTest, SecondInstanceWaitsForTheFirst) {
    auto first = Launch("first.txt");
    ASSERT_TRUE(WaitForText(m_folder.Path() / "first.txt", "Run Step 3\n"));
    auto second = Launch("second.txt");
    ASSERT_TRUE(WaitForText(m_folder.Path() / "second.txt", "Waiting for previous instance to Exit\n"));
    // This means something only after the waiting line has been seen and while the first still
    // runs. Checked earlier, it would pass simply because the second had written nothing yet.
    EXPECT_EQ(ReadText(m_folder / "second.txt").find("Run Step 0"), std::string::npos);

    // SIGINT here and SIGTERM below: both have to end the program in order, with exit code 0.
    first->Signal(SIGINT);
    EXPECT_EQ(first->WaitExit(), 0);
    ASSERT_TRUE(WaitForText(m_folder.Path() / "second.txt", "Run Step 3\n"))
        << ReadText(m_folder / "second.txt");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->WaitExit(), 0);
}

TEST_F(ProgramTest, WithoutRegistrationItDoesNotRun) {
    WriteText(m_registry, "{}");
    auto program = Launch("stderr.txt");
    EXPECT_EQ(program->WaitExit(), ENOENT);
}

// The switch is given as "Service", "-service" and "/UnregServer" in turn, so the leading sign may
// be absent, '-' or '/', and the case of the letters does not matter.
TEST_F(ProgramTest, ServiceWritesTheUnitAndUnregServerRemovesIt) {
    auto install = Launch("install.txt", {"Service"});
    ASSERT_EQ(install->WaitExit(), 0) << ReadText(m_folder / "install.txt");
    const std::string unit = ReadText(m_folder.Path() / "units" / "CorvaneW.service");
    // The path is quoted and the line ends right after it, so the unit starts the program without
    // arguments. That it runs as a service has to come from "LocalService" in the registry,
    // checked below.
    EXPECT_NE(unit.find("ExecStart=\"" + std::string(CORVANE_BIN_DIR) + "/CorvaneW\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Wants=network-online.target\n"), std::string::npos);
    EXPECT_NE(unit.find("Description=Corvane Service\n"), std::string::npos);
    EXPECT_EQ(Registry()[kAppIdKey]["LocalService"], "CorvaneW");

    // Installing over an existing installation must succeed and leave the unit in place.
    auto again = Launch("again.txt", {"-service"});
    ASSERT_EQ(again->WaitExit(), 0) << ReadText(m_folder / "again.txt");
    EXPECT_TRUE(std::filesystem::exists(m_folder.Path() / "units" / "CorvaneW.service"));

    auto remove = Launch("remove.txt", {"/UnregServer"});
    ASSERT_EQ(remove->WaitExit(), 0) << ReadText(m_folder / "remove.txt");
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "units" / "CorvaneW.service"));
    EXPECT_FALSE(Registry().contains(kAppIdKey));
}

// The two registrations exclude each other. Going from service to plain server has to remove the
// unit and "LocalService" as well as set "RunAs"; with "LocalService" left behind, the program
// would still count as a service.
TEST_F(ProgramTest, RegServerRemovesTheServiceAndRegistersAPlainServer) {
    auto install = Launch("install.txt", {"-Service"});
    ASSERT_EQ(install->WaitExit(), 0);
    auto plain = Launch("plain.txt", {"-RegServer"});
    ASSERT_EQ(plain->WaitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "units" / "CorvaneW.service"));
    EXPECT_EQ(Registry()[kAppIdKey]["RunAs"], "Interactive User");
    EXPECT_FALSE(Registry()[kAppIdKey].contains("LocalService"));
}

// Installed with the variables an operator set, the unit starts the service with them at boot
// (the registry path holds a blank and a '%', which systemd would otherwise split or expand), and
// systemd restarts it when it fails.
TEST_F(ProgramTest, TheInstalledUnitKeepsTheEnvironmentAndRestartsOnFailure) {
    const std::string registry = m_folder / "my registry 100%.json";
    std::filesystem::copy_file(m_registry, registry);
    // The first variable replaces the fixture's value, the second is one the fixture does not set.
    // Both must reach the unit.
    auto install = Launch("install.txt", {"Service"},
                          {{"CORVANEW_REGISTRY", registry}, {"CORVANEW_LOG_LEVEL", "Warning"}});
    ASSERT_EQ(install->WaitExit(), 0) << ReadText(m_folder / "install.txt");
    const std::string unit = ReadText(m_folder.Path() / "units" / "CorvaneW.service");
    std::vector<std::string> environment;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        // rfind with start position 0 can match only at the beginning of the line, so this is a
        // test for the prefix.
        if (line.rfind("Environment=", 0) == 0) {
            environment.push_back(line);
        }
    }
    // systemd reads "%%" in a unit as one '%', so the name ending in "100%.json" must stand there
    // as "100%%.json". The blank needs no change because the whole assignment is quoted.
    const std::string registryWord = std::regex_replace(registry, std::regex("%"), "%%");
    // The full list is compared, so order counts and nothing else may appear.
    // CORVANEW_DEBUG_OUTPUT and CORVANEW_UNIT_DIR were set for the installation too, and must not
    // be carried into the unit.
    EXPECT_EQ(environment, (std::vector<std::string>{
                               "Environment=\"CORVANEW_REGISTRY=" + registryWord + "\"",
                               "Environment=\"CORVANEW_LOCK_DIR=" + (m_folder / "lock") + "\"",
                               "Environment=\"CORVANEW_LOG_LEVEL=Warning\"",
                           }))
        << unit;
    EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=5s\n"), std::string::npos) << unit;
}

// A registry that is not JSON names itself and the place of the fault, and nothing runs.
TEST_F(ProgramTest, ABrokenRegistrySaysWhereAndEndsWithAnError) {
    WriteText(m_registry, "{\n  \"HKEY_CLASSES_ROOT\\\\AppID\": {\n    \"a\": 1,,\n  }\n}\n");
    auto program = Launch("stderr.txt");
    EXPECT_EQ(program->WaitExit(), EINVAL);
    const std::string errors = ReadText(m_folder / "stderr.txt");
    EXPECT_NE(
        errors.find("registry file '" + m_registry + "': not valid JSON: parse error at line 3, column 12"),
        std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("Run Step"), std::string::npos) << errors;
}

TEST_F(ProgramTest, UnwritableUnitFolderFailsTheInstallation) {
    // The constructor does not create this folder, and the installation has to report that rather
    // than make it.
    auto install = Launch("install.txt", {"Service"}, {{"CORVANEW_UNIT_DIR", m_folder / "missing"}});
    EXPECT_NE(install->WaitExit(), 0);
    EXPECT_NE(ReadText(m_folder / "install.txt").find("CorvaneW: Couldn't open service manager"),
              std::string::npos);
}

TEST_F(ProgramTest, AsAServiceItReportsItsStatesAndUninstallStopsIt) {
    auto install = Launch("install.txt", {"Service"});
    ASSERT_EQ(install->WaitExit(), 0);
    const std::string socketPath = m_folder / "notify";
    // The socket must exist before the service starts, or its first state would have nowhere to
    // go. Next is then called in the order in which the states are expected.
    NotifySocket notifications(socketPath);
    auto service = Launch("service.txt", {}, {{"NOTIFY_SOCKET", socketPath}});
    // The extension is in microseconds, so the service asks systemd for 100 seconds to start.
    EXPECT_EQ(notifications.Next(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=100000000\n");
    EXPECT_EQ(notifications.Next(), "READY=1\nSTATUS=Running\n");
    ASSERT_TRUE(WaitForText(m_folder.Path() / "service.txt", "Run Step 3\n"));

    // Removing the service stops the running one first.
    auto remove = Launch("remove.txt", {"UnregServer"});
    // The removal is still running here. Its exit is awaited only after the service has reported
    // its stop and ended, since the removal depends on that stop.
    EXPECT_EQ(notifications.Next(), "STOPPING=1\nSTATUS=Stop pending\n");
    EXPECT_EQ(service->WaitExit(), 0);
    EXPECT_EQ(notifications.Next(), "STATUS=Stopped\n");
    EXPECT_EQ(remove->WaitExit(), 0) << ReadText(m_folder / "remove.txt");
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "units" / "CorvaneW.service"));
    const std::string errors = ReadText(m_folder / "service.txt");
    EXPECT_NE(errors.find("CorvaneW::ServiceRequest(dwOpcode = 1)\n"), std::string::npos);
    EXPECT_NE(errors.find("Service stopped\n"), std::string::npos);
}

// A service whose configuration gives no channel is no running service: systemd hears why, never
// READY, and the exit is a failure (which makes systemd restart it). Why the entry was dropped
// reaches stderr, the journal under systemd, once.
TEST_F(ProgramTest, AsAServiceAStartWithoutChannelsIsAFailure) {
    // Sets the service state directly, without an installation, so this test needs no unit file.
    WriteRegistry(true);
    std::filesystem::create_directories(m_folder.Path() / "settings" / "CorvaneW");
    const std::string config = m_folder / "settings" + "/CorvaneW/config.json";
    // This is the only entry, and its "interface" is a name instead of a dotted address. Dropping
    // it leaves the service with no channel at all.
    WriteText(config,
              R"({"ChannelBox": [{"name": "News", "interface": "studio", "port": 5000, "media": "/m",)"
              R"( "Main": "Main"}]})");
    const std::string socketPath = m_folder / "notify";
    NotifySocket notifications(socketPath);
    auto service = Launch("service.txt", {}, {{"NOTIFY_SOCKET", socketPath}});
    EXPECT_EQ(notifications.Next(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=100000000\n");
    EXPECT_EQ(notifications.Next(), "STATUS=Start failed: Empty config file " + config + "\n");
    EXPECT_EQ(notifications.Next(), "STATUS=Stopped\n");
    EXPECT_NE(service->WaitExit(), 0);
    const std::string errors = ReadText(m_folder / "service.txt");
    const std::string dropped =
        R"(entry 0 'News' dropped: "interface" "studio" is not a dotted IPv4 address)";
    const size_t at = errors.find(dropped);
    EXPECT_NE(at, std::string::npos) << errors;
    // The search resumes one character after the first hit to prove there is no second. If the
    // first search failed, `at + 1` wraps round to 0 and this one finds nothing either, so only
    // the check above fails.
    EXPECT_EQ(errors.find(dropped, at + 1), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Service started"), std::string::npos) << errors;
}

}  // namespace
