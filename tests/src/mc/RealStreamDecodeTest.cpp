// Streams made by libavcodec's encoders, every picture stamped with its index, decoded
// through the library's decoders as the movie reader drives them: in order, after a
// seek to a key frame and after a seek between key frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "PixelFormats.h"
#include "StampedStreams.h"
#include "mc/decoder_video.h"

namespace Reelkit::test {
namespace {

struct DecodeCase {
    const char* name;
    const char* fourcc;
    StreamRecipe stream;
    uint32_t outputFourcc = kFourccUyvy;
    int32_t topCrop = 0;
    int64_t keyFrame = 0;
    int64_t betweenKeys = 0;
    int32_t reduceMode = 0;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

struct Picture {
    int32_t status = -1;
    int64_t number = -1;
    int stamp = -2;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fieldOrder = -1;
};

class ReaderDriver {
public:
    ReaderDriver(const DecodeCase& c, std::vector<CodedFrame> frames)
        : m_case(c),
          m_demuxer(MakeFourcc(*reinterpret_cast<const char (*)[5]>(c.fourcc)), c.stream.rate,
                    std::move(frames)) {
        m_demuxer.native.format.width = c.stream.width;
        m_demuxer.native.format.height = c.stream.height;
        m_demuxer.native.format.rateNum = c.stream.rate.num;
        m_demuxer.native.format.rateDen = c.stream.rate.den;
        m_demuxer.native.format.aspectNum = 4;
        m_demuxer.native.format.aspectDen = 3;
        m_demuxer.native.format.fieldOrder =
            c.stream.interlaced ? kFieldOrderTopFirst : kFieldOrderProgressive;
        m_demuxer.native.displayY = c.topCrop;
        m_demuxer.output_fourcc = c.outputFourcc;
        m_demuxer.reduce_mode = c.reduceMode;
    }

    bool Open() {
        kr::Error err;
        m_decoder = decoder_video::create(&m_demuxer, 0, m_case.stream.rate, m_demuxer.logger, err);
        if (!m_decoder) {
            ADD_FAILURE() << "no decoder: " << kr::ToString(err.GetFullText());
            return false;
        }
        m_decoder->GetVideoStreamFormat(err);
        if (!m_decoder->PrepareVideoStream(m_case.outputFourcc, err)) {
            ADD_FAILURE() << "prepare failed: " << kr::ToString(err.GetFullText());
            return false;
        }
        // The reader positions every stream before its first frame.
        return m_decoder->SetPos(0, 0, err);
    }

    int64_t Time(int64_t index) const { return kr::FramesToHns(index, m_case.stream.rate); }

    void Seek(int64_t index) {
        kr::Error err;
        ASSERT_TRUE(m_decoder->SetPos(Time(index), Time(index), err)) << kr::ToString(err.GetFullText());
    }

    Picture Read(int64_t index) {
        kr::Error err;
        Picture picture;
        EXPECT_EQ(m_decoder->IncrementFrame(Time(index), err), 0) << index;
        m_decoder->DecodeUntilFrame(err);
        const VideoFrame frame = m_decoder->GetFrame(err);
        picture.status = frame.status;
        picture.number = frame.frameNumber;
        picture.width = frame.format.width;
        picture.height = frame.format.height;
        picture.fieldOrder = frame.format.fieldOrder;
        if (frame.status == kFrameDelivered && frame.planes[0] && m_case.reduceMode == 0) {
            const bool packed = m_case.outputFourcc == kFourccUyvy;
            picture.stamp = ReadStamp(frame.planes[0], frame.strides[0], packed ? 2 : 1, packed ? 1 : 0,
                                      m_case.stream.stampTop - m_case.topCrop);
        }
        return picture;
    }

private:
    DecodeCase m_case;
    TestDemuxer m_demuxer;
    std::shared_ptr<decoder_video> m_decoder;
};

class RealStreamDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RealStreamDecodeTest, EveryPictureCarriesItsNumberInOrderAndAfterSeeks) {
    const DecodeCase& c = GetParam();
    if (!EncoderAvailable(c.stream.encoder)) {
        GTEST_SKIP() << "encoder " << c.stream.encoder << " is not available";
    }
    std::vector<CodedFrame> frames = EncodeStampedStream(c.stream);
    ASSERT_EQ(static_cast<int>(frames.size()), c.stream.frames);
    if (!c.stream.closedGop && c.stream.bFrames > 0) {
        // An open GOP: pictures shown before a later key frame are coded after it.
        bool leadingPictures = false;
        for (size_t i = 1; i + 1 < frames.size(); ++i) {
            leadingPictures |= frames[i].key && frames[i].displayIndex > 0 &&
                               frames[i + 1].displayIndex < frames[i].displayIndex;
        }
        ASSERT_TRUE(leadingPictures);
    }
    ReaderDriver reader(c, std::move(frames));
    ASSERT_TRUE(reader.Open());

    const int32_t expectedHeight = c.stream.height - c.topCrop;
    for (int64_t index = 0; index < c.stream.frames; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << "frame " << index;
        EXPECT_EQ(picture.number, index);
        EXPECT_EQ(picture.stamp, index);
        EXPECT_EQ(picture.height, expectedHeight);
    }
    // The codec SDK's decoders give 1 progressive, 2 top field first; FFmpeg's DV frames
    // give the library's 10 or 12.
    const Picture first = (reader.Seek(0), reader.Read(0));
    if (std::string(c.fourcc) == "DVSD") {
        EXPECT_TRUE(first.fieldOrder == kFieldOrderTopFirst || first.fieldOrder == kFieldOrderBottomFirst);
    } else {
        EXPECT_EQ(first.fieldOrder, c.stream.interlaced ? 2 : 1) << c.name;
    }

    for (const int64_t target : {c.keyFrame, c.betweenKeys}) {
        reader.Seek(target);
        for (int64_t index = target; index < std::min<int64_t>(target + 4, c.stream.frames); ++index) {
            const Picture picture = reader.Read(index);
            ASSERT_EQ(picture.status, kFrameDelivered) << "seek " << target << " frame " << index;
            EXPECT_EQ(picture.number, index) << "seek " << target;
            EXPECT_EQ(picture.stamp, index) << "seek " << target;
        }
    }
}

StreamRecipe Mpeg2LongGop(bool closed) {
    StreamRecipe recipe;
    recipe.encoder = "mpeg2video";
    recipe.pixelFormat = "yuv422p";
    recipe.interlaced = true;
    recipe.frames = 30;
    recipe.gop = 12;
    recipe.bFrames = 2;
    recipe.closedGop = closed;
    recipe.options = {{"b", "20000000"}, {"sc_threshold", "1000000000"}};
    return recipe;
}

StreamRecipe D10Intra() {
    StreamRecipe recipe;
    recipe.encoder = "mpeg2video";
    recipe.width = 720;
    recipe.height = 608;
    recipe.pixelFormat = "yuv422p";
    recipe.interlaced = true;
    recipe.frames = 8;
    recipe.gop = 1;
    recipe.stampTop = 64;
    recipe.options = {{"b", "50000000"}, {"sc_threshold", "1000000000"}};
    return recipe;
}

StreamRecipe AvcHigh() {
    StreamRecipe recipe;
    recipe.encoder = "libx264";
    recipe.frames = 30;
    recipe.options = {{"preset", "veryfast"},
                      {"qp", "12"},
                      {"x264-params", "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:open-gop=0"}};
    return recipe;
}

StreamRecipe AvcIntra422() {
    StreamRecipe recipe;
    recipe.encoder = "libx264";
    recipe.pixelFormat = "yuv422p10le";
    recipe.interlaced = true;
    recipe.frames = 8;
    recipe.options = {
        {"preset", "veryfast"}, {"qp", "8"}, {"profile", "high422"}, {"x264-params", "keyint=1"}};
    return recipe;
}

StreamRecipe Dv25() {
    StreamRecipe recipe;
    recipe.encoder = "dvvideo";
    recipe.width = 720;
    recipe.height = 576;
    recipe.pixelFormat = "yuv420p";
    recipe.interlaced = true;
    recipe.frames = 8;
    return recipe;
}

TEST(DvDecodeTest, ATruncatedUnitIsDroppedAndTheFramesAfterItKeepTheirNumbers) {
    if (!EncoderAvailable("dvvideo")) {
        GTEST_SKIP() << "encoder dvvideo is not available";
    }
    std::vector<CodedFrame> frames = EncodeStampedStream(Dv25());
    ASSERT_EQ(frames.size(), 8u);
    frames[3].bytes.resize(1000);
    const DecodeCase c{"Dv25Truncated", "DVSD", Dv25(), kFourccUyvy, 0, 0, 0};
    ReaderDriver reader(c, std::move(frames));
    ASSERT_TRUE(reader.Open());
    for (int64_t index = 0; index < 8; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << index;
        if (index != 3) {
            EXPECT_EQ(picture.number, index);
            EXPECT_EQ(picture.stamp, index);
        }
    }
}

// A coded frame whose bytes are lost (overwritten, so the decoder finds no picture in them,
// or gone, as the demuxer hands on a unit it could not read) leaves its frame without a
// picture of its own: the picture before it is shown again, and every later picture still
// carries its own number and stamp.
enum class Loss { Overwritten, Emptied };

struct DamageCase {
    DecodeCase decode;
    bool damageReferenceFree;   // the first picture after frame 12 that nothing refers to; else frame 3
    bool lastOfItsRun = false;  // the last of the pictures nothing refers to coded together, not the first
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.decode.name;
}

StreamRecipe AvcHighNoPyramid() {
    StreamRecipe recipe = AvcHigh();
    recipe.options.back().second += ":b-pyramid=none";
    return recipe;
}

class LostFrameTest : public ::testing::TestWithParam<std::tuple<DamageCase, Loss>> {};

TEST_P(LostFrameTest, ThePictureBeforeStandsInAndLaterPicturesKeepTheirNumbers) {
    const DamageCase& c = std::get<0>(GetParam());
    if (!EncoderAvailable(c.decode.stream.encoder)) {
        GTEST_SKIP() << "encoder " << c.decode.stream.encoder << " is not available";
    }
    std::vector<CodedFrame> frames = EncodeStampedStream(c.decode.stream);
    ASSERT_EQ(static_cast<int>(frames.size()), c.decode.stream.frames);
    size_t damaged = 3;
    if (c.damageReferenceFree) {
        // A B picture: coded after a picture it is shown before.
        for (damaged = 13; damaged < frames.size(); ++damaged) {
            if (frames[damaged].displayIndex < frames[damaged - 1].displayIndex && !frames[damaged].key) {
                break;
            }
        }
        ASSERT_LT(damaged, frames.size());
        while (c.lastOfItsRun && damaged + 1 < frames.size() &&
               frames[damaged + 1].displayIndex == frames[damaged].displayIndex + 1) {
            ++damaged;
        }
    }
    const int64_t lost = frames[damaged].displayIndex;
    if (std::get<1>(GetParam()) == Loss::Emptied) {
        frames[damaged].bytes.clear();
    } else {
        std::fill(frames[damaged].bytes.begin(), frames[damaged].bytes.end(), uint8_t{0x5A});
    }

    ReaderDriver reader(c.decode, std::move(frames));
    ASSERT_TRUE(reader.Open());
    for (int64_t index = 0; index < c.decode.stream.frames; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << "frame " << index;
        if (index == lost) {
            EXPECT_EQ(picture.stamp, index - 1) << "the lost frame " << index;
        } else {
            EXPECT_EQ(picture.number, index);
            EXPECT_EQ(picture.stamp, index) << "lost frame " << lost;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LostFrameTest,
    ::testing::Combine(
        ::testing::Values(
            DamageCase{{"Mpeg2OpenGop", "MPG2", Mpeg2LongGop(false), kFourccUyvy}, true},
            DamageCase{{"Mpeg2ClosedGop", "MPG2", Mpeg2LongGop(true), kFourccUyvy}, true},
            DamageCase{{"AvcHigh", "H264", AvcHighNoPyramid(), kFourccUyvy}, true},
            DamageCase{{"Mpeg2OpenGopEndOfRun", "MPG2", Mpeg2LongGop(false), kFourccUyvy}, true, true},
            DamageCase{{"Mpeg2ClosedGopEndOfRun", "MPG2", Mpeg2LongGop(true), kFourccUyvy}, true, true},
            DamageCase{{"AvcHighEndOfRun", "H264", AvcHighNoPyramid(), kFourccUyvy}, true, true},
            DamageCase{{"D10Intra", "MX5P", D10Intra(), kFourccUyvy, 32}, false},
            DamageCase{{"AvcIntra422", "ai12", AvcIntra422(), kFourccUyvy}, false},
            DamageCase{{"Dv25", "DVSD", Dv25(), kFourccUyvy}, false}),
        ::testing::Values(Loss::Overwritten, Loss::Emptied)),
    [](const ::testing::TestParamInfo<std::tuple<DamageCase, Loss>>& info) {
        return std::string(std::get<0>(info.param).decode.name) +
               (std::get<1>(info.param) == Loss::Emptied ? "_Emptied" : "_Overwritten");
    });

// A lost key frame takes with it every picture predicted from it, up to the next key
// frame: libavcodec would decode those from the references it still holds and show
// pictures that are not the frames'. The last whole picture stands in for all of them,
// and the next key frame comes back on its own frame.
class LostKeyFrameTest : public ::testing::TestWithParam<std::tuple<DecodeCase, Loss>> {};

TEST_P(LostKeyFrameTest, TheLastWholePictureStandsInUntilTheNextKeyFrame) {
    const DecodeCase& c = std::get<0>(GetParam());
    if (!EncoderAvailable(c.stream.encoder)) {
        GTEST_SKIP() << "encoder " << c.stream.encoder << " is not available";
    }
    std::vector<CodedFrame> frames = EncodeStampedStream(c.stream);
    ASSERT_EQ(static_cast<int>(frames.size()), c.stream.frames);
    // The second key frame is lost; the third brings the pictures back.
    std::vector<std::vector<CodedFrame>::iterator> keys;
    for (auto f = frames.begin(); f != frames.end(); ++f) {
        if (f->key) {
            keys.push_back(f);
        }
    }
    ASSERT_GE(keys.size(), 3u);
    const auto lostKey = keys[1];
    const auto nextKey = keys[2];
    // Pictures of an open group shown before its key are predicted from it too.
    int64_t firstBroken = lostKey->displayIndex;
    for (auto f = lostKey; f != nextKey; ++f) {
        firstBroken = std::min(firstBroken, f->displayIndex);
    }
    const int64_t nextKeyShownAt = nextKey->displayIndex;
    if (std::get<1>(GetParam()) == Loss::Emptied) {
        lostKey->bytes.clear();
    } else {
        std::fill(lostKey->bytes.begin(), lostKey->bytes.end(), uint8_t{0x5A});
    }

    ReaderDriver reader(c, std::move(frames));
    ASSERT_TRUE(reader.Open());
    for (int64_t index = 0; index < c.stream.frames; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << "frame " << index;
        const bool broken = index >= firstBroken && index < nextKeyShownAt;
        EXPECT_EQ(picture.stamp, broken ? firstBroken - 1 : index) << "frame " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LostKeyFrameTest,
    ::testing::Combine(::testing::Values(DecodeCase{"Mpeg2OpenGop", "MPG2", Mpeg2LongGop(false), kFourccUyvy},
                                         DecodeCase{"Mpeg2ClosedGop", "MPG2", Mpeg2LongGop(true),
                                                    kFourccUyvy},
                                         DecodeCase{"AvcHigh", "H264", AvcHighNoPyramid(), kFourccUyvy}),
                       ::testing::Values(Loss::Overwritten, Loss::Emptied)),
    [](const ::testing::TestParamInfo<std::tuple<DecodeCase, Loss>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Loss::Emptied ? "_Emptied" : "_Overwritten");
    });

// DV units longer than a DV frame (filler after the frame) come round the end of the
// decoder's input ring; each still gives its own picture.
TEST(DvDecodeTest, UnitsLongerThanAFrameWrapRoundTheInputAndKeepTheirNumbers) {
    if (!EncoderAvailable("dvvideo")) {
        GTEST_SKIP() << "encoder dvvideo is not available";
    }
    StreamRecipe recipe = Dv25();
    recipe.frames = 20;
    std::vector<CodedFrame> frames = EncodeStampedStream(recipe);
    ASSERT_EQ(frames.size(), 20u);
    for (CodedFrame& frame : frames) {
        frame.bytes.resize(frame.bytes.size() + 50000, 0);
    }
    const DecodeCase c{"Dv25Filler", "DVSD", recipe, kFourccUyvy, 0, 0, 0};
    ReaderDriver reader(c, std::move(frames));
    ASSERT_TRUE(reader.Open());
    for (int64_t index = 0; index < 20; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << index;
        EXPECT_EQ(picture.number, index);
        EXPECT_EQ(picture.stamp, index);
    }
}

TEST(ReducedDecodeTest, HalvedPicturesKeepTheirNumbers) {
    DecodeCase c{"Mpeg2Halved", "MPG2", Mpeg2LongGop(true), kFourccUyvy, 0, 12, 17, 2};
    c.stream.frames = 14;
    ReaderDriver reader(c, EncodeStampedStream(c.stream));
    ASSERT_TRUE(reader.Open());
    for (int64_t index = 0; index < c.stream.frames; ++index) {
        const Picture picture = reader.Read(index);
        ASSERT_EQ(picture.status, kFrameDelivered) << index;
        EXPECT_EQ(picture.number, index);
        EXPECT_EQ(picture.width, c.stream.width / 2);
        EXPECT_EQ(picture.height, c.stream.height / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RealStreamDecodeTest,
    ::testing::Values(DecodeCase{"Mpeg2ClosedGop422i", "MPG2", Mpeg2LongGop(true), kFourccUyvy, 0, 12, 17},
                      DecodeCase{"Mpeg2OpenGop422i", "MPG2", Mpeg2LongGop(false), kFourccUyvy, 0, 12, 17},
                      DecodeCase{"Mpeg2NativeLayout", "MPG2", Mpeg2LongGop(true), 0xFFFFFFFFu, 0, 12, 17},
                      DecodeCase{"D10Intra720x608", "MX5P", D10Intra(), kFourccUyvy, 32, 4, 6},
                      DecodeCase{"AvcHigh", "H264", AvcHigh(), kFourccUyvy, 0, 12, 17},
                      DecodeCase{"AvcIntra422", "ai12", AvcIntra422(), kFourccUyvy, 0, 4, 6},
                      DecodeCase{"Dv25", "DVSD", Dv25(), kFourccUyvy, 0, 4, 6}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Reelkit::test
