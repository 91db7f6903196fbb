#include "OutputSink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FfmpegHandles.h"
#include "os/DebugOutput.h"

namespace hbsdk {

namespace {

// The longest wait between two tries of a destination that refuses: two seconds at 25 fps.
constexpr int64_t kMaxBackOffFrames = 50;
// Frames delivered whole, one after the other, that end a burst of failures.
constexpr int64_t kCleanFramesToRecover = 25;

bool IsFileAddress(const std::string& url) {
    const char* protocol = avio_find_protocol_name(url.c_str());
    return protocol && (std::strcmp(protocol, "file") == 0 || std::strcmp(protocol, "pipe") == 0);
}

bool IsFullDisk(int error) {
    return error == AVERROR(ENOSPC) || error == AVERROR(EFBIG) || error == AVERROR(EDQUOT);
}

}  // namespace

OutputSink::OutputSink(std::string url, std::string target, const std::atomic<bool>& stopping)
    : m_url(std::move(url)),
      m_target(std::move(target)),
      m_isFile(IsFileAddress(m_url)),
      m_stopping(stopping) {}

OutputSink::~OutputSink() {
    if (m_failing && !m_stopped) {
        Say(std::to_string(m_framesLost) + " frames lost before the end, " + m_url +
            " never took them again");
    }
    Close();
}

void OutputSink::Say(const std::string& text) const {
    os::OutputDebugText("VirtualBoard connector " + m_target + ": " + text + "\n");
}

void OutputSink::BeginFrame() {
    if (m_frameLost) {
        ++m_framesLost;
    } else if (m_failing && m_wroteThisFrame && ++m_cleanFrames >= kCleanFramesToRecover) {
        // A fresh socket's first datagrams go out before the refusal comes back: only a run of
        // whole frames delivered says the destination is back.
        Say(m_url + " takes the output again after " + std::to_string(m_framesLost) + " frames lost");
        m_failing = false;
        m_framesLost = 0;
        m_backOff = 1;
    }
    m_frameLost = false;
    m_wroteThisFrame = false;
    if (!m_io && !m_stopped && m_framesToRetry > 0) {
        --m_framesToRetry;
    }
}

bool OutputSink::Open() {
    if (m_io) {
        return true;
    }
    if (!m_isFile && m_stopping) {
        m_stopped = true;  // a stopping output connects to nothing
    }
    if (m_stopped || m_framesToRetry > 0) {
        return false;
    }
    // Connecting and every write after wait on the network; the stop ends those waits. A file is
    // finished whatever happens, so its writes are never cut short.
    const AVIOInterruptCB interrupt = InterruptWhen(m_stopping);
    const int result =
        avio_open2(&m_io, m_url.c_str(), AVIO_FLAG_WRITE, m_isFile ? nullptr : &interrupt, nullptr);
    if (result < 0) {
        m_io = nullptr;
        Fail(result, "cannot open");
        return false;
    }
    return true;
}

bool OutputSink::Write(const uint8_t* data, int size) {
    if (!Open()) {
        m_frameLost = true;
        m_bytesLost += size;
        return false;
    }
    avio_write(m_io, data, size);
    avio_flush(m_io);
    if (m_io->error < 0) {
        // FFmpeg keeps an I/O context's first error for good: only a new one writes again.
        Fail(m_io->error, "cannot write to");
        m_frameLost = true;
        m_bytesLost += size;
        return false;
    }
    m_bytes += size;
    m_wroteThisFrame = true;
    return true;
}

void OutputSink::Fail(int error, const char* step) {
    Close();
    m_cleanFrames = 0;
    if (!m_isFile && m_stopping) {
        m_stopped = true;
        Say("the output stops; " + m_url + " took nothing more (" + AvErrorText(error) + ") after " +
            std::to_string(m_bytes) + " bytes");
        return;
    }
    if (m_isFile) {
        m_stopped = true;
        if (IsFullDisk(error)) {
            Say("the disk of " + m_url + " is full (" + AvErrorText(error) + "); the output stops, the " +
                std::to_string(m_bytes) + " bytes written are kept");
        } else {
            Say(std::string(step) + " " + m_url + " (" + AvErrorText(error) + "); the output stops, the " +
                std::to_string(m_bytes) + " bytes written are kept");
        }
        return;
    }
    if (!m_failing) {
        Say(std::string(step) + " " + m_url + " (" + AvErrorText(error) +
            "); encoding goes on and the destination is tried again, frames are lost until it takes them");
        m_failing = true;
    }
    m_framesToRetry = m_backOff;
    m_backOff = std::min(m_backOff * 2, kMaxBackOffFrames);
}

void OutputSink::Close() {
    if (m_io) {
        avio_closep(&m_io);
    }
}

bool OutputSink::Seekable() const {
    return m_isFile && m_io && (m_io->seekable & AVIO_SEEKABLE_NORMAL);
}

int64_t OutputSink::Seek(int64_t offset, int whence) {
    if (!m_io) {
        return AVERROR(EIO);
    }
    if (whence & AVSEEK_SIZE) {
        return avio_size(m_io);
    }
    return avio_seek(m_io, offset, whence & ~AVSEEK_FORCE);
}

}  // namespace hbsdk
