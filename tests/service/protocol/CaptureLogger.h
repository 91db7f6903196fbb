#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/Logging.h"

// A logger that keeps what it is given, so that tests can read the exact lines.
class CCaptureLogger : public ILogger, public std::enable_shared_from_this<CCaptureLogger> {
public:
    struct sLine {
        unsigned level;
        std::string text;  // without the time prefix
    };

    void LogW(unsigned level, const wchar_t* text) override {
        std::string narrow;
        for (const wchar_t* p = text; *p; ++p) {
            narrow.push_back(static_cast<char>(*p));
        }
        Keep(level, narrow);
    }
    void Log(unsigned level, const char* text) override { Keep(level, text); }
    std::shared_ptr<ILogger> CreateLogger(const char*) override { return shared_from_this(); }
    void* GetLogObject() override { return nullptr; }

    std::vector<sLine> Lines() const {
        std::lock_guard lock(m_mtx);
        return m_lines;
    }
    bool Contains(unsigned level, const std::string& text) const {
        for (const auto& line : Lines()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }
    bool ContainsPart(const std::string& part) const {
        for (const auto& line : Lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    void Keep(unsigned level, std::string text) {
        // The service prefixes its lines with "hh:mm:ss.mmm: "; the tests compare what follows.
        if (text.size() >= 14 && text[2] == ':' && text[12] == ':' && text[13] == ' ') {
            text.erase(0, 14);
        }
        std::lock_guard lock(m_mtx);
        m_lines.push_back({level, std::move(text)});
    }

    mutable std::mutex m_mtx;
    std::vector<sLine> m_lines;
};
