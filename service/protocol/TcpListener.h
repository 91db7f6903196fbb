#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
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

    // A channel keeps 100 clients and closes the longest idle one to make room for a newcomer.
    static constexpr size_t kDefaultMaxClients = 101;

    // maxClients: connections handed to the callback and still open beyond which new ones are
    // closed at once.
    explicit CTcpListener(size_t maxClients = kDefaultMaxClients) : m_nMaxClients(maxClients) {}
    ~CTcpListener() override;
    CTcpListener(const CTcpListener&) = delete;
    CTcpListener& operator=(const CTcpListener&) = delete;

    bool Start(uint32_t iface, uint16_t port, AcceptCallback onAccept, std::shared_ptr<ILogger> logger);
    void Stop() override;
    bool IsOpen() const override;
    uint16_t GetPort() const override;

private:
    void AcceptLoop();
    // Takes every connection waiting; false when the listening socket is gone.
    bool AcceptWaiting(int fd);
    // Handed connections still in use. One whose peer has gone counts out even before the
    // channel's work thread has read its end, so that a burst of connections closed right after
    // being accepted cannot make a newcomer look like one too many.
    size_t OpenClientCount();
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
    const size_t m_nMaxClients;
    std::list<std::weak_ptr<CTcpReader>> m_lstHanded;  // accept thread only
};
