#pragma once
// Where the pictures of a long-GOP MXF track are shown, read from their own bytes, for edit units no index
// describes; and, from that, how much of a file cut inside a group of pictures is shown whole. Both MXF
// demultiplexers of this build use it, so a cut recording ends at the same frame whichever reads it.
// This build's own header, beside the SDK's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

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
// stored unit is shown there, or that none is. A place is kept until the caller forgets it; of the group
// being read only what its order still needs, however long the group is.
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
    // Forgets the places before `before`, or outside [first, end).
    void Forget(int64_t before);
    void Keep(int64_t first, int64_t end);
    // After End: where the last group's run of shown places first misses a picture (a file cut inside that
    // group holds some of its pictures only); empty when the last group is whole or its order unread.
    std::optional<int64_t> FirstMissingOfLastGroup() const;
    // What the order holds: places known, units still to be placed, places of the group beyond a gap.
    size_t HeldEntries() const;
    // Whether the group being read began at `stored`, with that unit's order count read.
    bool ReadsAGroupFrom(int64_t stored) const;

private:
    explicit StoredPictureOrder(std::unique_ptr<PictureOrder> order);
    void StartGroup(int64_t key);
    // Places the units of the group being read whose places are known for good, or all of them when the
    // group has ended.
    void PlaceUnits(bool group_ended);
    void Fill(int64_t display);

    std::unique_ptr<PictureOrder> order_;
    int64_t next_ = -1;
    int64_t groupStart_ = -1;
    std::vector<int64_t> unplaced_;  // of the group being read
    // The group being read: its first place not known to be shown, the places known beyond it, and
    // whether a place was left free for longer than any reordering allows.
    int64_t filled_ = -1;
    std::set<int64_t> ahead_;
    bool gapForGood_ = false;
    bool groupPlaced_ = false;
    std::optional<int64_t> lastGroupMissing_;
    std::map<int64_t, int64_t> storedOfDisplay_;
};

// The bytes of the picture a read left in the track's frame buffer; empty when there is none.
std::pair<const uint8_t*, size_t> PictureBytesOf(mxfl::MXFTrackReader* track);

// The edit units of a file taken as finished (its writer stopped without a footer) that are shown whole:
// every unit that can be read, at least `at_least`, but no further than the first place of its last group of
// pictures whose picture the file does not hold. The units are read from the key picture of the group before
// the one the index ends in (`indexed` units), so that the order of the last group's pictures is known from
// its start, or from a key picture further back where that order cannot be read there. `key_frame_of` answers
// the stored unit decoding a stored unit starts from, however far back its group's key picture lies. Every
// track is read while counting and left as it was switched; the reader is left where the count ended.
int64_t WholeEditUnitsOfFinishedFile(mxfl::MXFFileReader& reader, int64_t indexed, int64_t at_least,
                                     const std::function<int64_t(int64_t stored)>& key_frame_of);

}  // namespace codecsdk
