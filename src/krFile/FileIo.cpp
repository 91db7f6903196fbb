/*
 * Passes file calls straight to POSIX through one stateless object that the whole process shares.
 * Short counts and EINTR reach the caller as they come, so loops and retries belong there. The
 * caller also owns the descriptor from Open until Close.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krsdk {
namespace {

class PosixIo final : public IFileIo {
public:
    int Open(const std::string& path, int flags, mode_t mode) override {
        return ::open(path.c_str(), flags, mode);
    }
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void* buffer, size_t count) override { return ::read(fd, buffer, count); }
    ssize_t Write(int fd, const void* buffer, size_t count) override { return ::write(fd, buffer, count); }
    off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int Size(int fd, int64_t& size) override {
        struct stat status {};
        // On failure `size` keeps its old value, so the return value has to be checked first.
        if (::fstat(fd, &status) != 0) {
            return -1;
        }
        size = status.st_size;
        return 0;
    }
    int Truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
    int Sync(int fd) override { return ::fsync(fd); }
    // Offset 0 with length 0 covers the file to its end.
    int Advise(int fd, int advice) override { return ::posix_fadvise(fd, 0, 0, advice); }
    uint32_t PageSize() const override { return static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)); }
};

}  // namespace

std::shared_ptr<IFileIo> PosixFileIo() {
    // Initialised once, even when threads race here; a holder's copy keeps the object alive past
    // static destruction.
    static const std::shared_ptr<IFileIo> io = std::make_shared<PosixIo>();
    return io;
}

}  // namespace krsdk
