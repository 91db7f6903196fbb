/*
 * Reads and writes KLV data through an MXFFile and rebuilds the list of partitions of an MXF file.
 * partitions_ starts with the header partition, found behind an optional run-in, and the run-in's
 * length must be known before later packs are read, because partition offsets count from the
 * header pack. The rest of the list comes from the random index pack, else from previous-partition
 * links followed back from the footer, else from the last pack a backward scan finds. When these
 * fail, readPartitions cuts the list back to the header and returns false.
 */
#include "mxfl/File.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Log.h"

namespace mxfl {
namespace {
constexpr int kMaxRunIn = 64 * 1024;
// 25 chunks of 320 KiB let the footer search cover at most the last 8,192,000 bytes of the file.
constexpr uint64_t kFooterSearchChunk = 320 * 1024;
constexpr uint64_t kFooterSearchChunks = 25;
constexpr uint64_t kLastPartitionSearchChunk = 1024 * 1024;
constexpr size_t kMaxPartitions = 1 << 20;
}  // namespace

// Adds a byte count to a file offset without signed overflow by comparing the count with the room
// left before adding. From INT64_MAX - 10, a count of 10 is accepted and 11 throws. A negative
// position is refused first, since it would make the subtraction itself overflow.
int64_t OffsetAfter(int64_t position, uint64_t count) {
    if (position < 0 || count > static_cast<uint64_t>(INT64_MAX - position)) {
        throw MXFException("byte count " + std::to_string(count) + " from offset " +
                           std::to_string(position) + " overflows the file offset");
    }
    return position + static_cast<int64_t>(count);
}

// Takes ownership of the file and refuses null, so the other methods use file_ without testing it.
File::File(std::unique_ptr<MXFFile> file) : file_(std::move(file)) {
    if (!file_)
        throw MXFException("no file");
}

void File::seek(int64_t position, int origin) {
    if (!file_->seek(position, origin))
        throw MXFException("failed to seek in the file");
}

// Fills the whole of data or throws. Counts go to the wrapped file as 32-bit values, so a large
// request is split into steps of at most 1 GiB.
void File::readExact(uint8_t* data, uint64_t count) {
    while (count > 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 30));
        const uint32_t got = file_->read(data, step);
        if (got != step)
            throw MXFException("failed to read from the file (short read)");
        data += got;
        count -= got;
    }
}

// Splits the data as readExact does. When a step fails, the steps before it have already gone to
// the file.
void File::write(const uint8_t* data, uint64_t count) {
    while (count > 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 30));
        if (file_->write(data, step) != step)
            throw MXFException("failed to write to the file");
        data += step;
        count -= step;
    }
}

// Leaves the file at the first byte of the value on success. Running out of bytes returns false,
// whereas a malformed length throws, so callers must be ready for both; *key may already be
// overwritten when the result is false.
bool File::readKL(UL* key, uint8_t* length_size, uint64_t* length) {
    uint8_t header[16 + 9];
    if (file_->read(header, 17) != 17)
        return false;
    std::memcpy(key->b.data(), header, 16);
    size_t have = 17;
    // In the long form the low seven bits count the length bytes that follow: 0x83 means three
    // more, four in all. A count of 0 gives no length, and more than 8 would overrun header.
    if (header[16] >= 0x80) {
        const size_t extra = header[16] & 0x7f;
        if (extra == 0 || extra > 8)
            throw MXFException("invalid BER length at offset " + std::to_string(tell() - 17));
        if (file_->read(header + 17, static_cast<uint32_t>(extra)) != extra)
            return false;
        have += extra;
    }
    const int used = DecodeBER(header + 16, have - 16, length);
    if (used <= 0)
        return false;
    *length_size = static_cast<uint8_t>(used);
    return true;
}

// Fill items are stepped over by their length, so on true the file stands at the value of the
// first other item.
bool File::readNextNonFillerKL(UL* key, uint8_t* length_size, uint64_t* length) {
    for (;;) {
        if (!readKL(key, length_size, length))
            return false;
        if (!IsFillKey(*key))
            return true;
        skip(*length);
    }
}

std::vector<uint8_t> File::readValue(uint64_t length) {
    // The length comes from the file, so it is held against the structural limit and the bytes
    // left before the vector is allocated; a corrupt length could otherwise ask for a huge buffer.
    const int64_t remaining = size() - tell();
    if (length > kMaxStructuralValueSize || remaining < 0 || length > static_cast<uint64_t>(remaining)) {
        throw MXFException("KLV value of " + std::to_string(length) + " bytes exceeds the file at offset " +
                           std::to_string(tell()));
    }
    std::vector<uint8_t> value(length);
    readExact(value.data(), length);
    return value;
}

void File::skip(uint64_t length) {
    seek(OffsetAfter(tell(), length));
}

// The offset counts from the header pack, so the run-in is added: with a run-in of 100, offset
// 5000 is read at byte 5100. Throws unless a partition pack starts exactly there.
Partition File::readPartitionAt(uint64_t offset) {
    const int64_t file_size = size();
    // Testing against INT64_MAX - run_in_length_ first keeps the cast and the addition after it
    // from overflowing.
    if (offset > static_cast<uint64_t>(INT64_MAX - run_in_length_) ||
        static_cast<int64_t>(offset) + run_in_length_ >= file_size) {
        throw MXFException("partition offset beyond the end of the file");
    }
    seek(static_cast<int64_t>(offset) + run_in_length_);
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!readKL(&key, &length_size, &length) || !Partition::IsPartitionPackKey(key)) {
        throw MXFException("no partition pack at offset " + std::to_string(offset));
    }
    const std::vector<uint8_t> value = readValue(length);
    return Partition::Parse(key, value.data(), value.size());
}

// Tries each byte position for a header pack key. The buffer has 16 bytes beyond kMaxRunIn, so a
// key behind a run-in of exactly 65536 bytes still fits. A short read only leaves fewer positions
// to try.
Partition& File::readHeaderPartition() {
    partitions_.clear();
    seek(0);
    std::vector<uint8_t> start(kMaxRunIn + 16);
    const uint32_t got = file_->read(start.data(), static_cast<uint32_t>(start.size()));
    int run_in = -1;
    for (uint32_t i = 0; i + 16 <= got; ++i) {
        UL key;
        std::memcpy(key.b.data(), start.data() + i, 16);
        if (Partition::IsPartitionPackKey(key) && key.b[13] == static_cast<uint8_t>(PartitionKind::Header)) {
            run_in = static_cast<int>(i);
            break;
        }
        // A run-in never contains the first 11 bytes of the partition key prefix.
        if (i == 0 && got >= 11 && std::memcmp(start.data(), keys::kPartitionPackPrefix.b.data(), 11) == 0)
            break;
    }
    if (run_in < 0)
        throw MXFException("header partition pack not found");
    // Must be set before readPartitionAt(0), which adds it to reach the pack just found.
    run_in_length_ = run_in;
    auto header = std::make_unique<Partition>(readPartitionAt(0));
    partitions_.push_back(std::move(header));
    return *partitions_.front();
}

// Locates the random index pack from the end of the file, whose last four bytes give the size of
// the whole pack. A size of 57 in a file of 10,000 bytes puts the key at 9943. Returns false when
// the tail does not lead to such a key.
bool File::readRIP(std::vector<RIPEntry>* entries) {
    const int64_t file_size = size();
    if (file_size < 4 + 17)
        return false;
    uint8_t tail[4];
    seek(file_size - 4);
    readExact(tail, 4);
    const uint32_t rip_size = GetU32(tail);
    // The smallest size accepted is 21: a 16-byte key, one length byte and the four-byte size
    // field.
    if (rip_size < 16 + 1 + 4 || rip_size > static_cast<uint64_t>(file_size) ||
        rip_size > kMaxStructuralValueSize) {
        return false;
    }
    seek(file_size - rip_size);
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!readKL(&key, &length_size, &length) || !key.EqualsIgnoringVersion(keys::kRandomIndexPack))
        return false;
    const std::vector<uint8_t> value = readValue(length);
    try {
        *entries = ParseRIP(value.data(), value.size());
    } catch (const MXFException&) {
        MXFL_FILE_ERROR("Failed to read partitions listed in RIP\n");
        return false;
    }
    return true;
}

bool File::readPartitionsFromRIP() {
    std::vector<RIPEntry> entries;
    if (!readRIP(&entries))
        return false;
    // Ascending order lets the comparison with found.back() drop repeats: entries 0, 5000, 5000
    // and 9000, with the header at 0, give the header, 5000 and 9000.
    std::sort(entries.begin(), entries.end(),
              [](const RIPEntry& a, const RIPEntry& b) { return a.thisPartition < b.thisPartition; });
    std::vector<std::unique_ptr<Partition>> found;
    found.push_back(std::move(partitions_.front()));
    for (const RIPEntry& entry : entries) {
        if (entry.thisPartition == found.front()->thisPartition)
            continue;
        if (entry.thisPartition <= found.back()->thisPartition)
            continue;
        try {
            found.push_back(std::make_unique<Partition>(readPartitionAt(entry.thisPartition)));
        } catch (const MXFException&) {
            MXFL_FILE_ERROR("Failed to read partitions listed in RIP\n");
            // The header was moved out, leaving a null pointer in partitions_, so the list is
            // emptied and the header put back for the next attempt.
            partitions_.clear();
            partitions_.push_back(std::move(found.front()));
            return false;
        }
    }
    partitions_ = std::move(found);
    // A list that does not end in a footer counts as failure though it is already stored;
    // readPartitions then cuts it back to the header.
    return partitions_.size() > 1 && partitions_.back()->isFooter();
}

// Tells whether the pack, its header metadata and its index bytes all lie within the file. With
// the pack's value starting at 1020, a value of 88 bytes, no header metadata and 500 index bytes,
// the end is 1608, so a file of 1600 bytes fails.
bool File::isWhole(const Partition& partition) {
    // readPartitionAt leaves the file just after the pack's value.
    seek(positionOf(partition));
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!readKL(&key, &length_size, &length))
        return false;
    const int64_t end = OffsetAfter(OffsetAfter(OffsetAfter(tell(), length), partition.headerByteCount),
                                    partition.indexByteCount);
    return end <= size();
}

// Follows previousPartition from offset down to the header, then reverses what it collected: 9000,
// 5000 becomes header, 5000, 9000. partitions_ is changed only after the whole chain has been
// read, so a false result or an exception leaves the header in place.
bool File::walkBackFrom(uint64_t offset) {
    const uint64_t header_offset = partitions_.front()->thisPartition;
    std::vector<std::unique_ptr<Partition>> reversed;
    uint64_t next = offset;
    while (next != header_offset) {
        if (reversed.size() >= kMaxPartitions)
            return false;
        auto pack = std::make_unique<Partition>(readPartitionAt(next));
        // A pack must state the offset it was read from, and a second header on the way means the
        // chain is broken.
        if (pack->thisPartition != next || pack->isHeader())
            return false;
        if (reversed.empty() && !isWhole(*pack)) {
            // The newest partition is still being written (a footer whose index is not all there yet): the
            // file is read up to it, as a file still growing.
            MXFL_FILE_WARN("Partition at offset %llu is not complete yet; reading the partitions before it\n",
                           static_cast<unsigned long long>(next));
            if (pack->previousPartition >= next)
                return false;
            next = pack->previousPartition;
            continue;
        }
        // A chain that does not strictly go back would loop for ever.
        if (pack->previousPartition >= next)
            return false;
        next = pack->previousPartition;
        reversed.push_back(std::move(pack));
    }
    std::vector<std::unique_ptr<Partition>> ascending;
    ascending.push_back(std::move(partitions_.front()));
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
        ascending.push_back(std::move(*it));
    partitions_ = std::move(ascending);
    return true;
}

// Returns true once one of the routes yields a list. Failures, exceptions included, become false
// with at most the header kept. A file that cannot seek stops after the header, and
// has_constant_edit_unit_size stops before the search for the last partition, the only step that
// uses search_size.
bool File::readPartitions(bool has_constant_edit_unit_size, uint64_t search_size) {
    try {
        if (partitions_.empty())
            readHeaderPartition();
        partitions_.resize(1);
        if (!isSeekable())
            return false;
        if (readPartitionsFromRIP())
            return true;
        partitions_.resize(1);

        const Partition& header = *partitions_.front();
        const int64_t file_size = size();
        int64_t footer = -1;
        if (header.footerPartition != 0 && file_size > getRunInLen() &&
            header.footerPartition < static_cast<uint64_t>(file_size - getRunInLen())) {
            footer = static_cast<int64_t>(header.footerPartition);
        } else {
            if (header.isClosed())
                MXFL_FILE_WARN("Header partition is marked Closed but footer partition offset is not set\n");
            // The search leaves the file at the pack it found, so tell() less the run-in is the
            // partition offset.
            if (findFooterPartition())
                footer = tell() - getRunInLen();
        }
        // Offset 0 is the header's own and -1 means nothing was found, so neither starts a walk.
        if (footer > 0) {
            try {
                if (walkBackFrom(static_cast<uint64_t>(footer)))
                    return true;
            } catch (const MXFException&) {
            }
            partitions_.resize(1);
        }
        MXFL_FILE_WARN("Footer partition not found.\n");
        if (has_constant_edit_unit_size)
            return false;
        MXFL_FILE_WARN("Trying to find last partition\n");
        const int64_t last = findLastPartition(search_size) ? tell() - getRunInLen() : -1;
        if (last > 0) {
            try {
                if (walkBackFrom(static_cast<uint64_t>(last)))
                    return true;
            } catch (const MXFException&) {
            }
        }
        partitions_.resize(1);
        MXFL_FILE_WARN(
            "File is missing both a RIP and a footer partition offset in the header partition pack\n");
        return false;
    } catch (const std::exception& error) {
        MXFL_FILE_WARN("Failed to read partitions: %s\n", error.what());
        // The list is still empty if reading the header threw; resizing it to 1 then would add a
        // null pointer.
        if (partitions_.size() > 1)
            partitions_.resize(1);
        return false;
    }
}

// Scans from the end of the file towards the header in chunks, and within a chunk from high to
// low, so the first match is the last pack. Returns its offset without the run-in, or -1; the
// header pack itself is never returned.
int64_t File::searchBackward(uint64_t chunk_size, uint64_t max_chunks, bool footer_only) {
    const int64_t file_size = size();
    if (file_size <= 16)
        return -1;
    const int64_t header_position = run_in_length_;
    std::vector<uint8_t>& buffer = searchBuffer(chunk_size + 15);
    int64_t chunk_end = file_size;  // exclusive end of the bytes searched in this pass
    for (uint64_t pass = 0; pass < max_chunks && chunk_end > header_position; ++pass) {
        const int64_t chunk_start =
            std::max<int64_t>(header_position, chunk_end - static_cast<int64_t>(chunk_size));
        // Keep 15 bytes of overlap with the previous pass so a key straddling the two is seen.
        const int64_t read_end = std::min<int64_t>(file_size, chunk_end + 15);
        // With chunks of 327,680 bytes, no run-in and a file of 1,000,000, the first pass covers
        // 672,320 to the end, and the second reads 327,695 bytes from 344,640.
        const size_t count = static_cast<size_t>(read_end - chunk_start);
        seek(chunk_start);
        readExact(buffer.data(), count);
        bool body_seen = false;
        for (int64_t i = static_cast<int64_t>(count) - 16; i >= 0; --i) {
            const int64_t position = chunk_start + i;
            if (position >= chunk_end || position == header_position)
                continue;
            // A pack within the last 13 bytes of the file cannot be whole.
            if (position + 13 >= file_size)
                continue;
            UL key;
            std::memcpy(key.b.data(), buffer.data() + i, 16);
            if (!Partition::IsPartitionPackKey(key))
                continue;
            try {
                Partition pack = readPartitionAt(static_cast<uint64_t>(position - run_in_length_));
                // Key bytes can turn up by chance inside other data, so a match counts only if the
                // pack parses and states its own position.
                if (static_cast<int64_t>(pack.thisPartition) != position - run_in_length_)
                    continue;
                if (!footer_only || pack.isFooter())
                    return position - run_in_length_;
                body_seen = true;
            } catch (const MXFException&) {
                continue;
            }
        }
        // The footer is the last partition of an MXF file, so once a chunk has shown other packs
        // and no footer, earlier chunks are not worth reading.
        if (footer_only && body_seen)
            return -1;
        chunk_end = chunk_start;
    }
    return -1;
}

bool File::findFooterPartition() {
    try {
        const int64_t found = searchBackward(kFooterSearchChunk, kFooterSearchChunks, true);
        if (found < 0)
            return false;
        seek(found + run_in_length_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool File::findLastPartition(uint64_t search_size) {
    // Turns the size into whole 1 MiB chunks, rounding down but using at least 2: 10,000,000 gives
    // 9 and 500,000 gives 2. Zero selects 80 chunks.
    uint64_t chunks = (search_size & 0xffffffffu) >> 20;
    if (search_size == 0)
        chunks = 80;
    chunks = std::max<uint64_t>(chunks, 2);
    try {
        const int64_t found = searchBackward(kLastPartitionSearchChunk, chunks, false);
        if (found < 0)
            return false;
        seek(found + run_in_length_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace mxfl
