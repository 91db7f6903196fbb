#pragma once
// The event log: information lines under a source name, at most 255 characters each.
// The system one writes to syslog and, for a process that is not a service, echoes the
// line on standard error, where a console user sees it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace os {

inline constexpr size_t kEventLogMaxText = 255;

class IEventLog {
public:
    virtual ~IEventLog() = default;
    virtual void Report(std::string_view text) = 0;
};

class SystemEventLog final : public IEventLog {
public:
    SystemEventLog(std::string source, bool echoToConsole);
    ~SystemEventLog() override;
    SystemEventLog(const SystemEventLog&) = delete;
    SystemEventLog& operator=(const SystemEventLog&) = delete;

    void Report(std::string_view text) override;

private:
    std::string m_source;  // syslog keeps the pointer, so the text lives here
    bool m_echoToConsole;
};

// Keeps the lines for tests.
class MemoryEventLog final : public IEventLog {
public:
    void Report(std::string_view text) override;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The text as the event log keeps it: cut to its limit.
std::string_view EventLogText(std::string_view text);

}  // namespace os
