#include "os/SingleInstanceEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace os {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

std::filesystem::path EventFolder(bool global) {
    if (const char* configured = std::getenv("CORVANEW_LOCK_DIR"); configured && *configured) {
        return configured;
    }
    if (global) {
        return "/run/lock/CorvaneW";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::path("/tmp");
}

// An event name is a file name: keep it inside its folder.
std::string FileNameOf(std::string_view name) {
    std::string file(name);
    for (char& c : file) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return file + ".lock";
}

bool LockWithoutWaiting(int fd, int operation) {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::filesystem::path SingleInstanceEventPath(std::string_view name) {
    const bool global = name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix;
    if (global) {
        name.remove_prefix(kGlobalPrefix.size());
    }
    return EventFolder(global) / FileNameOf(name);
}

SingleInstanceEvent::~SingleInstanceEvent() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

SingleInstanceEvent::SingleInstanceEvent(SingleInstanceEvent&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

SingleInstanceEvent& SingleInstanceEvent::operator=(SingleInstanceEvent&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SingleInstanceEvent SingleInstanceEvent::Create(std::string_view name, bool holderIsService, Result& result,
                                                int& error) {
    SingleInstanceEvent event;
    const std::filesystem::path path = SingleInstanceEventPath(name);
    // Other accounts must be able to look into the global folder to see whether we run.
    ::mkdir(path.parent_path().c_str(), 0755);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        result = Result::Failed;
        return event;
    }
    if (!LockWithoutWaiting(fd, LOCK_EX)) {
        error = errno;
        ::close(fd);
        result = error == EWOULDBLOCK ? Result::AlreadyExists : Result::Failed;
        if (result == Result::AlreadyExists) {
            error = 0;
        }
        return event;
    }
    char record[64];
    const int length = std::snprintf(record, sizeof record, "%d %d\n", static_cast<int>(::getpid()),
                                     holderIsService ? 1 : 0);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record, static_cast<size_t>(length), 0) != length) {
        // The lock alone guards the instance; only the uninstallation misses the record.
        std::fprintf(stderr, "SingleInstanceEvent: cannot record the holder in %s\n", path.c_str());
    }
    event.m_fd = fd;
    error = 0;
    result = Result::Created;
    return event;
}

std::optional<EventHolder> OpenSingleInstanceEvent(std::string_view name) {
    const std::filesystem::path path = SingleInstanceEventPath(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    if (LockWithoutWaiting(fd, LOCK_SH)) {
        ::close(fd);  // nobody holds it: the event does not exist
        return std::nullopt;
    }
    EventHolder holder;
    char record[64] = {};
    if (::pread(fd, record, sizeof record - 1, 0) > 0) {
        int pid = 0;
        int isService = 0;
        if (std::sscanf(record, "%d %d", &pid, &isService) == 2) {
            holder.pid = pid;
            holder.isService = isService != 0;
        }
    }
    ::close(fd);
    return holder;
}

}  // namespace os
