/*
 * Wraps one TCP socket so that a work thread can poll it without waiting, and queues the answers a
 * slow peer has not taken yet. Send hands bytes straight to the socket while nothing is queued;
 * otherwise it appends them to m_strPending, which Read and later Sends push on through
 * FlushPendingLocked. Two clocks can end the connection from Read: m_nLastSendProgress for a stuck
 * queue and m_nLastActivity for idleness. m_mtx guards the queue and the socket calls, and once
 * closed m_hSocket stays -1.
 */
#include "protocol/TcpReader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"

namespace {

bool IsBrokenConnection(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == EPIPE || error == ECONNABORTED ||
           error == ETIMEDOUT || error == ESHUTDOWN;
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// m_nLastActivity is declared before m_fnTick, so tick is called before it is moved from; the
// header has to keep that order.
CTcpReader::CTcpReader(int socket, TickSource tick)
    : m_hSocket(socket), m_nLastActivity(tick()), m_fnTick(std::move(tick)) {}

CTcpReader::~CTcpReader() {
    Close();
}

void CTcpReader::SetTimeout(uint32_t seconds) {
    m_nTimeoutMs = seconds * 1000u;
}

int CTcpReader::Read(char* buffer, int capacity) {
    const uint32_t now = m_fnTick();
    {
        std::unique_lock lock(m_mtx);
        const int fd = m_hSocket;
        if (fd < 0) {
            return -1;
        }
        // Every pass reads every client, so this is where answers a slow client left queued move on.
        if (!FlushPendingLocked(now)) {
            return -1;
        }
        // Unsigned subtraction stays right when the tick wraps. The 0 returned here covers this
        // pass only: the next Read finds the socket closed and returns -1.
        if (!m_strPending.empty() && now - m_nLastSendProgress > m_nTimeoutMs) {
            DebugPrint("CTcpReader::Send(%d/%d) ERROR %d, %s\n", -1, static_cast<int>(m_strPending.size()),
                       ETIMEDOUT, SystemErrorText(ETIMEDOUT).c_str());
            CloseLocked();
            return 0;
        }
        // A zero-length recv also returns 0, which would look like the peer closing, so it is not
        // attempted.
        if (capacity > 0) {
            const ssize_t n = recv(fd, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
            if (n > 0) {
                m_nLastActivity = now;
                return static_cast<int>(n);
            }
            if (n == 0 || IsBrokenConnection(errno)) {
                CloseLocked();
                return -1;
            }
        }
    }
    // Done outside the lock scope, because Close takes m_mtx itself and would deadlock.
    if (now - m_nLastActivity > m_nTimeoutMs) {
        Close();
    }
    return 0;
}

int CTcpReader::Send(const char* data, int length) {
    std::lock_guard lock(m_mtx);
    const int fd = m_hSocket;
    if (fd < 0) {
        DebugPrint("CTcpReader::Send(%d) CANCEL (INVALID_SOCKET == m_hSocket)\n", length);
        return 0;
    }
    if (length <= 0) {
        return 0;
    }
    const uint32_t now = m_fnTick();
    if (!m_strPending.empty()) {
        if (m_strPending.size() + static_cast<size_t>(length) > kMaxPendingOutput) {
            DebugPrint("CTcpReader::Send(%d/%d) ERROR %d, %s\n", -1, length, ENOBUFS,
                       SystemErrorText(ENOBUFS).c_str());
            CloseLocked();
            return -1;
        }
        // The new bytes go behind the queue before anything is sent, or they would overtake
        // earlier answers.
        m_strPending.append(data, static_cast<size_t>(length));
        return FlushPendingLocked(now) ? length : -1;
    }
    const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == length) {
        m_nLastActivity = now;
        m_nLastSendProgress = now;
        return length;
    }
    if (n < 0 && !IsWouldBlock(errno)) {
        // Saved first, because the logging calls may change errno.
        const int error = errno;
        DebugPrint("CTcpReader::Send(%d/%d) ERROR %d, %s\n", static_cast<int>(n), length, error,
                   SystemErrorText(error).c_str());
        if (IsBrokenConnection(error)) {
            CloseLocked();
        }
        return -1;
    }
    // The socket took part or nothing: keep the rest in order behind it rather than block the
    // work thread or cut the answer.
    const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
    m_strPending.assign(data + taken, static_cast<size_t>(length) - taken);
    // Starts the stall clock when the queue appears, even if nothing was taken; an old value could
    // make the next Read drop the peer at once.
    m_nLastSendProgress = now;
    return length;
}

bool CTcpReader::FlushPendingLocked(uint32_t now) {
    while (!m_strPending.empty()) {
        const ssize_t n =
            send(m_hSocket, m_strPending.data(), m_strPending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            m_strPending.erase(0, static_cast<size_t>(n));
            m_nLastSendProgress = now;
            if (m_strPending.empty()) {
                m_nLastActivity = now;
            }
            continue;
        }
        if (n < 0 && IsWouldBlock(errno)) {
            return true;
        }
        const int error = errno;
        DebugPrint("CTcpReader::Send(%d/%d) ERROR %d, %s\n", static_cast<int>(n),
                   static_cast<int>(m_strPending.size()), error, SystemErrorText(error).c_str());
        CloseLocked();
        return false;
    }
    return true;
}

void CTcpReader::Close() {
    std::lock_guard lock(m_mtx);
    CloseLocked();
}

void CTcpReader::CloseLocked() {
    // The exchange lets a second call find -1, so a descriptor number the system has since reused
    // is not closed.
    const int fd = m_hSocket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    m_strPending.clear();
}

bool CTcpReader::IsOpen() const {
    return m_hSocket >= 0;
}

bool CTcpReader::IsGone() {
    std::lock_guard lock(m_mtx);
    const int fd = m_hSocket;
    if (fd < 0) {
        return true;
    }
    char byte = 0;
    // MSG_PEEK leaves the byte for Read. While unread data waits, n is 1 and the peer does not
    // count as gone.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && IsBrokenConnection(errno));
}

void CTcpReader::Touch() {
    m_nLastActivity = m_fnTick();
}

uint32_t CTcpReader::GetIdleTime(uint32_t now) const {
    return now - m_nLastActivity;
}

size_t CTcpReader::GetPendingOutput() const {
    std::lock_guard lock(m_mtx);
    return m_strPending.size();
}
