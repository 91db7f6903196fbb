#pragma once
// What a test has the board do on a caller's thread before an SDK call: hold a worker a few
// milliseconds at its board calls, so that it falls behind the test at every step, or move
// the clock at a chosen call. Run before the call takes the board's lock, so that the hook
// holds up only its caller; calls from the thread that set a hook never run it.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hbsdk {

class CallHooks {
public:
    // `action` before every call of `method` (empty: any method) from another thread than
    // this one; an empty action removes the hook of `method`.
    void Set(const std::string& method, std::function<void()> action) {
        std::lock_guard lock(m_mutex);
        if (action) {
            m_hooks[method] = {std::this_thread::get_id(), std::move(action)};
        } else {
            m_hooks.erase(method);
        }
        m_any = !m_hooks.empty();
    }

    void Run(const char* method) {
        if (!m_any.load(std::memory_order_acquire)) {
            return;
        }
        // Copied out, so that an action may call the board or change the hooks.
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [name, hook] : m_hooks) {
                if ((name.empty() || name == method) && hook.setter != std::this_thread::get_id()) {
                    actions.push_back(hook.action);
                }
            }
        }
        for (const auto& action : actions) {
            action();
        }
    }

private:
    struct Hook {
        std::thread::id setter;
        std::function<void()> action;
    };
    std::mutex m_mutex;
    std::map<std::string, Hook> m_hooks;
    std::atomic<bool> m_any = false;
};

}  // namespace hbsdk
