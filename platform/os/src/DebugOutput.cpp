#include "os/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace os {
namespace {

// The capture chain is the debugger that is "attached"; it is process-wide by nature.
std::mutex g_captureMutex;
DebugOutputCapture* g_capture = nullptr;

void WriteToStandardError(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nowhere else to report a broken stderr
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

bool DebugOutputWanted(const char* value) {
    return value && *value && std::strcmp(value, "0") != 0;
}

bool DebugOutputOnStandardError() {
    static const bool wanted = DebugOutputWanted(std::getenv("CORVANEW_DEBUG_OUTPUT"));
    return wanted;
}

void OutputDebugText(std::string_view text) {
    {
        std::lock_guard lock(g_captureMutex);
        if (g_capture) {
            g_capture->Append(text);
            return;
        }
    }
    if (DebugOutputOnStandardError()) {
        WriteToStandardError(text);
    }
}

void OutputDebugTextIfAttached(std::string_view text) {
    std::lock_guard lock(g_captureMutex);
    if (g_capture) {
        g_capture->Append(text);
    }
}

DebugOutputCapture::DebugOutputCapture() {
    std::lock_guard lock(g_captureMutex);
    m_previous = g_capture;
    g_capture = this;
}

DebugOutputCapture::~DebugOutputCapture() {
    std::lock_guard lock(g_captureMutex);
    if (g_capture == this) {
        g_capture = m_previous;
        return;
    }
    // Destroyed out of order: unlink from wherever this capture sits in the chain.
    for (DebugOutputCapture* capture = g_capture; capture; capture = capture->m_previous) {
        if (capture->m_previous == this) {
            capture->m_previous = m_previous;
            return;
        }
    }
}

std::vector<std::string> DebugOutputCapture::Pieces() const {
    std::lock_guard lock(m_mutex);
    return m_pieces;
}

std::string DebugOutputCapture::Text() const {
    std::lock_guard lock(m_mutex);
    std::string text;
    for (const auto& piece : m_pieces) {
        text += piece;
    }
    return text;
}

void DebugOutputCapture::Clear() {
    std::lock_guard lock(m_mutex);
    m_pieces.clear();
}

void DebugOutputCapture::Append(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_pieces.emplace_back(text);
}

}  // namespace os
