#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/SystemClock.h"

// One accepted connection as the channel's work thread sees it: a read that never waits,
// a send that never blocks, an idle time-out and a close.
class ITcpReader {
public:
    virtual ~ITcpReader() = default;
    // The idle time-out becomes seconds x 1000 ms.
    virtual void SetTimeout(uint32_t seconds) = 0;
    // Bytes read (> 0), 0 when nothing was waiting, -1 when the connection is closed.
    virtual int Read(char* buffer, int capacity) = 0;
    // Length when the bytes were sent or queued behind earlier ones, 0 when already closed,
    // -1 when the connection failed (it is then closed).
    virtual int Send(const char* data, int length) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual void Touch() = 0;
    // now minus the last activity, modulo 2^32.
    virtual uint32_t GetIdleTime(uint32_t now) const = 0;
};

class CTcpReader : public ITcpReader {
public:
    // What a client may leave unread before it is dropped: far above any burst of answers an
    // honest client gets in one pass, small enough that a stalled one costs little memory.
    static constexpr size_t kMaxPendingOutput = 4u << 20;
    static constexpr uint32_t kDefaultTimeoutMs = 30000;

    explicit CTcpReader(int socket, TickSource tick = SystemTickCount);
    ~CTcpReader() override;
    CTcpReader(const CTcpReader&) = delete;
    CTcpReader& operator=(const CTcpReader&) = delete;

    void SetTimeout(uint32_t seconds) override;
    int Read(char* buffer, int capacity) override;
    int Send(const char* data, int length) override;
    void Close() override;
    bool IsOpen() const override;
    // True when the connection is closed here or its peer has closed or reset it without
    // anything left to read. Safe from any thread; reads nothing.
    bool IsGone();
    void Touch() override;
    uint32_t GetIdleTime(uint32_t now) const override;

    // Bytes accepted by Send that the peer has not taken yet.
    size_t GetPendingOutput() const;

private:
    // Both run with m_mtx held. They return false when the connection broke and was closed.
    bool FlushPendingLocked(uint32_t now);
    void CloseLocked();

    std::atomic<int> m_hSocket;
    std::atomic<uint32_t> m_nTimeoutMs{kDefaultTimeoutMs};
    std::atomic<uint32_t> m_nLastActivity;
    mutable std::mutex m_mtx;
    TickSource m_fnTick;
    std::string m_strPending;          // unsent tail of earlier answers, in order
    uint32_t m_nLastSendProgress = 0;  // tick of the last byte the peer took
};
