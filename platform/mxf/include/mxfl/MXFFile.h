// The file back ends the layer reads and writes through: a disk file over POSIX and a memory file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mxfl {

// The I/O record of one open file. Reads and writes move the position; `size` asks the back end each
// time (a disk file asks the file system), so a reader sees a file that another writer appends to.
class MXFFile {
public:
    virtual ~MXFFile() = default;
    virtual uint32_t read(uint8_t* data, uint32_t count) = 0;
    virtual uint32_t write(const uint8_t* data, uint32_t count) = 0;
    virtual int getchar();
    virtual int putchar(int c);
    virtual bool eof() = 0;
    // origin: SEEK_SET, SEEK_CUR or SEEK_END.
    virtual bool seek(int64_t offset, int origin) = 0;
    virtual int64_t tell() = 0;
    virtual bool isSeekable() = 0;
    virtual int64_t size() = 0;
};

// Where a seek by `offset` from `origin` lands, given the current position and the end (asked only for
// SEEK_END); -1 for another origin or a place before the start.
template <typename End>
int64_t SeekTarget(int64_t offset, int origin, int64_t current, End end) {
    int64_t target = 0;
    switch (origin) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = current + offset;
            break;
        case SEEK_END:
            target = end() + offset;
            break;
        default:
            return -1;
    }
    return target < 0 ? -1 : target;
}

// Disk files. Modes: new ("w+b": created or truncated, read and write), read ("rb"), modify ("r+b").
// Each answers null when the file cannot be opened (errno tells why).
std::unique_ptr<MXFFile> mxf_disk_file_open_new(const std::string& filename);
std::unique_ptr<MXFFile> mxf_disk_file_open_read(const std::string& filename);
std::unique_ptr<MXFFile> mxf_disk_file_open_modify(const std::string& filename);

// Bytes shared between a memory file and whoever made it, so a test can grow, cut or inspect them
// while a reader has the file open.
class MemoryBytes {
public:
    explicit MemoryBytes(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
    void Append(const uint8_t* data, size_t size);
    void Truncate(size_t size);
    std::vector<uint8_t> Copy() const;
    size_t Size() const;
    // Lets reads fail from this offset on, as a disk with a bad sector would (SIZE_MAX: never).
    void FailReadsFrom(size_t offset);

private:
    friend class MemoryMXFFile;
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    size_t fail_reads_from_ = SIZE_MAX;
};

// A file held in memory: for tests, the fuzz harness and fixtures.
class MemoryMXFFile : public MXFFile {
public:
    explicit MemoryMXFFile(std::shared_ptr<MemoryBytes> bytes) : bytes_(std::move(bytes)) {}
    uint32_t read(uint8_t* data, uint32_t count) override;
    uint32_t write(const uint8_t* data, uint32_t count) override;
    bool eof() override;
    bool seek(int64_t offset, int origin) override;
    int64_t tell() override { return position_; }
    bool isSeekable() override { return true; }
    int64_t size() override { return static_cast<int64_t>(bytes_->Size()); }

private:
    std::shared_ptr<MemoryBytes> bytes_;
    int64_t position_ = 0;
};

}  // namespace mxfl
