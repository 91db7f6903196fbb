#pragma once
// The service's folders: the settings folder (configuration), the default folder (the
// current directory), its logs folder and the program folder. The first two come from
// the registry values SettingsDir and DefaultDir with "/CorvaneW" appended.

#include <filesystem>
#include <string>

namespace os {
class Registry;
}

inline constexpr const char* kKRCommonKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell-VRD\\KRCommon";
// Where both folders go when the registry does not name them.
inline constexpr const char* kFallbackFolder = "/var/lib/CorvaneW";

struct sServiceFolders {
    std::string settings;
    std::string defaultFolder;
    std::string logs;
    std::string program;  // with its trailing separator
};

// Reads the folders; a missing, non-text or over-long value gives `fallback`.
sServiceFolders ReadServiceFolders(const os::Registry& registry, const std::string& fallback,
                                   const std::string& modulePath);

// Creates the settings folder, the default folder and its logs folder (last level only;
// failures are left for the first file access to report) and makes the default folder
// the current directory.
void CreateServiceFolders(const sServiceFolders& folders);
