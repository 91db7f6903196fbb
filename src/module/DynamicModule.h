#pragma once
// One way to load a shared object and find its entry points, used by the media
// library for FFmpeg and by the service for the media library itself.

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace kr {

class DynamicModule {
public:
    DynamicModule() = default;

    // Loads `path` (a file path, or a bare name for the standard search).
    // On failure the module is empty and LastError() says why.
    static DynamicModule Open(const std::string& path, int flags = RTLD_NOW | RTLD_LOCAL) {
        DynamicModule module;
        dlerror();
        module.m_handle = dlopen(path.c_str(), flags);
        if (!module.m_handle) {
            const char* text = dlerror();
            module.m_error = text ? text : ("cannot load " + path);
        }
        return module;
    }

    // Loads `name` from `folder` (which ends in '/'), then from its "./lib/" and "../lib/"
    // sub-folders, then through the standard search. The error is that of the last try.
    static DynamicModule OpenInFolder(const std::string& folder, const std::string& name,
                                      int flags = RTLD_NOW | RTLD_LOCAL) {
        for (const char* subfolder : {"", "./lib/", "../lib/"}) {
            DynamicModule module = Open(folder + subfolder + name, flags);
            if (module) {
                return module;
            }
        }
        return Open(name, flags);
    }

    // The folder, with its trailing '/', of the module that holds `address`; empty when
    // the address belongs to no loaded module. Inside the program itself the loader may
    // know only the name it was started by, so the program's own path is asked then.
    static std::string FolderOf(const void* address) {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || !info.dli_fname) {
            return {};
        }
        std::string path = info.dli_fname;
        if (path.empty() || path[0] != '/') {
            char self[4096];
            const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
            path = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
        }
        const size_t separator = path.rfind('/');
        return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    }

    DynamicModule(const DynamicModule&) = delete;
    DynamicModule& operator=(const DynamicModule&) = delete;
    DynamicModule(DynamicModule&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_error(std::move(other.m_error)) {}
    DynamicModule& operator=(DynamicModule&& other) noexcept {
        if (this != &other) {
            Close();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_error = std::move(other.m_error);
        }
        return *this;
    }
    ~DynamicModule() { Close(); }

    bool IsLoaded() const { return m_handle != nullptr; }
    explicit operator bool() const { return IsLoaded(); }
    const std::string& LastError() const { return m_error; }

    // The address of `name`, or null (LastError() then says why).
    void* Symbol(const char* name) {
        if (!m_handle) {
            return nullptr;
        }
        dlerror();
        void* address = dlsym(m_handle, name);
        if (!address) {
            const char* text = dlerror();
            m_error = text ? text : (std::string("no symbol ") + name);
        }
        return address;
    }

    template <typename Function>
    Function SymbolAs(const char* name) {
        return reinterpret_cast<Function>(Symbol(name));
    }

    // Gives up ownership: the module stays loaded for the life of the process.
    void* Release() { return std::exchange(m_handle, nullptr); }

private:
    void Close() {
        if (m_handle) {
            dlclose(m_handle);
            m_handle = nullptr;
        }
    }

    void* m_handle = nullptr;
    std::string m_error;
};

}  // namespace kr
