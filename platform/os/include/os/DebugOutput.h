#pragma once
// The process's debugger output. Text goes to an active capture only (tests read it from
// there); without one it goes to standard error when a debugger is "attached": the environment
// variable CORVANEW_DEBUG_OUTPUT is set to a value other than 0. Otherwise nobody sees it, as on a
// machine where no debugger listens: the service's stderr, the journal under systemd, keeps what
// an operator needs.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Writes `text` (UTF-8) as one piece; no line feed is added.
void OutputDebugText(std::string_view text);

// Whether debugger text without a capture reaches stderr (CORVANEW_DEBUG_OUTPUT, read once).
bool DebugOutputOnStandardError();

// The reading of a CORVANEW_DEBUG_OUTPUT value: set and not "0" turns the output on.
bool DebugOutputWanted(const char* value);

// Writes `text` to an active capture only, as a debugger that is attached sees it; without one it
// goes nowhere (for lines that reach stderr another way).
void OutputDebugTextIfAttached(std::string_view text);

// While alive, every debugger text of the process lands here instead of on stderr.
// Captures nest: the newest one receives the text.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    // Every piece written so far, in order.
    std::vector<std::string> Pieces() const;
    // All pieces joined.
    std::string Text() const;
    void Clear();

private:
    friend void OutputDebugText(std::string_view text);
    friend void OutputDebugTextIfAttached(std::string_view text);
    void Append(std::string_view text);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_pieces;
    DebugOutputCapture* m_previous = nullptr;
};

}  // namespace os
