#pragma once
// What passes on the graphics-engine link, apart from the connection: the cutting of the
// engine's bytes into plain texts and JSON objects, the dispatch of each, the engine's plain
// texts, the configuration line and the JSON commands the service sends, and the command ids.
//
// The engine ends each plain text with a NUL; JSON objects carry no terminator. TCP may cut a
// message anywhere, so an object or a text still open at the end of a read waits for the next.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/CommandAnswer.h"

class ILogger;

struct sGlyphonMessage {
    bool isObject = false;
    std::string text;  // a plain text without its NUL, or the object's bytes
};

class GlyphonMessageCutter {
public:
    // The most bytes of one message kept waiting for its end; a longer one is handed on as
    // it stands (and is then refused as a bad message).
    static constexpr size_t kMaxPending = 65536;

    // The messages that one read completes, in order.
    std::vector<sGlyphonMessage> Cut(const char* bytes, size_t length);
    // Forgets a message begun on a connection that is gone.
    void Clear() { m_pending.clear(); }

private:
    std::string m_pending;
};

// Receives the dispatched messages; called on the link's loop thread.
class IGlyphonMessageHandler {
public:
    virtual ~IGlyphonMessageHandler() = default;
    virtual void OnEngineText(const std::string& text) = 0;
    virtual void OnAnswer(const CCommandAnswer& answer) = 0;
    // True when the script command was taken.
    virtual bool OnScriptCommand(const nlohmann::json& command) = 0;
};

// Parses one message and hands it on, logging refused ones; never throws.
void DispatchGlyphonMessage(const sGlyphonMessage& message, IGlyphonMessageHandler& handler,
                            const std::shared_ptr<ILogger>& logger);

// The plain texts the engine sends.
struct sEngineText {
    enum eKind { kVersion, kCheckAlive, kTimeBase, kDelay, kUnknown };
    eKind kind = kUnknown;
    bool valid = false;  // version 1, or a non-zero number
    int64_t value = 0;
};
sEngineText ClassifyEngineText(const std::string& text);

// What the configuration line says to the engine.
struct sGlyphonConfiguration {
    std::string board1;
    std::string board2;
    int32_t splitOn = 0;
    int32_t splitZ = 0;
    std::string previewBoard;
    int32_t previewLayer = 0;
    std::string directory;  // normalised
    int32_t renderNumber = 0;
    std::string logFolder;  // normalised
    int32_t delayMs = 0;
};

// The longest configuration line the engine reads.
inline constexpr size_t kMaxConfigurationLine = 4096;

// The line with its texts JSON-escaped; empty when it would be longer than the engine reads.
std::optional<std::string> BuildConfigurationLine(const sGlyphonConfiguration& configuration);

// A folder as the engine wants it: "/" for every "\", ending in "/"; "/" for none.
std::string NormalizeFolder(std::string folder);

// A new command id from the process-wide counter: never 0, first 1.
int32_t NewGlyphonCommandId();

// One command as sent: compact JSON, members in byte order of their names.
std::string BuildGlyphonCommand(int32_t id, const std::string& type, const nlohmann::json& params);
