#pragma once
// Where an output connector's bytes go: a file or a network address opened with FFmpeg's I/O.
// A network destination that refuses is closed and opened again a little later, so a receiver
// that comes back receives again; a file that can take no more (a full disk) is closed, keeping
// what it holds, and takes nothing after. Each burst of failures is logged once. Once the output
// stops, a network destination is waited for no more: a receiver that stopped reading cannot hold
// up the stop, while a file is always finished.

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace hbsdk {

class OutputSink {
public:
    // `stopping` is raised when the output stops.
    OutputSink(std::string url, std::string target, const std::atomic<bool>& stopping);
    ~OutputSink();
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Opens the destination now (a file is opened before its header is written, so the
    // container knows it can seek back); false when it cannot be opened yet or any more.
    bool Open();
    // Marks the start of a frame's bytes; a closed network destination is tried again on the
    // frames its back-off allows.
    void BeginFrame();
    // Sends bytes at once (one datagram on a datagram protocol); false when they were lost.
    bool Write(const uint8_t* data, int size);
    // Whether bytes of the current frame were lost.
    bool FrameLost() const { return m_frameLost; }
    // It takes nothing more: a file that failed, or a network destination once the output stops.
    bool Stopped() const { return m_stopped; }
    bool IsFile() const { return m_isFile; }
    bool Seekable() const;
    int64_t Seek(int64_t offset, int whence);
    int64_t BytesWritten() const { return m_bytes; }
    int64_t BytesLost() const { return m_bytesLost; }

private:
    void Fail(int error, const char* step);
    void Close();
    void Say(const std::string& text) const;

    const std::string m_url;
    const std::string m_target;
    const bool m_isFile;
    const std::atomic<bool>& m_stopping;
    AVIOContext* m_io = nullptr;
    bool m_stopped = false;
    bool m_frameLost = false;
    bool m_wroteThisFrame = false;
    int64_t m_cleanFrames = 0;    // frames delivered whole since the last failure
    bool m_failing = false;       // within a burst of failures
    int64_t m_framesLost = 0;     // in the current burst
    int64_t m_framesToRetry = 0;  // frames to wait before the next try
    int64_t m_backOff = 1;
    int64_t m_bytes = 0;
    int64_t m_bytesLost = 0;
};

}  // namespace hbsdk
