// The key frame of every stored picture, found through the index's one-byte key-frame offset, for groups of
// pictures the byte cannot reach across: clamped to -128 as our writer writes it, its low byte as ffmpeg's
// muxer writes it, across index segments, and for indexes that flag no key frames or give no offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

#include "mxfl/IndexTable.h"

namespace {

using namespace mxfl;

constexpr uint8_t kKey = kRandomAccessFlag | kSequenceHeaderFlag;
constexpr uint8_t kP = 0x22, kB = 0x33;

struct Picture {
    int64_t key;  // the stored unit its decoding starts from
    uint8_t flags;
};

// Stored pictures in groups of `gop`: a key picture, then P pictures each followed by `b_frames` B ones.
std::vector<Picture> Groups(int gop, int b_frames, int count) {
    std::vector<Picture> pictures;
    for (int s = 0; s < count; ++s) {
        const int in_group = s % gop;
        const uint8_t flags = in_group == 0 ? kKey : (in_group - 1) % (b_frames + 1) == 0 ? kP : kB;
        pictures.push_back({s - in_group, flags});
    }
    return pictures;
}

struct OffsetCase {
    const char* name;
    std::vector<Picture> pictures;
    std::function<int8_t(int64_t distance)> written;  // the offset a writer writes for key - stored
    std::function<uint8_t(const Picture&)> flags;     // the flags it writes
};

int8_t Clamped(int64_t distance) {
    return static_cast<int8_t>(std::max<int64_t>(distance, -128));
}
int8_t LowByte(int64_t distance) {
    return static_cast<int8_t>(static_cast<uint8_t>(distance & 0xff));
}
uint8_t AsGiven(const Picture& picture) {
    return picture.flags;
}

const OffsetCase kCases[] = {
    {"OurWriterGop300", Groups(300, 2, 700), Clamped, AsGiven},
    {"OurWriterGop1000", Groups(1000, 0, 2100), Clamped, AsGiven},
    {"FfmpegGop300", Groups(300, 2, 700), LowByte, AsGiven},
    {"FfmpegGop1000", Groups(1000, 2, 2100), LowByte, AsGiven},
    // An index that flags nothing keeps its offsets' word, as before.
    {"UnflaggedShortGops", Groups(12, 2, 60), Clamped, [](const Picture&) { return uint8_t{0}; }},
    // An index that gives no offsets: its flags lead to the key frame.
    {"NoOffsets", Groups(300, 2, 700), [](int64_t) { return int8_t{0}; }, AsGiven},
};

void PrintTo(const OffsetCase& test, std::ostream* out) {
    *out << test.name;
}

class MxfKeyFrameOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(MxfKeyFrameOffset, EveryStoredPictureFindsTheKeyFrameItDecodesFrom) {
    const OffsetCase& test = GetParam();
    // Two segments, as two body partitions index them, split inside a group.
    IndexTableHelper index;
    const size_t split = test.pictures.size() * 2 / 3;
    for (const auto& [start, end] : {std::pair<size_t, size_t>{0, split}, {split, test.pictures.size()}}) {
        IndexTableSegment segment;
        segment.indexEditRate = {25, 1};
        segment.indexStartPosition = static_cast<int64_t>(start);
        segment.indexDuration = static_cast<int64_t>(end - start);
        for (size_t s = start; s < end; ++s) {
            IndexEntry entry;
            entry.flags = test.flags(test.pictures[s]);
            entry.keyFrameOffset = test.written(test.pictures[s].key - static_cast<int64_t>(s));
            entry.streamOffset = 1000 * s;
            segment.indexEntries.push_back(entry);
        }
        index.AddSegment(segment);
    }
    for (size_t s = 0; s < test.pictures.size(); ++s) {
        const auto stored = static_cast<int64_t>(s);
        ASSERT_EQ(index.KeyFrameOf(stored), test.pictures[s].key) << "stored unit " << s;
        // Pictures without reordering: the precharge reaches back to the same key frame.
        EXPECT_EQ(index.GetPrecharge(stored), test.pictures[s].key - stored) << "stored unit " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, MxfKeyFrameOffset, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

// A leading B picture of an open GOP decodes from the key picture before its own; ffmpeg's muxer points its
// offset there, and flags no open-GOP I picture for random access.
TEST(MxfKeyFrameOffsetOpenGop, AnOffsetToAnUnflaggedIntraPictureIsTaken) {
    IndexTableSegment segment;
    segment.indexEditRate = {25, 1};
    // I0 P1 B2 B3 | I4 B5 B6 P7: B5 and B6 lean on P1.
    const uint8_t flags[] = {kKey, kP, kB, kB, kSequenceHeaderFlag, kB, kB, kP};
    const int8_t offsets[] = {0, -1, -2, -3, 0, -5, -6, -3};
    segment.indexDuration = 8;
    for (int s = 0; s < 8; ++s) {
        IndexEntry entry;
        entry.flags = flags[s];
        entry.keyFrameOffset = offsets[s];
        entry.streamOffset = 1000 * static_cast<uint64_t>(s);
        segment.indexEntries.push_back(entry);
    }
    IndexTableHelper index;
    index.AddSegment(segment);
    const int64_t expected[] = {0, 0, 0, 0, 4, 0, 0, 4};
    for (int64_t s = 0; s < 8; ++s)
        EXPECT_EQ(index.KeyFrameOf(s), expected[s]) << "stored unit " << s;
}

}  // namespace
