#pragma once
// Where the pictures of a long-GOP MXF track are shown, read from their own bytes, for edit units no index
// describes; and, from that, how much of a file cut inside a group of pictures is shown whole. Both MXF
// demultiplexers of this build use it, so a cut recording ends at the same frame whichever reads it.
// This build's own header, beside the SDK's.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace mxfl {
class MXFFileReader;
class MXFTrackInfo;
class MXFTrackReader;
}  // namespace mxfl

namespace codecsdk {

class PictureOrder;

// The display places of stored pictures read from their own bytes (MPEG-2 temporal reference, AVC picture
// order count). Units are noted one after another from a key picture. A group of pictures covers the same
// run of places as of stored units, so once the next group begins, every place before it is settled: which
// stored unit is shown there, or that none is.
class StoredPictureOrder {
public:
    ~StoredPictureOrder();
    StoredPictureOrder(const StoredPictureOrder&) = delete;
    StoredPictureOrder& operator=(const StoredPictureOrder&) = delete;

    // The order of a long-GOP picture track; null for codings whose pictures are shown as stored.
    static std::unique_ptr<StoredPictureOrder> For(const mxfl::MXFTrackInfo* info);

    void Note(int64_t stored, const uint8_t* data, size_t size);
    // The file has no more units: its last group ends with it.
    void End();
    // The stored unit shown at a place, once that is known for good; empty while it is not.
    std::optional<int64_t> StoredAt(int64_t display) const;
    void Forget(int64_t before);
    // After End: where the last group's run of shown places first misses a picture (a file cut inside that
    // group holds some of its pictures only); empty when the last group is whole or its order unread.
    std::optional<int64_t> FirstMissingOfLastGroup() const;

private:
    StoredPictureOrder(std::unique_ptr<PictureOrder> order, bool placed_at_once);
    void Settle(int64_t first, int64_t end);

    std::unique_ptr<PictureOrder> order_;
    bool placedAtOnce_;
    int64_t next_ = -1;
    int64_t groupStart_ = -1;
    int64_t lastGroup_ = -1;
    std::map<int64_t, int64_t> storedOfDisplay_;
};

// The bytes of the picture a read left in the track's frame buffer; empty when there is none.
std::pair<const uint8_t*, size_t> PictureBytesOf(mxfl::MXFTrackReader* track);

// The edit units of a file taken as finished (its writer stopped without a footer) that are shown whole:
// every unit that can be read from `start` on, at least `indexed`, but no further than the first place of
// its last group of pictures whose picture the file does not hold. `start` is the key picture of the group
// the index ends in, so that the order of the pictures read is known from a group's start. Every track is
// read while counting and left as it was switched; the reader is left where the count ended.
int64_t WholeEditUnitsOfFinishedFile(mxfl::MXFFileReader& reader, int64_t start, int64_t indexed);

}  // namespace codecsdk
