#include "logservice/LogService.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

namespace logservice {
namespace {

// The installed service is machine state, as the real service's registration is.
struct Installation {
    std::mutex mutex;
    std::shared_ptr<ILogSink> sink;
    ServiceOptions options;
};

Installation& TheInstallation() {
    static Installation installation;
    return installation;
}

constexpr int kNoEcho = 5;  // above every level

// 0 once all of `text` is written; else the error that stopped it.
int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string LocalTimestamp(const timespec& now) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

// An owner name becomes a file name: keep it inside the folder.
std::string SafeFileStem(const std::string& owner) {
    std::string stem = owner.empty() ? std::string("log") : owner;
    for (char& c : stem) {
        if (c == '/' || c == '\\' || c == '\0') {
            c = '_';
        }
    }
    if (stem == "." || stem == "..") {
        stem = "_";
    }
    return stem;
}

}  // namespace

struct FileLogSink::OpenFile {
    std::string path;
    int fd = -1;
    uint64_t size = 0;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string EchoLevelFor(int fd) {
    return ::isatty(fd) ? "Log" : "Warning";
}

int LevelRank(const std::string& levelName) {
    static constexpr const char* kNames[] = {"Debug", "Trace", "Log", "Warning", "Error"};
    for (int rank = 0; rank < static_cast<int>(std::size(kNames)); ++rank) {
        if (levelName == kNames[rank]) {
            return rank;
        }
    }
    return 4;
}

FileLogSink::FileLogSink(std::string folder) : FileLogSink(std::move(folder), Options{}) {}

FileLogSink::FileLogSink(std::string folder, Options options)
    : m_folder(std::move(folder)),
      m_options(std::move(options)),
      m_fileRank(LevelRank(m_options.minimumLevel)),
      m_echoRank(m_options.echoMinimumLevel.empty() || m_options.echoFd < 0
                     ? kNoEcho
                     : LevelRank(m_options.echoMinimumLevel)),
      m_minimumRank(std::min(m_fileRank, m_echoRank)),
      m_writer([this] { WriteLoop(); }) {}

FileLogSink::~FileLogSink() {
    Close();
}

std::string FileLogSink::FileOf(const std::string& owner) const {
    return m_folder + "/" + SafeFileStem(owner) + ".log";
}

bool FileLogSink::Accepts(const std::string& levelName) const {
    return LevelRank(levelName) >= m_minimumRank;
}

void FileLogSink::Write(const LogRecord& record) {
    if (!Accepts(record.level)) {
        return;
    }
    Entry entry{record, {}};
    clock_gettime(CLOCK_REALTIME, &entry.time);
    {
        std::lock_guard lock(m_mutex);
        if (m_closing || m_queue.size() >= m_options.queueCapacity) {
            ++m_dropped;
            ++m_droppedTotal;
            return;
        }
        m_queue.push_back(std::move(entry));
        ++m_queued;
    }
    m_wake.notify_one();
}

void FileLogSink::Flush() {
    std::unique_lock lock(m_mutex);
    const uint64_t target = m_queued;
    m_wake.notify_one();
    m_batchWritten.wait(lock, [&] { return m_writtenCount >= target || !m_writer.joinable(); });
}

void FileLogSink::Close() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    m_batchWritten.notify_all();
}

uint64_t FileLogSink::DroppedLines() const {
    std::lock_guard lock(m_mutex);
    return m_droppedTotal;
}

uint64_t FileLogSink::UnechoedLines() const {
    return m_unechoedTotal.load();
}

void FileLogSink::WriteLoop() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return m_closing || !m_queue.empty() || m_dropped != 0; });
        if (m_queue.empty() && m_dropped == 0 && m_closing) {
            break;
        }
        std::deque<Entry> batch;
        batch.swap(m_queue);
        const uint64_t dropped = std::exchange(m_dropped, 0);
        lock.unlock();
        WriteBatch(batch, dropped);
        lock.lock();
        m_writtenCount += batch.size();
        m_batchWritten.notify_all();
    }
    m_files.clear();
}

void FileLogSink::WriteBatch(std::deque<Entry>& batch, uint64_t dropped) {
    if (m_options.beforeWrite) {
        m_options.beforeWrite();
    }
    // One write per owner and batch: the lines of a burst cost one system call.
    std::map<std::string, std::string> texts;
    for (const Entry& entry : batch) {
        if (LevelRank(entry.record.level) < m_fileRank) {
            continue;
        }
        std::string& text = texts[entry.record.owner];
        text += LocalTimestamp(entry.time) + "\t" + entry.record.logger + "\t" + entry.record.level + "\t" +
                entry.record.text;
        if (text.back() != '\n') {
            text += '\n';
        }
    }
    if (dropped != 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::string note = LocalTimestamp(now) + "\tlogservice\tError\t" + std::to_string(dropped) +
                                 " lines dropped: the log queue was full\n";
        if (texts.empty() && m_files.empty()) {
            std::fprintf(stderr, "logservice: %s", note.c_str());
        }
        for (auto& [owner, file] : m_files) {
            texts[owner];
        }
        for (auto& [owner, text] : texts) {
            text += note;
        }
    }
    for (const auto& [owner, text] : texts) {
        Append(FileFor(owner), text);
    }
    if (m_echoRank != kNoEcho) {
        Echo(batch);
    }
}

void FileLogSink::Echo(const std::deque<Entry>& batch) {
    // Whole lines in pieces no larger than a pipe takes at once, so a write never waits.
    std::string chunk;
    if (m_unechoed != 0) {
        chunk =
            "logservice: " + std::to_string(m_unechoed) + " lines not echoed: stderr could not take them\n";
    }
    uint64_t linesInChunk = 0;
    const auto flush = [&] {
        if (!chunk.empty() && EchoChunk(chunk)) {
            m_unechoed = 0;
        } else {
            m_unechoed += linesInChunk;
            m_unechoedTotal += linesInChunk;
        }
        chunk.clear();
        linesInChunk = 0;
    };
    for (const Entry& entry : batch) {
        if (LevelRank(entry.record.level) < m_echoRank) {
            continue;
        }
        std::string line = entry.record.level + " " + entry.record.logger + ": " + entry.record.text;
        if (line.back() != '\n') {
            line += '\n';
        }
        if (!chunk.empty() && chunk.size() + line.size() > PIPE_BUF) {
            flush();
        }
        chunk += line;
        ++linesInChunk;
    }
    flush();
}

bool FileLogSink::EchoChunk(const std::string& text) {
    pollfd ready{m_options.echoFd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        return false;
    }
    return WriteAll(m_options.echoFd, text) == 0;
}

FileLogSink::OpenFile& FileLogSink::FileFor(const std::string& owner) {
    std::unique_ptr<OpenFile>& file = m_files[owner];
    if (!file) {
        file = std::make_unique<OpenFile>();
        file->path = FileOf(owner);
    }
    if (file->fd < 0) {
        file->fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file->fd < 0) {
            std::fprintf(stderr, "logservice: cannot open %s: %s\n", file->path.c_str(),
                         std::strerror(errno));
        } else {
            struct stat status {};
            file->size = ::fstat(file->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
        }
    }
    return *file;
}

void FileLogSink::Append(OpenFile& file, const std::string& text) {
    if (file.fd >= 0 && file.size > 0 && file.size + text.size() > m_options.rotateBytes) {
        Rotate(file);
    }
    if (file.fd < 0) {
        return;
    }
    if (const int error = WriteAll(file.fd, text)) {
        std::fprintf(stderr, "logservice: cannot write %s: %s\n", file.path.c_str(), std::strerror(error));
        return;
    }
    file.size += text.size();
}

void FileLogSink::Rotate(OpenFile& file) {
    ::close(file.fd);
    file.fd = -1;
    const auto rotated = [&](int k) { return file.path + "." + std::to_string(k); };
    ::unlink(rotated(m_options.keptFiles).c_str());
    for (int k = m_options.keptFiles - 1; k >= 1; --k) {
        ::rename(rotated(k).c_str(), rotated(k + 1).c_str());
    }
    if (m_options.keptFiles > 0) {
        ::rename(file.path.c_str(), rotated(1).c_str());
    } else {
        ::unlink(file.path.c_str());
    }
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    file.size = 0;
    if (file.fd < 0) {
        std::fprintf(stderr, "logservice: cannot open %s: %s\n", file.path.c_str(), std::strerror(errno));
    }
}

void MemorySink::Write(const LogRecord& record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(record);
}

std::vector<LogRecord> MemorySink::Records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

void MemorySink::Clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

LogOwner::LogOwner(std::shared_ptr<ILogSink> sink) : m_sink(std::move(sink)) {}

void LogOwner::SetName(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_name = name;
}

std::string LogOwner::OwnerName() const {
    std::lock_guard lock(m_mutex);
    return m_name;
}

void LogOwner::Write(const std::string& loggerName, const std::string& levelName, const std::string& text) {
    m_sink->Write({OwnerName(), loggerName, levelName, text});
}

Logger::Logger(std::shared_ptr<ILogSink> sink) : m_sink(std::move(sink)) {}

void Logger::AttachToParent(std::shared_ptr<LogObject> parent) {
    std::lock_guard lock(m_mutex);
    m_parent = std::move(parent);
}

void Logger::SetName(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_name = name;
}

std::string Logger::OwnerName() const {
    std::lock_guard lock(m_mutex);
    return m_parent ? m_parent->OwnerName() : std::string();
}

std::string Logger::Path() const {
    std::lock_guard lock(m_mutex);
    std::string parentPath = m_parent ? m_parent->Path() : std::string();
    return parentPath.empty() ? m_name : parentPath + "." + m_name;
}

void Logger::Write(const std::string& levelName, const std::string& text) {
    m_sink->Write({OwnerName(), Path(), levelName, text});
}

void InstallService(std::shared_ptr<ILogSink> sink, ServiceOptions options) {
    Installation& installation = TheInstallation();
    std::lock_guard lock(installation.mutex);
    installation.sink = std::move(sink);
    installation.options = options;
}

void UninstallService() {
    InstallService(nullptr);
}

std::shared_ptr<LogOwner> CreateOwnerObject() {
    Installation& installation = TheInstallation();
    std::lock_guard lock(installation.mutex);
    if (!installation.sink || installation.options.failOwnerCreation) {
        return nullptr;
    }
    return std::make_shared<LogOwner>(installation.sink);
}

std::shared_ptr<Logger> CreateLoggerObject() {
    Installation& installation = TheInstallation();
    std::lock_guard lock(installation.mutex);
    if (!installation.sink || installation.options.failLoggerCreation) {
        return nullptr;
    }
    return std::make_shared<Logger>(installation.sink);
}

ScopedService::ScopedService(std::shared_ptr<ILogSink> sink, ServiceOptions options) {
    Installation& installation = TheInstallation();
    std::lock_guard lock(installation.mutex);
    m_previousSink = std::exchange(installation.sink, std::move(sink));
    m_previousOptions = std::exchange(installation.options, options);
}

ScopedService::~ScopedService() {
    InstallService(std::move(m_previousSink), m_previousOptions);
}

}  // namespace logservice
