#include "logservice/LogService.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>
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

std::string LocalTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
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

FileLogSink::FileLogSink(std::string folder) : m_folder(std::move(folder)) {}

std::string FileLogSink::FileOf(const std::string& owner) const {
    return m_folder + "/" + SafeFileStem(owner) + ".log";
}

void FileLogSink::Write(const LogRecord& record) {
    std::string line = LocalTimestamp() + "\t" + record.logger + "\t" + record.level + "\t" + record.text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::lock_guard lock(m_mutex);
    std::ofstream file(FileOf(record.owner), std::ios::app | std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "logservice: cannot open %s\n", FileOf(record.owner).c_str());
        return;
    }
    file << line;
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
