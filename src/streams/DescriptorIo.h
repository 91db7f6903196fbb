#pragma once
// Whole transfers on a descriptor: partial transfers and interruptions are carried on
// until the count is moved, the file ends or an error stops them.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace Reelkit {

// The bytes moved.
inline size_t ReadFully(int fd, uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t moved = ::read(fd, bytes + done, count - done);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            break;
        }
        done += static_cast<size_t>(moved);
    }
    return done;
}

inline size_t WriteFully(int fd, const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t moved = ::write(fd, bytes + done, count - done);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            break;
        }
        done += static_cast<size_t>(moved);
    }
    return done;
}

}  // namespace Reelkit
