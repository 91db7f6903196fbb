// The console sink of the library, a member of the FFmpeg binding object.
#include "Logging.h"

#include <ctime>

#include "os/DebugOutput.h"

namespace Reelkit {
namespace {

constexpr size_t kMessageSize = 1024;

// "HH:MM:SS.mmm" of the local time now.
std::string TimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S.", &local);
    std::snprintf(text + length, sizeof text - length, "%03d", static_cast<int>(now.tv_nsec / 1'000'000));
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
    // A leading line break stays in front of the stamp.
    if (message[0] == '\n' || message[0] == '\r') {
        std::fprintf(stream, "%c%s: %s", message[0], stamp.c_str(), message + 1);
    } else {
        std::fprintf(stream, "%s: %s", stamp.c_str(), message);
    }
}

}  // namespace Reelkit
