#include "mxfl/MXFFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mxfl {

int MXFFile::getchar() {
    uint8_t c = 0;
    return read(&c, 1) == 1 ? c : EOF;
}

int MXFFile::putchar(int c) {
    const uint8_t byte = static_cast<uint8_t>(c);
    return write(&byte, 1) == 1 ? byte : EOF;
}

namespace {

// A POSIX file with a small read-ahead window; bytes already read never change (MXF files only grow
// at their end), so the window stays valid while another process appends.
class DiskMXFFile : public MXFFile {
public:
    explicit DiskMXFFile(int fd) : fd_(fd) {}
    ~DiskMXFFile() override { ::close(fd_); }
    DiskMXFFile(const DiskMXFFile&) = delete;
    DiskMXFFile& operator=(const DiskMXFFile&) = delete;

    uint32_t read(uint8_t* data, uint32_t count) override {
        uint32_t done = 0;
        while (done < count) {
            if (position_ >= window_start_ &&
                position_ < window_start_ + static_cast<int64_t>(window_size_)) {
                const size_t offset = static_cast<size_t>(position_ - window_start_);
                const size_t take = std::min<size_t>(count - done, window_size_ - offset);
                std::memcpy(data + done, window_.data() + offset, take);
                done += static_cast<uint32_t>(take);
                position_ += static_cast<int64_t>(take);
                continue;
            }
            const uint32_t rest = count - done;
            if (rest >= kWindowCapacity) {
                const ssize_t got = ReadAt(data + done, rest, position_);
                if (got <= 0)
                    break;
                done += static_cast<uint32_t>(got);
                position_ += got;
                continue;
            }
            window_.resize(kWindowCapacity);
            const ssize_t got = ReadAt(window_.data(), kWindowCapacity, position_);
            if (got <= 0) {
                window_size_ = 0;
                break;
            }
            window_start_ = position_;
            window_size_ = static_cast<size_t>(got);
        }
        return done;
    }

    uint32_t write(const uint8_t* data, uint32_t count) override {
        window_size_ = 0;
        uint32_t done = 0;
        while (done < count) {
            const ssize_t put = ::pwrite(fd_, data + done, count - done, position_);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            done += static_cast<uint32_t>(put);
            position_ += put;
        }
        return done;
    }

    bool eof() override { return position_ >= size(); }

    bool seek(int64_t offset, int origin) override {
        const int64_t target = SeekTarget(offset, origin, position_, [this] { return size(); });
        if (target < 0)
            return false;
        position_ = target;
        return true;
    }

    int64_t tell() override { return position_; }
    bool isSeekable() override { return true; }

    int64_t size() override {
        struct stat info {};
        if (::fstat(fd_, &info) != 0)
            return -1;
        return static_cast<int64_t>(info.st_size);
    }

private:
    static constexpr uint32_t kWindowCapacity = 64 * 1024;

    ssize_t ReadAt(uint8_t* data, size_t count, int64_t offset) {
        for (;;) {
            const ssize_t got = ::pread(fd_, data, count, offset);
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }

    int fd_;
    int64_t position_ = 0;
    std::vector<uint8_t> window_;
    int64_t window_start_ = 0;
    size_t window_size_ = 0;
};

std::unique_ptr<MXFFile> OpenDisk(const std::string& filename, int flags) {
    const int fd = ::open(filename.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    return std::make_unique<DiskMXFFile>(fd);
}

}  // namespace

std::unique_ptr<MXFFile> mxf_disk_file_open_new(const std::string& filename) {
    return OpenDisk(filename, O_RDWR | O_CREAT | O_TRUNC);
}
std::unique_ptr<MXFFile> mxf_disk_file_open_read(const std::string& filename) {
    return OpenDisk(filename, O_RDONLY);
}
std::unique_ptr<MXFFile> mxf_disk_file_open_modify(const std::string& filename) {
    return OpenDisk(filename, O_RDWR);
}

void MemoryBytes::Append(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + size);
}
void MemoryBytes::Truncate(size_t size) {
    std::lock_guard lock(mutex_);
    if (size < bytes_.size())
        bytes_.resize(size);
}
std::vector<uint8_t> MemoryBytes::Copy() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}
size_t MemoryBytes::Size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}
void MemoryBytes::FailReadsFrom(size_t offset) {
    std::lock_guard lock(mutex_);
    fail_reads_from_ = offset;
}

uint32_t MemoryMXFFile::read(uint8_t* data, uint32_t count) {
    std::lock_guard lock(bytes_->mutex_);
    const size_t end = std::min(bytes_->bytes_.size(), bytes_->fail_reads_from_);
    if (position_ < 0 || static_cast<size_t>(position_) >= end)
        return 0;
    const size_t take = std::min<size_t>(count, end - static_cast<size_t>(position_));
    std::memcpy(data, bytes_->bytes_.data() + position_, take);
    position_ += static_cast<int64_t>(take);
    return static_cast<uint32_t>(take);
}

uint32_t MemoryMXFFile::write(const uint8_t* data, uint32_t count) {
    std::lock_guard lock(bytes_->mutex_);
    auto& bytes = bytes_->bytes_;
    const size_t end = static_cast<size_t>(position_) + count;
    if (bytes.size() < end)
        bytes.resize(end);
    std::memcpy(bytes.data() + position_, data, count);
    position_ = static_cast<int64_t>(end);
    return count;
}

bool MemoryMXFFile::eof() {
    return position_ >= size();
}

bool MemoryMXFFile::seek(int64_t offset, int origin) {
    const int64_t target = SeekTarget(offset, origin, position_, [this] { return size(); });
    if (target < 0)
        return false;
    position_ = target;
    return true;
}

}  // namespace mxfl
