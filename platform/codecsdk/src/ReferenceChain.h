#pragma once
// Which pictures were decoded whole from whole references. A picture that is lost (its
// coded frame never reached the decoder, or the decoder found no picture in it) or that
// the decoder had to conceal is damaged; so is every picture predicted from a damaged
// one, until a key picture starts a new chain. libavcodec decodes such pictures from
// whatever references it still holds and says nothing, so what it shows is not the
// frame's picture: the caller shows the picture before in its place instead.
//
// Coded frames are noted in decoding order. A lost frame's kind cannot be read: it
// counts as a reference, unless what follows shows it was not one: a picture that nothing
// refers to, shown before the newest reference, belongs to that reference's run of such
// pictures, so nothing lost before it was a reference; and the next reference comes
// after the newest one's run, so when the frames coded between the two number the frames
// shown between the newest reference and the one before it, the lost ones were of that run.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace codecsdk {

enum class PictureKind {
    Unknown,       // nothing readable: lost or overwritten
    Key,           // an intra picture that later pictures may start from
    Reference,     // predicted, and referred to by later pictures
    NonReference,  // predicted from the references around it; nothing refers to it
};

// How the group a key picture starts links to the pictures coded before it.
enum class GroupLink {
    Open,    // the pictures shown before the key refer to the reference coded before it too
    Closed,  // nothing in the group refers to anything before the key
    Broken,  // an edit removed what the pictures shown before the key refer to: they cannot be whole
};

class ReferenceChain {
public:
    // `placeOf(i)`: the frame coded frame i is shown on, or -1 when that is not known.
    explicit ReferenceChain(std::function<int64_t(int64_t)> placeOf) : m_placeOf(std::move(placeOf)) {}

    void Reset();
    // Notes coded frame `index`; `link` counts for a key picture only.
    void Note(int64_t index, PictureKind kind, GroupLink link);
    // The decoder refused the coded frame or concealed its picture.
    void MarkDamaged(int64_t index);
    // Whether the picture coded frame `index` carried is whole.
    bool Whole(int64_t index) const;

private:
    static constexpr int64_t kNone = -1;
    struct Unit {
        PictureKind kind = PictureKind::Unknown;
        bool damaged = false;
        bool inheritsDamage = false;  // a reference was already damaged when it was noted
        int64_t references[2] = {kNone, kNone};
    };

    bool ShownBefore(int64_t earlier, int64_t later) const;
    bool IsReadReference(int64_t index) const;
    void ResolveLost(int64_t lastLost, PictureKind kind, int64_t index);
    void SetReferences(Unit& unit, int64_t index);
    void Forget(int64_t before);

    std::function<int64_t(int64_t)> m_placeOf;
    std::map<int64_t, Unit> m_units;
    int64_t m_newest = kNone;            // the newest reference, in decoding order
    int64_t m_older = kNone;             // the one before it
    GroupLink m_link = GroupLink::Open;  // how the group of the newest reference, a key, links back
    int64_t m_firstLost = kNone;         // lost frames since the last readable one start here
};

}  // namespace codecsdk
