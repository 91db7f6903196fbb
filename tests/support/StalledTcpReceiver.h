#pragma once
// A TCP receiver that takes its sender's connection and then reads nothing: what a network output
// meets when the far end stops reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A TCP receiver on the loopback that accepts its sender and then reads nothing, with little room
// to receive into.
class StalledTcpReceiver {
public:
    StalledTcpReceiver() : m_listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Taken over by the accepted connection.
        int room = 4096;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~StalledTcpReceiver() {
        Close();
        ::close(m_listener);
    }
    StalledTcpReceiver(const StalledTcpReceiver&) = delete;
    StalledTcpReceiver& operator=(const StalledTcpReceiver&) = delete;

    uint16_t Port() const { return m_port; }
    // Takes the sender's connection once it comes (within ten seconds).
    bool Accept() {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) != 1) {
            return false;
        }
        m_connection = ::accept(m_listener, nullptr, nullptr);
        return m_connection >= 0;
    }
    // Goes away, resetting the connection: a write waiting on it fails at once.
    void Close() {
        if (m_connection >= 0) {
            ::close(m_connection);
            m_connection = -1;
        }
    }

private:
    int m_listener;
    int m_connection = -1;
    uint16_t m_port = 0;
};
