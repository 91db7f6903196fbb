#pragma once
// A file system in memory under KRFile: tests fail calls, cut transfers short, and
// truncate or grow files between calls, and see every transfer that reached "disk".

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krFile/FileIo.h"

namespace krsdk {

class MemoryFileIo final : public IFileIo {
public:
    struct Transfer {
        int64_t offset;
        size_t size;
    };

    explicit MemoryFileIo(uint32_t pageSize = 4096) : m_pageSize(pageSize) {}

    // The content of a file, made empty when it does not exist; changing it truncates or
    // grows the file under whoever has it open.
    std::vector<uint8_t>& Content(const std::string& path) { return *File(path); }
    bool Exists(const std::string& path) const { return m_files.count(path) != 0; }

    // Every call of the kind fails with `error` while set (0 clears).
    int failOpen = 0;
    int failRead = 0;
    int failWrite = 0;
    int failTruncate = 0;
    // Reads and writes move at most this many bytes per call (0: no limit).
    size_t transferLimit = 0;
    // The next this many reads and writes are interrupted (EINTR) before moving anything.
    int interruptions = 0;

    std::vector<Transfer> reads;
    std::vector<Transfer> writes;
    std::vector<int> openFlags;

    int Open(const std::string& path, int flags, mode_t mode) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void* buffer, size_t count) override;
    ssize_t Write(int fd, const void* buffer, size_t count) override;
    off_t Seek(int fd, off_t offset, int whence) override;
    int Size(int fd, int64_t& size) override;
    int Truncate(int fd, off_t size) override;
    int Sync(int) override { return 0; }
    int Advise(int, int) override { return 0; }
    uint32_t PageSize() const override { return m_pageSize; }

private:
    struct Descriptor {
        std::shared_ptr<std::vector<uint8_t>> content;
        int64_t position = 0;
        bool writable = false;
    };

    std::shared_ptr<std::vector<uint8_t>>& File(const std::string& path);
    Descriptor* Find(int fd);
    bool Interrupted();

    uint32_t m_pageSize;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> m_files;
    std::map<int, Descriptor> m_descriptors;
    int m_nextFd = 3;
};

}  // namespace krsdk
