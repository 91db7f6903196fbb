// One track decoder on the fake demuxer: preparation, the chunk reports, reading to the
// end, seeking and skipping, detaching and closing.
#include <gtest/gtest.h>

#include "AudioTestSignals.h"
#include "mc/decoder_audio.h"

namespace Reelkit::testing {
namespace {

// Drives one decoder_audio through the order its callers must keep: prepare an output, seek, fill
// from the demuxer, then take the data. FillUntil makes the fake demuxer push units, while some
// tests hand over chunks themselves with Deliver to control their position and length. Every
// sample is stamped with its position, so a read shows whether sound was lost, shifted or padded.
// The remaining tests cover refusals, side reports, and closing or detaching the parser.
constexpr AudioFormat kMonoS24 = Format(1, kRate48k, kSampleFormatS24);
constexpr AudioFormat kMonoFloat = Format(1, kRate48k, kSampleFormatFloat);
constexpr AudioFormat kStereoFloat = Format(2, kRate48k, kSampleFormatFloat);

// Tags start at 1 because tag 0 would make the sample at position 0 of channel 0 exactly zero,
// which StampPositions reports as silence (-1).
const Signal kTagged = Stamped([](int32_t channel) { return channel + 1; });

std::string MessageOf(kr::IError& err) {
    return kr::ToString(err.GetMessageText());
}

class DecoderAudioTest : public ::testing::Test {
protected:
    // Gives stream 3 four units of 1920 samples, positions 0 to 7679. The members are built before
    // SetUp runs, so m_track exists before the demuxer knows its track.
    void SetUp() override { m_demuxer.AddTrack(MakeTrack(3, kMonoS24, 4, kSamplesPerFrame, kTagged)); }

    bool Prepare(const AudioFormat& output, kr::IError& err) {
        return m_track.PrepareStream(output, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, err);
    }
    // Preparation must come first, since SetPos is refused without it. The output is mono float
    // because ReadPositions reads the data as such. A failed ASSERT here leaves only this helper,
    // not the calling test.
    void PrepareAndSeek(int64_t position) {
        kr::Error err;
        ASSERT_TRUE(Prepare(kMonoFloat, err)) << MessageOf(err);
        ASSERT_TRUE(m_track.SetPos(position, 0, err)) << MessageOf(err);
    }
    // The record is 8 bytes longer than the size passed on, so the size argument alone decides the
    // answer.
    uint32_t Report(uint32_t infoId, uint32_t size) {
        std::vector<uint8_t> record(size + 8, 0);
        return m_track.auxinfo(0, infoId, record.data(), size);
    }
    // Gives one entry for each sample, with -1 for silence, provided the track was prepared for
    // mono float. The bytes are turned into positions before returning, so no test keeps the
    // decoder's pointer.
    std::vector<int64_t> ReadPositions(int64_t count) {
        kr::Error err;
        const AudioBytes bytes = m_track.GetData(count, err);
        EXPECT_TRUE(err.IsOk()) << MessageOf(err);
        return StampPositions(bytes.data, bytes.size);
    }

    // The order matters: m_track takes the addresses of the other two, so it is built after them
    // and destroyed before them.
    mc_logger m_logger;
    FakeAudioDemuxer m_demuxer;
    decoder_audio m_track{&m_demuxer, 0, 3, &m_logger};
};

TEST_F(DecoderAudioTest, SizesItsFifoFromOneFrameOfNativeSound) {
    // A frame is a 25th of a second: 48000 / 25 = 1920 samples of 3 bytes make 5760, and the next
    // power of two is 8192. The 320-byte row shows that small formats still get 2048.
    const struct {
        AudioFormat native;
        int32_t size;
    } cases[] = {
        {kMonoS24, 8192},                                   // 5760 bytes a frame
        {Format(1, kRate48k, kSampleFormatS16), 4096},      // 3840
        {Format(1, 8000, kSampleFormatU8), 2048},           // 320
        {Format(8, kRate48k, kSampleFormatS24), 65536},     // 46080
        {Format(2, 44100, kSampleFormatS32Planar), 16384},  // 14112
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_track.ComputeBufferSize(c.native), c.size) << AudioFormatToString(c.native);
    }
}

TEST_F(DecoderAudioTest, OutputChannelsMustBeOneTwoOrTheNativeCount) {
    // The second track is stereo, so that 3 channels is neither 1, 2 nor the native count. The
    // mono track shows that 2 is taken even above the native count.
    m_demuxer.AddTrack(MakeTrack(4, Format(2, kRate48k, kSampleFormatS24), 1, kSamplesPerFrame, kTagged));
    decoder_audio stereo(&m_demuxer, 1, 4, &m_logger);
    const struct {
        decoder_audio* track;
        int32_t channels;
        bool accepted;
    } cases[] = {
        {&m_track, 1, true}, {&m_track, 2, true}, {&stereo, 1, true}, {&stereo, 2, true}, {&stereo, 3, false},
    };
    for (const auto& c : cases) {
        kr::Error err;
        const bool prepared =
            c.track->PrepareStream(Format(c.channels, kRate48k, kSampleFormatFloat), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, false, 0, err);
        EXPECT_EQ(prepared, c.accepted) << c.channels;
        if (!c.accepted) {
            EXPECT_EQ(
                MessageOf(err),
                "Invalid output Format: [f32, 3 ch, 48000 Hz], Output Format channels must be number of "
                "native streams");
        }
        // m_track and stereo appear in several rows, so each row closes its track before the next
        // prepares it again. This also runs after a refusal.
        c.track->Close();
    }
}

TEST_F(DecoderAudioTest, RefusesBadArgumentsAndWrongStates) {
    // One decoder is taken through its states in turn: unprepared, prepared, detached, closed.
    kr::Error err;
    EXPECT_FALSE(m_track.SetPos(0, 0, err));
    EXPECT_EQ(MessageOf(err), "invalid state.");
    EXPECT_EQ(err.GetCode().Value(), static_cast<int32_t>(kr::E_FAIL));
    EXPECT_FALSE(m_track.Skip(10, err));
    EXPECT_EQ(MessageOf(err), "Stream is not prepared");

    err.Clear();
    ASSERT_TRUE(Prepare(kMonoFloat, err));
    EXPECT_FALSE(m_track.SetPos(-1, 0, err));
    EXPECT_EQ(MessageOf(err), "invalid params.");
    // A read of zero samples is an error with null data, not an empty success.
    const AudioBytes none = m_track.GetData(0, err);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.size, 0);
    EXPECT_EQ(MessageOf(err), "invalid params.");
    // Filling up to zero samples fails before the demuxer is asked for anything, as the push count
    // shows.
    EXPECT_FALSE(m_track.FillUntil(0));
    EXPECT_EQ(m_demuxer.pushes, 0);

    m_track.DetachParser();
    err.Clear();
    EXPECT_FALSE(m_track.Skip(10, err));
    EXPECT_EQ(MessageOf(err), "Stream is not prepared");
    m_track.Close();
    // The text expected next is the same as the last one, so without clearing, an old message
    // could pass for a new one.
    err.Clear();
    EXPECT_FALSE(m_track.Skip(10, err));
    EXPECT_EQ(MessageOf(err), "Stream is not prepared");

    // A stream index of -1 can be constructed. The error comes when the format is asked for.
    decoder_audio noStream(&m_demuxer, 0, -1, &m_logger);
    noStream.GetFormat(err);
    EXPECT_EQ(MessageOf(err), "index out of range.");
}

TEST_F(DecoderAudioTest, AnswersSideReportsBySize) {
    PrepareAndSeek(0);
    // A known report must have its exact size: for kAuxChunkInfo one size too small and one too
    // large are both refused. An unknown id is answered with 0, whatever its size.
    const struct {
        uint32_t id;
        uint32_t size;
        uint32_t answer;
    } cases[] = {
        {kAuxChunkInfo, 81, kBufstreamFailure},
        {kAuxChunkInfo, 83, kBufstreamFailure},
        {kAuxTimecodeInfo, 64, 0},
        {kAuxTimecodeInfo, 63, kBufstreamFailure},
        {kAuxSampleInfo, 72, 0},
        {kAuxSampleInfo, 64, kBufstreamFailure},
        {0x12345, 3, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Report(c.id, c.size), c.answer) << std::hex << c.id << " " << std::dec << c.size;
    }
}

TEST_F(DecoderAudioTest, ChunkTimeStampsBecomeInputPositions) {
    PrepareAndSeek(48000);
    // 27,000,000 ticks at 48 kHz are input position 48,000.
    ASSERT_EQ(PtsOf(48000, kRate48k), 27'000'000);
    // The track's own units end at position 7679, so this chunk is handed over directly. It starts
    // exactly where the seek went, so its first sample is the first one read.
    FakeChunk chunk{48000, Encode(kMonoS24, kTagged, 48000, 100)};
    EXPECT_EQ(m_demuxer.Deliver(3, chunk, static_cast<uint32_t>(chunk.bytes.size())), 0u);
    const std::vector<int64_t> positions = ReadPositions(100);
    ASSERT_EQ(positions.size(), 100u);
    EXPECT_EQ(positions.front(), 48000);
    EXPECT_EQ(positions.back(), 48099);
}

TEST_F(DecoderAudioTest, ReadsToTheEndAndPadsTheLastRead) {
    PrepareAndSeek(0);
    EXPECT_TRUE(m_track.FillUntil(3 * kSamplesPerFrame));
    // One push brings one unit, so three frames take three pushes.
    EXPECT_EQ(m_demuxer.pushes, 3);
    EXPECT_EQ(ReadPositions(3 * kSamplesPerFrame).back(), 3 * kSamplesPerFrame - 1);
    // One frame is left; asking for two reaches the end, which is marked once.
    EXPECT_TRUE(m_track.FillUntil(2 * kSamplesPerFrame));
    // FillUntil still answers true with one frame where two were asked for: reaching the end with
    // sound left counts as success. It turns false once that sound is read.
    EXPECT_TRUE(m_track.GetExtractor()->IsEOF());
    EXPECT_TRUE(m_demuxer.endMarks[FakeAudioDemuxer::kParser]);
    const std::vector<int64_t> last = ReadPositions(2 * kSamplesPerFrame);
    // The read returns both frames asked for: index 1919 holds the track's last position, 7679,
    // and from index 1920 on there is silence.
    EXPECT_EQ(last[kSamplesPerFrame - 1], 4 * kSamplesPerFrame - 1);
    EXPECT_EQ(last[kSamplesPerFrame], -1);
    EXPECT_FALSE(m_track.FillUntil(1));
    // A seek takes the track out of its end.
    kr::Error err;
    ASSERT_TRUE(m_track.SetPos(kSamplesPerFrame, 0, err));
    EXPECT_TRUE(m_track.FillUntil(kSamplesPerFrame));
    EXPECT_EQ(ReadPositions(1).front(), kSamplesPerFrame);
}

TEST_F(DecoderAudioTest, AFailedPushIsNotTheEnd) {
    PrepareAndSeek(0);
    // FillUntil answers false both here and at an exhausted end, so a caller has to ask IsEOF to
    // tell a failed push from finished sound.
    m_demuxer.pushFailure = -1;
    EXPECT_FALSE(m_track.FillUntil(10));
    EXPECT_FALSE(m_track.GetExtractor()->IsEOF());
}

TEST_F(DecoderAudioTest, AFailedDemuxerSeekLeavesTheTrackEmpty) {
    PrepareAndSeek(0);
    // Sound is buffered first, so the last check shows that the failed seek dropped it and left
    // none of the old position to be read.
    ASSERT_TRUE(m_track.FillUntil(10));
    m_demuxer.failSetPositions = true;
    kr::Error err;
    EXPECT_FALSE(m_track.SetPos(kSamplesPerFrame, 0, err));
    EXPECT_EQ(MessageOf(err), "invalid audio position.");
    EXPECT_FALSE(m_track.GetExtractor()->HasData(1));
}

// A chunk longer than the FIFO's window would never be handed out whole; it is served
// in pieces, and the chunks behind it still arrive.
TEST_F(DecoderAudioTest, ServesAChunkLongerThanTheWindow) {
    PrepareAndSeek(0);
    // This is 8192 + 500 = 8692 samples, or 26076 bytes, against a FIFO size of 8192 bytes for
    // mono s24.
    const int64_t samples = 3 * 8192 / 3 + 500;  // three windows of s24 and more
    FakeChunk big{0, Encode(kMonoS24, kTagged, 0, samples)};
    FakeChunk next{samples, Encode(kMonoS24, kTagged, samples, 100)};
    EXPECT_EQ(m_demuxer.Deliver(3, big, static_cast<uint32_t>(big.bytes.size())), 0u);
    EXPECT_EQ(m_demuxer.Deliver(3, next, static_cast<uint32_t>(next.bytes.size())), 0u);
    const std::vector<int64_t> positions = ReadPositions(samples + 100);
    ASSERT_EQ(positions.size(), static_cast<size_t>(samples + 100));
    // ASSERT stops at the first wrong position, where EXPECT could report thousands.
    for (int64_t i = 0; i < samples + 100; ++i) {
        ASSERT_EQ(positions[static_cast<size_t>(i)], i);
    }
}

// A chunk whose bytes did not all reach the FIFO is answered as failed, but what came
// is served and consumed, so the next chunk is read from its own first byte (and, less
// than 50 ms away, continues the sound).
TEST_F(DecoderAudioTest, ServesWhatCameOfATruncatedChunk) {
    PrepareAndSeek(0);
    FakeChunk cut{0, Encode(kMonoS24, kTagged, 0, 1920)};
    FakeChunk next{1920, Encode(kMonoS24, kTagged, 1920, 1920)};
    // 3001 of 5760 bytes arrive: 1000 whole samples and one byte of the next. That odd byte must
    // be consumed too, or the following chunk would be read one byte off.
    EXPECT_EQ(m_demuxer.Deliver(3, cut, 1000 * 3 + 1), kBufstreamFailure);
    EXPECT_EQ(m_demuxer.Deliver(3, next, static_cast<uint32_t>(next.bytes.size())), 0u);
    const std::vector<int64_t> positions = ReadPositions(1000 + 1920);
    ASSERT_EQ(positions.size(), 2920u);
    EXPECT_EQ(positions[999], 999);
    // The missing 920 samples are 920 / 48000 s, about 19 ms, so position 1920 follows 999
    // directly with no silence between.
    EXPECT_EQ(positions[1000], 1920);
    EXPECT_EQ(positions[2919], 3839);
}

TEST_F(DecoderAudioTest, DetachesAndAttachesAroundAReopen) {
    PrepareAndSeek(0);
    m_track.DetachParser();
    EXPECT_EQ(m_track.GetParserId(), 0);
    EXPECT_TRUE(m_demuxer.endMarks[FakeAudioDemuxer::kParser]);
    kr::Error err;
    EXPECT_TRUE(m_track.AttachParser(err));
    EXPECT_EQ(m_track.GetParserId(), FakeAudioDemuxer::kParser);
    EXPECT_FALSE(m_demuxer.endMarks[FakeAudioDemuxer::kParser]);
    // Filling works again after attaching without a new preparation or seek.
    EXPECT_TRUE(m_track.FillUntil(10));

    m_track.Close();
    EXPECT_TRUE(m_track.AttachParser(err));  // closed: nothing to attach
    EXPECT_EQ(m_track.GetParserId(), 0);
    // Closing twice and detaching a closed track must do nothing. The two deletions listed below
    // come from the first DetachParser and the first Close.
    m_track.Close();
    m_track.DetachParser();
    // Only parsers the track made reach the demuxer; id 0 would clear every end mark.
    EXPECT_EQ(m_demuxer.deletedIds, (std::vector<int32_t>{1, 1}));
}

TEST_F(DecoderAudioTest, ReportsTheNativeFormatAndStreamInformation) {
    kr::Error err;
    // A second decoder on stream 3, with ordinal 5, so that stream number and source track differ
    // and cannot be mixed up. It reports without being prepared.
    decoder_audio track(&m_demuxer, 5, 3, &m_logger);
    const AudioInfo info = track.GetStreamInfo(err);
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(info.streamNumber, 5);
    EXPECT_EQ(info.sourceTrack, 3);
    EXPECT_EQ(info.format.sampleFormat, kSampleFormatS24);
    EXPECT_EQ(track.GetFormat(err).channels, 1);
}

TEST_F(DecoderAudioTest, MonoTrackFillsBothChannelsOfAStereoOutput) {
    kr::Error err;
    ASSERT_TRUE(Prepare(kStereoFloat, err));
    ASSERT_TRUE(m_track.SetPos(0, 0, err));
    ASSERT_TRUE(m_track.FillUntil(100));
    const AudioBytes bytes = m_track.GetData(100, err);
    // 100 samples * 2 channels * 4 bytes = 800.
    ASSERT_EQ(bytes.size, 800);
    const auto* samples = reinterpret_cast<const float*>(bytes.data);
    for (int i = 0; i < 100; ++i) {
        // The stamp also proves the level is unchanged: position 99 is stamped 99 * 16 + 1 = 1585,
        // and scaled by 0.707 it would read as position 70.
        EXPECT_EQ(ReadStamp(samples[2 * i]).position, i);
        EXPECT_EQ(ReadStamp(samples[2 * i + 1]).position, i);
    }
}

}  // namespace
}  // namespace Reelkit::testing
