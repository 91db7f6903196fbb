// An open MXF file: KLV reading over the back end and the list of partitions found in it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mxfl/MXFFile.h"
#include "mxfl/Partition.h"
#include "mxfl/Types.h"

namespace mxfl {

// Values of metadata, index and pack KLVs are read whole; none may be larger than this.
constexpr uint64_t kMaxStructuralValueSize = 64 * 1024 * 1024;

// A file position plus a byte count taken from the file (a length, a byte count, a partition offset);
// throws MXFException when the sum is beyond the largest file offset, so a bogus count cannot overflow.
int64_t OffsetAfter(int64_t position, uint64_t count);

class File {
public:
    explicit File(std::unique_ptr<MXFFile> file);
    virtual ~File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    MXFFile* getCFile() { return file_.get(); }

    // Position, size and raw I/O. Positions are absolute file offsets (run-in included).
    int64_t tell() { return file_->tell(); }
    void seek(int64_t position, int origin = 0);
    int64_t size() { return file_->size(); }
    bool isSeekable() { return file_->isSeekable(); }
    bool eof() { return file_->eof(); }
    uint32_t read(uint8_t* data, uint32_t count) { return file_->read(data, count); }
    void readExact(uint8_t* data, uint64_t count);
    void write(const uint8_t* data, uint64_t count);
    void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }

    // Reads a key and its BER length at the current position. Answers false when the file ends before a
    // whole key and length; throws MXFException for a malformed length.
    bool readKL(UL* key, uint8_t* length_size, uint64_t* length);
    // readKL that also skips fill items.
    bool readNextNonFillerKL(UL* key, uint8_t* length_size, uint64_t* length);
    // Reads a structural value (at most kMaxStructuralValueSize, and never past the end of the file).
    std::vector<uint8_t> readValue(uint64_t length);
    void skip(uint64_t length);

    int getRunInLen() const { return run_in_length_; }
    // Where a partition's pack key starts in the file (run-in included); throws MXFException for an offset
    // beyond the largest file offset.
    int64_t positionOf(const Partition& partition) const {
        return OffsetAfter(run_in_length_, partition.thisPartition);
    }

    // Finds and reads the header partition pack (after a run-in of up to 64 KiB); throws MXFException
    // when the file does not start like an MXF file.
    Partition& readHeaderPartition();
    // Reads the partition pack at a file offset; throws MXFException when there is none.
    Partition readPartitionAt(uint64_t offset);

    // Finds every partition of the file: from the RIP, else back from the footer, else (unless the edit
    // units have a constant size) back from the last partition pack found near the end of the file.
    // Answers whether a list beyond the header partition was found; on failure the list is the header
    // partition alone. Never throws.
    virtual bool readPartitions(bool has_constant_edit_unit_size, uint64_t search_size);
    // Backward searches for the footer pack and for the last partition pack of any kind (never the header
    // partition); on success the file is positioned at the first byte of the pack's key. The last-partition
    // search covers `search_size` bytes in whole MiB (at least 2; 80 MiB for 0).
    virtual bool findFooterPartition();
    virtual bool findLastPartition(uint64_t search_size);
    // Reads the random index pack at the end of the file; false when there is none or it is malformed.
    bool readRIP(std::vector<RIPEntry>* entries);
    // Whether a partition's pack, header metadata and index all lie within the file.
    bool isWhole(const Partition& partition);

    std::vector<std::unique_ptr<Partition>>& getPartitions() { return partitions_; }
    Partition& getPartition(size_t index) { return *partitions_.at(index); }
    void setPartitions(std::vector<std::unique_ptr<Partition>> partitions) {
        partitions_ = std::move(partitions);
    }
    std::vector<std::unique_ptr<Partition>> takePartitions() { return std::move(partitions_); }

protected:
    // The one buffer both backward searches use: grown on demand, never shrunk.
    std::vector<uint8_t>& searchBuffer(size_t size) {
        if (search_buffer_.size() < size)
            search_buffer_.resize(size);
        return search_buffer_;
    }

private:
    bool readPartitionsFromRIP();
    // Walks PreviousPartition from a pack back to the header; fills the list in ascending order.
    bool walkBackFrom(uint64_t offset);
    int64_t searchBackward(uint64_t chunk_size, uint64_t max_chunks, bool footer_only);

    std::unique_ptr<MXFFile> file_;
    std::vector<std::unique_ptr<Partition>> partitions_;
    int run_in_length_ = 0;
    std::vector<uint8_t> search_buffer_;
};

}  // namespace mxfl
