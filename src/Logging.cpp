// The console sink of the library, a member of the FFmpeg binding object.
#include "Logging.h"

#include <ctime>

#include "os/DebugOutput.h"

namespace Reelkit {
namespace {

constexpr size_t kMessageSize = 1024;
constexpr int64_t kTicksPerSecond = 10'000'000;

// "HH:MM:SS.mmm" of the local time now.
std::string TimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ticks = static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
    const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond);
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S.", &local);
    std::snprintf(text + length, sizeof text - length, "%03d", static_cast<int>((ticks / 10'000) % 1000));
    return text;
}

}  // namespace

void AvLib::PrintMessage(int32_t level, const char* format, ...) {
    if (level < m_threshold) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    VPrintMessage(stdout, format, arguments);
    va_end(arguments);
}

void AvLib::VPrintMessage(FILE* stream, const char* format, va_list arguments) {
    char message[kMessageSize];
    std::vsnprintf(message, sizeof message, format, arguments);
    os::OutputDebugText(message);
    const std::string stamp = TimeStamp();
    if (message[0] == '\n' || message[0] == '\r') {
        std::fprintf(stream, "%c%s: %s%s", message[0], stamp.c_str(), message + 1, "");
    } else {
        std::fprintf(stream, "%s: %s%s", stamp.c_str(), message, "");
    }
}

}  // namespace Reelkit
