#pragma once
// Which picture a coded frame carries, in display order. Coded frames are numbered as they
// are fed (counted from a reset); a decoder hands its pictures out in display order, each
// tagged with the number of the frame that carried it. Within a group the coded frames cover
// the same run of display places as their coded places, so a picture's display place is the
// group's first coded number plus its distance from the group's earliest picture by the
// stream's own order count (MPEG-2 temporal reference, which a GOP header starts at 0; AVC
// picture order count, in the stream's step per frame). A frame the decoder refuses, or whose
// header cannot be read, therefore leaves a gap instead of shifting the pictures after it.
//
// An MPEG-2 group begins at a GOP header or an intra picture. An AVC group begins at a key
// picture (IDR, or a recovery point): a plain I picture, such as an encoder makes of a scene
// cut soon after a key picture, does not start the order counts again, so it stays in its
// key picture's group. Only where nothing was read before it does an intra picture begin a
// group of its own, as after a seek to it.
//
// An AVC stream does not say its step per frame. It is known for sure from a whole group
// (one the next key picture has ended), whose pictures fill their run of places, and from
// any group that has shown more pictures than a decoder may hold back for reordering: a
// place left free between them would need a picture coded after all of them. Until then
// only the key picture's place is known, so a frame never shows another frame's picture.
// What is kept of a group is a summary, and of single frames a bounded window: a group
// may be as long as the stream.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ReferenceChain.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace codecsdk {

class PictureOrder {
public:
    explicit PictureOrder(AVCodecID codec);
    ~PictureOrder();
    PictureOrder(const PictureOrder&) = delete;
    PictureOrder& operator=(const PictureOrder&) = delete;

    void Reset();
    // What a coded frame carries, as far as its headers tell.
    struct CodedPicture {
        PictureKind kind = PictureKind::Unknown;
        GroupLink link = GroupLink::Open;  // for a key: how its group links to what was coded before
        // It begins a group the places can be read from: a key picture, or the first intra picture
        // where no group began at one.
        bool opensGroup = false;
    };
    // Notes coded frame `index` (indexes grow by one per frame fed).
    CodedPicture Note(int64_t index, const uint8_t* data, size_t size);
    static constexpr int64_t kUnknownPlace = -1;

    // The display place of the picture coded frame `index` carried; kUnknownPlace when its
    // order could not be read.
    int64_t DisplayPlace(int64_t index);
    // Whether DisplayPlace(index) stays what it is now, whatever frames come after.
    bool PlaceIsFinal(int64_t index) const;

    // Frames a decoder may hold back to show in display order.
    static constexpr int64_t kMaxReorder = 16;
    // Coded frames behind the newest that are still answered for.
    static constexpr int64_t kMemory = 256;

private:
    struct OrderFacts {
        bool startsGroup = false;
        bool intra = false;
        bool gopHeader = false;
        bool known = false;
        int64_t count = 0;
        CodedPicture picture;
    };
    struct Coded {
        int64_t group = 0;
        bool known = false;
        int64_t count = 0;
    };
    // What the order needs of a group, however long it is.
    struct Group {
        bool countsFromZero = false;
        bool opened = false;                // it began at a picture its places can be read from
        bool idr = false;                   // its key picture's count starts the stream's counting again
        std::optional<int64_t> mostBefore;  // the greatest count of the whole group before it
        int64_t known = 0;                  // pictures whose count was read
        int64_t last = 0;                   // the count read last (MPEG-2: unwrapped)
        int64_t least = 0;
        int64_t most = 0;
        int64_t spacing = 0;  // the greatest common divisor of the counts' distances
        // The counts of the frames in the window, to tell a count given twice.
        std::map<int64_t, int> counts;
    };

    OrderFacts ReadMpeg2(const uint8_t* data, size_t size) const;
    OrderFacts ReadAvc(const uint8_t* data, size_t size);
    void EndGroup(const Group& group);
    void Forget(int64_t before);
    int64_t StepOf(const Group& group) const;
    int64_t OriginOf(const Group& group, int64_t step) const;

    AVCodecID m_codec;
    AVCodecContext* m_parserContext = nullptr;
    AVCodecParserContext* m_parser = nullptr;
    // The picture as the parser reads it: followed by the zeroed padding it may read past the end.
    std::vector<uint8_t> m_padded;
    std::map<int64_t, Coded> m_coded;
    std::map<int64_t, Group> m_groups;  // by the group's first coded number
    int64_t m_group = -1;
    // AVC: the step per frame whole groups showed (0 while none has), and the greatest
    // count of the last whole group (so an open group whose leading pictures are cut off
    // still places its pictures right).
    int64_t m_step = 0;
    std::optional<int64_t> m_mostBefore;
};

}  // namespace codecsdk
