/*
 * Gives tests a logger whose output stays in memory. The sink is handed to a log service, an owner
 * creates the logger, and queries turn the sink's records into level and text. Each query rereads
 * the sink, so it reflects what the sink holds at that moment.
 */
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/Logging.h"
#include "logservice/LogService.h"

// The service's logging over an in-memory log service, so that tests read the exact lines a
// component wrote to its logger.
class CLogCapture {
public:
    std::shared_ptr<ILogger> Logger() const { return m_logger; }

    struct sLine {
        unsigned level;
        std::string text;  // without the time prefix
    };

    std::vector<sLine> Lines() const {
        std::vector<sLine> lines;
        for (const auto& record : m_sink->Records()) {
            unsigned level = 0;
            // A level name that matches none of 0 to 4 ends the loop with level 5.
            while (level <= 4 && record.level != LogLevelName(level)) {
                ++level;
            }
            lines.push_back({level, record.text.size() >= 14 ? record.text.substr(14) : record.text});
        }
        return lines;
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
    // Declaration order matters: each member is built from the ones above it and destroyed before
    // them.
    std::shared_ptr<logservice::MemorySink> m_sink = std::make_shared<logservice::MemorySink>();
    logservice::ScopedService m_service{m_sink};
    std::unique_ptr<CLogOwner> m_owner = CreateLogOwner("CorvaneW");
    std::shared_ptr<ILogger> m_logger = m_owner->CreateLogger("Channel");
};
