// The parts the decoders share: the FourCC layouts, the picture pool, the choice of the
// picture for a position, the side-information rule and the indexing sink; and the DV
// decoder's tables.

#include <gtest/gtest.h>

#include "AvLib.h"
#include "PixelFormats.h"
#include "TestDemuxer.h"
#include "mc/ColorspaceTable.h"
#include "mc/decoder_dv.h"
#include "mc/decoder_video.h"
#include "mc/fake_stream.h"

namespace Reelkit::test {
namespace {

uint32_t F(const char (&text)[5]) {
    return MakeFourcc(text);
}

// ---- FourCC layouts ----

struct LayoutCase {
    const char* fourcc;
    uint32_t width;
    uint32_t height;
    std::array<int32_t, 4> requested;
    std::array<int32_t, 3> strides;
    std::array<int32_t, 3> offsets;
    int32_t total;
};

TEST(ColorspaceInfoTest, LaysOutPlanesPerFamily) {
    const LayoutCase cases[] = {
        {"UYVY", 1920, 1080, {}, {3840, 0, 0}, {0, 0, 0}, 4147200},
        {"I420", 1920, 1080, {}, {1920, 960, 960}, {0, 2073600, 2592000}, 3110400},
        {"v210", 1920, 1080, {}, {5120, 0, 0}, {0, 0, 0}, 5529600},
        {"IMC1", 1920, 1080, {}, {1920, 1920, 1920}, {0, 2088960, 3133440}, 4170240},
        {"P010", 1920, 1080, {}, {3840, 3840, 0}, {0, 4147200, 0}, 6220800},
        {"I420", 1920, 1080, {2048, 0, 0, 0}, {2048, 1024, 1024}, {0, 2211840, 2764800}, 3317760},
        {"211P", 1920, 1080, {}, {960, 480, 480}, {0, 1036800, 1555200}, 2073600},
        {"IMC2", 1920, 1080, {0, 3000, 0, 0}, {1920, 3000, 1920}, {0, 2073600, 2075100}, 3110400},
        {"v210", 722, 2, {}, {2048, 0, 0}, {0, 0, 0}, 4096},
        {"W210", 16, 4, {}, {32, 16, 16}, {0, 128, 192}, 256},
    };
    for (const LayoutCase& c : cases) {
        ColorspaceInfo info{};
        ASSERT_EQ(GetColorspaceInfo(&info, c.width, c.height, F(*reinterpret_cast<const char(*)[5]>(c.fourcc)),
                                    c.requested.data()),
                  0)
            << c.fourcc;
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(info.strides[plane], c.strides[plane]) << c.fourcc << " plane " << plane;
            EXPECT_EQ(info.offsets[plane], c.offsets[plane]) << c.fourcc << " plane " << plane;
        }
        EXPECT_EQ(info.total, c.total) << c.fourcc;
    }
}

TEST(ColorspaceInfoTest, RefusesInvalidSizesWithAZeroRecord) {
    const std::tuple<const char*, uint32_t, uint32_t> cases[] = {
        {"YV12", 1920, 1081}, {"YUY2", 1921, 1080}, {"YUV9", 1920, 1082}, {"ABCD", 16, 16},
        {"UYVY", 0, 16},      {"B32F", 60000, 60000},
    };
    for (const auto& [fourcc, width, height] : cases) {
        ColorspaceInfo info{};
        info.width = 99;
        EXPECT_EQ(GetColorspaceInfo(&info, width, height, F(*reinterpret_cast<const char(*)[5]>(fourcc))), 1)
            << fourcc;
        EXPECT_EQ(info.width, 0) << fourcc;
        EXPECT_EQ(info.total, 0) << fourcc;
    }
    EXPECT_EQ(GetColorspaceInfo(nullptr, 16, 16, F("UYVY")), 1);
}

TEST(ColorspaceInfoTest, TableHasItsRowsInOrder) {
    const auto table = ColorspaceTable();
    ASSERT_EQ(table.size(), 141u);
    EXPECT_EQ(table.front().fourcc, F("AYUV"));
    EXPECT_EQ(table[4].fourcc, F("UYVY"));
    EXPECT_EQ(table.back().fourcc, MakeFourcc("PXY\x10"));
    EXPECT_STREQ(table[29].name, "v210");
    EXPECT_STREQ(table[29].secondName, "V210");
}

// ---- picture pool ----

TEST(ObjRecyclerTest, HandsBackTheLastReturnedObjectWithItsMemoryAndACleanDescriptor) {
    std::recursive_mutex mutex;
    ObjRecycler<mc_frame_buffer> pool(mutex);
    mc_frame_buffer* first = nullptr;
    mc_frame_buffer* second = nullptr;
    {
        auto a = pool.Get();
        auto b = pool.Get();
        first = a.get();
        second = b.get();
        ASSERT_TRUE(b->PrepareLayout(16, 16, F("UYVY")));
        b->frame_number = 5;
        b->top_crop = 2;
        a.reset();
    }
    EXPECT_EQ(pool.PooledCount(), 2u);
    auto again = pool.Get();
    EXPECT_EQ(again.get(), second);
    EXPECT_NE(again.get(), first);
    EXPECT_GE(again->memory.size(), 16u * 16 * 2);
    EXPECT_EQ(again->frame_number, 0);
    EXPECT_EQ(again->top_crop, 0);
    const uint8_t* firstPlane = again->descriptor.frame.planes[0];  // a packed field: read, not bound
    EXPECT_EQ(firstPlane, nullptr);
    EXPECT_FALSE(again->HasPicture());
}

TEST(FillVideoFrameTest, SdkPlanesOfVFirstLayoutsAreSwappedAndCropped) {
    std::recursive_mutex mutex;
    ObjRecycler<mc_frame_buffer> pool(mutex);
    for (const char* fourcc : {"YV12", "I420"}) {
        auto picture = pool.Get();
        ASSERT_TRUE(picture->PrepareLayout(16, 8, F(*reinterpret_cast<const char(*)[5]>(fourcc))));
        picture->top_crop = 2;
        picture->frame_number = 9;
        const McFrameRecord& record = picture->descriptor.frame;
        const VideoFrame frame = picture->FillVideoFrame(kFrameDelivered);
        const bool swapped = std::string(fourcc) == "YV12";
        EXPECT_EQ(frame.planes[0], record.planes[0] + 16 * 2);
        EXPECT_EQ(frame.planes[1], record.planes[swapped ? 2 : 1] + 8 * 2) << fourcc;
        EXPECT_EQ(frame.planes[2], record.planes[swapped ? 1 : 2] + 8 * 2) << fourcc;
        EXPECT_EQ(frame.format.height, 6);
        EXPECT_EQ(frame.format.pixelFormat, 11);
        EXPECT_EQ(frame.frameNumber, 9);
    }
}

// ---- choosing the picture for a position ----

class PictureSource : public decoder_video {
public:
    explicit PictureSource(kr_demuxer* demuxer) : decoder_video(nullptr, nullptr) {
        kr::Error err;
        Init(demuxer, 0, Rational{25, 1}, err);
    }
    bool NeedsInputFifo() override { return false; }
    void Add(int64_t frameIndex) {
        auto picture = m_pool.Get();
        picture->PrepareLayout(16, 16, F("UYVY"));
        picture->time = FrameTime(frameIndex, m_frameRate) + offset;
        picture->frame_number = frameIndex;
        AddPicture(std::move(picture));
    }
    void Drain() { m_drained = true; }
    int64_t offset = 0;
};

class SelectFrameTest : public ::testing::Test {
protected:
    static constexpr int64_t kFrame = 400000;  // 100-ns units at 25 frames per second
    int32_t StatusAt(int64_t position, int64_t* number = nullptr) {
        kr::Error err;
        source.IncrementFrame(position, err);
        const VideoFrame frame = source.GetFrame(err);
        if (number) {
            *number = frame.frameNumber;
        }
        return frame.status;
    }
    TestDemuxer demuxer{MakeFourcc("H264"), Rational{25, 1}, {}};
    PictureSource source{&demuxer};
};

TEST_F(SelectFrameTest, HalfAFrameBeforeIsDroppedWhileTheDecoderRuns) {
    source.offset = -kFrame / 2;
    source.Add(1);
    EXPECT_EQ(StatusAt(kFrame), kFrameNotReady);
}

TEST_F(SelectFrameTest, HalfAFrameBeforeIsDeliveredWhenDrained) {
    source.offset = -kFrame / 2;
    source.Add(1);
    source.Drain();
    EXPECT_EQ(StatusAt(kFrame), kFrameMarkOut);
}

TEST_F(SelectFrameTest, HalfAFrameAfterIsDeliveredAndALaterPictureAgain) {
    source.offset = kFrame / 2;
    source.Add(1);
    int64_t number = -1;
    EXPECT_EQ(StatusAt(kFrame, &number), kFrameDelivered);
    EXPECT_EQ(number, 1);
    source.offset = 0;
    source.Add(5);
    EXPECT_EQ(StatusAt(2 * kFrame, &number), kFrameDelivered);
    EXPECT_EQ(number, 1);
}

TEST_F(SelectFrameTest, TheClosestQueuedPictureBecomesCurrent) {
    kr::Error err;
    source.IncrementFrame(0, err);
    source.Add(0);
    source.Add(1);
    source.Add(2);
    int64_t number = -1;
    EXPECT_EQ(StatusAt(2 * kFrame, &number), kFrameDelivered);
    EXPECT_EQ(number, 2);
}

TEST_F(SelectFrameTest, NothingBeforePrepareIsNotReadyThenEnd) {
    EXPECT_EQ(StatusAt(0), kFrameNotReady);
    source.Drain();
    EXPECT_EQ(StatusAt(0), kFrameMarkOut);
}

TEST_F(SelectFrameTest, IncrementFrameRefusesToGoBack) {
    kr::Error err;
    EXPECT_EQ(source.IncrementFrame(2 * kFrame, err), 0);
    EXPECT_EQ(source.IncrementFrame(2 * kFrame, err), 0);
    EXPECT_EQ(source.IncrementFrame(kFrame, err), kFrameNone);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "invalid video position.");
    EXPECT_EQ(source.Position(), 2 * kFrame);
}

TEST_F(SelectFrameTest, GrowingFilesRefreshEveryHundredFramesUntilTheParserEnds) {
    kr::Error err;
    source.IncrementFrame(0, err);
    EXPECT_EQ(demuxer.rangeUpdates, 0);  // no marks at all
    demuxer.SetEndOfStream(source.ParserId() + 1, false);
    for (const int64_t frame : {0, 100, 150, 200}) {
        source.IncrementFrame(frame * kFrame, err);
    }
    EXPECT_EQ(demuxer.rangeUpdates, 3);
}

TEST(DecoderVideoTest, CreatePicksTheDecoderByFourcc) {
    const std::pair<const char*, bool> cases[] = {{"MX5P", true}, {"ai1q", true}, {"ai5q", true},
                                                  {"KRDV", false}, {"XDCM", false}};
    for (const auto& [fourcc, created] : cases) {
        TestDemuxer demuxer(F(*reinterpret_cast<const char(*)[5]>(fourcc)), Rational{25, 1}, {});
        kr::Error err;
        const auto decoder = decoder_video::create(&demuxer, 0, Rational{25, 1}, demuxer.logger, err);
        EXPECT_EQ(static_cast<bool>(decoder), created) << fourcc;
    }
    // A DV track whose format fits no DV system is refused with its reason.
    TestDemuxer dv(F("KRDV"), Rational{48, 1}, {});
    dv.native.format = VideoFormat{1920, 1080, 16, 9, 48, 1};
    kr::Error err;
    EXPECT_FALSE(decoder_video::create(&dv, 0, Rational{48, 1}, dv.logger, err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Error: Invalid video stream parameters.");
}

TEST(DecoderVideoTest, AZeroFrameRateIsReplacedBeforeAnyDivision) {
    TestDemuxer demuxer(F("MPG2"), Rational{0, 1}, {});
    PictureSource source(&demuxer);
    kr::Error err;
    decoder_video& base = source;
    base.Init(&demuxer, 0, Rational{0, 0}, err);
    EXPECT_EQ(source.FrameRate().num, 25);
    EXPECT_EQ(source.FrameRate().den, 1);
}

TEST(DecoderVideoTest, PositioningBeforePrepareIsRefused) {
    TestDemuxer demuxer(F("MPG2"), Rational{25, 1}, {});
    PictureSource source(&demuxer);
    kr::Error err;
    EXPECT_FALSE(source.SetPos(0, 0, err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "video stream is not prepared.");
    err.Clear();
    const KeyFramePosition key = source.FindRefTimeAndKeyFrame(0, 0, err);
    EXPECT_EQ(key.keyTime, 0);
    EXPECT_FALSE(err.IsOk());
}

// ---- side information and the indexing sink ----

TEST(SideInformationTest, KnownRecordsMustHaveTheirSize) {
    const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
        {kAuxChunkInfo, 82, 0},     {kAuxChunkInfo, 81, kBufstreamFailure},  {kAuxTimecodeInfo, 64, 0},
        {kAuxTimecodeInfo, 63, kBufstreamFailure}, {kAuxSampleInfo, 72, 0}, {kAuxSampleInfo, 0, kBufstreamFailure},
        {kAuxOverrideNativeColorimetry, 0, 0},     {kAuxOverrideNativeColorimetry, 152, 0}, {0x12345, 3, 0},
    };
    for (const auto& [id, size, answer] : cases) {
        EXPECT_EQ(CheckSideInformation(id, size), answer) << std::hex << id << " " << size;
    }
}

TEST(FakeStreamTest, TakesEveryByteAndChecksRecordsThroughTheParserSink) {
    TestDemuxer demuxer(F("MPG2"), Rational{25, 1}, {});
    fake_stream sink(&demuxer.logger);
    kr::Error err;
    ASSERT_TRUE(sink.Init(&demuxer, 3, 1, err));
    ASSERT_TRUE(sink.IsAttached());
    EXPECT_EQ(sink.copybytes(nullptr, nullptr, 12345), 12345u);
    EXPECT_EQ(sink.GetBufferSize(), 0xA00000u);
    EXPECT_EQ(sink.auxinfo(nullptr, 0, kAuxChunkInfo, nullptr, 81), kBufstreamFailure);
    EXPECT_EQ(sink.auxinfo(nullptr, 0, kAuxOverrideNativeColorimetry, nullptr, 0), 0u);
    EXPECT_EQ(sink.Close(), 0);
    EXPECT_FALSE(sink.IsAttached());
    EXPECT_EQ(demuxer.eos_map[1], true);
}

TEST(FakeStreamTest, ParserZeroLeavesTheSinkDetachedWithoutError) {
    TestDemuxer demuxer(F("MPG2"), Rational{25, 1}, {});
    fake_stream sink(&demuxer.logger);
    kr::Error err;
    EXPECT_TRUE(sink.Init(&demuxer, 0, 0, err));
    EXPECT_TRUE(err.IsOk());
    EXPECT_FALSE(sink.IsAttached());
    fake_stream never(nullptr);
    EXPECT_EQ(never.Close(), 0);
}

// ---- DV tables ----

TEST(DvTablesTest, SystemsFrameSizesAndAspects) {
    EXPECT_EQ(DvSystemFromFormat(720, 480, {30000, 1001}), 1);
    EXPECT_EQ(DvSystemFromFormat(720, 576, {25, 1}), 0);
    EXPECT_EQ(DvSystemFromFormat(1280, 720, {50, 1}), 0);
    EXPECT_EQ(DvSystemFromFormat(1920, 1080, {30, 1}), 1);
    EXPECT_EQ(DvSystemFromFormat(1920, 1080, {48, 1}), -1);
    EXPECT_EQ(DvSystemFromFormat(1920, 1080, {48, 0}), -1);

    EXPECT_EQ(DvFrameSize(F("DVSD"), 0, 576), 144000u);
    EXPECT_EQ(DvFrameSize(F("DVSD"), 1, 480), 120000u);
    EXPECT_EQ(DvFrameSize(F("KR50"), 0, 576), 288000u);
    EXPECT_EQ(DvFrameSize(F("KR50"), 1, 480), 240000u);
    EXPECT_EQ(DvFrameSize(F("DVH1"), 0, 1080), 576000u);
    EXPECT_EQ(DvFrameSize(F("DVH1"), 1, 1080), 480000u);
    EXPECT_EQ(DvFrameSize(F("DVH1"), 0, 720), 288000u);
    EXPECT_EQ(DvFrameSize(F("DVH1"), -1, 720), 0u);

    auto same = [](Rational a, Rational b) { return a.num == b.num && a.den == b.den; };
    EXPECT_TRUE(same(SampleAspectFromDisplay(720, 576, {4, 3}), {16, 15}));
    EXPECT_TRUE(same(SampleAspectFromDisplay(720, 576, {16, 9}), {64, 45}));
    EXPECT_TRUE(same(SampleAspectFromDisplay(720, 480, {4, 3}), {8, 9}));
    EXPECT_TRUE(same(SampleAspectFromDisplay(720, 480, {16, 9}), {96, 81}));
    EXPECT_TRUE(same(SampleAspectFromDisplay(1440, 1080, {16, 9}), {4, 3}));
    EXPECT_TRUE(same(SampleAspectFromDisplay(0, 576, {4, 3}), {1, 1}));

    EXPECT_TRUE(same(DisplayAspect(720, 576, {16, 15}), {4, 3}));
    EXPECT_TRUE(same(DisplayAspect(720, 576, {64, 45}), {16, 9}));
    EXPECT_TRUE(same(DisplayAspect(1920, 1080, {1, 1}), {16, 9}));
    EXPECT_TRUE(same(DisplayAspect(1024, 768, {1, 1}), {0, 0}));
}

TEST(FramePoolTest, ReusesItsPoolsForOneGeometryAndRebuildsOnAChange) {
    AvLib& av = AvLib::Instance();
    ASSERT_EQ(av.GetStatus(), 0);
    FramePool pool;
    EXPECT_EQ(pool.get_buffer(nullptr, 0), AVERROR(EINVAL));
    AVFrame* frame = av.av_frame_alloc();
    frame->width = 64;
    frame->height = 32;
    frame->format = AV_PIX_FMT_UYVY422;
    ASSERT_EQ(pool.get_buffer(frame, 0), 0);
    EXPECT_EQ(pool.alignment, 32);
    EXPECT_EQ(frame->linesize[0], 128);
    AVBufferPool* first = pool.pools[0];
    av.av_frame_unref(frame);
    frame->width = 64;
    frame->height = 32;
    frame->format = AV_PIX_FMT_UYVY422;
    ASSERT_EQ(pool.get_buffer(frame, 0), 0);
    EXPECT_EQ(pool.pools[0], first);
    av.av_frame_unref(frame);
    frame->width = 96;
    frame->height = 32;
    frame->format = AV_PIX_FMT_UYVY422;
    ASSERT_EQ(pool.get_buffer(frame, 0), 0);
    EXPECT_EQ(pool.width, 96);
    av.av_frame_free(&frame);
}

}  // namespace
}  // namespace Reelkit::test
