#pragma once
// The system calls under a KRFile. Production uses POSIX; tests put a file system in
// memory underneath to fail, truncate and grow files. Failures return -1 and set errno.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace krsdk {

class IFileIo {
public:
    virtual ~IFileIo() = default;
    virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    // The file's size into `size`.
    virtual int Size(int fd, int64_t& size) = 0;
    virtual int Truncate(int fd, off_t size) = 0;
    virtual int Sync(int fd) = 0;
    virtual int Advise(int fd, int advice) = 0;
    virtual uint32_t PageSize() const = 0;
};

// The process's POSIX file calls.
std::shared_ptr<IFileIo> PosixFileIo();

}  // namespace krsdk
