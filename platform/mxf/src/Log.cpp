#include "mxfl/Log.h"

#include <atomic>
#include <cstdio>

namespace mxfl {
namespace {

void DefaultVLog2(LogLevel level, const char* source, const char* format, va_list args) {
    static const char* const kNames[] = {"Debug", "Info", "Warning", "ERROR"};
    std::fprintf(stderr, "%s%s%s: ", source ? source : "", source ? " " : "", kNames[level & 3]);
    std::vfprintf(stderr, format, args);
}

struct Hooks {
    std::atomic<int> level{WARN_LOG};
    std::atomic<VLog2Func> vlog2{DefaultVLog2};
};
Hooks& TheHooks() {
    static Hooks hooks;
    return hooks;
}

thread_local int silence_depth = 0;

}  // namespace

void SetLogLevel(LogLevel level) {
    TheHooks().level = level;
}
LogLevel GetLogLevel() {
    return static_cast<LogLevel>(TheHooks().level.load());
}

void SetLogHook(VLog2Func hook) {
    TheHooks().vlog2 = hook ? hook : DefaultVLog2;
}

void VLog(LogLevel level, const char* source, const char* format, va_list args) {
    if (silence_depth > 0 || level < GetLogLevel())
        return;
    TheHooks().vlog2.load()(level, source, format, args);
}

void Log(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(level, nullptr, format, args);
    va_end(args);
}

void LogFrom(const char* source, LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(level, source, format, args);
    va_end(args);
}

LogSilencer::LogSilencer() {
    ++silence_depth;
}
LogSilencer::~LogSilencer() {
    --silence_depth;
}
bool IsLogSilenced() {
    return silence_depth > 0;
}

}  // namespace mxfl
