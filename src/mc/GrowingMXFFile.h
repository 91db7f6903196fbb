// An MXF file that is still being written, and the factory that opens files that way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mxfl/File.h"
#include "mxfl/FileFactory.h"
#include "mxfl/MappedFile.h"

namespace Reelkit {

// Once the partitions of a file are known, the partitions written later are found by stepping forward over
// the KLVs written after the last known one: following a file costs what was added to it, not its size.
// The RIP and the backward searches from the end serve the first discovery, and whatever the forward walk
// cannot read (bytes that are not KLVs).
class GrowingMXFFile : public mxfl::File {
public:
    using File::File;

    bool readPartitions(bool has_constant_edit_unit_size, uint64_t search_size) override;
    // How many partitions at the head of the list the last readPartitions left as they were.
    size_t keptPartitions() const { return kept_; }
    // Puts back the list as it was before the last readPartitions.
    void restorePartitions();

    // What discovery cost so far.
    struct Counters {
        int64_t forwardWalks = 0;
        int64_t backwardSearches = 0;
        int64_t klvsStepped = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    // Appends the partitions that are whole in the file after the last known one; false when the bytes
    // after it cannot be read as KLVs.
    bool walkForward();

    size_t kept_ = 0;
    size_t previousCount_ = 0;
    // Copies of the list before a backward search rebuilt it (the forward walk only appends).
    std::vector<std::unique_ptr<mxfl::Partition>> previous_;
    // The next KLV to examine and the partition it follows (-1: start again at the last partition).
    int64_t cursor_ = -1;
    uint64_t cursorPartition_ = 0;
    Counters counters_;
};

// Opens files for reading as GrowingMXFFile over the back end that `open` gives (disk files by default, or
// memory-mapped views), optionally behind a read/write interleaver; new and modified files likewise.
class GrowingMXFFileFactory : public mxfl::DefaultMXFFileFactory {
public:
    using Opener = std::function<std::unique_ptr<mxfl::MXFFile>(const std::string& filename)>;
    GrowingMXFFileFactory();
    explicit GrowingMXFFileFactory(Opener open) : open_(std::move(open)) {}

    std::unique_ptr<mxfl::File> OpenNew(const std::string& filename) override;
    std::unique_ptr<mxfl::File> OpenRead(const std::string& filename) override;
    std::unique_ptr<mxfl::File> OpenModify(const std::string& filename) override;

    // Access hints for mapped files opened for reading (mxfl::kMappedSequentialScan, kMappedRandomAccess).
    void SetInputFlags(int32_t flags) { inputFlags_ = flags; }
    // Puts an interleaver of this block size in front of every file opened from now on; its cache holds
    // 2 MiB, or two blocks when a block is larger. Throws BMXException for a size of 0x7FFFFFFF or more.
    void SetRWInterleave(uint32_t rw_interleave_size);
    // Kept for HTTP names, which this build refuses.
    void SetHTTPMinReadSize(uint32_t size) { httpMinReadSize_ = size; }
    void SetHTTPEnableSeek(bool enable) { httpEnableSeek_ = enable; }
    // Files are opened through memory-mapped views instead of disk files. A mapped file does not see
    // another writer's growth: it is for finished files. One that another process cuts short while it is
    // mapped reads as ending where it was cut (the reader sees a read error there, logged), never past it.
    void SetUseMemoryMap(bool use) { useMemoryMap_ = use; }

    int32_t GetInputFlags() const { return inputFlags_; }
    const mxfl::RWInterleaver* GetRWInterleaver() const { return interleaver_.get(); }
    uint32_t GetHTTPMinReadSize() const { return httpMinReadSize_; }
    bool GetHTTPEnableSeek() const { return httpEnableSeek_; }
    bool GetUseMemoryMap() const { return useMemoryMap_; }

private:
    std::unique_ptr<mxfl::MXFFile> Interleaved(std::unique_ptr<mxfl::MXFFile> file, bool writing,
                                               const char* check);

    Opener open_;
    int32_t inputFlags_ = 0;
    std::shared_ptr<mxfl::RWInterleaver> interleaver_;
    uint32_t httpMinReadSize_ = 0x100000;
    bool httpEnableSeek_ = true;
    bool useMemoryMap_ = false;
};

}  // namespace Reelkit
