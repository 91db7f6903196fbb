#pragma once
// Service logging: named loggers over the log service, and the printf-style calls every
// component of the service logs with. A line goes to its logger (levels 1 to 4) and to
// the debugger output, prefixed with the local time "hh:mm:ss.mmm: ".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace logservice {
class LogOwner;
class Logger;
}  // namespace logservice

enum eLogLevel : unsigned {
    eLogLevel_Debug = 0,  // debugger output only
    eLogLevel_Trace = 1,
    eLogLevel_Log = 2,
    eLogLevel_Warning = 3,
    eLogLevel_Error = 4,
};

// The level's name as the log service receives it; empty above 4.
const char* LogLevelName(unsigned level);

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void LogW(unsigned level, const std::wstring& text) = 0;
    virtual void Log(unsigned level, const std::string& text) = 0;
    virtual std::shared_ptr<ILogger> CreateLogger(const std::string& name) = 0;
    // The log service's logger object (no reference added).
    virtual logservice::Logger* GetLogObject() = 0;
};

class ILogOwner {
public:
    virtual ~ILogOwner() = default;
    virtual std::shared_ptr<ILogger> CreateLogger(const std::string& name) = 0;
};

class CLogOwner final : public ILogOwner {
public:
    explicit CLogOwner(std::shared_ptr<logservice::LogOwner> owner);
    ~CLogOwner() override;
    CLogOwner(const CLogOwner&) = delete;
    CLogOwner& operator=(const CLogOwner&) = delete;

    std::shared_ptr<ILogger> CreateLogger(const std::string& name) override;

private:
    std::shared_ptr<logservice::LogOwner> m_owner;
};

class CLogger final : public ILogger {
public:
    explicit CLogger(std::shared_ptr<logservice::Logger> logger);
    ~CLogger() override;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    void LogW(unsigned level, const std::wstring& text) override;
    void Log(unsigned level, const std::string& text) override;
    std::shared_ptr<ILogger> CreateLogger(const std::string& name) override;
    logservice::Logger* GetLogObject() override;

private:
    std::shared_ptr<logservice::Logger> m_logger;
};

// Loggers alive in the process; the owner checks it is back to 0 when it goes.
int32_t GetLiveLoggerCount();

// Null when the log service cannot give an owner.
std::unique_ptr<CLogOwner> CreateLogOwner(const std::string& name);

void LogPrint(std::shared_ptr<ILogger> logger, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// For a format whose result is UTF-8 text from outside: a cut or broken sequence is
// replaced, never a reason to lose the line.
void LogPrintUtf8(std::shared_ptr<ILogger> logger, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogPrintW(std::shared_ptr<ILogger> logger, unsigned level, const wchar_t* format, ...);

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintW(const wchar_t* format, ...);
void DebugPrintUtf8(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value, for the reason of a failed call in a log line.
std::string SystemErrorText(int error);

// A 100-ns time since 1601 (UTC) as local time of day "hh:mm:ss.mmm".
std::string FileTimeToText(uint64_t time);
