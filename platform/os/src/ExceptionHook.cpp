#include "os/ExceptionHook.h"

#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "com/Object.h"

namespace os {
namespace {

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Handlers are process state; one hook holds them at a time.
std::atomic<bool> g_hooked{false};
std::array<struct sigaction, kCrashSignals.size()> g_previous{};

void WriteText(const char* text) {
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, strlen(text));
}

void OnCrash(int signal) {
    char line[80];
    // snprintf with an integer and no locale work is fine on glibc inside a handler.
    std::snprintf(line, sizeof line, "crash: signal %d (%s)\n", signal, strsignal(signal));
    WriteText(line);
    ::syslog(LOG_CRIT, "%s", line);
    void* frames[64];
    const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // Default action: the process dies with the signal (and a core when enabled).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class CrashSignalHook final : public com::Object<IHookException> {
public:
    com::HRESULT Hook(int, int, int) override {
        bool expected = false;
        if (!g_hooked.compare_exchange_strong(expected, true)) {
            return com::E_FAIL;  // another hook holds the handlers
        }
        // Load the unwinder now: doing it inside the handler could allocate.
        void* frame = nullptr;
        ::backtrace(&frame, 1);
        struct sigaction action {};
        action.sa_handler = OnCrash;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        for (size_t i = 0; i < kCrashSignals.size(); ++i) {
            ::sigaction(kCrashSignals[i], &action, &g_previous[i]);
        }
        m_hooked = true;
        return com::S_OK;
    }

    com::HRESULT Unhook() override {
        if (!m_hooked) {
            return com::E_FAIL;
        }
        for (size_t i = 0; i < kCrashSignals.size(); ++i) {
            ::sigaction(kCrashSignals[i], &g_previous[i], nullptr);
        }
        m_hooked = false;
        g_hooked.store(false);
        return com::S_OK;
    }

private:
    ~CrashSignalHook() override {
        if (m_hooked) {
            Unhook();
        }
    }

    bool m_hooked = false;
};

}  // namespace

com::ClassRegistration RegisterHookException() {
    return com::ClassRegistration(CLSID_HookException,
                                  com::MakerFor([] { return com::MakeObject<CrashSignalHook>(); }));
}

}  // namespace os
