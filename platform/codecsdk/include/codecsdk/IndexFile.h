#pragma once
// The index file beside a recording ("<movie>.idx"): where each content package of the MXF file starts,
// so a reader can follow a recording that is still being written. The muxer writes it and the demuxer
// reads it; this header is the one definition of the format.
//
// Little-endian, append-only. The file opens with a header, written once:
//   0  "KRIDX\0\0\1"      8 bytes magic
//   8  u32 header size    bytes from the magic to the end of the header's CRC
//  12  u32 version        kIndexFileVersion; a reader refuses any other
//  16  i32 edit rate numerator, 20 i32 denominator
//  24  u32 BodySID, 28 u32 IndexSID
//  32  u32 element count E (elements of one content package: picture then sound)
//  36  i64 start time code in frames
//  44  16 bytes recording id (the file package's UMID material number): an index of another
//      recording is told apart
//  60  u64 essence container start (file offset of the first content package's first byte)
//  68  E x {u32 track number, u32 media type}
//      u32 CRC-32 of every byte before it
// then batches, one per append:
//   0  "KRIB"             4 bytes magic
//   4  u32 entry count n
//   8  i64 first edit unit (the batches follow each other without a gap)
//  16  n x 16-byte entries {u64 file offset of the content package, u32 package size, u8 index flags,
//      i8 temporal offset, i8 key-frame offset, u8 0}
//      u64 bytes of the MXF file written out when the batch was made
//      u32 CRC-32 of every byte of the batch before it
// A batch cut short by a crash or failing its CRC ends the usable index: the entries before it stand.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace codecsdk {

inline constexpr uint32_t kIndexFileVersion = 1;
inline constexpr std::array<uint8_t, 8> kIndexFileMagic = {'K', 'R', 'I', 'D', 'X', 0, 0, 1};
inline constexpr std::array<uint8_t, 4> kIndexBatchMagic = {'K', 'R', 'I', 'B'};
inline constexpr size_t kIndexEntrySize = 16;
// Bounds that keep a damaged file from asking for absurd allocations.
inline constexpr uint32_t kMaxIndexElements = 64;
inline constexpr uint32_t kMaxIndexBatchEntries = 1u << 20;

struct IndexElement {
    uint32_t trackNumber = 0;
    uint32_t mediaType = 0;
    bool operator==(const IndexElement&) const = default;
};

struct IndexFileHeader {
    int32_t editRateNum = 25;
    int32_t editRateDen = 1;
    uint32_t bodySID = 1;
    uint32_t indexSID = 2;
    int64_t startTimecode = 0;
    std::array<uint8_t, 16> recordingId{};
    uint64_t essenceStart = 0;
    std::vector<IndexElement> elements;
    bool operator==(const IndexFileHeader&) const = default;
};

struct IndexFileEntry {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint8_t flags = 0;
    int8_t temporalOffset = 0;
    int8_t keyFrameOffset = 0;
    bool operator==(const IndexFileEntry&) const = default;
};

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

std::vector<uint8_t> SerializeIndexHeader(const IndexFileHeader& header);
std::vector<uint8_t> SerializeIndexBatch(int64_t firstEditUnit, const std::vector<IndexFileEntry>& entries,
                                         uint64_t bytesWritten);

struct IndexFileContent {
    enum class Status {
        Ok,           // every byte read
        Cut,          // the file ends inside a batch (a writer stopped mid-append); entries before it stand
        Corrupt,      // a batch is damaged or out of sequence; entries before it stand
        NotAnIndex,   // no usable header
        OtherVersion  // a version this reader does not know
    };
    Status status = Status::NotAnIndex;
    std::string error;  // why reading stopped, empty for Ok
    IndexFileHeader header;
    std::vector<IndexFileEntry> entries;
    uint64_t bytesWritten = 0;  // of the last good batch
};

// Reads an index file's bytes. Entries that point beyond `mxfFileSize` (when not 0) are dropped with the
// batches after them.
IndexFileContent ParseIndexFile(const uint8_t* data, size_t size, uint64_t mxfFileSize = 0);
IndexFileContent ReadIndexFile(const std::string& path, uint64_t mxfFileSize = 0);

}  // namespace codecsdk
