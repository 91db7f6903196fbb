#pragma once
// Stand-in for the log service: an outside service that keeps one log per owner and
// writes lines on behalf of named loggers. Its two objects are the log owner and the
// logger; a logger hangs under an owner or under another logger. Objects can be
// created only while a service is installed (an uninstalled service is a class that
// is not registered), and creation can be told to fail.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace logservice {

// One line as the service receives it.
struct LogRecord {
    std::string owner;   // the owner's name
    std::string logger;  // the logger's path: ancestor logger names and its own, joined by '.'
    std::string level;   // the level name the caller passed
    std::string text;    // the text as passed, line feed included when the caller sent one
};

// Where the service keeps lines.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void Write(const LogRecord& record) = 0;
};

// One file per owner, `<folder>/<owner>.log`, each line "<date time>\t<logger>\t<level>\t<text>".
class FileLogSink final : public ILogSink {
public:
    explicit FileLogSink(std::string folder);
    void Write(const LogRecord& record) override;
    std::string FileOf(const std::string& owner) const;

private:
    std::string m_folder;
    std::mutex m_mutex;
};

// Keeps every record in memory for tests.
class MemorySink final : public ILogSink {
public:
    void Write(const LogRecord& record) override;
    std::vector<LogRecord> Records() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

class LogOwner;

// The part owners and loggers have in common: something a logger can hang under.
class LogObject {
public:
    virtual ~LogObject() = default;
    // The owner's name and the path of this object (empty for an owner).
    virtual std::string OwnerName() const = 0;
    virtual std::string Path() const = 0;
    virtual std::shared_ptr<ILogSink> Sink() const = 0;
};

class LogOwner final : public LogObject {
public:
    explicit LogOwner(std::shared_ptr<ILogSink> sink);
    void SetName(const std::string& name);
    void Write(const std::string& loggerName, const std::string& levelName, const std::string& text);

    std::string OwnerName() const override;
    std::string Path() const override { return {}; }
    std::shared_ptr<ILogSink> Sink() const override { return m_sink; }

private:
    std::shared_ptr<ILogSink> m_sink;
    mutable std::mutex m_mutex;
    std::string m_name;
};

class Logger final : public LogObject {
public:
    explicit Logger(std::shared_ptr<ILogSink> sink);
    // Hangs this logger under an owner or a logger; the parent is kept alive.
    void AttachToParent(std::shared_ptr<LogObject> parent);
    void SetName(const std::string& name);
    void Write(const std::string& levelName, const std::string& text);

    std::string OwnerName() const override;
    std::string Path() const override;
    std::shared_ptr<ILogSink> Sink() const override { return m_sink; }

private:
    std::shared_ptr<ILogSink> m_sink;
    mutable std::mutex m_mutex;
    std::shared_ptr<LogObject> m_parent;
    std::string m_name;
};

// What the installed service does when asked for objects.
struct ServiceOptions {
    bool failOwnerCreation = false;
    bool failLoggerCreation = false;
};

// Installs `sink` as the machine's log service; objects created from now on write there.
void InstallService(std::shared_ptr<ILogSink> sink, ServiceOptions options = {});
void UninstallService();

// Null when no service is installed or creation is told to fail.
std::shared_ptr<LogOwner> CreateOwnerObject();
std::shared_ptr<Logger> CreateLoggerObject();

// Installs a service for its lifetime and puts back the one before it (tests).
class ScopedService {
public:
    explicit ScopedService(std::shared_ptr<ILogSink> sink, ServiceOptions options = {});
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    std::shared_ptr<ILogSink> m_previousSink;
    ServiceOptions m_previousOptions;
};

}  // namespace logservice
