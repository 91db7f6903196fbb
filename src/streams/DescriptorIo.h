#pragma once
// Whole transfers on a descriptor: partial transfers and interruptions are carried on
// until the count is moved, the file ends or an error stops them.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace Reelkit {

// One call of `call` (read(2) or write(2)), made again while a signal interrupts it
// before it moved anything; what the call returned.
template <typename Bytes, typename Call>
ssize_t MoveOnce(int fd, Bytes* bytes, size_t count, Call call) {
    ssize_t moved = 0;
    do {
        moved = call(fd, bytes, count);
    } while (moved < 0 && errno == EINTR);
    return moved;
}

// `call` is read(2) or write(2); the bytes moved.
template <typename Bytes, typename Call>
size_t MoveFully(int fd, Bytes* bytes, size_t count, Call call) {
    size_t done = 0;
    while (done < count) {
        const ssize_t moved = MoveOnce(fd, bytes + done, count - done, call);
        if (moved <= 0) {
            break;
        }
        done += static_cast<size_t>(moved);
    }
    return done;
}

inline size_t ReadFully(int fd, uint8_t* bytes, size_t count) {
    return MoveFully(fd, bytes, count, ::read);
}

// At most `count` bytes, as many as one read(2) delivers: -1 on failure, 0 at the end.
inline ssize_t ReadSome(int fd, uint8_t* bytes, size_t count) {
    return MoveOnce(fd, bytes, count, ::read);
}

inline size_t WriteFully(int fd, const uint8_t* bytes, size_t count) {
    return MoveFully(fd, bytes, count, ::write);
}

}  // namespace Reelkit
