#include "host/ServiceFolders.h"

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "os/DebugOutput.h"
#include "os/Registry.h"

namespace {

struct FoldersCase {
    const char* name;
    std::string registry;
    std::string defaultFolder;
    std::string settings;
};

void PrintTo(const FoldersCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceFoldersTest : public testing::TestWithParam<FoldersCase> {};

std::string Key(const std::string& values) {
    return R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon": {)" + values + "}}";
}

TEST_P(ServiceFoldersTest, ComeFromTheRegistry) {
    TestFolder folder;
    os::DebugOutputCapture debug;
    WriteText(folder.Path() / "registry.json", GetParam().registry);
    const os::Registry registry(folder.Path() / "registry.json");
    const sServiceFolders folders = ReadServiceFolders(registry, "/fallback", "/opt/corvane/bin/CorvaneW");
    EXPECT_EQ(folders.defaultFolder, GetParam().defaultFolder);
    EXPECT_EQ(folders.settings, GetParam().settings);
    EXPECT_EQ(folders.logs, GetParam().defaultFolder + "/Logs");
    EXPECT_EQ(folders.program, "/opt/corvane/bin/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceFoldersTest,
    testing::Values(FoldersCase{"BothValues", Key(R"("DefaultDir": "/data", "SettingsDir": "/etc/playout")"),
                                "/data/CorvaneW", "/etc/playout/CorvaneW"},
                    FoldersCase{"NoRegistryFile", "", "/fallback", "/fallback"},
                    FoldersCase{"NoKey", R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Other": {"DefaultDir": "/x"}})",
                                "/fallback", "/fallback"},
                    FoldersCase{"NumberIsNotAFolder", Key(R"("DefaultDir": 5, "SettingsDir": "/s")"),
                                "/fallback", "/s/CorvaneW"},
                    FoldersCase{"EmptyValue", Key(R"("DefaultDir": "")"), "/CorvaneW", "/fallback"},
                    FoldersCase{"TrailingSeparatorAndBackslashes", Key(R"("DefaultDir": "\\srv\\play\\")"),
                                "/srv/play/CorvaneW", "/fallback"},
                    FoldersCase{"TooLongIsNotCut", Key("\"DefaultDir\": \"/" + std::string(260, 'a') + "\""),
                                "/fallback", "/fallback"},
                    FoldersCase{"NonAsciiSurvives", Key("\"DefaultDir\": \"/data/S\xC3\xA9ries\""),
                                "/data/S\xC3\xA9ries/CorvaneW", "/fallback"}),
    [](const testing::TestParamInfo<FoldersCase>& info) { return info.param.name; });

TEST(ServiceFolders, AreCreatedAndTheDefaultBecomesCurrent) {
    TestFolder folder;
    const std::filesystem::path previous = std::filesystem::current_path();
    sServiceFolders folders;
    folders.settings = folder / "settings";
    folders.defaultFolder = folder / "default";
    folders.logs = folders.defaultFolder + "/Logs";
    CreateServiceFolders(folders);
    EXPECT_TRUE(std::filesystem::is_directory(folders.settings));
    EXPECT_TRUE(std::filesystem::is_directory(folders.logs));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(folders.defaultFolder));
    std::filesystem::current_path(previous);
}

}  // namespace
