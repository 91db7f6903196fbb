#pragma once
// A stand-in for the graphics engine on the engine's side of the link: it connects to the
// service's loopback port, announces its protocol version, records every message the service
// sends and answers the commands as scripted (at once, held until released, with an error, or
// never). Tests link it; the glyphon_test_engine program runs it by hand.
//
// Waits are event-based with a generous bound, never sleeps that hope something happened.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace peers {

// One message from the service: a plain text ("IsAlive", "Exit", "Test4ZETA=n") or a JSON object
// (the configuration line or a command).
struct sServiceMessage {
    bool isObject = false;
    std::string text;
    nlohmann::json json;  // the parsed object; null for a text or an object that did not parse

    std::string Type() const;  // the command's "type", empty for anything else
    std::string Id() const;    // the command's "_id"
    int LayerId() const;       // "params"."layer_id", 0 without
};

// Cuts what the service sends into messages: objects by their braces (strings respected), texts
// by the words the service sends; a message cut by TCP waits for its rest.
class ServiceMessageCutter {
public:
    std::vector<sServiceMessage> Cut(const char* bytes, size_t length);

private:
    std::string m_pending;
};

// How the engine answers a command type.
struct sAnswerRule {
    enum eMode {
        kOk,      // "Ok" with an empty data object (for DSK_GetStatus: {"status": status})
        kError,   // "Error" with the message
        kSilent,  // no answer: the service's time-out follows
        kHold,    // answered "Ok" when the test calls ReleaseHeld
    };
    eMode mode = kOk;
    std::string message = "refused by the test engine";
    std::string status = "Play";  // what DSK_GetStatus reports
    int elapsedMs = 0;
    int delayMs = 0;  // kOk and kError: wait this long first (for a user's runs; tests use kHold)
};

class GlyphonTestEngine {
public:
    static constexpr auto kDefaultBound = std::chrono::seconds(20);

    GlyphonTestEngine();
    ~GlyphonTestEngine();
    GlyphonTestEngine(const GlyphonTestEngine&) = delete;
    GlyphonTestEngine& operator=(const GlyphonTestEngine&) = delete;

    // What is sent right after connecting, each ended with a NUL; "SetVersion_1" by default.
    void SetGreeting(std::vector<std::string> texts);
    void SetRule(const std::string& type, sAnswerRule rule);
    void SetDefaultRule(sAnswerRule rule);

    // Connects to 127.0.0.1:port, retrying while nobody listens (bounded). False when it never
    // got through.
    bool Connect(uint16_t port, std::chrono::milliseconds bound = kDefaultBound);
    // Closes the connection and waits for the reader thread.
    void Disconnect();
    // Shuts the connection down as a crashed engine would, from any thread; the reader thread
    // then sees it closed (WaitForClose).
    void Drop();
    bool IsConnected() const;
    // True once the service closed the connection (seen by the reader thread).
    bool WaitForClose(std::chrono::milliseconds bound = kDefaultBound);

    // Sends bytes as they stand, in one write.
    bool SendRaw(const std::string& bytes);
    // A plain text with its NUL.
    bool SendText(const std::string& text) { return SendRaw(text + std::string(1, '\0')); }
    bool SendJson(const nlohmann::json& object) { return SendRaw(object.dump()); }
    // An answer to a command id and type.
    bool Answer(const std::string& id, const std::string& type, const std::string& status,
                const nlohmann::json& data = nlohmann::json::object(), const std::string& message = {},
                int elapsedMs = 0);
    // Answers every held command "Ok", oldest first; how many there were.
    size_t ReleaseHeld();
    size_t HeldCount() const;

    // Every message received since the start (or Clear), in order.
    std::vector<sServiceMessage> Messages() const;
    std::vector<sServiceMessage> Commands(const std::string& type) const;
    void Clear();
    // Waits until `count` messages satisfy the predicate (counted over everything received).
    bool WaitFor(const std::function<bool(const sServiceMessage&)>& match, size_t count = 1,
                 std::chrono::milliseconds bound = kDefaultBound);
    bool WaitForCommand(const std::string& type, size_t count = 1,
                        std::chrono::milliseconds bound = kDefaultBound);
    bool WaitForText(const std::string& text, size_t count = 1,
                     std::chrono::milliseconds bound = kDefaultBound);
    // The last message with this command type, if any.
    std::optional<sServiceMessage> LastCommand(const std::string& type) const;

    // Called for each message as it arrives, on the reader thread (for the program's output).
    void OnMessage(std::function<void(const sServiceMessage&)> observer);

private:
    void ReadLoop(int socket);
    void Handle(const sServiceMessage& message);
    sAnswerRule RuleFor(const std::string& type) const;

    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<sServiceMessage> m_messages;
    std::vector<sServiceMessage> m_held;
    std::map<std::string, sAnswerRule> m_rules;
    sAnswerRule m_defaultRule;
    std::vector<std::string> m_greeting{"SetVersion_1"};
    std::function<void(const sServiceMessage&)> m_observer;
    bool m_bClosed = false;

    std::mutex m_mtxSend;
    int m_hSocket = -1;
    int m_hWake[2] = {-1, -1};  // wakes the reader thread to stop
    std::thread m_reader;
};

}  // namespace peers
