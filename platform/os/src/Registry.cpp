#include "os/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace os {
namespace {

using Json = nlohmann::ordered_json;

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool StartsWithKey(std::string_view path, std::string_view key) {
    return path.size() > key.size() && path[key.size()] == '\\' &&
           EqualNoCase(path.substr(0, key.size()), key);
}

// The registry as a document. A missing file is an empty registry. `problem` says what is wrong
// with a file that is not a registry, and where.
int Load(const std::filesystem::path& file, Json& document, std::string* problem = nullptr) {
    document = Json::object();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    std::string content;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (error != 0) {
        return error;
    }
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
        return 0;  // an empty file is an empty registry
    }
    try {
        document = Json::parse(content);
    } catch (const Json::parse_error& error) {
        document = Json::object();
        if (problem) {
            // The parser's text names the line and column; its "[json.exception...]" tag is no
            // help to an operator.
            const std::string text = error.what();
            const size_t tag = text.find("] ");
            *problem = "not valid JSON: " + (tag == std::string::npos ? text : text.substr(tag + 2));
        }
        return EINVAL;
    }
    if (!document.is_object()) {
        document = Json::object();
        if (problem) {
            *problem = "the top level is not an object of keys";
        }
        return EINVAL;
    }
    for (const auto& [key, values] : document.items()) {
        if (!values.is_object()) {
            if (problem) {
                *problem = "key '" + key + "' holds no object of values";
            }
            document = Json::object();
            return EINVAL;
        }
    }
    return 0;
}

Json::iterator FindKey(Json& document, std::string_view key) {
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (EqualNoCase(it.key(), key)) {
            return it;
        }
    }
    return document.end();
}

Json::iterator FindValue(Json& values, std::string_view name) {
    return FindKey(values, name);
}

int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(written);
    }
    return 0;
}

// Writes the document to a temporary file beside the registry and renames it over.
int Store(const std::filesystem::path& file, const Json& document) {
    const std::filesystem::path temporary = file.string() + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = WriteAll(fd, document.dump(2) + "\n");
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

// Runs `change` on the document under the registry's write lock and stores the result
// when `change` returns 0.
int Modify(const std::filesystem::path& file, const std::function<int(Json&)>& change) {
    const std::filesystem::path lockPath = file.string() + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        return errno;
    }
    int error = 0;
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == 0) {
        Json document;
        error = Load(file, document);
        if (error == 0) {
            error = change(document);
        }
        if (error == 0) {
            error = Store(file, document);
        }
    }
    ::close(lockFd);  // releases the lock
    return error;
}

}  // namespace

Registry::Registry(std::filesystem::path file) : m_file(std::move(file)) {}

std::filesystem::path Registry::DefaultPath() {
    const char* configured = std::getenv("CORVANEW_REGISTRY");
    return configured && *configured ? std::filesystem::path(configured)
                                     : std::filesystem::path("/etc/CorvaneW/registry.json");
}

int Registry::Check(std::string& problem) const {
    Json document;
    std::string detail;
    const int error = Load(m_file, document, &detail);
    problem = error == 0 ? std::string()
                         : "registry file '" + m_file.string() +
                               "': " + (detail.empty() ? std::string(std::strerror(error)) : detail);
    return error;
}

int Registry::OpenKey(std::string_view key) const {
    Json document;
    if (const int error = Load(m_file, document)) {
        return error;
    }
    for (const auto& [path, values] : document.items()) {
        if (EqualNoCase(path, key) || StartsWithKey(path, key)) {
            return 0;
        }
    }
    return ENOENT;
}

int Registry::QueryValue(std::string_view key, std::string_view name, RegistryValue& value) const {
    Json document;
    if (const int error = Load(m_file, document)) {
        return error;
    }
    auto keyIt = FindKey(document, key);
    if (keyIt == document.end()) {
        return ENOENT;
    }
    auto valueIt = FindValue(*keyIt, name);
    if (valueIt == keyIt->end()) {
        return ENOENT;
    }
    if (valueIt->is_string()) {
        value = valueIt->get<std::string>();
    } else if (valueIt->is_number_integer()) {
        value = valueIt->get<int64_t>();
    } else {
        return EINVAL;
    }
    return 0;
}

int Registry::CreateKey(std::string_view key) {
    return Modify(m_file, [&](Json& document) {
        if (FindKey(document, key) == document.end()) {
            document[std::string(key)] = Json::object();
        }
        return 0;
    });
}

int Registry::SetValue(std::string_view key, std::string_view name, const RegistryValue& value) {
    return Modify(m_file, [&](Json& document) {
        auto keyIt = FindKey(document, key);
        Json& values = keyIt == document.end() ? document[std::string(key)] = Json::object() : *keyIt;
        auto valueIt = FindValue(values, name);
        Json& slot = valueIt == values.end() ? values[std::string(name)] : *valueIt;
        std::visit([&slot](const auto& v) { slot = v; }, value);
        return 0;
    });
}

int Registry::DeleteValue(std::string_view key, std::string_view name) {
    return Modify(m_file, [&](Json& document) {
        auto keyIt = FindKey(document, key);
        if (keyIt == document.end()) {
            return ENOENT;
        }
        auto valueIt = FindValue(*keyIt, name);
        if (valueIt == keyIt->end()) {
            return ENOENT;
        }
        keyIt->erase(valueIt.key());
        return 0;
    });
}

int Registry::DeleteKey(std::string_view key) {
    return Modify(m_file, [&](Json& document) {
        auto keyIt = FindKey(document, key);
        if (keyIt == document.end()) {
            return ENOENT;
        }
        document.erase(keyIt.key());
        return 0;
    });
}

}  // namespace os
