// What the reader makes of damaged files: a damaged edit unit is skipped, a corrupt index segment is
// dropped and its units found by their content packages, a footer still being written leaves the frames
// before it readable, and a start time code from the file cannot overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "MxfTestSupport.h"
#include "mxfl/Bytes.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/FileFactory.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

struct Klv {
    size_t position;
    UL key;
    size_t valueStart;
    size_t valueEnd;
};

std::vector<Klv> WalkKlvs(const std::vector<uint8_t>& bytes) {
    std::vector<Klv> klvs;
    size_t position = 0;
    while (position + 17 <= bytes.size()) {
        Klv klv;
        klv.position = position;
        std::copy(bytes.begin() + position, bytes.begin() + position + 16, klv.key.b.begin());
        uint64_t length = 0;
        const int used = DecodeBER(bytes.data() + position + 16, bytes.size() - position - 16, &length);
        if (used <= 0)
            break;
        klv.valueStart = position + 16 + used;
        klv.valueEnd = klv.valueStart + length;
        klvs.push_back(klv);
        position = klv.valueEnd;
    }
    return klvs;
}

class MxfReaderRepair : public ::testing::Test {
protected:
    static constexpr int kFrames = 12;

    void SetUp() override {
        WriterPictureTrack picture;
        picture.type = AVC_HIGH;
        picture.width = 320;
        picture.height = 240;
        settings_.picture = picture;
        settings_.sounds = {{2, 16, 48000}};
        for (int i = 0; i < kFrames; ++i) {
            mxftest::EncodedFrame frame;
            frame.data = mxftest::MakePcm(300 + i * 37, 1, 8, i);
            frame.key = true;
            fixture_.video.push_back(frame);
            fixture_.sound.push_back({mxftest::MakePcm(1920, 2, 16, 100 + i)});
        }
        auto bytes = std::make_shared<MemoryBytes>();
        File file(std::make_unique<MemoryMXFFile>(bytes));
        mxftest::WriteFile(file, settings_, fixture_, 4);
        complete_ = bytes->Copy();
        for (const Klv& klv : WalkKlvs(complete_)) {
            if (IsEssenceElementKey(klv.key) && TrackNumberOfKey(klv.key) == TrackNumberOfKey(PictureKey()))
                pictures_.push_back(klv);
        }
        ASSERT_EQ(pictures_.size(), static_cast<size_t>(kFrames));
    }

    UL PictureKey() {
        for (const Klv& klv : WalkKlvs(complete_)) {
            if (IsEssenceElementKey(klv.key))
                return klv.key;
        }
        return {};
    }

    // Opens the bytes and reads to the end: the positions of the pictures delivered, each checked against
    // the picture written there.
    std::vector<int64_t> ReadPictures(const std::vector<uint8_t>& bytes, MXFFileReader* reader) {
        factory_.Put("probe.mxf", std::make_shared<MemoryBytes>(bytes));
        reader->SetFileFactory(&factory_);
        std::vector<int64_t> positions;
        if (reader->Open("probe.mxf") != MXFFileReader::MXF_RESULT_SUCCESS)
            return positions;
        while (reader->Read(1) == 1 && positions.size() < 100) {
            FrameBuffer* buffer = reader->GetTrackReader(0)->GetFrameBuffer();
            while (auto frame = buffer->PopFrame()) {
                positions.push_back(frame->position);
                if (std::find(damaged_.begin(), damaged_.end(), frame->position) == damaged_.end()) {
                    EXPECT_EQ(frame->data, fixture_.video.at(frame->position).data)
                        << "at " << frame->position;
                }
            }
        }
        return positions;
    }

    static std::vector<int64_t> AllBut(std::initializer_list<int64_t> missing) {
        std::vector<int64_t> positions;
        for (int64_t i = 0; i < kFrames; ++i) {
            if (std::find(missing.begin(), missing.end(), i) == missing.end())
                positions.push_back(i);
        }
        return positions;
    }

    // Units whose picture may arrive damaged or empty.
    std::vector<int64_t> damaged_;
    OP1aWriterSettings settings_;
    mxftest::Fixture fixture_;
    MemoryMXFFileFactory factory_;
    std::vector<uint8_t> complete_;
    std::vector<Klv> pictures_;  // the picture element of each content package
};

// A damaged unit keeps its place: its picture arrives as far as it could be read, or empty.
TEST_F(MxfReaderRepair, DamagedEditUnitsAreReplaced) {
    struct Case {
        const char* name;
        size_t from, to;  // zeroed byte range
        std::vector<int64_t> damaged;
    };
    const std::vector<Case> cases = {
        {"one whole package", pictures_[5].position, pictures_[6].position, {5}},
        {"the keys of one package", pictures_[3].position, pictures_[3].valueStart, {3}},
        {"from one picture into the next",
         pictures_[6].valueStart + 10,
         pictures_[7].valueStart + 10,
         {6, 7}},
    };
    for (const Case& test : cases) {
        std::vector<uint8_t> bytes = complete_;
        std::fill(bytes.begin() + test.from, bytes.begin() + test.to, 0);
        damaged_ = test.damaged;
        MXFFileReader reader;
        EXPECT_EQ(ReadPictures(bytes, &reader), AllBut({})) << test.name;
        EXPECT_FALSE(reader.ReadError()) << test.name;
    }
}

TEST_F(MxfReaderRepair, CorruptIndexSegmentIsDroppedAndItsUnitsFoundByTheirPackages) {
    const uint16_t entries_tag = ItemDefinition(Item::IndexEntryArray).static_tag;
    const uint16_t rate_tag = ItemDefinition(Item::IndexEditRate).static_tag;
    std::vector<Klv> segments;
    for (const Klv& klv : WalkKlvs(complete_)) {
        if (klv.key.EqualsIgnoringVersion(keys::kIndexTableSegment))
            segments.push_back(klv);
    }
    ASSERT_GE(segments.size(), 3u);
    struct Case {
        const char* name;
        size_t segment;
        uint16_t tag;
        size_t offset;  // into the item's value
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"entry count beyond the array, first segment", 0, entries_tag, 0, 0xffffffffu},
        {"edit rate 0/0, middle segment", 1, rate_tag, 4, 0},
        {"entry count beyond the array, last segment", segments.size() - 1, entries_tag, 0, 0x10000u},
    };
    for (const Case& test : cases) {
        std::vector<uint8_t> bytes = complete_;
        const Klv& segment = segments[test.segment];
        size_t at = segment.valueStart;
        while (at + 4 <= segment.valueEnd && GetU16(bytes.data() + at) != test.tag)
            at += 4 + GetU16(bytes.data() + at + 2);
        ASSERT_LT(at, segment.valueEnd) << test.name;
        PutU32(bytes.data() + at + 4 + test.offset, test.value);
        MXFFileReader reader;
        EXPECT_EQ(ReadPictures(bytes, &reader), AllBut({})) << test.name;
        EXPECT_EQ(reader.GetDuration(), kFrames) << test.name;
    }
}

TEST_F(MxfReaderRepair, FileWithoutAnyIndexIsReadByItsPackages) {
    std::vector<uint8_t> bytes = complete_;
    for (const Klv& klv : WalkKlvs(complete_)) {
        if (klv.key.EqualsIgnoringVersion(keys::kIndexTableSegment))
            bytes[klv.position + 13] = 0x7f;  // a dark key the reader steps over
    }
    MXFFileReader reader;
    EXPECT_EQ(ReadPictures(bytes, &reader), AllBut({}));
    EXPECT_TRUE(reader.IsComplete());
}

TEST_F(MxfReaderRepair, FileWhoseFooterIsBeingWrittenOpensWithTheFramesBeforeIt) {
    auto bytes = std::make_shared<MemoryBytes>();
    File file(std::make_unique<MemoryMXFFile>(bytes));
    OP1aWriter writer(file, settings_);
    writer.Prepare();
    for (int i = 0; i < kFrames; ++i) {
        if (i > 0 && i % 4 == 0)
            writer.StartBodyPartition();
        writer.WriteContentPackage(fixture_.video[i].data.data(),
                                   static_cast<uint32_t>(fixture_.video[i].data.size()), {},
                                   fixture_.sound[i]);
    }
    const std::vector<uint8_t> before_footer = bytes->Copy();
    writer.Complete();
    const std::vector<uint8_t> finished = bytes->Copy();
    // The footer pack is whole, its index not yet; the header is still the open one.
    const std::vector<Klv> after =
        WalkKlvs(std::vector<uint8_t>(finished.begin() + before_footer.size(), finished.end()));
    ASSERT_FALSE(after.empty());
    std::vector<uint8_t> cut = before_footer;
    cut.insert(cut.end(), finished.begin() + before_footer.size(),
               finished.begin() + before_footer.size() + after.front().valueEnd + 30);
    MXFFileReader reader;
    EXPECT_EQ(ReadPictures(cut, &reader), AllBut({}));
    EXPECT_TRUE(reader.IsGrowing());
}

TEST_F(MxfReaderRepair, StartTimecodeFromTheFileCannotOverflow) {
    settings_.startTimecode = std::numeric_limits<int64_t>::max() - 5;
    auto bytes = std::make_shared<MemoryBytes>();
    File file(std::make_unique<MemoryMXFFile>(bytes));
    mxftest::WriteFile(file, settings_, fixture_, 4);
    MXFFileReader reader;
    factory_.Put("timecode.mxf", bytes);
    reader.SetFileFactory(&factory_);
    ASSERT_EQ(reader.Open("timecode.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    // The sum is taken within one day of time code, where a time code wraps anyway.
    const int64_t day = 25 * 86400;
    const int64_t expected = (settings_.startTimecode % day + 10) % day;
    const Timecode timecode = reader.GetTimecode(10);
    EXPECT_EQ(FramesFromTimecode(timecode), expected);
    EXPECT_EQ(FramesFromTimecode(TimecodeFromFrames(std::numeric_limits<int64_t>::max(), 30, true)),
              std::numeric_limits<int64_t>::max() % (17982 * 144));  // drop-frame 29.97: 17982 per 10 minutes
}

}  // namespace
