#include "os/ServiceManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "TestFolder.h"

namespace {

os::ServiceDefinition Corvane(const std::filesystem::path& binary) {
    return {"CorvaneW", binary, {"network-online.target", "time-sync.target"}, "Corvane Service", {}};
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(ServiceManager, CreateWritesAnEnabledUnitAndDeleteRemovesIt) {
    TestFolder folder;
    os::ServiceManager manager(folder.Path());
    EXPECT_EQ(manager.Open(), 0);
    EXPECT_FALSE(manager.IsInstalled("CorvaneW"));

    ASSERT_EQ(manager.CreateService(Corvane("/opt/corvane/bin/CorvaneW")), 0);
    EXPECT_TRUE(manager.IsInstalled("CorvaneW"));
    const std::string unit = ReadFile(folder.Path() / "CorvaneW.service");
    EXPECT_NE(unit.find("Description=Corvane Service\n"), std::string::npos);
    EXPECT_NE(unit.find("Wants=network-online.target time-sync.target\n"), std::string::npos);
    EXPECT_NE(unit.find("After=network-online.target time-sync.target\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"/opt/corvane/bin/CorvaneW\"\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.Path() / "multi-user.target.wants" / "CorvaneW.service"));

    ASSERT_EQ(manager.DeleteService("CorvaneW"), 0);
    EXPECT_FALSE(manager.IsInstalled("CorvaneW"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "multi-user.target.wants" / "CorvaneW.service"));
    EXPECT_EQ(manager.DeleteService("CorvaneW"), ENOENT);
}

TEST(ServiceManager, PathWithBlanksAndSpecialCharactersIsQuoted) {
    const std::string unit = os::ServiceManager::UnitText(Corvane("/opt/my apps/100%\"x\"/CorvaneW"));
    EXPECT_NE(unit.find("ExecStart=\"/opt/my apps/100%%\\\"x\\\"/CorvaneW\"\n"), std::string::npos);
}

// How systemd reads one double-quoted word of a unit setting: specifiers ("%%" is '%') and the
// C escapes it decodes. Anything else is left for the test to fail on.
std::string SystemdWord(const std::string& word) {
    EXPECT_TRUE(word.size() >= 2 && word.front() == '"' && word.back() == '"') << word;
    std::string text;
    for (size_t i = 1; i + 1 < word.size(); ++i) {
        const char c = word[i];
        if (c == '%') {
            EXPECT_EQ(word[i + 1], '%') << "a specifier in " << word;
            text += '%';
            ++i;
        } else if (c == '\\') {
            const char escaped = word[++i];
            if (escaped == 'n') {
                text += '\n';
            } else if (escaped == 't') {
                text += '\t';
            } else if (escaped == 'x') {
                text += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += escaped;
            }
        } else {
            EXPECT_NE(c, '"') << "an unescaped quote ends the word early: " << word;
            text += c;
        }
    }
    return text;
}

TEST(ServiceManager, EnvironmentOfTheInstallationIsWrittenAsSystemdReadsIt) {
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"CORVANEW_REGISTRY", "/etc/corvane/registry.json"},
        {"CORVANEW_LOCK_DIR", "/run/my locks/100%"},
        {"CORVANEW_LOG_LEVEL", "say \"hi\" \\ $HOME\nnext\tline\x01"},
    };
    os::ServiceDefinition service = Corvane("/opt/corvane/bin/CorvaneW");
    service.environment = environment;
    const std::string unit = os::ServiceManager::UnitText(service);
    std::vector<std::pair<std::string, std::string>> readBack;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Environment=", 0) == 0) {
            const std::string assignment = SystemdWord(line.substr(std::strlen("Environment=")));
            const size_t equals = assignment.find('=');
            readBack.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
        }
    }
    EXPECT_EQ(readBack, environment) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_EQ(os::ServiceManager::UnitText(Corvane("/x")).find("Environment="), std::string::npos);
}

TEST(ServiceManager, UnwritableFolderCannotBeOpened) {
    TestFolder folder;
    os::ServiceManager manager(folder.Path() / "missing");
    EXPECT_NE(manager.Open(), 0);
    EXPECT_NE(manager.CreateService(Corvane("/x")), 0);
}

struct NotificationCase {
    os::ServiceState state;
    uint32_t waitHintMs;
    const char* text;
};

void PrintTo(const NotificationCase& c, std::ostream* os) {
    *os << "state " << static_cast<int>(c.state);
}

class NotificationTest : public testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationTest, StateBecomesSystemdText) {
    EXPECT_EQ(os::ServiceStatusReporter::NotificationText(GetParam().state, GetParam().waitHintMs),
              GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationTest,
    testing::Values(NotificationCase{os::ServiceState::StartPending, 100000,
                                     "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=100000000\n"},
                    NotificationCase{os::ServiceState::Running, 0, "READY=1\nSTATUS=Running\n"},
                    NotificationCase{os::ServiceState::StopPending, 0, "STOPPING=1\nSTATUS=Stop pending\n"},
                    NotificationCase{os::ServiceState::Stopped, 0, "STATUS=Stopped\n"}));

TEST(ServiceStatusReporter, SendsADatagramToTheSocket) {
    TestFolder folder;
    const std::string path = (folder.Path() / "notify").string();
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    os::ServiceStatusReporter reporter(path);
    EXPECT_TRUE(reporter.IsConnected());
    ASSERT_TRUE(reporter.Report(os::ServiceState::Running, 0));
    char buffer[256] = {};
    const ssize_t got = ::recv(listener, buffer, sizeof buffer - 1, 0);
    ::close(listener);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "READY=1\nSTATUS=Running\n");
}

TEST(ServiceStatusReporter, WithoutSocketReportsGoNowhere) {
    os::ServiceStatusReporter reporter{std::string()};
    EXPECT_FALSE(reporter.IsConnected());
    EXPECT_TRUE(reporter.Report(os::ServiceState::Running, 0));
}

}  // namespace
