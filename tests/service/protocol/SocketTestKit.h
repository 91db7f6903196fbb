#pragma once
// Real loopback sockets for the tests: a connected pair without the listener's pacing, a
// client that connects to a port, and bounded waits (a bound, never a measured time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace sockettest {

inline constexpr uint32_t kLoopback = 0x7F000001;

// Closes its descriptor when it goes.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(CFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CFd& operator=(CFd&& other) noexcept {
        Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

// A connected client; receiveBuffer > 0 shrinks its receive window.
inline CFd ConnectTo(uint16_t port, int receiveBuffer = 0) {
    CFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) {
        setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const int one = 1;
    setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopback);
    if (connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    return client;
}

// A listening socket of the test's own, accepting at once.
class CPlainListener {
public:
    CPlainListener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        if (bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd.Get(), SOMAXCONN) != 0) {
            throw std::runtime_error("listen failed");
        }
        socklen_t size = sizeof address;
        getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &size);
        m_nPort = ntohs(address.sin_port);
    }

    // (server side, client side) of one new connection.
    std::pair<CFd, CFd> Pair(int clientReceiveBuffer = 0, int serverSendBuffer = 0) {
        CFd client = ConnectTo(m_nPort, clientReceiveBuffer);
        CFd server(accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (serverSendBuffer > 0) {
            setsockopt(server.Get(), SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
        }
        return {std::move(server), std::move(client)};
    }

private:
    CFd m_fd;
    uint16_t m_nPort = 0;
};

// Repeats until done() or the bound passes; true when done.
template <typename TDone>
bool WaitUntil(TDone done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The next `count` bytes; fewer only when the peer closes or they do not come within the bound.
inline std::string ReceiveExactly(int fd, size_t count,
                                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::string received;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + bound;
    while (received.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// What has already arrived, without waiting: after the sending side has done all its sends,
// on loopback, that is everything it sent.
inline std::string DrainArrived(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

// True when the peer has closed the connection (end of stream or reset) within the bound.
inline bool SeesEndOfStream(int fd) {
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

inline void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace sockettest
