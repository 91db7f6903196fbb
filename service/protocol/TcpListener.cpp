#include "protocol/TcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/Logging.h"

namespace {

// accept() errors after which the listening socket itself is gone; everything else (a peer
// that reset before it was accepted, descriptor or memory shortage, signals) passes.
bool IsListenerGone(int error) {
    return error == EBADF || error == EINVAL || error == ENOTSOCK;
}

// True when the peer has closed or reset the connection and sent nothing before.
bool IsClosedByPeer(int fd) {
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void FormatInterface(uint32_t iface, char (&text)[32]) {
    snprintf(text, sizeof text, "%u.%u.%u.%u", (iface >> 24) & 0xFFu, (iface >> 16) & 0xFFu,
             (iface >> 8) & 0xFFu, iface & 0xFFu);
}

}  // namespace

std::shared_ptr<ITcpListener> CTcpListener::Create(uint32_t iface, uint16_t port, AcceptCallback onAccept,
                                                   std::shared_ptr<ILogger> logger) {
    auto listener = std::make_shared<CTcpListener>(kDefaultMaxClients);
    if (!listener->Start(iface, port, std::move(onAccept), std::move(logger))) {
        return nullptr;
    }
    return listener;
}

CTcpListener::~CTcpListener() {
    Stop();
    m_pLogger.reset();
    m_fnOnAccept = nullptr;
}

bool CTcpListener::Start(uint32_t iface, uint16_t port, AcceptCallback onAccept,
                         std::shared_ptr<ILogger> logger) {
    m_fnOnAccept = std::move(onAccept);
    m_pLogger = logger ? logger->CreateLogger("TcpListener") : nullptr;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        const int error = errno;
        LogPrint(m_pLogger, eLogLevel_Error, "Can't create TCP/IP socket with ERROR=%d, %s", error,
                 SystemErrorText(error).c_str());
        return false;
    }
    m_hSocket = fd;
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        const int error = errno;
        LogPrint(m_pLogger, eLogLevel_Error, "Can't setsockopt(SO_REUSEADDR) with ERROR=%d, %s", error,
                 SystemErrorText(error).c_str());
    }

    char ifaceText[32];
    FormatInterface(iface, ifaceText);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(iface);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        LogPrint(m_pLogger, eLogLevel_Error,
                 "Can't bind TCP/IP socket to port %d on interface %s with ERROR=%d, %s", port, ifaceText,
                 error, SystemErrorText(error).c_str());
        CloseSocket();
        return false;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        LogPrint(m_pLogger, eLogLevel_Error, "Can't listen TCP/IP port %d on interface %s with ERROR=%d, %s",
                 port, ifaceText, error, SystemErrorText(error).c_str());
        CloseSocket();
        return false;
    }
    sockaddr_in bound{};
    socklen_t boundSize = sizeof bound;
    m_nPort =
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0 ? ntohs(bound.sin_port) : port;

    m_bStop = false;
    m_thread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CTcpListener::AcceptLoop() {
    while (!m_bStop) {
        const int fd = m_hSocket;
        if (fd < 0) {
            break;
        }
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = poll(&waitFor, 1, 33);
        if (ready > 0 && !m_bStop && !AcceptWaiting(fd)) {
            break;
        }
        // Connections that stay come at most once a pass; a flood only costs the drain.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CloseSocket();
}

bool CTcpListener::AcceptWaiting(int fd) {
    int dropped = 0;
    while (!m_bStop) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                break;
            }
            DebugPrint("Accept TCP/IP port ERROR=%d, %s", error, SystemErrorText(error).c_str());
            if (IsListenerGone(error)) {
                return false;
            }
            if (error != EINTR && error != ECONNABORTED) {
                break;
            }
            continue;
        }
        // A connection its peer already closed or reset, or one above the limit, is dropped at
        // once, so that a flood cannot keep later clients waiting in the kernel's queue.
        if (IsClosedByPeer(client) || OpenClientCount() >= m_nMaxClients) {
            ::close(client);
            ++dropped;
            continue;
        }
        auto reader = std::make_shared<CTcpReader>(client);
        m_lstHanded.push_back(reader);
        m_fnOnAccept(std::move(reader));
    }
    if (dropped > 0) {
        LogPrint(m_pLogger, eLogLevel_Log,
                 "Dropped %d TCP/IP connections closed by their peer or above %d clients\n", dropped,
                 static_cast<int>(m_nMaxClients));
    }
    return true;
}

size_t CTcpListener::OpenClientCount() {
    m_lstHanded.remove_if([](const std::weak_ptr<CTcpReader>& handed) {
        const std::shared_ptr<CTcpReader> reader = handed.lock();
        return !reader || reader->IsGone();
    });
    return m_lstHanded.size();
}

void CTcpListener::Stop() {
    m_bStop = true;
    {
        // Wakes an accept thread that waits on the socket; the close itself follows the join.
        std::lock_guard lock(m_mtxSocket);
        if (m_hSocket >= 0) {
            shutdown(m_hSocket, SHUT_RDWR);
        }
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    CloseSocket();
}

void CTcpListener::CloseSocket() {
    std::lock_guard lock(m_mtxSocket);
    const int fd = m_hSocket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool CTcpListener::IsOpen() const {
    return m_hSocket >= 0;
}

uint16_t CTcpListener::GetPort() const {
    return m_nPort;
}
