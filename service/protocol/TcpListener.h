#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/TcpReader.h"

class ILogger;

class ITcpListener {
public:
    virtual ~ITcpListener() = default;
    virtual void Stop() = 0;
    virtual bool IsOpen() const = 0;
    // The port the listener is bound to; the one the system chose when it was created with 0.
    virtual uint16_t GetPort() const = 0;
};

using AcceptCallback = std::function<void(std::shared_ptr<ITcpReader>)>;

// Accepts connections on an IPv4 interface and port on a thread of its own and hands each one,
// wrapped in a CTcpReader, to the accept callback.
class CTcpListener : public ITcpListener {
public:
    // iface: host order, first octet in the high byte, 0 for any interface. Empty when the
    // socket cannot be made, bound or put to listen (the step is logged).
    static std::shared_ptr<ITcpListener> Create(uint32_t iface, uint16_t port, AcceptCallback onAccept,
                                                std::shared_ptr<ILogger> logger);

    CTcpListener() = default;
    ~CTcpListener() override;
    CTcpListener(const CTcpListener&) = delete;
    CTcpListener& operator=(const CTcpListener&) = delete;

    bool Start(uint32_t iface, uint16_t port, AcceptCallback onAccept, std::shared_ptr<ILogger> logger);
    void Stop() override;
    bool IsOpen() const override;
    uint16_t GetPort() const override;

private:
    void AcceptLoop();
    void CloseSocket();

    AcceptCallback m_fnOnAccept;
    std::shared_ptr<ILogger> m_pLogger;
    std::atomic<int> m_hSocket{-1};
    // Held while the socket is shut down or closed, so that it is closed exactly once and never
    // touched after its number may have been reused.
    std::mutex m_mtxSocket;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    uint16_t m_nPort = 0;
};
