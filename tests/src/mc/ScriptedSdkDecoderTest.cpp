// The AVC and MPEG-2 decoders' handling of the SDK decoder's status words, driven by a
// scripted SDK decoder: the cases a real decoder cannot be made to produce.

#include <gtest/gtest.h>

#include <deque>

#include "PixelFormats.h"
#include "TestDemuxer.h"
#include "codecsdk/mcdec.h"
#include "mc/decoder_mpg.h"
#include "mc/decoder_video.h"

namespace Reelkit::test {
namespace {

// What the scripted decoder answers and what it was asked.
struct Script {
    std::deque<uint32_t> statuses;                      // one per byte call, 0 when exhausted
    std::deque<std::pair<uint32_t, uint32_t>> flushes;  // {answer, status} per empty byte call
    uint32_t takeLimit = UINT32_MAX;
    McSequenceParams sequence{1920, 1080};
    bool hasSequence = true;
    McSequenceExtension extension{{0, 0}, kChroma420};
    bool hasExtension = true;
    uint32_t nativeFourcc = 0;  // 0: the query fails
    McPictureParams picture{};
    uint32_t getPicAnswer = 0;

    std::vector<std::pair<uint32_t, uint32_t>> requests;
    std::vector<McFrameRecord> fetched;
    int byteCalls = 0;
    uint32_t status = 0;
};

Script* g_script = nullptr;

uint32_t ScriptedCopy(bufstream*, uint8_t* data, uint32_t size) {
    Script& s = *g_script;
    ++s.byteCalls;
    if (!data && size == 0) {
        if (s.flushes.empty()) {
            s.status = 0;
            return 0;
        }
        const auto [answer, status] = s.flushes.front();
        s.flushes.pop_front();
        s.status = status;
        return answer;
    }
    s.status = 0;
    if (!s.statuses.empty()) {
        s.status = s.statuses.front();
        s.statuses.pop_front();
    }
    return std::min(size, s.takeLimit);
}

uint32_t Pointer(void* data, const void* record) {
    std::memcpy(data, &record, sizeof record);
    return record ? 0 : 1;
}

uint32_t ScriptedAuxinfo(bufstream*, uint32_t value, uint32_t id, void* data, uint32_t size) {
    Script& s = *g_script;
    switch (id) {
        case kDecGetStatus:
            return s.status;
        case kDecGetPictureSize:
        case kDecGetSeqParams:
            return Pointer(data, s.hasSequence ? &s.sequence : nullptr);
        case kDecGetSeqExtension:
            return Pointer(data, s.hasExtension ? &s.extension : nullptr);
        case kDecGetPictureParams:
            return Pointer(data, &s.picture);
        case kDecGetNativeFourcc:
            std::memcpy(data, &s.nativeFourcc, 4);
            return s.nativeFourcc != 0 ? 0 : 1;
        case kDecGetPicture: {
            const auto* frame = size == sizeof(McPictureDescriptor)
                                    ? &static_cast<McPictureDescriptor*>(data)->frame
                                    : static_cast<McFrameRecord*>(data);
            s.fetched.push_back(*frame);
            return s.getPicAnswer;
        }
        default:
            s.requests.emplace_back(id, value);
            return 0;
    }
}

bufstream* CreateScripted(mc_callbacks*, int32_t, int32_t) {
    auto* bs = new bufstream{};
    bs->copybytes = ScriptedCopy;
    bs->auxinfo = ScriptedAuxinfo;
    bs->done = [](bufstream*, int32_t) {};
    bs->free = [](bufstream* self) { delete self; };
    return bs;
}

constexpr uint32_t kPicture = 0x700001;
constexpr uint32_t kSequence = 0x4000100;

class ScriptedSdkTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        mc_dec_set_creators(CreateScripted, CreateScripted);
    }
    void TearDown() override {
        decoder.reset();
        mc_dec_set_creators(nullptr, nullptr);
        g_script = nullptr;
    }
    void Create(const char* fourcc) {
        kr::Error err;
        decoder = decoder_video::create(&demuxer, 0, Rational{25, 1}, demuxer.logger, err);
        ASSERT_TRUE(decoder) << fourcc;
        script.requests.clear();
    }
    uint32_t Feed() {
        uint8_t bytes[16] = {};
        return decoder->copybytes(nullptr, bytes, sizeof bytes);
    }
    int64_t Time(int64_t frame) const { return kr::FramesToHns(frame, Rational{25, 1}); }

    Script script;
    TestDemuxer avcDemuxer{MakeFourcc("H264"), Rational{25, 1}, {}};
    TestDemuxer& demuxer = avcDemuxer;
    std::shared_ptr<decoder_video> decoder;
};

using Requests = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(ScriptedSdkTest, AvcConfiguresAndResetsInOrder) {
    kr::Error err;
    decoder = decoder_video::create(&demuxer, 0, Rational{25, 1}, demuxer.logger, err);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(script.requests, (Requests{{0x10002, 0x10},
                                         {0x101B7, 2},
                                         {0x1008D, 0},
                                         {0x10000, 0},
                                         {0x101B3, 0},
                                         {0x10202, 0},
                                         {0x10001, 0}}));
    script.requests.clear();
    decoder->Reset(7);
    EXPECT_EQ(script.requests, (Requests{{0x10000, 0}, {0x101B3, 0}, {0x10001, 0}}));
    EXPECT_EQ(decoder->FrameCounter(), 7);
}

struct StatusCase {
    uint32_t status;
    int fetched;
};

TEST_F(ScriptedSdkTest, AvcFetchesOnlyWhenBothPictureBitsAndReadyAreSet) {
    const StatusCase cases[] = {
        {0x400000 | 0x100000, 0}, {0x400000 | 0x200000, 0}, {0x300000, 0}, {0x700000, 1}, {kPicture, 1}};
    for (const StatusCase& c : cases) {
        Create("H264");
        script.fetched.clear();
        script.statuses = {c.status};
        EXPECT_EQ(Feed(), 16u);
        EXPECT_EQ(static_cast<int>(script.fetched.size()), c.fetched) << std::hex << c.status;
        EXPECT_EQ(decoder->FrameCounter(), c.fetched);
    }
}

TEST_F(ScriptedSdkTest, AvcFlushFetchesOnTheFlushBitsAlone) {
    Create("H264");
    script.flushes = {{2, 0x500001}, {1, 0x400000}, {0, 0}};
    EXPECT_EQ(decoder->Flush(), 2);
    EXPECT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(decoder->Flush(), 1);
    EXPECT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(decoder->Flush(), 0);
    EXPECT_EQ(decoder->FrameCounter(), 1);
}

TEST_F(ScriptedSdkTest, AvcCriticalStateRefusesTheChunk) {
    Create("H264");
    script.statuses = {0x1000000 | kPicture};
    EXPECT_EQ(Feed(), kBufstreamFailure);
    EXPECT_TRUE(script.fetched.empty());
}

TEST_F(ScriptedSdkTest, DecodersGiveUpOnADecoderThatTakesNothing) {
    for (const char* fourcc : {"H264", "MPG2"}) {
        TestDemuxer stalled(MakeFourcc(*reinterpret_cast<const char(*)[5]>(fourcc)), Rational{25, 1}, {});
        kr::Error err;
        decoder = decoder_video::create(&stalled, 0, Rational{25, 1}, stalled.logger, err);
        ASSERT_TRUE(decoder);
        script.takeLimit = 0;
        script.byteCalls = 0;
        EXPECT_EQ(Feed(), kBufstreamFailure) << fourcc;
        EXPECT_LE(script.byteCalls, 3) << fourcc;
        decoder.reset();
    }
}

// A decoder that tells each picture's display place numbers it by that place: a place it
// skips (a lost picture) leaves its frame without a picture; where it cannot tell, the
// count goes on from the last picture.
TEST_F(ScriptedSdkTest, PicturesAreNumberedByTheirPlaceAndCountedWhereItIsUnknown) {
    for (const char* fourcc : {"H264", "MPG2"}) {
        Script fresh;
        script = fresh;
        TestDemuxer local{MakeFourcc(*reinterpret_cast<const char(*)[5]>(fourcc)), Rational{25, 1}, {}};
        kr::Error err;
        decoder = decoder_video::create(&local, 0, Rational{25, 1}, local.logger, err);
        ASSERT_TRUE(decoder) << fourcc;
        if (std::string(fourcc) == "MPG2") {
            script.statuses = {kSequence | 0x500};
            Feed();
        }
        decoder->Reset(96);
        struct Step {
            int64_t place;  // -1: not told
            int64_t number;
        };
        for (const Step step :
             {Step{5, 96}, Step{6, 97}, Step{8, 99}, Step{9, 100}, Step{-1, 101}, Step{11, 102}}) {
            script.picture.pictureNumber = step.place;
            script.picture.pictureNumberKnown = step.place >= 0 ? 1 : 0;
            script.statuses = {kPicture};
            Feed();
            EXPECT_EQ(decoder->FrameCounter(), step.number + 1) << fourcc << " place " << step.place;
        }
        decoder.reset();
    }
}

TEST_F(ScriptedSdkTest, AvcSkipsPicturesBeforeThePositionWithoutFetching) {
    Create("H264");
    kr::Error err;
    decoder->Reset(96);
    decoder->IncrementFrame(Time(100), err);
    script.statuses = {kPicture, kPicture, kPicture, kPicture, kPicture};
    for (int i = 0; i < 5; ++i) {
        Feed();
    }
    ASSERT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(decoder->FrameCounter(), 101);
    const VideoFrame frame = decoder->GetFrame(err);
    EXPECT_EQ(frame.status, kFrameDelivered);
    EXPECT_EQ(frame.frameNumber, 100);
}

struct SizeCase {
    int32_t reduceMode;
    int32_t chroma;
    McSequenceParams coded;
    const char* fourcc;
    int32_t width;
    int32_t height;
};

TEST_F(ScriptedSdkTest, PicturesAreLaidOutAtTheReducedAndEvenedSize) {
    const SizeCase cases[] = {
        {0, kChroma420, {1920, 1080}, "UYVY", 1920, 1080}, {2, kChroma420, {1920, 1080}, "UYVY", 960, 540},
        {1, kChroma420, {1919, 1080}, "UYVY", 958, 1080},  {0, kChroma444, {1919, 1081}, "I444", 1919, 1081},
        {0, kChroma422, {1920, 1081}, "UYVY", 1920, 1081}, {2, kChroma420, {720, 576}, "UYVY", 360, 288},
        {0, kChroma420, {721, 577}, "I444", 720, 576},     {0, kChroma422, {721, 577}, "I444", 720, 577},
        {0, kChroma444, {721, 577}, "I444", 721, 577},
    };
    for (const char* codec : {"H264", "MPG2"}) {
        for (const SizeCase& c : cases) {
            TestDemuxer sized(MakeFourcc(*reinterpret_cast<const char(*)[5]>(codec)), Rational{25, 1}, {});
            sized.reduce_mode = c.reduceMode;
            sized.output_fourcc = MakeFourcc(*reinterpret_cast<const char(*)[5]>(c.fourcc));
            kr::Error err;
            decoder = decoder_video::create(&sized, 0, Rational{25, 1}, sized.logger, err);
            ASSERT_TRUE(decoder);
            script.sequence = c.coded;
            script.extension.chromaFormat = c.chroma;
            script.fetched.clear();
            script.statuses = {kSequence, kPicture};
            Feed();
            Feed();
            ASSERT_EQ(script.fetched.size(), 1u) << codec << " " << c.coded.width << "x" << c.coded.height;
            EXPECT_EQ(script.fetched[0].width, c.width) << codec;
            EXPECT_EQ(script.fetched[0].height, c.height) << codec;
            decoder.reset();
        }
    }
}

TEST_F(ScriptedSdkTest, UyvyFullHdPictureHasOneAlignedPlane) {
    Create("H264");
    script.statuses = {kPicture};
    Feed();
    ASSERT_EQ(script.fetched.size(), 1u);
    const McFrameRecord& record = script.fetched[0];
    EXPECT_EQ(record.fourcc, kFourccUyvy);
    EXPECT_EQ(record.strides[0], 3840);
    EXPECT_EQ(record.planes[1], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record.planes[0]) % 16, 0u);
}

TEST_F(ScriptedSdkTest, OwnFormatUsesTheNativeFourccOrLetsTheSdkChoose) {
    demuxer.output_fourcc = 0xFFFFFFFFu;
    Create("H264");
    script.statuses = {kPicture};
    Feed();
    ASSERT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(script.fetched[0].fourcc, 0u);
    EXPECT_EQ(script.fetched[0].planes[0], nullptr);

    Create("H264");
    script.fetched.clear();
    script.nativeFourcc = MakeFourcc("YV16");
    script.statuses = {kPicture};
    Feed();
    ASSERT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(script.fetched[0].fourcc, MakeFourcc("YV16"));
    EXPECT_EQ(script.fetched[0].strides[1], 960);
}

class ScriptedMpegTest : public ScriptedSdkTest {
protected:
    void SetUp() override {
        ScriptedSdkTest::SetUp();
        Create("MPG2");
    }
    decoder_mpg& Mpeg() { return static_cast<decoder_mpg&>(*decoder); }
    TestDemuxer mpegDemuxer{MakeFourcc("MPG2"), Rational{25, 1}, {}};

    void Create(const char*) {
        kr::Error err;
        decoder = decoder_video::create(&mpegDemuxer, 0, Rational{25, 1}, mpegDemuxer.logger, err);
        ASSERT_TRUE(decoder);
    }
};

TEST_F(ScriptedMpegTest, ConfiguresAndWaitsForTheFirstSequence) {
    EXPECT_EQ(script.requests, (Requests{{0x10002, 0x10}, {0x101B7, 2}, {0x10000, 0}, {0x101B3, 0}}));
    EXPECT_EQ(Mpeg().State(), decoder_mpg::kStateWaiting);
    script.requests.clear();
    script.statuses = {kPicture, 0x500, kPicture};
    Feed();
    EXPECT_TRUE(script.fetched.empty());
    EXPECT_EQ(decoder->FrameCounter(), 0);
    Feed();
    EXPECT_EQ(Mpeg().State(), decoder_mpg::kStateDecoding);
    EXPECT_EQ(script.requests, (Requests{{0x10202, 0}, {0x10001, 0}}));
    EXPECT_TRUE(script.fetched.empty());
    Feed();
    EXPECT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(decoder->FrameCounter(), 1);
    script.requests.clear();
    decoder->Reset(5);
    EXPECT_EQ(script.requests, (Requests{{0x10000, 0}}));
    EXPECT_EQ(Mpeg().State(), decoder_mpg::kStateDecoding);
}

TEST_F(ScriptedMpegTest, CriticalStatusDropsTheBlockAndTheNextIsFedNormally) {
    script.statuses = {0x500, 0x2 | kPicture, kPicture};
    Feed();
    EXPECT_EQ(Feed(), kBufstreamFailure);
    EXPECT_EQ(Mpeg().State(), decoder_mpg::kStateDecoding);
    EXPECT_TRUE(script.fetched.empty());
    EXPECT_EQ(Feed(), 16u);
    EXPECT_EQ(script.fetched.size(), 1u);
}

TEST_F(ScriptedMpegTest, PictureWithoutReadyBitCountsNothing) {
    script.statuses = {0x500, 0x100001};
    Feed();
    Feed();
    EXPECT_TRUE(script.fetched.empty());
    EXPECT_EQ(decoder->FrameCounter(), 0);
}

TEST_F(ScriptedMpegTest, MissingChromaRecordCountsAsFourTwoZero) {
    mpegDemuxer.output_fourcc = MakeFourcc("I444");
    script.hasExtension = false;
    script.sequence = {721, 577};
    script.statuses = {0x500, kPicture};
    Feed();
    Feed();
    ASSERT_EQ(script.fetched.size(), 1u);
    EXPECT_EQ(script.fetched[0].width, 720);
    EXPECT_EQ(script.fetched[0].height, 576);
}

TEST_F(ScriptedMpegTest, SkippedPicturesAreCountedAndTheFirstFetchedHasThePositionsNumber) {
    kr::Error err;
    script.statuses = {0x500};
    Feed();
    decoder->Reset(100);
    decoder->IncrementFrame(Time(103), err);
    script.statuses = {kPicture, kPicture, kPicture, kPicture};
    for (int i = 0; i < 4; ++i) {
        Feed();
    }
    ASSERT_EQ(script.fetched.size(), 1u);
    const VideoFrame frame = decoder->GetFrame(err);
    EXPECT_EQ(frame.frameNumber, 103);
    EXPECT_EQ(frame.status, kFrameDelivered);
}

TEST_F(ScriptedMpegTest, FlushWithoutPictureBitsFetchesNothingAndAnswersTheSdk) {
    script.statuses = {0x500};
    Feed();
    script.flushes = {{3, 0x400001}};
    EXPECT_EQ(decoder->Flush(), 3);
    EXPECT_TRUE(script.fetched.empty());
}

TEST_F(ScriptedMpegTest, FailedPictureRequestRefusesTheBlock) {
    script.statuses = {0x500, kPicture};
    script.getPicAnswer = 1;
    Feed();
    EXPECT_EQ(Feed(), kBufstreamFailure);
    EXPECT_EQ(decoder->FrameCounter(), 0);
}

}  // namespace
}  // namespace Reelkit::test
