#include "os/Registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "TestFolder.h"

namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon";

class RegistryTest : public testing::Test {
protected:
    void WriteFile(const std::string& text) { std::ofstream(m_file) << text; }

    TestFolder m_folder;
    std::filesystem::path m_file = m_folder.Path() / "registry.json";
    os::Registry m_registry{m_file};
};

TEST_F(RegistryTest, ReadsTheDocumentedForm) {
    WriteFile(
        R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon": {"DefaultDir": "/srv/playout", "Count": 3}})");
    os::RegistryValue value;
    ASSERT_EQ(m_registry.QueryValue(kKey, "DefaultDir", value), 0);
    EXPECT_EQ(std::get<std::string>(value), "/srv/playout");
    ASSERT_EQ(m_registry.QueryValue(kKey, "count", value), 0);  // names ignore case
    EXPECT_EQ(std::get<int64_t>(value), 3);
    EXPECT_EQ(m_registry.QueryValue(kKey, "SettingsDir", value), ENOENT);
    EXPECT_EQ(m_registry.OpenKey("hkey_local_machine\\software"), 0);  // a key above one that exists
    EXPECT_EQ(m_registry.OpenKey("HKEY_LOCAL_MACHINE\\SOFT"), ENOENT);
}

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
    os::RegistryValue value;
    EXPECT_EQ(m_registry.OpenKey(kKey), ENOENT);
    EXPECT_EQ(m_registry.QueryValue(kKey, "DefaultDir", value), ENOENT);
}

struct BrokenCase {
    const char* text;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.text;
}

class BrokenRegistryTest : public RegistryTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRegistryTest, IsReportedAndNeverChanged) {
    WriteFile(GetParam().text);
    os::RegistryValue value;
    EXPECT_EQ(m_registry.QueryValue(kKey, "DefaultDir", value), EINVAL);
    EXPECT_EQ(m_registry.SetValue(kKey, "DefaultDir", std::string("/x")), EINVAL);
    std::ifstream in(m_file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenRegistryTest,
                         testing::Values(BrokenCase{"{"}, BrokenCase{"[1,2]"}, BrokenCase{R"({"k": 5})"}));

TEST_F(RegistryTest, WritesReplaceTheFileAndKeepOtherKeys) {
    WriteFile(R"({"HKEY_CLASSES_ROOT\\AppID\\x": {"RunAs": "Interactive User"}})");
    ASSERT_EQ(m_registry.SetValue(kKey, "DefaultDir", std::string("/data")), 0);
    ASSERT_EQ(m_registry.SetValue("HKEY_CLASSES_ROOT\\AppID\\X", "LocalService", std::string("CorvaneW")), 0);
    ASSERT_EQ(m_registry.DeleteValue("HKEY_CLASSES_ROOT\\AppID\\x", "RunAs"), 0);
    EXPECT_EQ(m_registry.DeleteValue("HKEY_CLASSES_ROOT\\AppID\\x", "RunAs"), ENOENT);

    os::Registry again(m_file);
    os::RegistryValue value;
    ASSERT_EQ(again.QueryValue(kKey, "DefaultDir", value), 0);
    EXPECT_EQ(std::get<std::string>(value), "/data");
    ASSERT_EQ(again.QueryValue("HKEY_CLASSES_ROOT\\AppID\\x", "LocalService", value), 0);
    EXPECT_EQ(std::get<std::string>(value), "CorvaneW");
    EXPECT_EQ(again.QueryValue("HKEY_CLASSES_ROOT\\AppID\\x", "RunAs", value), ENOENT);

    ASSERT_EQ(m_registry.DeleteKey("HKEY_CLASSES_ROOT\\AppID\\x"), 0);
    EXPECT_EQ(m_registry.OpenKey("HKEY_CLASSES_ROOT\\AppID"), ENOENT);
    EXPECT_EQ(m_registry.DeleteKey("HKEY_CLASSES_ROOT\\AppID\\x"), ENOENT);
    EXPECT_EQ(m_registry.CreateKey("HKEY_CLASSES_ROOT\\AppID\\y"), 0);
    EXPECT_EQ(m_registry.OpenKey("HKEY_CLASSES_ROOT\\AppID"), 0);
}

TEST_F(RegistryTest, AFolderThatCannotBeWrittenIsAnError) {
    os::Registry registry(m_folder.Path() / "missing" / "registry.json");
    EXPECT_EQ(registry.SetValue(kKey, "DefaultDir", std::string("/x")), ENOENT);
}

TEST(RegistryPath, ComesFromTheEnvironment) {
    setenv("CORVANEW_REGISTRY", "/tmp/r.json", 1);
    EXPECT_EQ(os::Registry::DefaultPath(), "/tmp/r.json");
    unsetenv("CORVANEW_REGISTRY");
    EXPECT_EQ(os::Registry::DefaultPath(), "/etc/CorvaneW/registry.json");
}

}  // namespace
