#include "mxfl/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mxfl/Log.h"

namespace mxfl {
namespace {

enum class MapMode { New, Read, Modify };

// Touching a mapped page past the end of a file that another process cut short raises SIGBUS. Copies to and
// from views therefore go through the kernel, which answers EFAULT for such a page: the copy stops short
// there and the caller sees a short read or write. Where the kernel refuses the call itself (a sandbox),
// the same bytes are moved with pread or pwrite at their file offset. Answers the bytes moved.
size_t CopyThroughKernel(int fd, int64_t file_offset, uint8_t* view_bytes, uint8_t* other, size_t count,
                         bool from_view) {
    iovec local{other, count};
    iovec remote{view_bytes, count};
    const pid_t self = ::getpid();
    ssize_t moved = from_view ? ::process_vm_readv(self, &local, 1, &remote, 1, 0)
                              : ::process_vm_writev(self, &local, 1, &remote, 1, 0);
    if (moved < 0 && errno != EFAULT) {
        moved = from_view ? ::pread(fd, other, count, file_offset) : ::pwrite(fd, other, count, file_offset);
    }
    return moved < 0 ? 0 : static_cast<size_t>(moved);
}

// Views of kMappedViewSize bytes at multiples of it. Written files grow their capacity (the file's length
// on disk while open) a view at a time, by 32 MiB steps beyond 32 MiB, and are cut back to what was
// written when closed.
class MappedMXFFile : public MXFFile {
public:
    MappedMXFFile(int fd, MapMode mode, int64_t size) : fd_(fd), mode_(mode), capacity_(size), size_(size) {}
    ~MappedMXFFile() override {
        Unmap();
        if (mode_ != MapMode::Read && size_ < capacity_ && ::ftruncate(fd_, size_) != 0)
            MXFL_ERROR("Cutting a mapped file back to %lld bytes failed: %s\n", static_cast<long long>(size_),
                       std::strerror(errno));
        ::close(fd_);
    }
    MappedMXFFile(const MappedMXFFile&) = delete;
    MappedMXFFile& operator=(const MappedMXFFile&) = delete;

    bool Open(int flags) {
        flags_ = flags;
        if (mode_ != MapMode::Read && capacity_ == 0 && !Grow(kAllocationUnit))
            return false;
        if (mode_ == MapMode::Read && capacity_ == 0) {
            MXFL_ERROR("Mapping an empty file for reading is not possible\n");
            return false;
        }
        return MapView();
    }

    uint32_t read(uint8_t* data, uint32_t count) override {
        NoteCutShort();
        uint32_t done = 0;
        while (done < count) {
            if (position_ >= viewLength_ && !seek(0, SEEK_CUR))
                break;
            const int64_t readable = std::min<int64_t>(viewLength_, size_ - viewOffset_) - position_;
            if (readable <= 0)
                break;
            const uint32_t take = static_cast<uint32_t>(std::min<int64_t>(count - done, readable));
            const size_t copied = CopyThroughKernel(fd_, tell(), view_ + position_, data + done, take, true);
            done += static_cast<uint32_t>(copied);
            position_ += static_cast<int64_t>(copied);
            if (copied < take) {
                // Cut between the size check and the copy.
                NoteCutShort();
                break;
            }
        }
        return done;
    }

    uint32_t write(const uint8_t* data, uint32_t count) override {
        if (mode_ == MapMode::Read)
            return 0;
        uint32_t done = 0;
        while (done < count) {
            if (position_ >= viewLength_ && !seek(0, SEEK_CUR))
                break;
            const uint32_t take =
                static_cast<uint32_t>(std::min<int64_t>(count - done, viewLength_ - position_));
            const size_t copied = CopyThroughKernel(fd_, tell(), view_ + position_,
                                                    const_cast<uint8_t*>(data + done), take, false);
            done += static_cast<uint32_t>(copied);
            position_ += static_cast<int64_t>(copied);
            if (copied < take) {
                MXFL_ERROR("Writing a mapped file at %lld failed: it was cut short by another writer\n",
                           static_cast<long long>(tell()));
                break;
            }
        }
        size_ = std::max(size_, tell());
        return done;
    }

    bool eof() override { return tell() >= size(); }

    bool seek(int64_t offset, int origin) override {
        const int64_t target = SeekTarget(offset, origin, tell(), [this] { return size_; });
        if (target < 0 || (mode_ == MapMode::Read && target >= capacity_))
            return false;
        const int64_t remainder = target % kMappedViewSize;
        if (viewOffset_ == target - remainder && view_ && target < capacity_) {
            position_ = remainder;
            return true;
        }
        viewOffset_ = target - remainder;
        position_ = remainder;
        return MapView();
    }

    int64_t tell() override { return viewOffset_ + position_; }
    bool isSeekable() override { return true; }
    int64_t size() override {
        NoteCutShort();
        return size_;
    }

private:
    static constexpr int64_t kAllocationUnit = 64 * 1024;
    static constexpr int64_t kLargeStep = 32 * 1024 * 1024;

    bool Grow(int64_t capacity) {
        if (::ftruncate(fd_, capacity) != 0) {
            MXFL_ERROR("Growing a mapped file to %lld bytes failed: %s\n", static_cast<long long>(capacity),
                       std::strerror(errno));
            return false;
        }
        capacity_ = capacity;
        return true;
    }

    // A file opened for reading ends where another process cut it short: what it held beyond is gone, and
    // its pages there can no longer be touched. Said once.
    void NoteCutShort() {
        struct stat info {};
        if (mode_ != MapMode::Read || ::fstat(fd_, &info) != 0 || info.st_size >= size_)
            return;
        MXFL_ERROR(
            "The mapped file was cut from %lld to %lld bytes by another writer: it is read to where it "
            "ends now\n",
            static_cast<long long>(size_), static_cast<long long>(info.st_size));
        size_ = info.st_size;
    }

    void Unmap() {
        if (view_)
            ::munmap(view_, static_cast<size_t>(viewLength_));
        view_ = nullptr;
        viewLength_ = 0;
    }

    bool MapView() {
        Unmap();
        const int64_t end = viewOffset_ + kMappedViewSize;
        int64_t length = kMappedViewSize;
        if (end > capacity_) {
            if (mode_ == MapMode::Read) {
                length = capacity_ - viewOffset_;
            } else {
                const int64_t step = end > kLargeStep ? kLargeStep : kMappedViewSize;
                if (!Grow((end + step - 1) / step * step))
                    return false;
            }
        }
        if (length <= 0)
            return false;
        const int protection = mode_ == MapMode::Read ? PROT_READ : PROT_READ | PROT_WRITE;
        void* view = ::mmap(nullptr, static_cast<size_t>(length), protection, MAP_SHARED, fd_, viewOffset_);
        if (view == MAP_FAILED) {
            MXFL_ERROR("Mapping %lld bytes at %lld failed: %s\n", static_cast<long long>(length),
                       static_cast<long long>(viewOffset_), std::strerror(errno));
            return false;
        }
        view_ = static_cast<uint8_t*>(view);
        viewLength_ = length;
        // The access hints belong to each view, not to the file.
        if ((flags_ & (kMappedSequentialScan | kMappedRandomAccess)) != 0 &&
            ::madvise(view_, static_cast<size_t>(viewLength_),
                      (flags_ & kMappedRandomAccess) ? MADV_RANDOM : MADV_SEQUENTIAL) != 0) {
            MXFL_WARN("Advising access to the view at %lld failed: %s\n", static_cast<long long>(viewOffset_),
                      std::strerror(errno));
        }
        return true;
    }

    int fd_;
    MapMode mode_;
    int flags_ = 0;
    int64_t capacity_;
    int64_t size_;
    int64_t viewOffset_ = 0;
    int64_t position_ = 0;
    uint8_t* view_ = nullptr;
    int64_t viewLength_ = 0;
};

std::unique_ptr<MXFFile> OpenMapped(const std::string& filename, MapMode mode, int flags) {
    const int open_flags = mode == MapMode::New    ? O_RDWR | O_CREAT | O_TRUNC
                           : mode == MapMode::Read ? O_RDONLY
                                                   : O_RDWR;
    const int fd = ::open(filename.c_str(), open_flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto file = std::make_unique<MappedMXFFile>(fd, mode, static_cast<int64_t>(info.st_size));
    if (!file->Open(flags))
        return nullptr;
    return file;
}

// Reads ahead by blocks; keeps written bytes in a cache until a block is full, the cache is full, or
// anything but a write follows.
class InterleavedMXFFile : public MXFFile {
public:
    InterleavedMXFFile(std::shared_ptr<RWInterleaver> interleaver, std::unique_ptr<MXFFile> file,
                       bool writing)
        : interleaver_(std::move(interleaver)), file_(std::move(file)), writing_(writing) {
        position_ = file_->tell();
    }
    ~InterleavedMXFFile() override { Flush(); }
    InterleavedMXFFile(const InterleavedMXFFile&) = delete;
    InterleavedMXFFile& operator=(const InterleavedMXFFile&) = delete;

    uint32_t read(uint8_t* data, uint32_t count) override {
        if (!Flush())
            return 0;
        uint32_t done = 0;
        while (done < count) {
            if (position_ < blockStart_ || position_ >= blockStart_ + static_cast<int64_t>(block_.size())) {
                if (!FillBlock())
                    break;
            }
            const size_t offset = static_cast<size_t>(position_ - blockStart_);
            const uint32_t take =
                static_cast<uint32_t>(std::min<size_t>(count - done, block_.size() - offset));
            std::memcpy(data + done, block_.data() + offset, take);
            done += take;
            position_ += take;
        }
        return done;
    }

    uint32_t write(const uint8_t* data, uint32_t count) override {
        if (!writing_)
            return 0;
        block_.clear();
        if (!cache_.empty() && cacheStart_ + static_cast<int64_t>(cache_.size()) != position_ && !Flush())
            return 0;
        if (cache_.empty())
            cacheStart_ = position_;
        cache_.insert(cache_.end(), data, data + count);
        position_ += count;
        while (cache_.size() >= interleaver_->InterleaveSize() ||
               cache_.size() >= interleaver_->CacheSize()) {
            if (!WriteBlock(std::min<size_t>(cache_.size(), interleaver_->InterleaveSize())))
                return 0;
        }
        return count;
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
    bool isSeekable() override { return file_->isSeekable(); }
    int64_t size() override {
        return std::max(file_->size(),
                        cache_.empty() ? 0 : cacheStart_ + static_cast<int64_t>(cache_.size()));
    }

private:
    bool Flush() {
        while (!cache_.empty()) {
            if (!WriteBlock(std::min<size_t>(cache_.size(), interleaver_->InterleaveSize())))
                return false;
        }
        return true;
    }

    bool WriteBlock(size_t count) {
        std::lock_guard lock(interleaver_->TransferLock());
        if (!file_->seek(cacheStart_, SEEK_SET) ||
            file_->write(cache_.data(), static_cast<uint32_t>(count)) != count) {
            MXFL_ERROR("Writing %zu cached bytes at %lld failed\n", count,
                       static_cast<long long>(cacheStart_));
            cache_.clear();
            return false;
        }
        cache_.erase(cache_.begin(), cache_.begin() + static_cast<ptrdiff_t>(count));
        cacheStart_ += static_cast<int64_t>(count);
        return true;
    }

    bool FillBlock() {
        std::lock_guard lock(interleaver_->TransferLock());
        block_.resize(interleaver_->InterleaveSize());
        blockStart_ = position_;
        if (!file_->seek(position_, SEEK_SET)) {
            block_.clear();
            return false;
        }
        block_.resize(file_->read(block_.data(), static_cast<uint32_t>(block_.size())));
        return !block_.empty();
    }

    std::shared_ptr<RWInterleaver> interleaver_;
    std::unique_ptr<MXFFile> file_;
    bool writing_;
    int64_t position_ = 0;
    std::vector<uint8_t> cache_;
    int64_t cacheStart_ = 0;
    std::vector<uint8_t> block_;
    int64_t blockStart_ = 0;
};

}  // namespace

std::unique_ptr<MXFFile> mxf_mmap_file_open_new(const std::string& filename, int flags) {
    return OpenMapped(filename, MapMode::New, flags);
}
std::unique_ptr<MXFFile> mxf_mmap_file_open_read(const std::string& filename, int flags) {
    return OpenMapped(filename, MapMode::Read, flags);
}
std::unique_ptr<MXFFile> mxf_mmap_file_open_modify(const std::string& filename, int flags) {
    return OpenMapped(filename, MapMode::Modify, flags);
}

std::shared_ptr<RWInterleaver> mxf_create_rw_intl(uint32_t interleave_size, uint32_t cache_size) {
    if (interleave_size == 0 || cache_size < interleave_size)
        return nullptr;
    return std::make_shared<RWInterleaver>(interleave_size, cache_size);
}

std::unique_ptr<MXFFile> mxf_rw_intl_open(std::shared_ptr<RWInterleaver> interleaver,
                                          std::unique_ptr<MXFFile> file, bool writing) {
    if (!interleaver || !file)
        return nullptr;
    return std::make_unique<InterleavedMXFFile>(std::move(interleaver), std::move(file), writing);
}

}  // namespace mxfl
