#pragma once
// The machine's registry as one JSON file: each top-level key is a full key path
// ("HKEY_LOCAL_MACHINE\\SOFTWARE\\..."), each value of it an object that maps value
// names to strings or numbers. Key paths and value names compare without regard to
// case, as the registry does. Reads take the file as it is now; writes are serialised
// by a lock file beside it and replace the file atomically, so a reader never sees a
// half-written registry. Results are errno codes: 0 on success, ENOENT for a key or
// value that is not there, EINVAL for a file that is not a registry.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace os {

using RegistryValue = std::variant<std::string, int64_t>;

inline constexpr std::string_view kHKeyLocalMachine = "HKEY_LOCAL_MACHINE";
inline constexpr std::string_view kHKeyClassesRoot = "HKEY_CLASSES_ROOT";

class Registry {
public:
    explicit Registry(std::filesystem::path file);

    // CORVANEW_REGISTRY, else /etc/CorvaneW/registry.json.
    static std::filesystem::path DefaultPath();

    const std::filesystem::path& File() const { return m_file; }

    // 0 when the file is a registry (or absent); else the error, and in `problem` which file is
    // unreadable or broken, why and where, for the operator who has to mend it.
    int Check(std::string& problem) const;

    // 0 when the key or a key below it exists.
    int OpenKey(std::string_view key) const;
    int QueryValue(std::string_view key, std::string_view name, RegistryValue& value) const;

    int CreateKey(std::string_view key);
    // Creates the key when it is missing.
    int SetValue(std::string_view key, std::string_view name, const RegistryValue& value);
    int DeleteValue(std::string_view key, std::string_view name);
    // Removes the key with its values; keys below it stay.
    int DeleteKey(std::string_view key);

private:
    std::filesystem::path m_file;
};

}  // namespace os
