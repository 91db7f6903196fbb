#pragma once
// The process's debugger output. Text goes to standard error unless a capture is
// active, in which case it goes to the capture only (tests read it from there).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Writes `text` (UTF-8) as one piece; no line feed is added.
void OutputDebugText(std::string_view text);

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
