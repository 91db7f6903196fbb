#pragma once
// The main thread's message loop. It blocks until it is told to quit; stop signals
// (SIGTERM, SIGINT) caught while it is alive arrive in it as messages, so no work is
// done inside a signal handler: the handler only writes a byte to the loop's pipe.

#include <chrono>
#include <csignal>
#include <functional>

namespace os {

class MessageLoop {
public:
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Routes SIGTERM and SIGINT to this loop until it is destroyed. One loop at a time
    // catches them.
    bool CatchStopSignals();

    // Runs until PostQuit; each caught signal calls `onSignal` with its number on the
    // loop's thread. Returns false when waiting failed.
    bool Run(const std::function<void(int)>& onSignal);
    // As Run, and calls `onTimer` on the loop's thread every `period` while it waits.
    bool Run(const std::function<void(int)>& onSignal, std::chrono::milliseconds period,
             const std::function<void()>& onTimer);

    // Ends Run; safe from any thread and from a signal handler.
    void PostQuit();

private:
    void RestoreSignals();

    int m_readFd = -1;
    int m_writeFd = -1;
    bool m_catching = false;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
};

}  // namespace os
