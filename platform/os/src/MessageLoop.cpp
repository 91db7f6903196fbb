#include "os/MessageLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace os {
namespace {

constexpr unsigned char kQuit = 0;

// Where the signal handler writes: the pipe of the loop that catches signals.
std::atomic<int> g_signalFd{-1};

void OnStopSignal(int signal) {
    const int savedErrno = errno;
    const int fd = g_signalFd.load();
    if (fd >= 0) {
        const auto message = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &message, 1);
    }
    errno = savedErrno;
}

}  // namespace

MessageLoop::MessageLoop() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_readFd = fds[0];
        m_writeFd = fds[1];
    }
}

MessageLoop::~MessageLoop() {
    RestoreSignals();
    if (m_readFd >= 0) {
        ::close(m_readFd);
    }
    if (m_writeFd >= 0) {
        ::close(m_writeFd);
    }
}

bool MessageLoop::CatchStopSignals() {
    if (m_writeFd < 0) {
        return false;
    }
    int expected = -1;
    if (!g_signalFd.compare_exchange_strong(expected, m_writeFd)) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
    m_catching = true;
    return true;
}

void MessageLoop::RestoreSignals() {
    if (!m_catching) {
        return;
    }
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    g_signalFd.store(-1);
    m_catching = false;
}

bool MessageLoop::Run(const std::function<void(int)>& onSignal) {
    return Run(onSignal, std::chrono::milliseconds(0), nullptr);
}

bool MessageLoop::Run(const std::function<void(int)>& onSignal, std::chrono::milliseconds period,
                      const std::function<void()>& onTimer) {
    if (m_readFd < 0) {
        return false;
    }
    const bool timed = onTimer && period.count() > 0;
    auto nextTimer = std::chrono::steady_clock::now() + period;
    for (;;) {
        int timeoutMs = -1;
        if (timed) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextTimer) {
                onTimer();
                nextTimer = now + period;
            }
            timeoutMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(nextTimer - std::chrono::steady_clock::now())
                    .count());
            timeoutMs = std::max(timeoutMs, 0);
        }
        pollfd waiting{m_readFd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            continue;
        }
        unsigned char messages[64];
        const ssize_t count = ::read(m_readFd, messages, sizeof messages);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (messages[i] == kQuit) {
                return true;
            }
            if (onSignal) {
                onSignal(messages[i]);
            }
        }
    }
}

void MessageLoop::PostQuit() {
    if (m_writeFd >= 0) {
        const unsigned char message = kQuit;
        [[maybe_unused]] const ssize_t written = ::write(m_writeFd, &message, 1);
    }
}

}  // namespace os
