// Logging of the layer: a level and three replaceable hooks, and per-thread silencing.
#pragma once

#include <cstdarg>

namespace mxfl {

enum LogLevel { DEBUG_LOG = 0, INFO_LOG = 1, WARN_LOG = 2, ERROR_LOG = 3 };

using VLog2Func = void (*)(LogLevel level, const char* source, const char* format, va_list args);

// The hooks and the level are process settings that the owner of the process sets once.
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// Every line reaches the hook with its source name (null for the layer itself); null restores stderr.
void SetLogHook(VLog2Func hook);

// The source name of the KLV, partition and header-metadata layer's lines, so that a hook can tell them
// from the reader's (which have none).
constexpr const char* kFileLayerLogSource = "libMXF";

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogFrom(const char* source, LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VLog(LogLevel level, const char* source, const char* format, va_list args);
#define MXFL_WARN(...) ::mxfl::Log(::mxfl::WARN_LOG, __VA_ARGS__)
#define MXFL_ERROR(...) ::mxfl::Log(::mxfl::ERROR_LOG, __VA_ARGS__)
#define MXFL_INFO(...) ::mxfl::Log(::mxfl::INFO_LOG, __VA_ARGS__)
#define MXFL_DEBUG(...) ::mxfl::Log(::mxfl::DEBUG_LOG, __VA_ARGS__)
#define MXFL_FILE_WARN(...) ::mxfl::LogFrom(::mxfl::kFileLayerLogSource, ::mxfl::WARN_LOG, __VA_ARGS__)
#define MXFL_FILE_ERROR(...) ::mxfl::LogFrom(::mxfl::kFileLayerLogSource, ::mxfl::ERROR_LOG, __VA_ARGS__)

// While one lives, every log line of this thread is dropped (only this thread's: two readers of
// growing files on two threads must not silence each other).
class LogSilencer {
public:
    LogSilencer();
    ~LogSilencer();
    LogSilencer(const LogSilencer&) = delete;
    LogSilencer& operator=(const LogSilencer&) = delete;
};
bool IsLogSilenced();

}  // namespace mxfl
