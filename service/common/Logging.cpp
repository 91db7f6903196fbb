#include "common/Logging.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <utility>

#include "common/TextConversion.h"
#include "common/TimeUnits.h"
#include "logservice/LogService.h"
#include "os/DebugOutput.h"

namespace {

constexpr size_t kMaxMessage = 1006;   // characters of message after the time prefix
constexpr size_t kMaxWideLine = 1020;  // characters of a converted line, line feed not counted

std::atomic<int32_t> g_liveLoggers{0};

struct TimeOfDay {
    int hour;
    int minute;
    int second;
    int millisecond;
};

TimeOfDay LocalTimeOfDay(time_t seconds, int millisecond) {
    tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec, millisecond};
}

TimeOfDay Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return LocalTimeOfDay(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
}

// "hh:mm:ss.mmm: " (14 characters) followed by the message, cut at a character boundary.
std::string FormatLine(const char* format, va_list args) {
    const TimeOfDay t = Now();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d: ", t.hour, t.minute, t.second, t.millisecond);
    // Room for the bytes after the cut, so the cut can tell whether it splits a character.
    char message[kMaxMessage + 4 + 1];
    const int length = std::vsnprintf(message, sizeof message, format, args);
    std::string_view text(message,
                          length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), sizeof message - 1));
    text = text.substr(0, Utf8PrefixLength(text, kMaxMessage));
    return std::string(prefix) + std::string(text);
}

std::wstring FormatWideLine(const wchar_t* format, va_list args) {
    const TimeOfDay t = Now();
    wchar_t prefix[32];
    std::swprintf(prefix, 32, L"%02d:%02d:%02d.%03d: ", t.hour, t.minute, t.second, t.millisecond);
    // vswprintf fails rather than cutting, so format into a growing stream and cut afterwards.
    wchar_t* buffer = nullptr;
    size_t size = 0;
    std::wstring message;
    if (FILE* stream = open_wmemstream(&buffer, &size)) {
        std::vfwprintf(stream, format, args);
        std::fclose(stream);
        message.assign(buffer, size);
    }
    std::free(buffer);
    if (message.size() > kMaxMessage) {
        message.resize(kMaxMessage);
    }
    return prefix + message;
}

void EnsureLineFeed(std::string& line) {
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
}

void EnsureLineFeed(std::wstring& line) {
    if (line.empty() || line.back() != L'\n') {
        line += L'\n';
    }
}

// A line of UTF-8 from outside as wide text that fits the line buffer.
std::wstring WideLineFromUtf8(const std::string& narrow) {
    std::wstring line = Utf8ToWide(narrow);
    if (line.size() > kMaxWideLine) {
        line.resize(kMaxWideLine);
    }
    return line;
}

bool GoesToLogger(const std::shared_ptr<ILogger>& logger, unsigned level) {
    return logger && level != eLogLevel_Debug;
}

// The debugger copy of a line. A line the log takes reaches stderr through the log's writer, which
// echoes what an operator needs: writing it here too would double it on stderr and make the
// caller (a channel's work loop) wait on whatever reads stderr.
void ToDebugOutput(const std::string& line, bool loggerTookIt) {
    if (loggerTookIt) {
        os::OutputDebugTextIfAttached(line);
    } else {
        os::OutputDebugText(line);
    }
}

// A line below the level its log keeps is not even formatted: the work threads log a lot at Trace.
bool BelowLogLevel(const std::shared_ptr<ILogger>& logger, unsigned level) {
    if (!GoesToLogger(logger, level)) {
        return false;
    }
    const logservice::Logger* object = logger->GetLogObject();
    return object && object->Sink() && !object->Sink()->Accepts(LogLevelName(level));
}

}  // namespace

const char* LogLevelName(unsigned level) {
    static constexpr const char* kNames[] = {"Debug", "Trace", "Log", "Warning", "Error"};
    return level < std::size(kNames) ? kNames[level] : "";
}

int32_t GetLiveLoggerCount() {
    return g_liveLoggers.load();
}

CLogOwner::CLogOwner(std::shared_ptr<logservice::LogOwner> owner) : m_owner(std::move(owner)) {}

CLogOwner::~CLogOwner() {
    const int32_t remaining = g_liveLoggers.load();
    DebugPrint("Delete LOG owner on exit => rest_cnt=%d (must be '0')\n", remaining);
    if (remaining != 0 && m_owner) {
        m_owner->Write("main", "Error", "At least one logger was NOT removed on exit !!!\n");
    }
}

namespace {

std::shared_ptr<ILogger> MakeLogger(std::shared_ptr<logservice::LogObject> parent, const std::string& name) {
    std::shared_ptr<logservice::Logger> object = logservice::CreateLoggerObject();
    if (!object) {
        return nullptr;
    }
    object->AttachToParent(std::move(parent));
    object->SetName(name);
    return std::make_shared<CLogger>(std::move(object));
}

}  // namespace

std::shared_ptr<ILogger> CLogOwner::CreateLogger(const std::string& name) {
    return MakeLogger(m_owner, name);
}

CLogger::CLogger(std::shared_ptr<logservice::Logger> logger) : m_logger(std::move(logger)) {
    ++g_liveLoggers;
}

CLogger::~CLogger() {
    --g_liveLoggers;
}

void CLogger::LogW(unsigned level, const std::wstring& text) {
    Log(level, WideToUtf8(text));
}

void CLogger::Log(unsigned level, const std::string& text) {
    m_logger->Write(LogLevelName(level), text);
}

std::shared_ptr<ILogger> CLogger::CreateLogger(const std::string& name) {
    return MakeLogger(m_logger, name);
}

logservice::Logger* CLogger::GetLogObject() {
    return m_logger.get();
}

std::unique_ptr<CLogOwner> CreateLogOwner(const std::string& name) {
    std::shared_ptr<logservice::LogOwner> owner = logservice::CreateOwnerObject();
    if (!owner) {
        return nullptr;
    }
    owner->SetName(name);
    return std::make_unique<CLogOwner>(std::move(owner));
}

void LogPrint(std::shared_ptr<ILogger> logger, unsigned level, const char* format, ...) {
    if (BelowLogLevel(logger, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string line = FormatLine(format, args);
    va_end(args);
    const bool logged = GoesToLogger(logger, level);
    if (logged) {
        logger->Log(level, line);
    }
    EnsureLineFeed(line);
    ToDebugOutput(line, logged);
}

void LogPrintUtf8(std::shared_ptr<ILogger> logger, unsigned level, const char* format, ...) {
    if (BelowLogLevel(logger, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::wstring line = WideLineFromUtf8(FormatLine(format, args));
    va_end(args);
    const bool logged = GoesToLogger(logger, level);
    if (logged) {
        logger->LogW(level, line);
    }
    EnsureLineFeed(line);
    ToDebugOutput(WideToUtf8(line), logged);
}

void LogPrintW(std::shared_ptr<ILogger> logger, unsigned level, const wchar_t* format, ...) {
    if (BelowLogLevel(logger, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::wstring line = FormatWideLine(format, args);
    va_end(args);
    const bool logged = GoesToLogger(logger, level);
    if (logged) {
        logger->LogW(level, line);
    }
    EnsureLineFeed(line);
    ToDebugOutput(WideToUtf8(line), logged);
}

std::string SystemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, in the buffer or in static storage.
    return strerror_r(error, buffer, sizeof buffer);
}

void DebugPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(format, args);
    va_end(args);
    os::OutputDebugText(line);
}

void DebugPrintW(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring line = FormatWideLine(format, args);
    va_end(args);
    os::OutputDebugText(WideToUtf8(line));
}

void DebugPrintUtf8(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring line = WideLineFromUtf8(FormatLine(format, args));
    va_end(args);
    os::OutputDebugText(WideToUtf8(line));
}

std::string FileTimeToText(uint64_t time) {
    constexpr auto kUnixEpochAsFileTime = static_cast<uint64_t>(kFileTimeEpochOffset);
    constexpr auto kUnitsPerSecond = static_cast<uint64_t>(kHnsPerSecond);
    // Times before 1970 are outside what the board produces; clamp rather than wrap.
    const uint64_t sinceUnix = time > kUnixEpochAsFileTime ? time - kUnixEpochAsFileTime : 0;
    const TimeOfDay t = LocalTimeOfDay(static_cast<time_t>(sinceUnix / kUnitsPerSecond),
                                       static_cast<int>((sinceUnix % kUnitsPerSecond) / 10000));
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
    return text;
}
