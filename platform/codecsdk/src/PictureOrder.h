#pragma once
// Which picture a coded frame carries, in display order. Coded frames are numbered as they
// are fed (counted from a reset); a decoder hands its pictures out in display order, each
// tagged with the number of the frame that carried it. Within a group that begins at an
// intra picture (or, for MPEG-2, a GOP header) the coded frames cover the same run of
// display places as their coded places, so a picture's display place is the group's first
// coded number plus its distance from the group's earliest picture by the stream's own
// order count (MPEG-2 temporal reference, which a GOP header starts at 0; AVC picture
// order count, in steps of the smallest difference the group shows). A frame the decoder
// refuses, or whose header cannot be read, therefore leaves a gap instead of shifting the
// pictures after it.

#include <cstdint>
#include <map>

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
    };
    // Notes coded frame `index` (indexes grow by one per frame fed).
    CodedPicture Note(int64_t index, const uint8_t* data, size_t size);
    static constexpr int64_t kUnknownPlace = -1;

    // The display place of the picture coded frame `index` carried; kUnknownPlace when its
    // order could not be read.
    int64_t DisplayPlace(int64_t index);

private:
    struct OrderFacts {
        bool startsGroup = false;
        bool gopHeader = false;
        bool known = false;
        int64_t count = 0;
        CodedPicture picture;
    };
    struct Coded {
        int64_t group = 0;
        bool known = false;
        int64_t key = 0;
    };

    OrderFacts ReadMpeg2(const uint8_t* data, size_t size) const;
    OrderFacts ReadAvc(const uint8_t* data, size_t size);
    void Forget(int64_t before);
    bool CountIsUnique(const Coded& coded) const;

    AVCodecID m_codec;
    AVCodecContext* m_parserContext = nullptr;
    AVCodecParserContext* m_parser = nullptr;
    std::map<int64_t, Coded> m_coded;
    struct Group {
        bool countsFromZero = false;
        std::vector<int64_t> keys;
    };
    std::map<int64_t, Group> m_groups;  // by the group's first coded number
    int64_t m_group = -1;
};

}  // namespace codecsdk
