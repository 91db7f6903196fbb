#include "host/ProgramNames.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

constexpr size_t kMaxName = 255;

sProgramNames g_programNames;
std::once_flag g_programNamesOnce;

// The decimal number that starts at `digits`; clamped to the 32-bit range.
int32_t ReadInstanceNumber(const char* digits) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits) {
        return 0;
    }
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

sProgramNames MakeProgramNames(const std::string& modulePath) {
    sProgramNames names;
    const size_t separator = modulePath.find_last_of("/\\");
    std::string name = separator == std::string::npos ? modulePath : modulePath.substr(separator + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    if (name.size() > kMaxName) {
        name.resize(kMaxName);
    }
    names.programName = name;
    names.localEventName = name + "_SafeEvent";
    names.globalEventName = "Global\\" + name + "_SafeEvent";
    names.appIdText = "{375e207b-1095-45e4-9937-f05dbb19101c}_" + name;
    const size_t digit = name.find_first_of("0123456789");
    if (digit != std::string::npos) {
        names.instanceNumber = ReadInstanceNumber(name.c_str() + digit);
    }
    return names;
}

void InitProgramNames(const std::string& modulePath) {
    std::call_once(g_programNamesOnce, [&] { g_programNames = MakeProgramNames(modulePath); });
}

const sProgramNames& GetProgramNames() {
    return g_programNames;
}

std::string GetModulePath() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "CorvaneW";
    }
    return std::string(path, static_cast<size_t>(length));
}
