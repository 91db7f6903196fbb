// Disk files read and written through memory-mapped views, and the read/write interleaver that puts
// block-sized transfers in front of any file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mxfl/MXFFile.h"

namespace mxfl {

// Access hints of a mapped file opened for reading.
inline constexpr int kMappedSequentialScan = 0x1;
inline constexpr int kMappedRandomAccess = 0x2;

// The view size of a mapped file: 64 allocation units of 64 KiB.
inline constexpr int64_t kMappedViewSize = 64 * 64 * 1024;

// A mapped file's size is its logical size: its size when opened, raised by its own writes. It does not
// see a file that another writer appends to. Modes as for disk files; null when the file cannot be opened
// (a file opened for reading must not be empty: there is nothing to map).
std::unique_ptr<MXFFile> mxf_mmap_file_open_new(const std::string& filename, int flags);
std::unique_ptr<MXFFile> mxf_mmap_file_open_read(const std::string& filename, int flags);
std::unique_ptr<MXFFile> mxf_mmap_file_open_modify(const std::string& filename, int flags);

// Gathers small reads and writes of the files wrapped by it into transfers of the interleave size, one file
// at a time, so that a disk serving a reader and a writer at once moves large blocks. Written bytes wait in
// a cache of up to the cache size per file.
class RWInterleaver {
public:
    RWInterleaver(uint32_t interleave_size, uint32_t cache_size)
        : interleaveSize_(interleave_size), cacheSize_(cache_size) {}
    uint32_t InterleaveSize() const { return interleaveSize_; }
    uint32_t CacheSize() const { return cacheSize_; }
    // Held for each block moved, so the blocks of different files follow each other.
    std::mutex& TransferLock() { return transfer_; }

private:
    uint32_t interleaveSize_;
    uint32_t cacheSize_;
    std::mutex transfer_;
};

// Null when the sizes cannot be used (0, or a cache smaller than one block).
std::shared_ptr<RWInterleaver> mxf_create_rw_intl(uint32_t interleave_size, uint32_t cache_size);
// The file seen through the interleaver; `writing` keeps a write cache, reading files read ahead by blocks.
std::unique_ptr<MXFFile> mxf_rw_intl_open(std::shared_ptr<RWInterleaver> interleaver,
                                          std::unique_ptr<MXFFile> file, bool writing);

}  // namespace mxfl
