#include "os/EventLog.h"

#include <syslog.h>
#include <unistd.h>

namespace os {

std::string_view EventLogText(std::string_view text) {
    return text.substr(0, kEventLogMaxText);
}

SystemEventLog::SystemEventLog(std::string source, bool echoToConsole)
    : m_source(std::move(source)), m_echoToConsole(echoToConsole) {
    ::openlog(m_source.c_str(), LOG_PID, LOG_DAEMON);
}

SystemEventLog::~SystemEventLog() {
    ::closelog();
}

void SystemEventLog::Report(std::string_view text) {
    const std::string line(EventLogText(text));
    ::syslog(LOG_INFO, "%s", line.c_str());
    if (m_echoToConsole) {
        std::string echo = line;
        if (echo.empty() || echo.back() != '\n') {
            echo += '\n';
        }
        // One write, so lines of several threads do not interleave.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, echo.data(), echo.size());
    }
}

void MemoryEventLog::Report(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(EventLogText(text));
}

std::vector<std::string> MemoryEventLog::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

}  // namespace os
