/*
 * Writes and reads a binary index of a movie file: one checksummed header, then batches of
 * fixed-size entries, one entry per edit unit. SerializeIndexHeader and SerializeIndexBatch each
 * return a block of bytes for the caller to store in order, and ParseIndexFile checks the same
 * layout step by step while it collects entries. Both directions go through Put and Get, so
 * numbers lie lowest byte first whatever the machine. When a later batch is cut or damaged, the
 * entries gathered before it are still returned, together with a status that tells why reading
 * stopped.
 */
#include "codecsdk/IndexFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace codecsdk {
namespace {

// The fixed part is 8 bytes of magic, seven 4-byte numbers, an 8-byte timecode, a 16-byte
// recording id and the 8-byte essence start: 68 in all. ParseIndexFile reads at literal offsets,
// so a field moved in the writer must move there too.
constexpr size_t kFixedHeaderSize = 68;
constexpr size_t kBatchHeadSize = 16;
constexpr size_t kBatchTailSize = 12;

template <typename T>
void Put(std::vector<uint8_t>& out, T value) {
    // A negative value widens with its sign, so its low bytes keep the two's complement form that
    // Get turns back: -1 as int32_t becomes four 0xFF bytes.
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

template <typename T>
T Get(const uint8_t* p) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(value);
}

std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
    static const std::array<uint32_t, 256> table = MakeCrcTable();
    // Inverting at both ends lets the result for one block be passed in as crc to carry on over
    // the next.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> SerializeIndexHeader(const IndexFileHeader& header) {
    std::vector<uint8_t> out(kIndexFileMagic.begin(), kIndexFileMagic.end());
    // The stored size counts itself and the closing checksum: two elements give 68 + 16 + 4 = 88.
    Put<uint32_t>(out, static_cast<uint32_t>(kFixedHeaderSize + 8 * header.elements.size() + 4));
    Put<uint32_t>(out, kIndexFileVersion);
    Put<int32_t>(out, header.editRateNum);
    Put<int32_t>(out, header.editRateDen);
    Put<uint32_t>(out, header.bodySID);
    Put<uint32_t>(out, header.indexSID);
    Put<uint32_t>(out, static_cast<uint32_t>(header.elements.size()));
    Put<int64_t>(out, header.startTimecode);
    out.insert(out.end(), header.recordingId.begin(), header.recordingId.end());
    Put<uint64_t>(out, header.essenceStart);
    for (const IndexElement& element : header.elements) {
        Put<uint32_t>(out, element.trackNumber);
        Put<uint32_t>(out, element.mediaType);
    }
    Put<uint32_t>(out, Crc32(out.data(), out.size()));
    return out;
}

std::vector<uint8_t> SerializeIndexBatch(int64_t firstEditUnit, const std::vector<IndexFileEntry>& entries,
                                         uint64_t bytesWritten) {
    std::vector<uint8_t> out(kIndexBatchMagic.begin(), kIndexBatchMagic.end());
    out.reserve(kBatchHeadSize + entries.size() * kIndexEntrySize + kBatchTailSize);
    Put<uint32_t>(out, static_cast<uint32_t>(entries.size()));
    // The parser takes a batch only if this number equals the count of entries in the batches
    // before it.
    Put<int64_t>(out, firstEditUnit);
    for (const IndexFileEntry& entry : entries) {
        Put<uint64_t>(out, entry.offset);
        Put<uint32_t>(out, entry.size);
        out.push_back(entry.flags);
        out.push_back(static_cast<uint8_t>(entry.temporalOffset));
        out.push_back(static_cast<uint8_t>(entry.keyFrameOffset));
        // Fills the entry up to 16 bytes; the parser does not read this byte.
        out.push_back(0);
    }
    Put<uint64_t>(out, bytesWritten);
    // Appended last, since it covers the magic, the entries and bytesWritten alike.
    Put<uint32_t>(out, Crc32(out.data(), out.size()));
    return out;
}

IndexFileContent ParseIndexFile(const uint8_t* data, size_t size, uint64_t mxfFileSize) {
    using Status = IndexFileContent::Status;
    IndexFileContent content;
    if (size < kFixedHeaderSize + 4 ||
        std::memcmp(data, kIndexFileMagic.data(), kIndexFileMagic.size()) != 0) {
        content.error = "not an index file";
        return content;
    }
    // The version is judged before size and checksum, so a file of another version is reported as
    // such and not as damaged.
    const uint32_t version = Get<uint32_t>(data + 12);
    if (version != kIndexFileVersion) {
        content.status = Status::OtherVersion;
        content.error = "index file version " + std::to_string(version) + " is not supported";
        return content;
    }
    const uint32_t headerSize = Get<uint32_t>(data + 8);
    const uint32_t elementCount = Get<uint32_t>(data + 32);
    // The order matters: the count is bounded before it enters the size sum, and the size is held
    // against the file before the checksum reads that far.
    if (elementCount > kMaxIndexElements || headerSize != kFixedHeaderSize + 8 * elementCount + 4 ||
        headerSize > size || Crc32(data, headerSize - 4) != Get<uint32_t>(data + headerSize - 4)) {
        content.error = "index file header is damaged";
        return content;
    }
    IndexFileHeader& header = content.header;
    header.editRateNum = Get<int32_t>(data + 16);
    header.editRateDen = Get<int32_t>(data + 20);
    header.bodySID = Get<uint32_t>(data + 24);
    header.indexSID = Get<uint32_t>(data + 28);
    header.startTimecode = Get<int64_t>(data + 36);
    std::memcpy(header.recordingId.data(), data + 44, header.recordingId.size());
    header.essenceStart = Get<uint64_t>(data + 60);
    for (uint32_t e = 0; e < elementCount; ++e)
        header.elements.push_back({Get<uint32_t>(data + 68 + 8 * e), Get<uint32_t>(data + 72 + 8 * e)});

    // From here on the header stands, and a bad batch only ends the loop with another status.
    content.status = Status::Ok;
    size_t at = headerSize;
    while (at < size) {
        const size_t left = size - at;
        if (left < kBatchHeadSize) {
            content.status = Status::Cut;
            content.error = "index file ends inside a batch";
            break;
        }
        const uint8_t* batch = data + at;
        const uint32_t count = Get<uint32_t>(batch + 4);
        if (std::memcmp(batch, kIndexBatchMagic.data(), kIndexBatchMagic.size()) != 0 ||
            count > kMaxIndexBatchEntries) {
            content.status = Status::Corrupt;
            content.error = "index batch is damaged";
            break;
        }
        // Widening count first keeps the product out of 32-bit arithmetic. Two 16-byte entries
        // make 16 + 32 + 12 = 60 bytes; an empty batch still takes 28, so the loop moves on.
        const size_t batchSize = kBatchHeadSize + size_t{count} * kIndexEntrySize + kBatchTailSize;
        if (left < batchSize) {
            content.status = Status::Cut;
            content.error = "index file ends inside a batch";
            break;
        }
        if (Crc32(batch, batchSize - 4) != Get<uint32_t>(batch + batchSize - 4)) {
            content.status = Status::Corrupt;
            content.error = "index batch fails its checksum";
            break;
        }
        // Batches must join without gap or repeat: after 100 entries the next one has to start at
        // 100.
        if (Get<int64_t>(batch + 8) != static_cast<int64_t>(content.entries.size())) {
            content.status = Status::Corrupt;
            content.error = "index batch is out of sequence";
            break;
        }
        std::vector<IndexFileEntry> entries;
        bool beyond = false;
        for (uint32_t i = 0; i < count && !beyond; ++i) {
            const uint8_t* p = batch + kBatchHeadSize + size_t{i} * kIndexEntrySize;
            IndexFileEntry entry{Get<uint64_t>(p), Get<uint32_t>(p + 8), p[12], static_cast<int8_t>(p[13]),
                                 static_cast<int8_t>(p[14])};
            // Testing the offset first keeps the subtraction from wrapping. In a file of 1000
            // bytes, offset 900 with size 100 passes and size 101 does not. A file size of 0 turns
            // the test off.
            beyond =
                mxfFileSize != 0 && (entry.offset > mxfFileSize || entry.size > mxfFileSize - entry.offset);
            if (!beyond)
                entries.push_back(entry);
        }
        // The entries before the first one out of range are kept, but bytesWritten then stays at
        // the value of the previous batch.
        content.entries.insert(content.entries.end(), entries.begin(), entries.end());
        if (beyond) {
            content.status = Status::Corrupt;
            content.error = "index entry points beyond the movie file";
            break;
        }
        content.bytesWritten = Get<uint64_t>(batch + batchSize - 12);
        at += batchSize;
    }
    return content;
}

IndexFileContent ReadIndexFile(const std::string& path, uint64_t mxfFileSize) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        IndexFileContent content;
        content.error = "index file cannot be opened";
        return content;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseIndexFile(bytes.data(), bytes.size(), mxfFileSize);
}

}  // namespace codecsdk
