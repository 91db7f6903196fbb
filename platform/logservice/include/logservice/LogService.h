#pragma once
// Stand-in for the log service: an outside service that keeps one log per owner and
// writes lines on behalf of named loggers. Its two objects are the log owner and the
// logger; a logger hangs under an owner or under another logger. Objects can be
// created only while a service is installed (an uninstalled service is a class that
// is not registered), and creation can be told to fail.

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // False for a level the sink does not keep, so that callers can skip the line before
    // formatting it.
    virtual bool Accepts(const std::string& levelName) const {
        (void)levelName;
        return true;
    }
};

// The order of the level names: "Debug" 0, "Trace" 1, "Log" 2, "Warning" 3, "Error" 4; an unknown
// name counts as "Error", so that nothing unexpected is dropped.
int LevelRank(const std::string& levelName);

// One file per owner, `<folder>/<owner>.log`, each line "<date time>\t<logger>\t<level>\t<text>".
// A write only queues the line: a thread of the sink writes the queue to the files, which stay
// open, so that no caller ever waits on the disk. A full queue drops the line and counts it; the
// count goes to the files once there is room. A file that reaches the rotation size becomes
// `<owner>.log.1` (the older ones move up, the oldest beyond the kept count goes).
class FileLogSink final : public ILogSink {
public:
    struct Options {
        std::string minimumLevel = "Trace";
        size_t queueCapacity = 16384;  // lines
        uint64_t rotateBytes = 64ull << 20;
        int keptFiles = 4;  // rotated files kept beside the current one
        // Runs on the writing thread before each batch goes to the files: a slow or stalled
        // disk for tests and benchmarks.
        std::function<void()> beforeWrite;
        // Lines of this level and above are also echoed to `echoFd` (the service's stderr, which
        // systemd hands to the journal) as "<level> <logger>: <text>"; empty: no echo. The echo is
        // written by the writing thread, never by the caller, and never holds up the files: a
        // descriptor that cannot take a line at once loses it, and the count of lost lines is
        // echoed once it takes lines again.
        std::string echoMinimumLevel;
        int echoFd = -1;
    };

    explicit FileLogSink(std::string folder);
    FileLogSink(std::string folder, Options options);
    // Writes every queued line before it returns.
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void Write(const LogRecord& record) override;
    bool Accepts(const std::string& levelName) const override;
    // Returns once every line queued before the call is in its file.
    void Flush();
    // Writes what is queued and stops the writing thread; later lines are dropped and counted.
    void Close();
    std::string FileOf(const std::string& owner) const;
    uint64_t DroppedLines() const;
    // Lines the echo descriptor could not take (writing thread's count).
    uint64_t UnechoedLines() const;

private:
    struct Entry {
        LogRecord record;
        timespec time;
    };
    struct OpenFile;

    void WriteLoop();
    void WriteBatch(std::deque<Entry>& batch, uint64_t dropped);
    void Echo(const std::deque<Entry>& batch);
    // False when the echo descriptor could not take `text` without waiting.
    bool EchoChunk(const std::string& text);
    OpenFile& FileFor(const std::string& owner);
    void Append(OpenFile& file, const std::string& text);
    void Rotate(OpenFile& file);

    const std::string m_folder;
    const Options m_options;
    const int m_fileRank;  // the lowest level the files keep
    const int m_echoRank;  // the lowest level echoed; above every level when there is no echo
    const int m_minimumRank;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;          // the writer: lines queued, or closing
    std::condition_variable m_batchWritten;  // Flush: a batch is in the files
    std::deque<Entry> m_queue;
    uint64_t m_queued = 0;        // lines ever queued
    uint64_t m_writtenCount = 0;  // of those, lines handled by the writer
    uint64_t m_dropped = 0;       // not yet reported
    uint64_t m_droppedTotal = 0;
    bool m_closing = false;
    std::map<std::string, std::unique_ptr<OpenFile>> m_files;  // writer thread only
    uint64_t m_unechoed = 0;                                   // writer thread: not yet reported
    std::atomic<uint64_t> m_unechoedTotal{0};
    std::thread m_writer;
};

// The lowest level worth echoing to a stderr on `fd`: an operator watching a terminal follows the
// channels' work from "Log" up; a journal or a pipe gets what needs attention, "Warning" and
// "Error".
std::string EchoLevelFor(int fd);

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
