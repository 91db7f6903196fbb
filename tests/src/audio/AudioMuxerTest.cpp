// The stream muxers' rules: which tracks make a stream, which outputs a stream takes,
// how a read answers when tracks are not ready or have ended, and their reports.
#include <gtest/gtest.h>

#include "AudioTestSignals.h"
#include "mc/mcAudioSMuxer.h"
#include "mc/mcAudioSMuxerSimple.h"

namespace Reelkit::testing {
namespace {

// Builds fake tracks, wraps each in a decoder and hands the decoders to mcAudioSMuxer, which joins
// several mono tracks into one stream, or to mcAudioSMuxerSimple, which carries one. The checks
// follow a stream's life: construction decides whether it is initialised, PrepareStream whether it
// takes an output, and only then do seeks and reads work. Refusals come back through the error
// object as exact texts. Decoders are shared pointers, so several streams of one test can stand on
// the same decoder and see its state.
constexpr AudioFormat kMonoS24 = Format(1, kRate48k, kSampleFormatS24);
constexpr AudioFormat kStereoFloat = Format(2, kRate48k, kSampleFormatFloat);
// The tag is the channel number, so position 5 of channel 0 is stamped 5 * 16 + 0 = 80. The tests
// here look at states, texts and formats, not at sample values.
const Signal kTagged = Stamped([](int32_t channel) { return channel; });

std::string MessageOf(kr::IError& err) {
    return kr::ToString(err.GetMessageText());
}

using Tracks = std::vector<std::shared_ptr<decoder_audio>>;

class AudioMuxerTest : public ::testing::Test {
protected:
    // Tracks with the given native formats; track i has stream index first + i and ordinal i.
    Tracks MakeTracks(const std::vector<AudioFormat>& formats, int32_t first = 10) {
        // Ordinals start at 0 on each call, so a second call in one test needs another `first` to
        // keep the stream indices apart: nine tracks from 10 take 10 to 18, and the next batch
        // starts at 20.
        Tracks tracks;
        for (size_t i = 0; i < formats.size(); ++i) {
            const auto stream = static_cast<int32_t>(first + i);
            m_demuxer.AddTrack(MakeTrack(stream, formats[i], 2, kSamplesPerFrame, kTagged));
            tracks.push_back(
                std::make_shared<decoder_audio>(&m_demuxer, static_cast<int64_t>(i), stream, &m_logger));
        }
        return tracks;
    }
    // Copies the pointers, not the decoders, in the order given. Repeats are kept and indices are
    // not checked, so each must be below tracks.size().
    static Tracks Pick(const Tracks& tracks, std::initializer_list<size_t> order) {
        Tracks picked;
        for (size_t i : order) {
            picked.push_back(tracks[i]);
        }
        return picked;
    }
    // Goes through the base class, so one helper serves both kinds of stream. A refusal shows in
    // the result and in err.
    static bool Prepare(mcAudioStreamMuxerBase& stream, int64_t index, const AudioFormat& output,
                        kr::IError& err) {
        return stream.PrepareStream(index, output, nullptr, nullptr, nullptr, nullptr, nullptr, false, err);
    }

    // Decoders and streams get the addresses of these two members. They are locals of a test body,
    // so they are gone before the fixture is destroyed.
    mc_logger m_logger;
    FakeAudioDemuxer m_demuxer;
};

// The accepted rows start at ordinal streamIndex * track count and go up by one: four tracks in
// stream 1 begin at 1 * 4 = 4.
TEST_F(AudioMuxerTest, CombinesAnEvenRunOfMonoTracksOfOneFormat) {
    const Tracks tracks = MakeTracks(std::vector<AudioFormat>(9, kMonoS24));
    // Their ordinals are 0 and 1, as stream 0 needs, so the stereo format is what makes this pair
    // unfit.
    const Tracks stereoFirst = MakeTracks({Format(2, kRate48k, kSampleFormatS24), kMonoS24}, 20);
    // The replacement keeps ordinal 1 and differs in its rate, so the row does not fail on order.
    // Its units hold 44100 / 25 = 1764 samples.
    Tracks otherRate = Pick(tracks, {0, 1});
    m_demuxer.AddTrack(MakeTrack(40, Format(1, 44100, kSampleFormatS24), 1, 1764, kTagged));
    otherRate[1] = std::make_shared<decoder_audio>(&m_demuxer, 1, 40, &m_logger);
    const struct {
        const char* name;
        int64_t streamIndex;
        Tracks tracks;
        bool initialised;
    } cases[] = {
        {"ordinals 4 to 7 make stream 1", 1, Pick(tracks, {4, 5, 6, 7}), true},
        {"ordinals 4, 5, 7, 6", 1, Pick(tracks, {4, 5, 7, 6}), false},
        {"two tracks make stream 0", 0, Pick(tracks, {0, 1}), true},
        {"eight tracks make stream 0", 0, Pick(tracks, {0, 1, 2, 3, 4, 5, 6, 7}), true},
        {"three tracks", 0, Pick(tracks, {0, 1, 2}), false},
        {"nine tracks", 0, tracks, false},
        {"one track", 0, Pick(tracks, {0}), false},
        {"a stereo first track", 0, stereoFirst, false},
        {"a track of another rate", 0, otherRate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new error for each row: one left over from a refused row would spoil the IsOk check of
        // the next accepted one.
        kr::Error err;
        mcAudioSMuxer stream(c.streamIndex, &m_demuxer, c.tracks, err);
        EXPECT_EQ(stream.IsInitialized(), c.initialised);
        EXPECT_EQ(err.IsOk(), c.initialised);
        // The refusals share one text and code, so the row's name in the trace is what tells them
        // apart.
        if (!c.initialised) {
            EXPECT_EQ(MessageOf(err), "invalid params.");
            EXPECT_EQ(err.GetCode().Value(), static_cast<int32_t>(kr::E_FAIL));
        }
    }
}

// With a single track the stream index must equal the track's ordinal: tracks[1] fits stream 1 and
// is refused for stream 0.
TEST_F(AudioMuxerTest, SingleTrackStreamNeedsTheTracksOrdinal) {
    const Tracks tracks = MakeTracks({kMonoS24, kMonoS24});
    kr::Error err;
    mcAudioSMuxerSimple right(1, &m_demuxer, tracks[1], err);
    EXPECT_TRUE(right.IsInitialized());
    mcAudioSMuxerSimple wrong(0, &m_demuxer, tracks[1], err);
    EXPECT_FALSE(wrong.IsInitialized());
    EXPECT_EQ(MessageOf(err), "index out of range.");
    mcAudioSMuxerSimple none(0, &m_demuxer, nullptr, err);
    EXPECT_FALSE(none.IsInitialized());
    none.GetFormat(err);
    EXPECT_EQ(MessageOf(err), "index out of range.");
}

TEST_F(AudioMuxerTest, TakesOutputsItCanMake) {
    // The three streams share decoder 0, and the pair also shares decoder 1 with the six.
    const Tracks tracks = MakeTracks(std::vector<AudioFormat>(6, kMonoS24));
    kr::Error err;
    mcAudioSMuxer pair(0, &m_demuxer, Pick(tracks, {0, 1}), err);
    mcAudioSMuxer six(0, &m_demuxer, tracks, err);
    mcAudioSMuxerSimple single(0, &m_demuxer, tracks[0], err);
    // Used for the combined streams: six tracks can give 1, 2 or 6 channels, but not 4.
    const std::string channelText =
        "Output Format channels must be between 1 and 2 or number of native streams";
    // Concerns the sample format and the limit of 8 channels. The s24 row gets this text although
    // its 2 channels would suit the pair.
    const std::string formatText =
        "Output Format must be not planar and 16 bit, 32 bit int or 32 bit float and channels must be "
        "between 1 "
        "and 8";
    const struct {
        const char* name;
        mcAudioStreamMuxerBase* stream;
        int64_t index;
        AudioFormat output;
        std::string message;  // empty: prepared
    } cases[] = {
        {"pair to mono", &pair, 0, Format(1, kRate48k, kSampleFormatFloat), ""},
        {"pair to stereo s16", &pair, 0, Format(2, kRate48k, kSampleFormatS16), ""},
        {"pair to 4 channels", &pair, 0, Format(4, kRate48k, kSampleFormatFloat),
         "Invalid output Format: [f32, 4 ch, 48000 Hz], " + channelText},
        {"six to 6 channels", &six, 0, Format(6, kRate48k, kSampleFormatS32), ""},
        {"six to 4 channels", &six, 0, Format(4, kRate48k, kSampleFormatS32),
         "Invalid output Format: [s32, 4 ch, 48000 Hz], " + channelText},
        {"another index", &pair, 1, kStereoFloat, "index out of range."},
        {"s24 output", &pair, 0, Format(2, kRate48k, kSampleFormatS24),
         "Invalid output Format: [s24, 2 ch, 48000 Hz], " + formatText},
        {"planar output", &single, 0, Format(2, kRate48k, kSampleFormatFloatPlanar),
         "Invalid output Format: [f32p, 2 ch, 48000 Hz], " + formatText},
        {"nine channels", &single, 0, Format(9, kRate48k, kSampleFormatFloat),
         "Invalid output Format: [f32, 9 ch, 48000 Hz], " + formatText},
        {"single to stereo", &single, 0, kStereoFloat, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool prepared = Prepare(*c.stream, c.index, c.output, err);
        EXPECT_EQ(prepared, c.message.empty());
        EXPECT_EQ(c.stream->IsPrepared(), c.message.empty());
        // err is not cleared between rows, so a successful preparation must also empty the text
        // left by a refusal, as when "six to 6 channels" follows "pair to 4 channels".
        EXPECT_EQ(MessageOf(err), c.message);
        // Releasing undoes the preparation but not the initialisation, so the next row can prepare
        // the same stream, or another one on the same decoders. It is called after refused rows
        // too.
        c.stream->ReleaseStreams();
        EXPECT_TRUE(c.stream->IsInitialized());
        EXPECT_FALSE(c.stream->IsPrepared());
    }
}

TEST_F(AudioMuxerTest, AReadWaitsForATrackThatIsNeitherReadyNorEnded) {
    const Tracks tracks = MakeTracks({kMonoS24, kMonoS24});
    // The second pass reuses decoders that both ended in the first, so its first answer also
    // depends on the new preparation and seek having taken them out of their end.
    for (bool endedFirst : {true, false}) {
        SCOPED_TRACE(endedFirst ? "ended track first" : "ended track second");
        kr::Error err;
        mcAudioSMuxer stream(0, &m_demuxer, tracks, err);
        ASSERT_TRUE(Prepare(stream, 0, kStereoFloat, err)) << MessageOf(err);
        ASSERT_TRUE(stream.SetPos(0, 0, err));
        tracks[endedFirst ? 0 : 1]->GetExtractor()->SetEOF();
        // With every push failing, the other track can neither get sound nor reach its end. One
        // ended track must not end the stream while the other is in that state.
        m_demuxer.pushFailure = -1;
        EXPECT_EQ(stream.PeekData(kSamplesPerFrame, err).status, kAudioPeekNotReady);
        tracks[endedFirst ? 1 : 0]->GetExtractor()->SetEOF();
        EXPECT_EQ(stream.PeekData(kSamplesPerFrame, err).status, kAudioPeekEnded);
        // The demuxer outlives the pass, so the failure is lifted before the next preparation.
        m_demuxer.pushFailure.reset();
        stream.ReleaseStreams();
    }
}

TEST_F(AudioMuxerTest, RefusesReadsAndSeeksBeforePreparation) {
    const Tracks tracks = MakeTracks({kMonoS24, kMonoS24});
    kr::Error err;
    mcAudioSMuxer pair(0, &m_demuxer, tracks, err);
    mcAudioSMuxerSimple single(0, &m_demuxer, tracks[0], err);
    // The casts give both list entries one type, without which the loop could not deduce its list.
    for (mcAudioStreamMuxerBase* stream :
         {static_cast<mcAudioStreamMuxerBase*>(&pair), static_cast<mcAudioStreamMuxerBase*>(&single)}) {
        // The status is Ended, not NotReady, so the error is what tells an unprepared stream from
        // a finished one.
        const AudioPeek peek = stream->PeekData(10, err);
        EXPECT_EQ(peek.status, kAudioPeekEnded);
        EXPECT_EQ(MessageOf(err), "Stream not prepared.");
        EXPECT_FALSE(stream->SetPos(0, 0, err));
        EXPECT_EQ(MessageOf(err), "Stream not prepared.");
        EXPECT_FALSE(stream->Skip(10, err));
        EXPECT_EQ(MessageOf(err), "Stream is not prepared");
    }
    // Neither stream is prepared here, yet the text is about the position: a negative position is
    // refused before the state is looked at. The two classes differ in the first letter of the
    // text.
    EXPECT_FALSE(pair.SetPos(-1, 0, err));
    EXPECT_EQ(MessageOf(err), "Invalid posittion.");
    EXPECT_FALSE(single.SetPos(-1, 0, err));
    EXPECT_EQ(MessageOf(err), "invalid posittion.");
}

TEST_F(AudioMuxerTest, ReportsTheCombinedStreamsFormatAndInformation) {
    const Tracks tracks = MakeTracks(std::vector<AudioFormat>(4, kMonoS24));
    kr::Error err;
    // Two tracks in stream 1 must start at ordinal 1 * 2 = 2, hence tracks 2 and 3, whose stream
    // indices are 12 and 13.
    mcAudioSMuxer stream(1, &m_demuxer, Pick(tracks, {2, 3}), err);
    ASSERT_TRUE(stream.IsInitialized());
    const AudioInfo info = stream.GetStreamInfo(err);
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(info.streamNumber, 1);
    // A combined stream gives its own number as the source track, while the single stream below
    // gives its track's stream index, 13.
    EXPECT_EQ(info.sourceTrack, 1);
    EXPECT_EQ(info.format.channels, 2);
    // Mask 3 is front left and front right (1 | 2). The tracks were made with layout 0, so it does
    // not come from them.
    EXPECT_EQ(info.format.channelLayout, 3);
    EXPECT_EQ(info.format.sampleFormat, kSampleFormatS24);
    // HasTrack goes by stream index: 12 belongs to tracks[2], which is in the pair, and 10 to
    // tracks[0], which is not.
    EXPECT_TRUE(stream.HasTrack(12));
    EXPECT_FALSE(stream.HasTrack(10));

    mcAudioSMuxerSimple single(3, &m_demuxer, tracks[3], err);
    const AudioInfo singleInfo = single.GetStreamInfo(err);
    EXPECT_EQ(singleInfo.streamNumber, 3);
    EXPECT_EQ(singleInfo.sourceTrack, 13);
    EXPECT_EQ(singleInfo.format.channels, 1);
}

}  // namespace
}  // namespace Reelkit::testing
