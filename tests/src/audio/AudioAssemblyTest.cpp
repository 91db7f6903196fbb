// The whole audio road below the reader: a demuxer pushes PCM chunks with time stamps,
// the track decoders, extractors and stream muxers turn them into the 48 kHz float
// streams the service asks for. Every sample carries its input position and a tag, so
// each read shows that the sound belongs to the frame read and comes from the right
// track and channel.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "AudioTestSignals.h"
#include "mc/mcAudioSMuxer.h"
#include "mc/mcAudioSMuxerSimple.h"
#include "mxfl/AES3.h"

namespace Reelkit::testing {
namespace {

// Runs stamped PCM from a fake demuxer through decoder_audio tracks and stream muxers, and checks
// the float samples that come out. Most tests follow one path: build tracks, wrap them in muxers,
// prepare all streams and seek them, read frame by frame, then compare each sample's stamp with
// the expected position and tag. The mixing and resampling tests use a constant level and a sine
// instead, because there the sample values themselves change. Streams of one test share a demuxer,
// so reading them in turn also shows that one stream's reads do not disturb another's.
constexpr AudioFormat kMonoS24 = Format(1, kRate48k, kSampleFormatS24);
using Tracks = std::vector<std::shared_ptr<decoder_audio>>;
using Streams = std::vector<std::unique_ptr<mcAudioStreamMuxerBase>>;

std::string MessageOf(kr::IError& err) {
    return kr::ToString(err.GetMessageText());
}

constexpr AudioFormat FloatOutput(int32_t channels) {
    return Format(channels, kRate48k, kSampleFormatFloat);
}

// The helpers are meant to be used in order: add the tracks, build the streams, then
// PrepareAndSeek, ReadFrames and ExpectStamps. GoogleTest makes a new fixture for each test, so
// tracks added in one test are not seen by the next.
class AudioAssemblyTest : public ::testing::Test {
protected:
    std::shared_ptr<decoder_audio> AddTrack(FakeTrack track, int64_t ordinal) {
        // Read before the move on the next line, after which `track` must not be relied on.
        const int32_t stream = track.streamIndex;
        m_demuxer.AddTrack(std::move(track));
        return std::make_shared<decoder_audio>(&m_demuxer, ordinal, stream, &m_logger);
    }
    // `count` mono tracks whose samples are tagged with the track's ordinal.
    Tracks AddMonoTracks(int32_t count, int64_t units) {
        Tracks tracks;
        for (int32_t t = 0; t < count; ++t) {
            // The tag is the ordinal t, not the stream index 100 + t, so expected tags count from
            // 0 whatever the stream numbers are.
            tracks.push_back(AddTrack(
                MakeTrack(100 + t, kMonoS24, units, kSamplesPerFrame, Stamped([t](int32_t) { return t; })),
                t));
        }
        return tracks;
    }
    // Prepares every stream for `output` and seeks it to the first sample of `frame`.
    void PrepareAndSeek(Streams& streams, const AudioFormat& output, int64_t frame) {
        for (size_t i = 0; i < streams.size(); ++i) {
            kr::Error err;
            // An ASSERT in a helper leaves only the helper. After a failure here the test body
            // carries on, and ReadFrames then reports the streams that are not ready.
            ASSERT_TRUE(streams[i]->PrepareStream(static_cast<int64_t>(i), output, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, false, err))
                << MessageOf(err);
        }
        // Seeking waits until every stream is prepared, since they all draw on the same demuxer.
        for (auto& stream : streams) {
            kr::Error err;
            // SetPos counts samples, not frames: at 1920 samples a frame, frame 2 is position
            // 3840.
            ASSERT_TRUE(stream->SetPos(frame * kSamplesPerFrame, 0, err)) << MessageOf(err);
        }
    }
    // One frame of every stream in turn, as the reader takes them, for `frames` frames.
    static std::vector<std::vector<float>> ReadFrames(Streams& streams, int64_t frames, int32_t channels) {
        std::vector<std::vector<float>> samples(streams.size());
        for (int64_t frame = 0; frame < frames; ++frame) {
            // The frame loop is the outer one, so no stream gets more than a frame ahead of the
            // others. Reading one stream to its end first would be a different load on the shared
            // demuxer.
            for (size_t i = 0; i < streams.size(); ++i) {
                kr::Error err;
                // There is no separate call to advance: each successful PeekData is expected to
                // hand out the frame after the previous one.
                const AudioPeek peek = streams[i]->PeekData(kSamplesPerFrame, err);
                EXPECT_EQ(peek.status, kAudioPeekReady)
                    << "stream " << i << " frame " << frame << " " << MessageOf(err);
                // The size is in bytes, four to a float: a stereo frame has 1920 * 2 * 4 = 15360.
                EXPECT_EQ(peek.size, kSamplesPerFrame * channels * 4);
                // EXPECT does not stop the function, so this return keeps the copy below from
                // reading data that is absent or shorter than a frame. The caller then gets fewer
                // samples than it asked for.
                if (peek.status != kAudioPeekReady || peek.size != kSamplesPerFrame * channels * 4) {
                    return samples;
                }
                const auto* data = reinterpret_cast<const float*>(peek.data);
                // Copied at once, so the result does not depend on how long peek.data stays valid.
                samples[i].insert(samples[i].end(), data, data + kSamplesPerFrame * channels);
            }
        }
        return samples;
    }
    // Each channel's samples carry the position of the frame read and the channel's tag;
    // positions where `silent` holds are silence.
    static void ExpectStamps(
        const std::vector<float>& samples, int32_t channels, int64_t firstPosition,
        const std::function<int32_t(int32_t)>& tagOf,
        const std::function<bool(int64_t)>& silent = [](int64_t) { return false; }) {
        // An empty vector passes this loop without a single check, so a test that needs a certain
        // length has to compare the size itself.
        for (size_t index = 0; index < samples.size(); ++index) {
            // Samples are interleaved. With two channels and firstPosition 3840, index 5 is
            // channel 1 at position 3840 + 5 / 2 = 3842.
            const auto channel = static_cast<int32_t>(index % static_cast<size_t>(channels));
            const int64_t position = firstPosition + static_cast<int64_t>(index) / channels;
            // Silence must be exactly 0 in every channel; a stamp left over from neighbouring
            // sound fails here.
            if (silent(position)) {
                ASSERT_EQ(samples[index], 0.0f) << "position " << position << " channel " << channel;
                continue;
            }
            ASSERT_EQ(ReadStamp(samples[index]), (Stamp24{position, tagOf(channel)}))
                << "position " << position << " channel " << channel << " (frame "
                << position / kSamplesPerFrame << ")";
        }
    }

    // Tracks and muxers keep plain pointers to these two members. Locals of a test body are
    // destroyed before the fixture, so streams and tracks built there go first.
    mc_logger m_logger;
    FakeAudioDemuxer m_demuxer;
};

TEST_F(AudioAssemblyTest, EightMonoTracksBecomeFourStereoPairs) {
    const Tracks tracks = AddMonoTracks(8, 12);
    Streams streams;
    // Stream g takes tracks 2g and 2g + 1, so the last one, g = 3, must carry tags 6 and 7.
    for (size_t g = 0; g < 4; ++g) {
        kr::Error err;
        streams.push_back(
            std::make_unique<mcAudioSMuxer>(g, &m_demuxer, Tracks{tracks[2 * g], tracks[2 * g + 1]}, err));
        ASSERT_TRUE(streams.back()->IsInitialized());
    }
    PrepareAndSeek(streams, FloatOutput(2), 2);
    // Starting at frame 2 of 12, ten frames reach exactly the end of the tracks.
    const auto samples = ReadFrames(streams, 10, 2);
    for (int32_t g = 0; g < 4; ++g) {
        SCOPED_TRACE(g);
        // Checked before the stamps, because a short read would otherwise pass on the samples it
        // does have.
        ASSERT_EQ(samples[g].size(), static_cast<size_t>(10 * kSamplesPerFrame * 2));
        ExpectStamps(samples[g], 2, 2 * kSamplesPerFrame, [g](int32_t channel) { return 2 * g + channel; });
    }
}

TEST_F(AudioAssemblyTest, FourStereoTracksPassThrough) {
    Streams streams;
    for (int32_t t = 0; t < 4; ++t) {
        // Tags run on across the tracks: track 3 carries 6 and 7. A stream fed from the wrong
        // track, or with left and right swapped, gives a tag that does not match.
        auto track = AddTrack(MakeTrack(200 + t, Format(2, kRate48k, kSampleFormatS32), 12, kSamplesPerFrame,
                                        Stamped([t](int32_t channel) { return 2 * t + channel; })),
                              t);
        kr::Error err;
        streams.push_back(std::make_unique<mcAudioSMuxerSimple>(t, &m_demuxer, track, err));
    }
    PrepareAndSeek(streams, FloatOutput(2), 0);
    const auto samples = ReadFrames(streams, 12, 2);
    for (int32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        ExpectStamps(samples[t], 2, 0, [t](int32_t channel) { return 2 * t + channel; });
    }
}

TEST_F(AudioAssemblyTest, EightChannelsKeepTheirOrder) {
    const Signal byChannel = Stamped([](int32_t channel) { return channel; });
    // One stream still goes into a vector, since PrepareAndSeek and ReadFrames work on Streams.
    Streams track;
    {
        kr::Error err;
        track.push_back(std::make_unique<mcAudioSMuxerSimple>(
            0, &m_demuxer,
            AddTrack(MakeTrack(300, Format(8, kRate48k, kSampleFormatS24), 6, kSamplesPerFrame, byChannel),
                     0),
            err));
    }
    PrepareAndSeek(track, FloatOutput(8), 1);
    // Five frames from frame 1 on use up the six units. The tag equals the channel number, so any
    // exchange of channels shows.
    ExpectStamps(ReadFrames(track, 5, 8)[0], 8, kSamplesPerFrame, [](int32_t channel) { return channel; });
}

TEST_F(AudioAssemblyTest, EightMonoTracksBecomeOneEightChannelStream) {
    const Tracks tracks = AddMonoTracks(8, 6);
    Streams streams;
    kr::Error err;
    // The order of the vector sets the order of the channels: track t is expected as output
    // channel t, just as if the eight had come in one track.
    streams.push_back(std::make_unique<mcAudioSMuxer>(0, &m_demuxer, tracks, err));
    PrepareAndSeek(streams, FloatOutput(8), 0);
    ExpectStamps(ReadFrames(streams, 6, 8)[0], 8, 0, [](int32_t channel) { return channel; });
}

// The demuxer over bmx hands a sink the PCM it converted from each D10 AES3 element.
FakeTrack MakeAes3Track(int32_t stream, int64_t units, const Signal& signal) {
    const AudioFormat native = Format(4, kRate48k, kSampleFormatS24);
    FakeTrack track;
    track.streamIndex = stream;
    track.format = native;
    for (int64_t unit = 0; unit < units; ++unit) {
        // The chunk's time stamp in samples: unit 2 starts at 3840.
        const int64_t first = unit * kSamplesPerFrame;
        const std::vector<uint8_t> pcm = Encode(native, signal, first, kSamplesPerFrame);
        // The PCM is packed into an AES3 element and unpacked again, so the track carries what
        // survives that conversion. The chunk is sized like the original PCM, as both sides hold
        // the same samples at 24 bits and four channels.
        const std::vector<uint8_t> element = mxfl::ConvertPCMToAES3(pcm.data(), kSamplesPerFrame, 24, 4);
        FakeChunk chunk{first, std::vector<uint8_t>(pcm.size())};
        mxfl::ConvertAES3ToPCM(element.data(), static_cast<uint32_t>(element.size()), 24, 4,
                               chunk.bytes.data(), static_cast<uint32_t>(chunk.bytes.size()));
        track.units.push_back({std::move(chunk)});
    }
    return track;
}

TEST_F(AudioAssemblyTest, Aes3FromD10KeepsItsFourChannels) {
    Streams streams;
    kr::Error err;
    streams.push_back(std::make_unique<mcAudioSMuxerSimple>(
        0, &m_demuxer, AddTrack(MakeAes3Track(400, 6, Stamped([](int32_t c) { return c; })), 0), err));
    // The channel count has to be known as soon as the muxer is built, before PrepareStream.
    EXPECT_EQ(streams[0]->GetFormat(err).channels, 4);
    PrepareAndSeek(streams, FloatOutput(4), 0);
    ExpectStamps(ReadFrames(streams, 6, 4)[0], 4, 0, [](int32_t channel) { return channel; });
}

// The mix into fewer channels is FFmpeg's for the source's default layout: 7.1, 4.0
// (FL FR FC BC), or the stereo pair; mono to stereo keeps its level.
TEST_F(AudioAssemblyTest, MixesIntoFewerChannelsByTheDefaultLayouts) {
    // The input is a constant, so an output sample divided by kLevel is the gain itself.
    constexpr double kLevel = 0.25;
    // About 0.7071. Its square, 0.5, is the gain of the back centre channel in the 4.0 case, which
    // is shared between left and right.
    constexpr double kHalfPower = std::numbers::sqrt2 / 2;
    struct Gain {
        double left;
        double right;
    };
    // One entry per input channel in the order FL FR FC LFE BL BR SL SR. The fourth is zero
    // because the low-frequency channel is left out of the mix. The gains are not scaled to a sum
    // of 1: those for the left add up to about 3.12.
    const std::vector<Gain> sevenOne = {{1, 0},          {0, 1},          {kHalfPower, kHalfPower},
                                        {0, 0},          {kHalfPower, 0}, {0, kHalfPower},
                                        {kHalfPower, 0}, {0, kHalfPower}};
    enum class Source { MultiChannelTrack, MonoTracks, Aes3 };
    const struct {
        const char* name;
        Source source;
        int32_t inputs;
        int32_t outputs;
        // Needs exactly `inputs` entries, since it is indexed by the active input channel.
        std::vector<Gain> gains;  // per input channel; right unused for a mono output
    } cases[] = {
        {"8-channel track to stereo", Source::MultiChannelTrack, 8, 2, sevenOne},
        {"8 mono tracks to stereo", Source::MonoTracks, 8, 2, sevenOne},
        {"AES3 4 channels to stereo",
         Source::Aes3,
         4,
         2,
         {{1, 0}, {0, 1}, {kHalfPower, kHalfPower}, {0.5, 0.5}}},
        {"stereo pair of mono tracks to mono", Source::MonoTracks, 2, 1, {{0.5, 0}, {0.5, 0}}},
        {"mono track to stereo", Source::MultiChannelTrack, 1, 2, {{1, 1}}},
    };
    for (const auto& c : cases) {
        // Only one input channel sounds in each run, so the two output values are that channel's
        // gains and cannot be hidden by the others.
        for (int32_t active = 0; active < c.inputs; ++active) {
            SCOPED_TRACE(std::string(c.name) + ", input channel " + std::to_string(active));
            // A new demuxer for each run lets stream numbers start at 0 again. It is declared
            // before `streams` so that it outlives the objects pointing at it.
            FakeAudioDemuxer demuxer;
            const auto level = [active](int32_t channel, int64_t) {
                return channel == active ? kLevel : 0.0;
            };
            kr::Error err;
            Streams streams;
            if (c.source == Source::MonoTracks) {
                Tracks tracks;
                for (int32_t t = 0; t < c.inputs; ++t) {
                    // A mono track has only channel 0, so the lambda passes the track number as
                    // the channel. That way the same `level` serves both kinds of source.
                    demuxer.AddTrack(MakeTrack(t, kMonoS24, 2, kSamplesPerFrame,
                                               [&level, t](int32_t, int64_t s) { return level(t, s); }));
                    tracks.push_back(std::make_shared<decoder_audio>(&demuxer, t, t, &m_logger));
                }
                streams.push_back(std::make_unique<mcAudioSMuxer>(0, &demuxer, tracks, err));
            } else {
                demuxer.AddTrack(c.source == Source::Aes3
                                     ? MakeAes3Track(0, 2, level)
                                     : MakeTrack(0, Format(c.inputs, kRate48k, kSampleFormatS24), 2,
                                                 kSamplesPerFrame, level));
                streams.push_back(std::make_unique<mcAudioSMuxerSimple>(
                    0, &demuxer, std::make_shared<decoder_audio>(&demuxer, 0, 0, &m_logger), err));
            }
            PrepareAndSeek(streams, FloatOutput(c.outputs), 0);
            // This has to be a copy: a reference to element 0 would dangle once the temporary
            // returned by ReadFrames is gone.
            const auto samples = ReadFrames(streams, 2, c.outputs)[0];
            ASSERT_EQ(samples.size(), static_cast<size_t>(2 * kSamplesPerFrame * c.outputs));
            // Sample 100 of the second frame, away from the start of the sound. For stereo the
            // index is (1920 + 100) * 2 = 4040.
            const size_t at = static_cast<size_t>(kSamplesPerFrame + 100) * c.outputs;
            EXPECT_NEAR(samples[at] / kLevel, c.gains[active].left, 1e-4);
            // With a mono output the next value is the next sample in time, not a right channel.
            if (c.outputs == 2) {
                EXPECT_NEAR(samples[at + 1] / kLevel, c.gains[active].right, 1e-4);
            }
        }
    }
}

// One mono track read as a stereo pair from a seek on: gaps, overlaps, a late start
// and a demuxer that starts before the position asked for.
TEST_F(AudioAssemblyTest, KeepsEveryFrameInTimeThroughGapsAndOverlaps) {
    const struct {
        const char* name;
        std::set<int64_t> missing;
        // Units delivered a second time, with their old time stamps, after unit 6's own chunk.
        std::vector<int64_t> redeliveredAfterSix;
        int64_t seekFrame;
        // How many units before the requested position the demuxer starts after a seek; what comes
        // too early must not be heard.
        int64_t seekLead;
    } cases[] = {
        {"from the start", {}, {}, 0, 0},
        {"from the middle", {}, {}, 5, 0},
        {"demuxer starts two units early", {}, {}, 5, 2},
        {"gap of three frames", {3, 4, 5}, {}, 0, 0},
        {"overlap of two frames", {}, {3, 4}, 0, 0},
        {"overlap after a seek", {}, {3, 4}, 4, 0},
        {"late start", {0, 1, 2}, {}, 0, 0},
        {"late start after a seek", {0, 1, 2, 3, 4}, {}, 2, 1},
    };
    constexpr int64_t kUnits = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDemuxer demuxer;
        const Signal signal = Stamped([](int32_t) { return 5; });
        FakeTrack track = MakeTrack(7, kMonoS24, kUnits, kSamplesPerFrame, signal, c.missing);
        // In the overlap cases unit 3 returns when sound up to 7 * 1920 = 13440 has arrived. Its
        // stamp, 5760, lies 160 ms back, so it must be dropped and not played again.
        for (int64_t unit : c.redeliveredAfterSix) {
            track.units[6].push_back(
                FakeChunk{unit * kSamplesPerFrame,
                          Encode(kMonoS24, signal, unit * kSamplesPerFrame, kSamplesPerFrame)});
        }
        demuxer.AddTrack(std::move(track));
        // Set before PrepareAndSeek, whose SetPos is the seek it applies to.
        demuxer.seekLeadUnits = c.seekLead;
        kr::Error err;
        Streams streams;
        streams.push_back(std::make_unique<mcAudioSMuxerSimple>(
            0, &demuxer, std::make_shared<decoder_audio>(&demuxer, 0, 7, &m_logger), err));
        PrepareAndSeek(streams, FloatOutput(2), c.seekFrame);
        // Reads to the end of the track: a seek to frame 5 leaves seven frames.
        const auto samples = ReadFrames(streams, kUnits - c.seekFrame, 2)[0];
        ASSERT_EQ(samples.size(), static_cast<size_t>((kUnits - c.seekFrame) * kSamplesPerFrame * 2));
        // Silence is expected exactly where units are missing. For the three-frame gap that is
        // positions 5760 to 11519, with the sound after it back at its own place. Both output
        // channels carry tag 5, as both come from the one mono track.
        ExpectStamps(
            samples, 2, c.seekFrame * kSamplesPerFrame, [](int32_t) { return 5; },
            [&c](int64_t position) { return c.missing.count(position / kSamplesPerFrame) > 0; });
        kr::Error endErr;
        // After the last unit the stream has to report its end, not go on with silence. This also
        // shows that redelivered units did not make the track longer.
        EXPECT_EQ(streams[0]->PeekData(kSamplesPerFrame, endErr).status, kAudioPeekEnded);
    }
}

// 44.1 kHz sound comes out at 48 kHz: one second in, one second out, at the same pitch
// and in time within a millisecond (the resampling filter's delay).
TEST_F(AudioAssemblyTest, Resamples44100ToTheRightLengthAndPitch) {
    constexpr int32_t kInputRate = 44100;
    // 44100 / 25, so the 25 units make exactly one second.
    constexpr int64_t kUnitSamples = 1764;
    constexpr int64_t kUnits = 25;
    constexpr double kTone = 1000.0;
    // Computed from the absolute position, which keeps the phase continuous from unit to unit; a
    // jump at a boundary would add false crossings.
    const Signal sine = [](int32_t, int64_t position) {
        return 0.5 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(position) / kInputRate);
    };
    Streams streams;
    kr::Error err;
    streams.push_back(std::make_unique<mcAudioSMuxerSimple>(
        0, &m_demuxer,
        AddTrack(MakeTrack(9, Format(1, kInputRate, kSampleFormatS24), kUnits, kUnitSamples, sine), 0), err));
    PrepareAndSeek(streams, FloatOutput(2), 0);
    const std::vector<float> stereo = ReadFrames(streams, kUnits, 2)[0];
    // 25 frames of 1920 samples are 48000 per channel, the full second.
    ASSERT_EQ(stereo.size(), static_cast<size_t>(kRate48k * 2));
    EXPECT_EQ(streams[0]->PeekData(kSamplesPerFrame, err).status, kAudioPeekEnded);

    std::vector<double> left;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        // Exact equality holds because both sides are made from the same mono sample.
        ASSERT_EQ(stereo[i], stereo[i + 1]);
        left.push_back(stereo[i]);
    }
    // Upward zero crossings, interpolated, over the steady middle of the second.
    std::vector<double> crossings;
    double peak = 0;
    // Leaves out the first and last 100 ms, where the filter starts up and runs out. Starting well
    // above 0 also keeps left[i - 1] in range.
    for (size_t i = 4800; i < 43200; ++i) {
        peak = std::max(peak, std::abs(left[i]));
        // With < on one side and >= on the other, a sample of exactly 0 counts once, and the
        // divisor below cannot be 0.
        if (left[i - 1] < 0 && left[i] >= 0) {
            // A straight line between the two samples: from -0.02 to 0.03 the crossing lies at i -
            // 1 + 0.4.
            crossings.push_back(static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]));
        }
    }
    // About 800 are expected in 0.8 s. Stopping here also protects front() and back() from an
    // empty vector.
    ASSERT_GE(crossings.size(), 700u);
    // n crossings span n - 1 periods: 799 periods of 48 samples take 38352 samples, which gives
    // 1000 Hz.
    const double frequency =
        (static_cast<double>(crossings.size()) - 1) * kRate48k / (crossings.back() - crossings.front());
    EXPECT_NEAR(frequency, kTone, 0.1);
    EXPECT_NEAR(peak, 0.5, 0.01);
    // A 1 kHz tone crosses upwards every 48 samples from sample 0.
    const double delay = crossings.front() - 4800;
    // 4800 is 100 whole periods, so undelayed sound would cross right there. The limit of 48
    // samples is one millisecond.
    EXPECT_GE(delay, 0.0);
    EXPECT_LE(delay, 48.0);
    // The sound runs to the end of the second, less that delay.
    size_t last = left.size();
    // Walks back over the near-silent tail. Near a zero crossing the tone changes by about 0.065 a
    // sample, so the threshold trims hardly any real sound. The test on `last` ends the loop if
    // everything is silent.
    while (last > 0 && std::abs(left[last - 1]) < 1e-3) {
        --last;
    }
    // One period of slack on top of the measured delay.
    EXPECT_GE(static_cast<double>(last), kRate48k - delay - 48);
}

}  // namespace
}  // namespace Reelkit::testing
