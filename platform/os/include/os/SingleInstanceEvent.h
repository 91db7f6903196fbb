#pragma once
// Named single-instance events as lock files held with flock. An event exists while a
// process holds its lock; the kernel lets go of it when that process ends, even after
// a crash, so a stale file never blocks anyone. A name "Global\X" lives in the global
// folder (/run/lock/CorvaneW), a plain name in the user's folder ($XDG_RUNTIME_DIR, else
// /tmp); CORVANEW_LOCK_DIR, when set, replaces both (tests keep their instances apart
// with it). The holder writes its process id and whether it runs as a service into the
// file, so that the uninstallation can find and stop a running service.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace os {

class SingleInstanceEvent {
public:
    enum class Result { Created, AlreadyExists, Failed };

    SingleInstanceEvent() = default;
    ~SingleInstanceEvent();
    SingleInstanceEvent(SingleInstanceEvent&& other) noexcept;
    SingleInstanceEvent& operator=(SingleInstanceEvent&& other) noexcept;
    SingleInstanceEvent(const SingleInstanceEvent&) = delete;
    SingleInstanceEvent& operator=(const SingleInstanceEvent&) = delete;

    // Creates the event `name`. On Failed, `error` holds the errno code.
    static SingleInstanceEvent Create(std::string_view name, bool holderIsService, Result& result,
                                      int& error);

    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

struct EventHolder {
    pid_t pid = 0;
    bool isService = false;
};

// Opens the event for synchronisation: the holder when the event exists.
std::optional<EventHolder> OpenSingleInstanceEvent(std::string_view name);

std::filesystem::path SingleInstanceEventPath(std::string_view name);

}  // namespace os
