#pragma once
// A logger that keeps what a component logs, for a test to read back. The loggers it makes
// are itself, so the lines of the component's helpers are kept beside the component's own.

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/Logging.h"

class KeptLogger final : public ILogger, public std::enable_shared_from_this<KeptLogger> {
public:
    void LogW(unsigned level, const std::wstring& text) override {
        Log(level, std::string(text.begin(), text.end()));
    }
    // Lines may come with the local time in front ("hh:mm:ss.mmm: "), which is left out here.
    void Log(unsigned level, const std::string& text) override {
        static const std::regex kTimePrefix(R"(^\d\d:\d\d:\d\d\.\d\d\d: )");
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(level, std::regex_replace(text, kTimePrefix, ""));
    }
    std::shared_ptr<ILogger> CreateLogger(const std::string&) override { return shared_from_this(); }
    logservice::Logger* GetLogObject() override { return nullptr; }

    std::string Text() { return Joined(false); }
    // Each line led by its level, as in "4:CHBPlayer::Init ...".
    std::string LevelledText() { return Joined(true); }
    bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

private:
    std::string Joined(bool withLevels) {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const auto& [level, text] : m_lines) {
            if (withLevels) {
                all += std::to_string(level) + ":";
            }
            all += text;
        }
        return all;
    }

    std::mutex m_mutex;
    std::vector<std::pair<unsigned, std::string>> m_lines;
};
