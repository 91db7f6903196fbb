// Growing files, cut files and corrupt files: a clear answer, never a crash or a hang.
#include <gtest/gtest.h>

#include "MxfTestSupport.h"
#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"
#include "mxfl/FileFactory.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

// A small file: synthetic "pictures" of varying sizes (the layer does not look inside) and one sound track.
class MxfInMemory : public ::testing::Test {
protected:
    // With key frames at every fourth position and a partition interval of 4, twelve frames make
    // three equal groups: 0..3, 4..7 and 8..11.
    static constexpr int kFrames = 12;

    // Writes one whole file into memory and keeps its bytes, so a test can damage a copy without
    // touching the disk or another test's data.
    void SetUp() override {
        settings_.editRate = {25, 1};
        WriterPictureTrack picture;
        picture.type = AVC_HIGH;
        picture.width = 320;
        picture.height = 240;
        settings_.picture = picture;
        settings_.sounds = {{2, 16, 48000}};
        for (int i = 0; i < kFrames; ++i) {
            mxftest::EncodedFrame frame;
            // Mono 8-bit sound stands in for a picture, so the sizes run from 100 to 507 bytes.
            // Uneven sizes force the index to carry an offset for each edit unit.
            frame.data = mxftest::MakePcm(100 + i * 37, 1, 8, i);
            frame.pts = i;
            frame.key = i % 4 == 0;
            fixture_.video.push_back(frame);
            // 1920 samples are one frame of sound: 48000 / 25.
            fixture_.sound.push_back({mxftest::MakePcm(1920, 2, 16, 100 + i)});
        }
        factory_.Put("complete.mxf", std::make_shared<MemoryBytes>());
        auto file = factory_.OpenModify("complete.mxf");
        mxftest::WriteFile(*file, settings_, fixture_, 4);
        complete_ = factory_.Get("complete.mxf")->Copy();
    }

    // Opens `bytes` and reads everything; answers the number of edit units read.
    int OpenAndReadAll(const std::vector<uint8_t>& bytes, MXFFileReader::OpenResult* result = nullptr) {
        // Each call puts its bytes under the same name, so a test can call this in a loop.
        factory_.Put("probe.mxf", std::make_shared<MemoryBytes>(bytes));
        MXFFileReader reader;
        reader.SetFileFactory(&factory_);
        const auto open = reader.Open("probe.mxf");
        // Stored before the early return, so the caller also learns why an open failed.
        if (result)
            *result = open;
        // A refused file gives -1, which passes the callers' "at most kFrames" checks: a refusal
        // is as good an answer as a short read.
        if (open != MXFFileReader::MXF_RESULT_SUCCESS)
            return -1;
        int count = 0;
        // The answers are ignored. The calls only make the reader look up key frames in an index
        // that may be damaged, at a position a cut file may not reach.
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i)
            reader.GetTrackReader(i)->GetPrecharge(5);
        // The cap turns a reader that keeps delivering into a count of 1000, which fails the
        // callers' checks instead of looping forever.
        while (reader.Read(1) == 1 && count < 1000)
            ++count;
        return count;
    }

    OP1aWriterSettings settings_;
    mxftest::Fixture fixture_;
    MemoryMXFFileFactory factory_;
    // The intact bytes. Tests copy them before changing anything, and offsets found in them also
    // hold in the copies.
    std::vector<uint8_t> complete_;
};

TEST_F(MxfInMemory, ReadsTheCompleteFile) {
    EXPECT_EQ(OpenAndReadAll(complete_), kFrames);
}

TEST_F(MxfInMemory, PrechargePointsBackToTheKeyFrame) {
    factory_.Put("probe.mxf", std::make_shared<MemoryBytes>(complete_));
    MXFFileReader reader;
    reader.SetFileFactory(&factory_);
    ASSERT_EQ(reader.Open("probe.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    // Key frames are at 0, 4 and 8. Position 4 needs no earlier frame; position 6 must start
    // decoding at 4, hence -2. Sound has no such dependency and gives 0.
    EXPECT_EQ(reader.GetTrackReader(0)->GetPrecharge(4), 0);
    EXPECT_EQ(reader.GetTrackReader(0)->GetPrecharge(6), -2);
    EXPECT_EQ(reader.GetTrackReader(1)->GetPrecharge(6), 0);
    // The file has one picture and one sound track, so index 7 is out of range and must throw.
    EXPECT_THROW(reader.GetTrackReader(7), BMXException);
}

TEST_F(MxfInMemory, ReadsAFileWhileItIsWritten) {
    // Writer and reader share these bytes through the factory, which lets the reader see packages
    // written after it was opened.
    auto bytes = std::make_shared<MemoryBytes>();
    factory_.Put("growing.mxf", bytes);
    auto file = factory_.OpenModify("growing.mxf");
    OP1aWriter writer(*file, settings_);
    writer.Prepare();
    const auto info = mxftest::IndexInfo(fixture_.video);
    // Writes the half-open range [from, to), so consecutive calls continue without a gap or a
    // repeat.
    auto write = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            writer.WriteContentPackage(fixture_.video[i].data.data(),
                                       static_cast<uint32_t>(fixture_.video[i].data.size()), info[i],
                                       fixture_.sound[i]);
        }
    };
    write(0, 4);
    writer.StartBodyPartition();  // indexes 0..3
    write(4, 6);

    MXFFileReader reader;
    reader.SetFileFactory(&factory_);
    ASSERT_EQ(reader.Open("growing.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_TRUE(reader.IsGrowing());
    EXPECT_FALSE(reader.IsComplete());
    // Six packages are written, but only the four covered by an index segment count as available.
    EXPECT_EQ(reader.GetAvailableDuration(), 4);
    int read = 0;
    while (reader.Read(1) == 1)
        ++read;
    // Past the index the packages themselves are read: the fifth is whole (the sixth follows it); the
    // sixth is not known to be whole until something follows it.
    EXPECT_EQ(read, 5);

    write(6, 8);
    writer.StartBodyPartition();  // indexes 4..7
    write(8, kFrames);
    // The reader that just returned 0 must go on from the same place: the end of a growing file is
    // not final. This read delivers the sixth package, now followed by others.
    EXPECT_EQ(reader.Read(1), 1u);
    ++read;
    // The duration moves from 4 to 8 on the same open reader, without a second Open.
    EXPECT_EQ(reader.GetAvailableDuration(), 8);
    writer.Complete();
    // Six packages were read so far. Completing the file makes the other six readable, including
    // the last one, which no package follows.
    while (reader.Read(1) == 1)
        ++read;
    EXPECT_EQ(read, kFrames);
    EXPECT_FALSE(reader.IsGrowing());
    EXPECT_EQ(reader.GetDuration(), kFrames);
    // Nothing popped a frame during the test, so the buffer must still hold some.
    auto frame = reader.GetTrackReader(0)->GetFrameBuffer();
    EXPECT_GT(frame->GetNumFrames(), 0u);
}

TEST_F(MxfInMemory, CutFilesGiveAnErrorOrAShortRead) {
    // Every structural boundary (each KLV start and its middle), and a sweep through the file.
    std::vector<size_t> cuts;
    size_t position = 0;
    // A 16-byte key and at least one length byte must fit before the length is decoded.
    while (position + 17 < complete_.size()) {
        uint64_t length = 0;
        const int used =
            DecodeBER(complete_.data() + position + 16, complete_.size() - position - 16, &length);
        ASSERT_GT(used, 0);
        cuts.push_back(position);
        cuts.push_back(position + 10);
        // The three cuts fall before the key, inside it and halfway through the value. With a
        // 4-byte length field and a value of 100 bytes at p, they are p, p + 10 and p + 70, and
        // the next KLV starts at p + 120.
        cuts.push_back(position + 16 + used + length / 2);
        position += 16 + used + length;
    }
    // The step of 97 does not line up with even field sizes, so the cuts drift through the
    // structures.
    for (size_t cut = 0; cut < complete_.size(); cut += 97)
        cuts.push_back(cut);
    for (size_t cut : cuts) {
        // The clamp keeps the end iterator inside the vector should a computed cut lie past the
        // last byte.
        std::vector<uint8_t> bytes(complete_.begin(), complete_.begin() + std::min(cut, complete_.size()));
        const int read = OpenAndReadAll(bytes);
        EXPECT_LE(read, kFrames) << "cut at " << cut;
    }
}

TEST_F(MxfInMemory, CorruptBytesNeverCrash) {
    // A fixed start value makes each run damage the same bytes, so a failing round can be
    // repeated.
    uint32_t state = 7;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = complete_;
        for (int flips = 0; flips < 4; ++flips) {
            state = state * 1103515245u + 12345u;
            // The low bits of this kind of generator repeat after a short period, so the position
            // and the new value are taken from higher bits. Unsigned arithmetic wraps by
            // definition.
            const size_t at = (state >> 8) % bytes.size();
            state = state * 1103515245u + 12345u;
            bytes[at] = static_cast<uint8_t>(state >> 16);
        }
        EXPECT_LE(OpenAndReadAll(bytes), kFrames);
    }
}

TEST_F(MxfInMemory, ZeroEditRateFallsBackTo25) {
    std::vector<uint8_t> bytes = complete_;
    // Every Track EditRate item (tag 4b01, 8 bytes) becomes 0/0.
    for (size_t i = 0; i + 12 < bytes.size(); ++i) {
        // Two tag bytes, then a two-byte length of 8. The pattern is searched byte by byte,
        // without parsing the metadata sets around it.
        if (bytes[i] == 0x4b && bytes[i + 1] == 0x01 && bytes[i + 2] == 0x00 && bytes[i + 3] == 0x08) {
            // Clears both 32-bit halves, numerator and denominator. The tag and length stay, so
            // the set still parses.
            std::fill(bytes.begin() + i + 4, bytes.begin() + i + 12, 0);
        }
    }
    factory_.Put("probe.mxf", std::make_shared<MemoryBytes>(bytes));
    MXFFileReader reader;
    reader.SetFileFactory(&factory_);
    ASSERT_EQ(reader.Open("probe.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_EQ(reader.GetEditRate(), (Rational{25, 1}));
}

TEST_F(MxfInMemory, FileWithoutIndexIsReadByItsContentPackages) {
    std::vector<uint8_t> bytes = complete_;
    // Turn every index segment key into a dark set key the reader does not know.
    for (size_t i = 0; i + 16 < bytes.size(); ++i) {
        if (std::equal(keys::kIndexTableSegment.b.begin(), keys::kIndexTableSegment.b.end(),
                       bytes.begin() + i)) {
            // Only one key byte changes. The length and all later offsets stay as they were, so
            // the reader can step over the unknown set.
            bytes[i + 13] = 0x7f;
        }
    }
    MXFFileReader::OpenResult result{};
    EXPECT_EQ(OpenAndReadAll(bytes, &result), kFrames);
    EXPECT_EQ(result, MXFFileReader::MXF_RESULT_SUCCESS);
}

TEST(MxfOpen, ResultsHaveTexts) {
    EXPECT_STREQ(MXFFileReader::ResultToString(0), "success");
    EXPECT_STREQ(MXFFileReader::ResultToString(7), "no essence index table");
    EXPECT_STREQ(MXFFileReader::ResultToString(9), "general error");
    // No factory is set yet, so the first two opens go through the reader's own way of finding
    // files.
    MXFFileReader reader;
    EXPECT_EQ(reader.Open("/nonexistent/file.mxf"), MXFFileReader::MXF_RESULT_OPEN_FAIL);
    EXPECT_EQ(reader.Open("http://example.com/a.mxf"), MXFFileReader::MXF_RESULT_OPEN_FAIL);
    MemoryMXFFileFactory factory;
    // This file opens but holds no MXF structure, which must give a different answer from a file
    // that cannot be opened.
    factory.Put("junk.mxf", std::make_shared<MemoryBytes>(std::vector<uint8_t>(1000, 0x42)));
    reader.SetFileFactory(&factory);
    EXPECT_EQ(reader.Open("junk.mxf"), MXFFileReader::MXF_RESULT_INVALID_FILE);
}

TEST(MxfLabels, OperationalPatternCodes) {
    EXPECT_EQ(OperationalPatternCode(labels::kOP1a), 2);
    EXPECT_EQ(OperationalPatternCode(labels::kOPAtom), 1);
    UL op3c = labels::kOP1a;
    // These two bytes hold the item and package complexity. With 1a as code 2 and the nine
    // patterns counted row by row, 3c is 2 + 2 * 3 + 2 = 10.
    op3c.b[12] = 3;
    op3c.b[13] = 3;
    EXPECT_EQ(OperationalPatternCode(op3c), 10);
    EXPECT_EQ(OperationalPatternCode(UL{}), 0);
}

TEST(MxfTimecode, DropFrameCounting) {
    // Ten minutes at 30 would be 18000 frames; two numbers are dropped in nine of the ten minutes,
    // so 18000 - 18 = 17982.
    const Timecode tc = TimecodeFromFrames(17982, 30, true);  // 10 minutes of 29.97 drop frame
    EXPECT_EQ(tc.min, 10);
    EXPECT_EQ(tc.sec, 0);
    EXPECT_EQ(tc.frame, 0);
    EXPECT_EQ(FramesFromTimecode(tc), 17982);
    // Frame 1800 is the first of minute one, where numbers 0 and 1 are skipped, so it is called 2.
    const Timecode minute = TimecodeFromFrames(1800, 30, true);
    EXPECT_EQ(minute.min, 1);
    EXPECT_EQ(minute.frame, 2);
}

TEST(MxfAES3, ConvertsBothWays) {
    const std::vector<uint8_t> pcm = mxftest::MakePcm(1920, 4, 24, 3);
    const std::vector<uint8_t> element = ConvertPCMToAES3(pcm.data(), 1920, 24, 4);
    // A 4-byte header, then eight 4-byte channel slots per sample, even though only four channels
    // are used.
    EXPECT_EQ(element.size(), 4u + 1920 * 32);
    EXPECT_EQ(GetAES3SampleCount(element.data(), static_cast<uint32_t>(element.size())), 1920u);
    // 1920 samples * 4 channels * 3 bytes.
    std::vector<uint8_t> back(23040);
    ConvertAES3ToPCM(element.data(), static_cast<uint32_t>(element.size()), 24, 4, back.data(), 23040);
    EXPECT_EQ(back, pcm);
    // A short element reports only the samples it holds.
    EXPECT_EQ(GetAES3SampleCount(element.data(), 4 + 32 * 10), 10u);
    EXPECT_THROW(ConvertAES3ToPCM(element.data(), 100, 32, 4, back.data(), 23040), BMXException);
}

// 20-bit sound fills the top of each 24-bit field; the four bits below it carry auxiliary data, not sound.
TEST(MxfAES3, TwentyBitSamplesComeOutAsTwentyFourBitWithoutTheirAuxiliaryBits) {
    const std::vector<uint8_t> pcm = mxftest::MakePcm(1920, 4, 24, 3);
    const std::vector<uint8_t> element = ConvertPCMToAES3(pcm.data(), 1920, 24, 4);
    std::vector<uint8_t> back(23040);
    ConvertAES3ToPCM(element.data(), static_cast<uint32_t>(element.size()), 20, 4, back.data(), 23040);
    std::vector<uint8_t> expected = pcm;
    for (size_t i = 0; i < expected.size(); i += 3) {
        // Samples are little-endian, so the first of three bytes is the lowest: 0x5b becomes 0x50.
        expected[i] &= 0xf0;
    }
    EXPECT_EQ(back, expected);
    ASSERT_NE(expected, pcm) << "the made sound has no auxiliary bits to drop";
}

}  // namespace

namespace {
TEST_F(MxfInMemory, HugeCountsInPartitionPacksNeverCrash) {
    // ThisPartition, HeaderByteCount and IndexByteCount of every partition pack near the top of the
    // signed range: positions computed from them must not overflow.
    std::vector<size_t> packs;
    for (size_t i = 0; i + 16 < complete_.size(); ++i) {
        UL key;
        std::copy(complete_.begin() + i, complete_.begin() + i + 16, key.b.begin());
        if (Partition::IsPartitionPackKey(key))
            packs.push_back(i);
    }
    // At least a header, a body and a footer partition; fewer would mean the scan missed some.
    ASSERT_GE(packs.size(), 3u);
    for (size_t pack : packs) {
        uint64_t length = 0;
        // A BER length takes at most nine bytes: one for the count and eight for the number.
        const int used = DecodeBER(complete_.data() + pack + 16, 9, &length);
        ASSERT_GT(used, 0);
        // Offsets of 64-bit fields within the pack's value. The jump from 40 to 52 steps over the
        // 32-bit IndexSID, which lies between IndexByteCount and BodyOffset.
        for (size_t field : {8u, 16u, 24u, 32u, 40u, 52u}) {
            // Adding anything to the first value overflows; the second survives small additions
            // and overflows only in a later sum.
            for (uint64_t value : {uint64_t{INT64_MAX}, uint64_t{INT64_MAX} - 64}) {
                std::vector<uint8_t> bytes = complete_;
                PutU64(bytes.data() + pack + 16 + used + field, value);
                EXPECT_LE(OpenAndReadAll(bytes), kFrames) << "pack at " << pack << ", field " << field;
            }
        }
    }
}

TEST(MxfIndexTable, OffsetsBeyondTheSignedRangeAreRefused) {
    IndexTableSegment variable;
    variable.indexEditRate = {25, 1};
    variable.indexDuration = 1;
    variable.indexEntries.push_back({});
    // 2^63 is the smallest offset that no longer fits a signed 64-bit number. Serialize writes it
    // unchanged, so the refusal has to come from Parse.
    variable.indexEntries.back().streamOffset = uint64_t{1} << 63;
    const std::vector<uint8_t> value = variable.Serialize();
    EXPECT_THROW(IndexTableSegment::Parse(value.data(), value.size()), MXFException);

    IndexTableSegment constant;
    constant.indexEditRate = {25, 1};
    // With a constant size there are no entries: the offset is the edit unit times the size, so
    // unit 3 lies at 3 * 1048576 = 3145728.
    constant.editUnitByteCount = 1 << 20;
    IndexTableHelper helper;
    helper.AddSegment(constant);
    EditUnitInfo info;
    ASSERT_TRUE(helper.GetEditUnit(3, &info));
    EXPECT_EQ(info.streamOffset, 3 << 20);
    // Multiplying this unit by 2^20 would overflow, so the lookup must answer false and not a
    // wrapped offset.
    EXPECT_FALSE(helper.GetEditUnit(INT64_MAX / 2, &info));
}

TEST_F(MxfInMemory, HugeStreamOffsetsInTheIndexNeverCrash) {
    // Each index entry's stream offset in turn at the top of the signed range: edit unit sizes and file
    // positions computed from it must not overflow.
    std::vector<size_t> offsets;
    for (size_t i = 0; i + 12 < complete_.size(); ++i) {
        if (complete_[i] != 0x3f || complete_[i + 1] != 0x0a)
            continue;
        // After the tag and its two-byte length come the number of entries and the size of one
        // entry; the entries start at byte 12.
        const uint32_t count = GetU32(complete_.data() + i + 4);
        const uint32_t element_size = GetU32(complete_.data() + i + 8);
        // An entry needs three single bytes and the 8-byte offset, 11 in all. This also drops
        // chance matches of the two tag bytes; the 64-bit product keeps a wild count from wrapping
        // past the size check.
        if (element_size < 11 || i + 12 + uint64_t{count} * element_size > complete_.size())
            continue;
        for (uint32_t e = 0; e < count; ++e)
            offsets.push_back(i + 12 + e * element_size + 3);
    }
    ASSERT_GE(offsets.size(), static_cast<size_t>(kFrames));
    for (size_t at : offsets) {
        std::vector<uint8_t> bytes = complete_;
        PutU64(bytes.data() + at, uint64_t{INT64_MAX});
        EXPECT_LE(OpenAndReadAll(bytes), kFrames) << "stream offset at " << at;
    }
}
}  // namespace
