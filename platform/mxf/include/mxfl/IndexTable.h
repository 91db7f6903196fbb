// Index table segments (constant and variable edit-unit sizes) and the helper that joins them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "mxfl/Types.h"

namespace mxfl {

class File;
class Partition;

struct IndexEntry {
    int8_t temporalOffset = 0;
    int8_t keyFrameOffset = 0;
    uint8_t flags = 0;
    uint64_t streamOffset = 0;
    std::vector<uint32_t> sliceOffsets;
};

struct DeltaEntry {
    int8_t posTableIndex = 0;
    uint8_t slice = 0;
    uint32_t elementDelta = 0;
};

// Flags of an index entry.
constexpr uint8_t kRandomAccessFlag = 0x80;
constexpr uint8_t kSequenceHeaderFlag = 0x40;
// A picture predicted from others (forward, backward, and the picture-type bits of a P or B picture).
constexpr uint8_t kPredictionFlags = 0x33;

// What finding a stored picture's key frame needs of its index entry.
struct KeyFrameFacts {
    uint8_t flags = kRandomAccessFlag;
    int8_t keyFrameOffset = 0;
};

// The stored edit unit that decoding the picture stored at `stored` starts from. The index gives it as a
// key-frame offset of one signed byte, which a group of pictures longer than 128 cannot hold: our writer
// clamps the offset to -128, ffmpeg's muxer keeps its low byte (a positive value, or one that falls short).
// Either way the unit the offset points at lies between the true key frame and the picture, so the offset is
// taken only where it points at a picture that can start decoding (flagged for random access, or predicted
// from none); from a predicted one that picture's own offset is followed on, a positive offset taken as 256
// less and a zero one as a step back. `facts_of(p)` answers an optional<KeyFrameFacts> of stored unit p,
// empty where the index does not reach: the search ends there.
template <typename FactsOf>
int64_t KeyFrameOf(int64_t stored, FactsOf&& facts_of) {
    // Far more steps than any group of pictures of a writer takes; a way that never reaches a key frame (an
    // index that flags none) costs no more.
    constexpr int kMaxSteps = 4096;
    int64_t at = stored;
    for (int step = 0; step < kMaxSteps && at >= 0; ++step) {
        const auto facts = facts_of(at);
        if (!facts)
            return at;
        const int offset = facts->keyFrameOffset;
        const bool starts_decoding =
            (facts->flags & kRandomAccessFlag) != 0 || (facts->flags & kPredictionFlags) == 0;
        // The picture asked for is its own key frame only when its offset says so.
        if (starts_decoding && (at != stored || offset == 0))
            return at;
        at += offset < 0 ? offset : offset > 0 ? offset - 256 : -1;
    }
    return std::max<int64_t>(at, 0);
}

class IndexTableSegment {
public:
    UUID instanceUID;
    Rational indexEditRate;
    int64_t indexStartPosition = 0;
    int64_t indexDuration = 0;
    uint32_t editUnitByteCount = 0;
    uint32_t indexSID = 0;
    uint32_t bodySID = 0;
    uint8_t sliceCount = 0;
    uint8_t posTableCount = 0;
    std::vector<DeltaEntry> deltaEntries;
    std::vector<IndexEntry> indexEntries;

    // Parses a segment value (static local tags); throws MXFException for malformed or oversized arrays.
    static IndexTableSegment Parse(const uint8_t* value, uint64_t size);
    // Throws MXFException for values no edit unit can be found by (an invalid rate, stream offsets that do
    // not increase, a variable-size segment without entries).
    void Validate() const;
    std::vector<uint8_t> Serialize() const;
};

struct EditUnitInfo {
    int64_t streamOffset = 0;  // offset in the essence container
    int64_t size = 0;          // -1 when the size is not known yet (the last indexed unit of a growing file)
    int8_t temporalOffset = 0;
    int8_t keyFrameOffset = 0;
    uint8_t flags = 0;
};

class IndexTableHelper {
public:
    void Clear();
    // Adds a segment; one that starts where a held one starts replaces it.
    void AddSegment(IndexTableSegment segment);

    // Reads the index segment value of `length` bytes at the file position and adds it when it belongs to
    // `index_sid`; answers whether it was added. A corrupt segment is dropped with a warning (and counted);
    // a value cut short by the end of the file throws.
    bool ReadIndexTableSegment(File& file, uint64_t length, uint32_t index_sid);
    // Reads every index segment with `index_sid` in one partition; answers whether the helper holds
    // segments afterwards.
    bool ReadPartitionIndex(File& file, Partition& partition, uint32_t index_sid);
    // Reads the segments of all partitions.
    void ExtractIndexTable(File& file, const std::vector<std::unique_ptr<Partition>>& partitions,
                           uint32_t index_sid);
    // Reads the segments of partitions that are new or differ from the old list (a constant edit-unit
    // size re-reads everything); answers whether the helper holds segments. A failure leaves the helper
    // empty and is thrown on.
    bool UpdateIndexTable(File& file, const std::vector<std::unique_ptr<Partition>>& old_partitions,
                          const std::vector<std::unique_ptr<Partition>>& partitions, uint32_t index_sid);

    bool IsComplete() const { return !segments_.empty(); }
    int64_t GetDuration() const;
    Rational GetEditRate() const { return edit_rate_; }
    uint32_t GetConstantEditUnitSize() const { return constant_edit_unit_size_; }
    void SetConstantEditUnitSize(uint32_t size) { constant_edit_unit_size_ = size; }
    void SetEssenceDataSize(int64_t size) { essence_data_size_ = size; }
    int64_t GetEssenceDataSize() const { return essence_data_size_; }
    // The size the index gives for edit unit 0 (0 when unknown).
    int64_t GetEditUnitZeroSize() const;

    // Looks up an edit unit; false when no segment covers it.
    bool GetEditUnit(int64_t position, EditUnitInfo* info) const;
    // The stored edit unit decoding the one stored at `stored` starts from (see mxfl::KeyFrameOf).
    int64_t KeyFrameOf(int64_t stored) const;
    // The precharge of a displayed position: 0 or the negative number of edit units before it from which
    // decoding must start.
    int64_t GetPrecharge(int64_t position) const;
    const std::vector<IndexTableSegment>& Segments() const { return segments_; }
    // Segments dropped as corrupt since the last Clear.
    int GetDroppedSegmentCount() const { return dropped_segments_; }
    // The largest indexed edit unit before `position`, -1 when none is.
    int64_t LastIndexedBefore(int64_t position) const;

private:
    const IndexTableSegment* SegmentFor(int64_t position) const;
    std::vector<IndexTableSegment> segments_;
    Rational edit_rate_;
    uint32_t constant_edit_unit_size_ = 0;
    int64_t essence_data_size_ = 0;
    int dropped_segments_ = 0;
};

}  // namespace mxfl
