/*
 * Keeps files as byte vectors in memory and serves open, read, write, seek and truncate calls on
 * them, with failures that a test switches on. Opening a path gives a descriptor that shares the
 * file's bytes but has its own position, so two descriptors see each other's changes and move
 * independently. Errors follow the system calls: -1 with errno set. Reads and writes check the
 * descriptor first, then a pending interruption, then the forced error, and only then shorten and
 * copy; just the transfers that get that far are recorded.
 */
#include "MemoryFileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace krsdk {

// Looking up an unknown path inserts a null pointer, which is filled here, so the result is never
// null. The reference stays valid while other files are added, since map nodes do not move.
std::shared_ptr<std::vector<uint8_t>>& MemoryFileIo::File(const std::string& path) {
    auto& file = m_files[path];
    if (!file) {
        file = std::make_shared<std::vector<uint8_t>>();
    }
    return file;
}

// The pointer holds until this descriptor is closed; opening or closing others does not disturb
// it.
MemoryFileIo::Descriptor* MemoryFileIo::Find(int fd) {
    auto found = m_descriptors.find(fd);
    return found == m_descriptors.end() ? nullptr : &found->second;
}

// Each call uses up one interruption: with interruptions at 2, two transfers fail with EINTR and
// the third goes through.
bool MemoryFileIo::Interrupted() {
    if (interruptions > 0) {
        --interruptions;
        errno = EINTR;
        return true;
    }
    return false;
}

int MemoryFileIo::Open(const std::string& path, int flags, mode_t) {
    // Recorded before the checks, so refused opens appear in the list as well.
    openFlags.push_back(flags);
    if (failOpen) {
        errno = failOpen;
        return -1;
    }
    if (!Exists(path) && (flags & O_CREAT) == 0) {
        errno = ENOENT;
        return -1;
    }
    Descriptor descriptor;
    descriptor.content = File(path);
    // The access mode is a value within the flags and not a single bit, so it is masked out before
    // comparing.
    descriptor.writable = (flags & O_ACCMODE) != O_RDONLY;
    if ((flags & O_TRUNC) != 0) {
        // This empties the shared vector, so descriptors already open on the file see it empty
        // too.
        descriptor.content->clear();
    }
    // Numbers are not reused, so a closed descriptor keeps failing with EBADF instead of reaching
    // a newer file.
    const int fd = m_nextFd++;
    m_descriptors[fd] = descriptor;
    return fd;
}

int MemoryFileIo::Close(int fd) {
    if (m_descriptors.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

ssize_t MemoryFileIo::Read(int fd, void* buffer, size_t count) {
    Descriptor* descriptor = Find(fd);
    if (!descriptor) {
        errno = EBADF;
        return -1;
    }
    if (Interrupted()) {
        return -1;
    }
    if (failRead) {
        errno = failRead;
        return -1;
    }
    const auto& content = *descriptor->content;
    // A seek or a truncation can leave the position behind the end. With 10 bytes and position 15
    // the difference is -5, raised to 0, and the read returns 0 as at the end of a file.
    const int64_t available =
        std::max<int64_t>(0, static_cast<int64_t>(content.size()) - descriptor->position);
    size_t moved = std::min<size_t>(count, static_cast<size_t>(available));
    if (transferLimit) {
        moved = std::min(moved, transferLimit);
    }
    std::memcpy(buffer, content.data() + descriptor->position, moved);
    // Stored before the position advances, so offset is where the transfer began. A read at the
    // end is recorded with size 0.
    reads.push_back({descriptor->position, moved});
    descriptor->position += static_cast<int64_t>(moved);
    return static_cast<ssize_t>(moved);
}

ssize_t MemoryFileIo::Write(int fd, const void* buffer, size_t count) {
    Descriptor* descriptor = Find(fd);
    if (!descriptor || !descriptor->writable) {
        errno = EBADF;
        return -1;
    }
    if (Interrupted()) {
        return -1;
    }
    if (failWrite) {
        errno = failWrite;
        return -1;
    }
    size_t moved = transferLimit ? std::min(count, transferLimit) : count;
    auto& content = *descriptor->content;
    const size_t end = static_cast<size_t>(descriptor->position) + moved;
    // Writing 4 bytes at position 15 of a 10-byte file resizes it to 19, and bytes 10 to 14 become
    // zero. A write inside the file leaves its size alone.
    if (content.size() < end) {
        content.resize(end);
    }
    std::memcpy(content.data() + descriptor->position, buffer, moved);
    writes.push_back({descriptor->position, moved});
    descriptor->position += static_cast<int64_t>(moved);
    return static_cast<ssize_t>(moved);
}

off_t MemoryFileIo::Seek(int fd, off_t offset, int whence) {
    Descriptor* descriptor = Find(fd);
    if (!descriptor) {
        errno = EBADF;
        return -1;
    }
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = descriptor->position;
    } else if (whence == SEEK_END) {
        base = static_cast<int64_t>(descriptor->content->size());
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    // Only positions before the start are refused; one behind the end is allowed, and the file
    // grows only when something is written there.
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    descriptor->position = base + offset;
    return descriptor->position;
}

int MemoryFileIo::Size(int fd, int64_t& size) {
    Descriptor* descriptor = Find(fd);
    if (!descriptor) {
        errno = EBADF;
        return -1;
    }
    size = static_cast<int64_t>(descriptor->content->size());
    return 0;
}

int MemoryFileIo::Truncate(int fd, off_t size) {
    Descriptor* descriptor = Find(fd);
    if (!descriptor || !descriptor->writable) {
        errno = EBADF;
        return -1;
    }
    if (failTruncate) {
        errno = failTruncate;
        return -1;
    }
    // Growth adds zeros. Positions of open descriptors stay as they are, even behind the new end.
    descriptor->content->resize(static_cast<size_t>(size));
    return 0;
}

}  // namespace krsdk
