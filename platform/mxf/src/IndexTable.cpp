/*
 * Reads, checks, merges and writes MXF index tables, and answers where an edit unit lies in the
 * essence stream. Segments read from partitions go through Parse and Validate into AddSegment,
 * which keeps them sorted by start position; the lookups rely on that order. A unit is located
 * either by multiplying with a constant size or through per-unit entries. essence_data_size_, zero
 * while unknown, bounds the last unit. UpdateIndexTable refreshes a held index after the
 * partitions changed and leaves it empty if that throws.
 */
#include "mxfl/IndexTable.h"

#include <algorithm>
#include <optional>

#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"
#include "mxfl/File.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Log.h"

namespace mxfl {
namespace {
constexpr uint32_t kMaxDeltaEntries = 256;
// With start and duration both held to 2^48, their sum is at most 2^49, so the additions in the
// lookups cannot overflow.
constexpr int64_t kMaxIndexPosition = int64_t{1} << 48;

uint16_t Tag(Item item) {
    return ItemDefinition(item).static_tag;
}
}  // namespace

// Walks items made of a 2-byte tag, a 2-byte length and a value. Tags without a branch are
// skipped, a repeated item keeps its last value, and fewer than 4 bytes left at the end are
// ignored.
IndexTableSegment IndexTableSegment::Parse(const uint8_t* value, uint64_t size) {
    IndexTableSegment segment;
    const uint8_t* deltas = nullptr;
    uint16_t deltas_size = 0;
    const uint8_t* entries = nullptr;
    uint16_t entries_size = 0;
    uint64_t offset = 0;
    while (offset + 4 <= size) {
        const uint16_t tag = GetU16(value + offset);
        const uint16_t length = GetU16(value + offset + 2);
        offset += 4;
        if (length > size - offset)
            throw MXFException("index segment item runs past its segment");
        const uint8_t* item = value + offset;
        auto need = [length](uint16_t bytes) {
            if (length < bytes)
                throw MXFException("index segment item too short");
        };
        if (tag == Tag(Item::InstanceUID)) {
            need(16);
            std::copy(item, item + 16, segment.instanceUID.b.begin());
        } else if (tag == Tag(Item::IndexEditRate)) {
            need(8);
            segment.indexEditRate = {GetI32(item), GetI32(item + 4)};
        } else if (tag == Tag(Item::IndexStartPosition)) {
            need(8);
            segment.indexStartPosition = GetI64(item);
        } else if (tag == Tag(Item::IndexDuration)) {
            need(8);
            segment.indexDuration = GetI64(item);
        } else if (tag == Tag(Item::EditUnitByteCount)) {
            need(4);
            segment.editUnitByteCount = GetU32(item);
        } else if (tag == Tag(Item::IndexSID)) {
            need(4);
            segment.indexSID = GetU32(item);
        } else if (tag == Tag(Item::BodySID)) {
            need(4);
            segment.bodySID = GetU32(item);
        } else if (tag == Tag(Item::SliceCount)) {
            need(1);
            segment.sliceCount = item[0];
        } else if (tag == Tag(Item::PosTableCount)) {
            need(1);
            segment.posTableCount = item[0];
        } else if (tag == Tag(Item::DeltaEntryArray)) {
            // Both arrays are only remembered here and decoded after the loop, because the size of
            // an index entry depends on SliceCount and PosTableCount, which may come later in the
            // segment.
            deltas = item;
            deltas_size = length;
        } else if (tag == Tag(Item::IndexEntryArray)) {
            entries = item;
            entries_size = length;
        }
        offset += length;
    }
    if (segment.indexStartPosition < 0 || segment.indexDuration < 0 ||
        segment.indexStartPosition > kMaxIndexPosition || segment.indexDuration > kMaxIndexPosition) {
        throw MXFException("index segment start or duration out of range");
    }
    if (deltas && deltas_size >= 8) {
        const uint32_t count = GetU32(deltas);
        const uint32_t element_size = GetU32(deltas + 4);
        // The product is taken in 64 bits so that a huge count cannot wrap around and pass.
        // Elements longer than 6 bytes are accepted and their extra bytes ignored.
        if (count > kMaxDeltaEntries || element_size < 6 ||
            uint64_t{count} * element_size > deltas_size - 8u) {
            throw MXFException("invalid delta entry array");
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = deltas + 8 + i * element_size;
            segment.deltaEntries.push_back({static_cast<int8_t>(entry[0]), entry[1], GetU32(entry + 2)});
        }
    }
    if (entries && entries_size >= 8) {
        const uint32_t count = GetU32(entries);
        const uint32_t element_size = GetU32(entries + 4);
        // 11 fixed bytes (two offsets, flags, 8-byte stream offset), 4 per slice and 8 per
        // position table: 2 slices and 1 table make 11 + 8 + 8 = 27. The position table bytes
        // count towards the size but are not stored.
        const uint32_t expected = 11u + 4u * segment.sliceCount + 8u * segment.posTableCount;
        if (element_size < expected || uint64_t{count} * element_size > entries_size - 8u) {
            throw MXFException("invalid index entry array");
        }
        // The element size is at least 11 by now, so count is at most (65535 - 8) / 11 = 5957 and
        // bounds this allocation.
        segment.indexEntries.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = entries + 8 + uint64_t{i} * element_size;
            IndexEntry& out = segment.indexEntries[i];
            out.temporalOffset = static_cast<int8_t>(entry[0]);
            out.keyFrameOffset = static_cast<int8_t>(entry[1]);
            out.flags = entry[2];
            out.streamOffset = GetU64(entry + 3);
            // Lookups cast the offset to int64_t, where a larger value would turn negative.
            if (out.streamOffset > static_cast<uint64_t>(INT64_MAX))
                throw MXFException("index entry stream offset out of range");
            for (uint8_t s = 0; s < segment.sliceCount; ++s)
                out.sliceOffsets.push_back(GetU32(entry + 11 + s * 4));
        }
    }
    return segment;
}

void IndexTableSegment::Validate() const {
    if (!indexEditRate.IsValid())
        throw MXFException("index edit rate is not valid");
    if (editUnitByteCount == 0 && indexDuration > 0 && indexEntries.empty())
        throw MXFException("index segment without entries");
    // GetEditUnit takes a unit's size as the distance to the next offset, so equal or falling
    // offsets would give a zero or negative size.
    for (size_t i = 1; i < indexEntries.size(); ++i) {
        if (indexEntries[i].streamOffset <= indexEntries[i - 1].streamOffset)
            throw MXFException("index entry stream offsets do not increase");
    }
}

std::vector<uint8_t> IndexTableSegment::Serialize() const {
    ByteWriter out;
    auto item = [&out](Item which, uint16_t length) {
        out.U16(Tag(which));
        out.U16(length);
    };
    item(Item::InstanceUID, 16);
    out.Raw(instanceUID.b.data(), 16);
    item(Item::IndexEditRate, 8);
    out.U32(static_cast<uint32_t>(indexEditRate.numerator));
    out.U32(static_cast<uint32_t>(indexEditRate.denominator));
    item(Item::IndexStartPosition, 8);
    out.U64(static_cast<uint64_t>(indexStartPosition));
    item(Item::IndexDuration, 8);
    out.U64(static_cast<uint64_t>(indexDuration));
    item(Item::EditUnitByteCount, 4);
    out.U32(editUnitByteCount);
    item(Item::IndexSID, 4);
    out.U32(indexSID);
    item(Item::BodySID, 4);
    out.U32(bodySID);
    item(Item::SliceCount, 1);
    out.U8(sliceCount);
    item(Item::PosTableCount, 1);
    out.U8(posTableCount);
    if (!deltaEntries.empty()) {
        item(Item::DeltaEntryArray, static_cast<uint16_t>(8 + deltaEntries.size() * 6));
        out.U32(static_cast<uint32_t>(deltaEntries.size()));
        out.U32(6);
        for (const DeltaEntry& delta : deltaEntries) {
            out.U8(static_cast<uint8_t>(delta.posTableIndex));
            out.U8(delta.slice);
            out.U32(delta.elementDelta);
        }
    }
    if (editUnitByteCount == 0) {
        const uint32_t element_size = 11u + 4u * sliceCount;
        // The item length has 16 bits. Without slices, 5957 entries give exactly 8 + 11 * 5957 =
        // 65535 bytes and one more throws, so the caller has to split a longer index into several
        // segments.
        const uint64_t length = 8 + uint64_t{element_size} * indexEntries.size();
        if (length > 0xffff)
            throw MXFException("too many index entries for one segment");
        item(Item::IndexEntryArray, static_cast<uint16_t>(length));
        out.U32(static_cast<uint32_t>(indexEntries.size()));
        out.U32(element_size);
        for (const IndexEntry& entry : indexEntries) {
            out.U8(static_cast<uint8_t>(entry.temporalOffset));
            out.U8(static_cast<uint8_t>(entry.keyFrameOffset));
            out.U8(entry.flags);
            out.U64(entry.streamOffset);
            // Entries must all have the length that sliceCount announces, so missing slice offsets
            // are filled with 0.
            for (uint8_t s = 0; s < sliceCount; ++s)
                out.U32(s < entry.sliceOffsets.size() ? entry.sliceOffsets[s] : 0);
        }
    }
    return out.Bytes();
}

void IndexTableHelper::Clear() {
    segments_.clear();
    dropped_segments_ = 0;
    edit_rate_ = {};
    constant_edit_unit_size_ = 0;
    // The essence size goes too: until it is set again, an open-ended constant-size index has no
    // known end.
    essence_data_size_ = 0;
}

void IndexTableHelper::AddSegment(IndexTableSegment segment) {
    // GetEditUnit indexes the entries without a range check of its own and needs indexDuration to
    // be no larger than their number. A duration of 250 with 100 entries becomes 100.
    if (segment.editUnitByteCount == 0 &&
        segment.indexEntries.size() < static_cast<size_t>(segment.indexDuration)) {
        // A segment that promises more entries than it holds is only as long as its entries.
        segment.indexDuration = static_cast<int64_t>(segment.indexEntries.size());
    }
    if (!edit_rate_.IsValid())
        edit_rate_ = segment.indexEditRate;
    if (segment.editUnitByteCount > 0)
        constant_edit_unit_size_ = segment.editUnitByteCount;
    // A segment whose start is already held replaces the old one, so an index repeated in several
    // partitions, or read again by UpdateIndexTable, does not pile up.
    auto same_start = std::find_if(segments_.begin(), segments_.end(), [&](const IndexTableSegment& held) {
        return held.indexStartPosition == segment.indexStartPosition;
    });
    if (same_start != segments_.end()) {
        *same_start = std::move(segment);
    } else {
        segments_.push_back(std::move(segment));
    }
    std::sort(segments_.begin(), segments_.end(), [](const IndexTableSegment& a, const IndexTableSegment& b) {
        return a.indexStartPosition < b.indexStartPosition;
    });
}

// Steps over the partition pack and the header metadata, then adds the index segments that follow.
// False can mean a different IndexSID, a key that could not be read, or a table that is still
// incomplete; segments added before that stay.
bool IndexTableHelper::ReadPartitionIndex(File& file, Partition& partition, uint32_t index_sid) {
    if (partition.indexSID != index_sid || index_sid == 0)
        return false;
    file.seek(file.positionOf(partition));
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!file.readKL(&key, &length_size, &length))
        return false;
    file.skip(length);
    if (!file.readNextNonFillerKL(&key, &length_size, &length))
        return false;
    if (partition.headerByteCount > 0) {
        // The file stands at the value, so the key began 16 bytes plus the length field earlier:
        // at 1020 with a 4-byte length field, that is 1000. headerByteCount is counted from this
        // key.
        partition.headerMarkInPos = file.tell() - 16 - length_size;
        file.seek(OffsetAfter(partition.headerMarkInPos, partition.headerByteCount));
        if (!file.readNextNonFillerKL(&key, &length_size, &length))
            return false;
    }
    partition.indexMarkInPos = file.tell() - 16 - length_size;
    // Without a byte count, the loop ends at the first key that is neither fill nor an index
    // segment, or when no further key can be read.
    const int64_t end = partition.indexByteCount > 0
                            ? OffsetAfter(partition.indexMarkInPos, partition.indexByteCount)
                            : INT64_MAX;
    bool found = false;
    for (;;) {
        if (IsFillKey(key)) {
            file.skip(length);
        } else if (key.EqualsIgnoringVersion(keys::kIndexTableSegment)) {
            // The call stands left of the || so that it runs for later segments too. The other way
            // round, once one was found the next value would be neither read nor skipped, and its
            // bytes would be taken for a key.
            found = ReadIndexTableSegment(file, length, index_sid) || found;
        } else {
            break;
        }
        if (file.tell() >= end || !file.readKL(&key, &length_size, &length))
            break;
    }
    if (!found)
        MXFL_WARN("Failed to find an index table segment in partition with IndexSID = %u\n", index_sid);
    return IsComplete();
}

bool IndexTableHelper::ReadIndexTableSegment(File& file, uint64_t length, uint32_t index_sid) {
    const int64_t position = file.tell();
    // A value cut short by the end of the file is data not there yet: that failure goes to the caller.
    const std::vector<uint8_t> value = file.readValue(length);
    IndexTableSegment segment;
    // The value has been consumed in full, so the file already stands behind it and the caller's
    // loop can go on after a dropped segment.
    try {
        segment = IndexTableSegment::Parse(value.data(), value.size());
        segment.Validate();
    } catch (const MXFException& error) {
        // One bad segment must not cost the rest of the index: its edit units are found by their packages.
        MXFL_WARN("Dropped a corrupt index table segment at file position 0x%llx: %s\n",
                  static_cast<unsigned long long>(position), error.what());
        ++dropped_segments_;
        return false;
    }
    if (segment.indexSID != index_sid)
        return false;
    AddSegment(std::move(segment));
    return true;
}

// Adds to the segments already held, without clearing them first. The result of ReadPartitionIndex
// is ignored, so a partition that yields false does not stop the ones after it; an exception does.
void IndexTableHelper::ExtractIndexTable(File& file,
                                         const std::vector<std::unique_ptr<Partition>>& partitions,
                                         uint32_t index_sid) {
    for (const auto& partition : partitions) {
        if (partition->indexSID == index_sid && partition->indexSID != 0)
            ReadPartitionIndex(file, *partition, index_sid);
    }
}

bool IndexTableHelper::UpdateIndexTable(File& file,
                                        const std::vector<std::unique_ptr<Partition>>& old_partitions,
                                        const std::vector<std::unique_ptr<Partition>>& partitions,
                                        uint32_t index_sid) {
    try {
        // A constant-size index is thrown away and read again from all partitions; one with
        // entries is extended from the changed partitions only.
        if (constant_edit_unit_size_ != 0) {
            Clear();
            ExtractIndexTable(file, partitions, index_sid);
            return IsComplete();
        }
        for (size_t i = 0; i < partitions.size(); ++i) {
            // Partitions are compared by their place in the list. If 3 old ones are unchanged and
            // 2 were appended, only places 3 and 4 are read.
            const bool unchanged = i < old_partitions.size() && old_partitions[i]->sameAs(*partitions[i]);
            if (!unchanged && partitions[i]->indexSID == index_sid)
                ReadPartitionIndex(file, *partitions[i], index_sid);
        }
    } catch (const std::exception& error) {
        MXFL_ERROR("\nERROR: %s Failed to update index table - Cleaning index segments...\n",
                   "bmx::IndexTableHelper::UpdateIndexTable");
        MXFL_ERROR("%s\n", error.what());
        // Some partitions may have been merged and others not, so the table is emptied rather than
        // left half updated. The caller still gets the exception.
        Clear();
        throw;
    }
    return IsComplete();
}

int64_t IndexTableHelper::GetDuration() const {
    if (segments_.empty())
        return 0;
    if (constant_edit_unit_size_ > 0 && essence_data_size_ > 0) {
        // A constant-size index with duration 0 covers all the essence there is.
        const IndexTableSegment& last = segments_.back();
        if (last.indexDuration == 0)
            return essence_data_size_ / constant_edit_unit_size_;
    }
    const IndexTableSegment& last = segments_.back();
    return last.indexStartPosition + last.indexDuration;
}

// Goes down from the highest start, so the first segment starting at or before the position
// decides. With segments covering 0-99 and 150-249, position 120 falls in the gap and gives null.
// The pointer leads into segments_ and must not be kept across a change to the table.
const IndexTableSegment* IndexTableHelper::SegmentFor(int64_t position) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (position >= it->indexStartPosition) {
            if (it->editUnitByteCount > 0 && it->indexDuration == 0)
                return &*it;
            if (position < it->indexStartPosition + it->indexDuration)
                return &*it;
            return nullptr;
        }
    }
    return nullptr;
}

bool IndexTableHelper::GetEditUnit(int64_t position, EditUnitInfo* info) const {
    if (position < 0)
        return false;
    const IndexTableSegment* segment = SegmentFor(position);
    if (!segment)
        return false;
    const int64_t relative = position - segment->indexStartPosition;
    *info = EditUnitInfo{};
    if (segment->editUnitByteCount > 0) {
        // Stopping one unit short of the limit leaves room for adding the size to the offset below
        // without overflow.
        if (position >= INT64_MAX / segment->editUnitByteCount)
            return false;
        // The offset counts from position 0 of the stream, not from the segment's start.
        info->streamOffset = position * segment->editUnitByteCount;
        info->size = segment->editUnitByteCount;
        info->flags = kRandomAccessFlag;
        if (essence_data_size_ > 0 && info->streamOffset + info->size > essence_data_size_)
            return false;
        return true;
    }
    const IndexEntry& entry = segment->indexEntries[static_cast<size_t>(relative)];
    info->streamOffset = static_cast<int64_t>(entry.streamOffset);
    info->temporalOffset = entry.temporalOffset;
    info->keyFrameOffset = entry.keyFrameOffset;
    info->flags = entry.flags;
    // The size is the distance to whatever comes next. Offsets 0, 500 and 900 in 1200 bytes of
    // essence give sizes 500, 400 and 300.
    const IndexTableSegment* following = SegmentFor(position + 1);
    if (static_cast<size_t>(relative + 1) < segment->indexEntries.size()) {
        info->size =
            static_cast<int64_t>(segment->indexEntries[relative + 1].streamOffset) - info->streamOffset;
    } else if (following && following != segment && following->editUnitByteCount == 0 &&
               !following->indexEntries.empty()) {
        // This segment starts exactly at position + 1, because a lower start would have been
        // chosen for position itself. Its first entry is therefore the next unit.
        info->size = static_cast<int64_t>(following->indexEntries.front().streamOffset) - info->streamOffset;
    } else if (essence_data_size_ > info->streamOffset) {
        info->size = essence_data_size_ - info->streamOffset;
    } else {
        // -1 marks an unknown size. The lookup still succeeds, since the offset is known, so
        // callers have to check for it.
        info->size = -1;
    }
    return info->size != 0 && info->size >= -1;
}

// Finds the highest indexed position below the given one, stepping over gaps. With segments
// covering 0-99 and 150-249, position 150 gives 99 and 200 gives 199; -1 means there is none.
int64_t IndexTableHelper::LastIndexedBefore(int64_t position) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (it->indexStartPosition >= position)
            continue;
        if (it->editUnitByteCount > 0 && it->indexDuration == 0)
            return position - 1;
        if (it->indexDuration > 0)
            return std::min(it->indexStartPosition + it->indexDuration, position) - 1;
    }
    return -1;
}

int64_t IndexTableHelper::GetEditUnitZeroSize() const {
    EditUnitInfo info;
    // An unknown size is reported as 0, just like a missing unit.
    if (!GetEditUnit(0, &info) || info.size < 0)
        return 0;
    return info.size;
}

int64_t IndexTableHelper::KeyFrameOf(int64_t stored) const {
    // The mxfl:: prefix is needed because this member hides the free function of the same name.
    // Units outside the index are passed on as nullopt.
    return mxfl::KeyFrameOf(stored, [this](int64_t unit) -> std::optional<KeyFrameFacts> {
        EditUnitInfo info;
        if (!GetEditUnit(unit, &info))
            return std::nullopt;
        return KeyFrameFacts{info.flags, info.keyFrameOffset};
    });
}

// Gives the distance back to the key frame that must be decoded first, as zero or a negative
// number. Position 10 with temporal offset 2 is stored at 12; if the key frame of 12 is 6, the
// result is 6 - 10 = -4. Unindexed units give 0.
int64_t IndexTableHelper::GetPrecharge(int64_t position) const {
    EditUnitInfo display;
    if (!GetEditUnit(position, &display))
        return 0;
    const int64_t stored = position + display.temporalOffset;
    EditUnitInfo coded;
    // Only the existence of the stored unit matters here; coded is not used further.
    if (!GetEditUnit(stored, &coded))
        return 0;
    const int64_t key_frame = KeyFrameOf(stored);
    return key_frame < position ? key_frame - position : 0;
}

}  // namespace mxfl
