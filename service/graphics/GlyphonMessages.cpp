/*
 * Turns the engine's bytes into messages, and the service's settings and commands into text. Bytes
 * go through Cut, which keeps an unfinished tail in m_pending for the next call, so reads must be
 * passed in order and Clear must be called between connections. DispatchGlyphonMessage hands a
 * plain text to the handler as it stands, and an object as a script command or a parsed answer.
 * The building functions return strings and leave the sending to the caller. Command ids come from
 * one atomic counter, so threads may ask for them at the same time.
 */
#include "graphics/GlyphonMessages.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/Logging.h"

namespace {

constexpr char kVersionPrefix[] = "SetVersion_";
constexpr char kTimeBasePrefix[] = "SetHnsTimeBase=";
constexpr char kDelayPrefix[] = "CorvaneDelay=";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    const size_t length = std::strlen(b);
    if (a.size() != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A JSON string's contents for a text the service puts into the configuration line.
std::string JsonText(const std::string& text) {
    // dump gives the text with its quotes, which the next line takes off again: a"b becomes a\"b.
    // Bytes that are not UTF-8 are replaced; with the default handler dump would throw.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::atomic<uint32_t> g_nextCommandId{1};

}  // namespace

std::vector<sGlyphonMessage> GlyphonMessageCutter::Cut(const char* bytes, size_t length) {
    std::string read = std::move(m_pending);
    // A moved-from string holds an unspecified value, so it is emptied explicitly.
    m_pending.clear();
    read.append(bytes, length);
    std::vector<sGlyphonMessage> messages;
    size_t position = 0;
    while (position < read.size()) {
        const size_t open = read.find('{', position);
        if (open == std::string::npos) {
            const size_t end = read.find('\0', position);
            if (end == std::string::npos) {
                // A text without its NUL is not finished yet.
                if (read.size() - position <= kMaxPending) {
                    m_pending = read.substr(position);
                } else {
                    messages.push_back({false, read.substr(position)});
                }
                break;
            }
            messages.push_back({false, read.substr(position, end - position)});
            position = end + 1;
            continue;
        }
        // Whole texts before the object are messages of their own; bytes without their NUL
        // are not.
        for (size_t end = read.find('\0', position); end < open; end = read.find('\0', position)) {
            messages.push_back({false, read.substr(position, end - position)});
            position = end + 1;
        }
        int depth = 0;
        size_t close = open;
        for (; close < read.size(); ++close) {
            // Braces are counted without regard to strings. {"a":{}} runs through 1, 2, 1, 0 and
            // ends at the last brace.
            depth += read[close] == '{' ? 1 : (read[close] == '}' ? -1 : 0);
            if (depth == 0) {
                break;
            }
        }
        if (close < read.size()) {
            messages.push_back({true, read.substr(open, close - open + 1)});
            position = close + 1;
            continue;
        }
        // The braces never balance: either a "{" inside a string (the object is whole and
        // parses) or the rest of the object is still on its way.
        std::string rest = read.substr(open);
        // {"a":"{"} ends at depth 1 but parses, so it is handed on at once; {"a":{ does not parse
        // and waits. The test parses all the waiting bytes again at each read that ends this way.
        if (!nlohmann::json::accept(rest) && rest.size() <= kMaxPending) {
            m_pending = std::move(rest);
        } else {
            messages.push_back({true, std::move(rest)});
        }
        break;
    }
    return messages;
}

void DispatchGlyphonMessage(const sGlyphonMessage& message, IGlyphonMessageHandler& handler,
                            const std::shared_ptr<ILogger>& logger) {
    if (!message.isObject) {
        handler.OnEngineText(message.text);
        return;
    }
    const char* text = message.text.c_str();
    // Parsing itself reports bad text as a discarded value; the catches are for errors in reading
    // the members and for what the handler throws. The two special types derive from
    // std::exception, so they must be caught before it.
    try {
        const nlohmann::json value = nlohmann::json::parse(message.text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            LogPrintUtf8(logger, eLogLevel_Error, "ERROR - Glyphon answer '%s' has bad format.\n", text);
            return;
        }
        // A command member decides, even if the object could also be read as an answer.
        if (value.contains("command")) {
            if (handler.OnScriptCommand(value)) {
                LogPrintUtf8(logger, eLogLevel_Trace, "successfully parse Glyphon script command '%s'\n",
                             text);
            } else {
                LogPrintUtf8(logger, eLogLevel_Error,
                             "ERROR - Glyphon script command '%s' has wrong format.\n", text);
            }
            return;
        }
        const std::unique_ptr<CCommandAnswer> answer = ParseCommandAnswer(value, logger);
        if (!answer) {
            LogPrintUtf8(logger, eLogLevel_Error, "ERROR - Glyphon answer '%s' has wrong format.\n", text);
            return;
        }
        handler.OnAnswer(*answer);
        if (answer->GetType() != eCmd_DSK_GetStatus) {
            LogPrintUtf8(logger, eLogLevel_Trace, "successfully parse Glyphon answer '%s'\n", text);
        }
    } catch (const nlohmann::json::exception& e) {
        LogPrintUtf8(logger, eLogLevel_Error,
                     "Unexpected error on parse Glyphon JSON answer '%s' ERROR=%d, %s\n", text, e.id,
                     e.what());
    } catch (const std::system_error& e) {
        LogPrintUtf8(logger, eLogLevel_Error, "Unexpected error on parse Glyphon answer '%s' ERROR=%d, %s\n",
                     text, e.code().value(), e.what());
    } catch (const std::exception& e) {
        LogPrintUtf8(logger, eLogLevel_Error, "Unexpected error on parse Glyphon answer '%s' ERROR=%d, %s\n",
                     text, 0, e.what());
    }
}

sEngineText ClassifyEngineText(const std::string& text) {
    sEngineText result;
    // strtoll gives 0 when no digits follow, so a missing number and a real 0 both count as
    // invalid. CorvaneDelay=250 gives 250; text after the digits is ignored.
    auto number = [&](const char* prefix) {
        result.value = std::strtoll(text.c_str() + std::strlen(prefix), nullptr, 10);
        result.valid = result.value != 0;
    };
    if (StartsWith(text, kVersionPrefix)) {
        result.kind = sEngineText::kVersion;
        result.valid = text.size() > std::strlen(kVersionPrefix) && text[std::strlen(kVersionPrefix)] == '1';
    } else if (EqualsIgnoringCase(text, "CheckAlive")) {
        result.kind = sEngineText::kCheckAlive;
        result.valid = true;
    } else if (StartsWith(text, kTimeBasePrefix)) {
        result.kind = sEngineText::kTimeBase;
        number(kTimeBasePrefix);
    } else if (StartsWith(text, kDelayPrefix)) {
        result.kind = sEngineText::kDelay;
        number(kDelayPrefix);
    }
    return result;
}

std::optional<std::string> BuildConfigurationLine(const sGlyphonConfiguration& c) {
    std::string line = "{\"board1\" : \"" + JsonText(c.board1) + "\", \"board2\" : \"" + JsonText(c.board2) +
                       "\", \"splitOn\" : " + std::to_string(c.splitOn) +
                       ", \"splitZ\" : " + std::to_string(c.splitZ) + ", \"previewBoard\" : \"" +
                       JsonText(c.previewBoard) + "\", \"previewLayer\" : " + std::to_string(c.previewLayer) +
                       ", \"directory\" : \"file:///" + JsonText(c.directory) +
                       "\", \"renderNumber\" : " + std::to_string(c.renderNumber) + ", \"log\" : \"file:///" +
                       JsonText(c.logFolder) + "\", \"delayMS\" : " + std::to_string(c.delayMs) + "}";
    // Counted after escaping, where a quote or a backslash takes two bytes; a line of exactly 4096
    // bytes still passes.
    if (line.size() > kMaxConfigurationLine) {
        return std::nullopt;
    }
    return line;
}

// C:\gfx becomes C:/gfx/, and C:/gfx/ stays as it is.
std::string NormalizeFolder(std::string folder) {
    for (char& c : folder) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    return folder;
}

// 0 is skipped because awaited.id and pendingReset use it for none. The counter wraps from
// 4294967295 to 0 and goes on with 1; ids above 2147483647 come out negative.
int32_t NewGlyphonCommandId() {
    uint32_t id = g_nextCommandId.fetch_add(1);
    while (static_cast<int32_t>(id) == 0) {
        id = g_nextCommandId.fetch_add(1);
    }
    return static_cast<int32_t>(id);
}

// Id 7 with type ExitLayer for layer 3 becomes
// {"_id":"7","params":{"head_id":1,"layer_id":3},"type":"ExitLayer"}; the id goes as a string, not
// a number.
std::string BuildGlyphonCommand(int32_t id, const std::string& type, const nlohmann::json& params) {
    nlohmann::json command;
    command["_id"] = std::to_string(id);
    command["params"] = params;
    command["type"] = type;
    // Paths and names go in the file system's own bytes, which need not be UTF-8.
    return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
