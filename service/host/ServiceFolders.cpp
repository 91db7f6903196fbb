#include "host/ServiceFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "common/Logging.h"
#include "os/Registry.h"

namespace {

// The longest folder text the service keeps, the logs folder included.
constexpr size_t kMaxFolder = 259;
constexpr std::string_view kServiceSubfolder = "/CorvaneW";
constexpr std::string_view kLogsSubfolder = "/Logs";

std::string ToPosix(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

std::string ReadFolder(const os::Registry& registry, const char* name, const std::string& fallback) {
    os::RegistryValue value;
    if (registry.QueryValue(kKRCommonKey, name, value) != 0 || !std::holds_alternative<std::string>(value)) {
        return fallback;
    }
    std::string folder = ToPosix(std::get<std::string>(value));
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    if (folder == "/") {
        folder.clear();
    }
    folder += kServiceSubfolder;
    // A folder that would be cut is not the one the operator named: do not use it.
    if (folder.size() + kLogsSubfolder.size() > kMaxFolder) {
        DebugPrint("Registry value %s is too long, using %s\n", name, fallback.c_str());
        return fallback;
    }
    return folder;
}

void CreateLastLevel(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        DebugPrint("Can't create folder '%s' ERROR=%d\n", folder.c_str(), errno);
    }
}

}  // namespace

sServiceFolders ReadServiceFolders(const os::Registry& registry, const std::string& fallback,
                                   const std::string& modulePath) {
    sServiceFolders folders;
    folders.defaultFolder = ReadFolder(registry, "DefaultDir", fallback);
    folders.settings = ReadFolder(registry, "SettingsDir", fallback);
    folders.logs = folders.defaultFolder + std::string(kLogsSubfolder);
    const size_t separator = modulePath.find_last_of('/');
    folders.program =
        separator == std::string::npos ? std::string("./") : modulePath.substr(0, separator + 1);
    return folders;
}

void CreateServiceFolders(const sServiceFolders& folders) {
    CreateLastLevel(folders.settings);
    CreateLastLevel(folders.defaultFolder);
    if (::chdir(folders.defaultFolder.c_str()) != 0) {
        DebugPrint("Can't make '%s' the current folder ERROR=%d\n", folders.defaultFolder.c_str(), errno);
    }
    CreateLastLevel(folders.logs);
}
