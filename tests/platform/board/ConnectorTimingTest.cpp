// An output connector when frames go missing: a receiver that stops reading for a while (the
// encoder's queue overflows and frames are dropped) and a board clock that stalls (the board leaves
// out the frames it missed). Each picture carries its number, each frame's sound a level of its
// own, and what ffmpeg decodes of the output must still give every picture its own sound; the
// SCTE-104 messages of dropped frames must still reach the transport stream.

#include <gtest/gtest.h>

#include <bitstream/mpeg/psi.h>
#include <bitstream/scte/35.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "FfmpegHandles.h"
#include "TestBoardOptions.h"
#include "TestFolder.h"
#include "TransportStreamReader.h"
#include "os/DebugOutput.h"

namespace hbsdk::testing {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr int64_t kSamplesPerFrame = 1920;  // 48 kHz at 25 fps
constexpr int32_t kLanguage = 0;            // heard on the output's first pair
constexpr int kFeedAhead = 30;              // region frames given before they are due
constexpr int kPreRollFrames = 100;         // the splices' four seconds

// A region frame's number in its picture: the tens of 40 in the top half's luma, the units in the
// bottom half's, 4 apart, so a lossy codec cannot make one number another.
std::vector<uint8_t> NumberedPicture(int64_t number) {
    std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 2);
    for (size_t at = 0; at < picture.size(); at += 2) {
        const bool top = at < picture.size() / 2;
        picture[at] = 128;
        picture[at + 1] = static_cast<uint8_t>(32 + 4 * (top ? number / 40 : number % 40));
    }
    return picture;
}

int64_t NumberOf(int topLuma, int bottomLuma) {
    return std::lround((topLuma - 32) / 4.0) * 40 + std::lround((bottomLuma - 32) / 4.0);
}

// The level of a region frame's sound, the same on every sample and both sides: exact in float.
float LevelOf(int64_t number) {
    return static_cast<float>(number + 1) / 1024.0f;
}

// A splice_request for an ad break four seconds after the frame it is put on, its event id the
// region frame's number.
std::vector<uint8_t> SpliceRequestFor(int64_t number) {
    std::vector<uint8_t> message = {0xFF, 0xFF, 0, 30, 0, 0, 2, 0, 0, 0, 0, 1, 0x01, 0x01, 0, 14, 1};
    const auto event = static_cast<uint32_t>(number);
    message.insert(message.end(), {static_cast<uint8_t>(event >> 24), static_cast<uint8_t>(event >> 16),
                                   static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event)});
    message.insert(message.end(), {0x43, 0x21, 0x0F, 0xA0, 0, 0, 1, 1, 1});  // pre-roll 4,000 ms
    return message;
}

// Time as a busy machine lives it: it moves when the test moves it, and the board, seeing a clock
// that is not stepped, leaves out the frames a stall made it miss.
class StallingClock final : public IBoardClock {
public:
    int64_t Now() const override { return m_now.load(); }
    bool IsStepped() const override { return false; }
    void Advance(int64_t frames) { m_now += frames * kUnitsPerSecond / 25; }

private:
    std::atomic<int64_t> m_now{kSteppedClockStart};
};

// The receiving end of a named pipe with little room, read on a thread of its own, that can stop
// reading for a while as a stalled receiver does.
class PipeReceiver {
public:
    explicit PipeReceiver(std::string path) : m_path(std::move(path)) {
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
        m_thread = std::thread([this] { Receive(); });
    }
    ~PipeReceiver() { Finish(); }
    PipeReceiver(const PipeReceiver&) = delete;
    PipeReceiver& operator=(const PipeReceiver&) = delete;

    void StopReading() { SetReading(false); }
    void ReadAgain() { SetReading(true); }
    // Everything received, once the writer has closed the pipe (or never came).
    const std::string& Finish() {
        m_finishing = true;
        ReadAgain();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_bytes;
    }

private:
    void SetReading(bool reading) {
        {
            std::lock_guard lock(m_mutex);
            m_reading = reading;
        }
        m_wake.notify_all();
    }

    // Opened without waiting for a writer, so that a writer that never comes cannot hang the test;
    // until the first bytes, an empty read means the writer has not opened the pipe yet.
    void Receive() {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << m_path;
            return;
        }
        ::fcntl(fd, F_SETPIPE_SZ, 4096);
        char buffer[4096];
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_reading; });
            }
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, 10);
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                m_bytes.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 && (!m_bytes.empty() || m_finishing)) {
                break;
            }
        }
        ::close(fd);
    }

    const std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_reading = true;
    std::atomic<bool> m_finishing{false};
    std::string m_bytes;
    std::thread m_thread;
};

// What ffmpeg's decoders make of an output file. Times are on the 48 kHz count of the file's own
// clock, so a picture's sound is found where its time says.
struct DecodedOutput {
    struct Picture {
        int64_t number = 0;  // the region frame it shows
        int64_t sample = 0;  // where its time falls
        int64_t pts = 0;     // in its stream's time base
    };
    std::vector<Picture> pictures;
    int64_t firstSample = 0;
    std::vector<float> left;  // from firstSample; NaN where the sound has no sample
    std::vector<float> right;

    // The sound at `sample` on both sides, NaN where there is none.
    std::pair<float, float> At(int64_t sample) const {
        const int64_t at = sample - firstSample;
        if (at < 0 || at >= static_cast<int64_t>(left.size())) {
            return {NAN, NAN};
        }
        return {left[static_cast<size_t>(at)], right[static_cast<size_t>(at)]};
    }
};

DecodedOutput Decode(const std::string& path) {
    DecodedOutput decoded;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return decoded;
    }
    const InputFormatPtr format(context);
    EXPECT_GE(avformat_find_stream_info(context, nullptr), 0);
    const int videoIndex = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int soundIndex = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (videoIndex < 0 || soundIndex < 0) {
        ADD_FAILURE() << "no video or no sound in " << path;
        return decoded;
    }
    auto open = [&](int index) {
        const AVCodecParameters* parameters = context->streams[index]->codecpar;
        CodecContextPtr codec(avcodec_alloc_context3(avcodec_find_decoder(parameters->codec_id)));
        avcodec_parameters_to_context(codec.get(), parameters);
        EXPECT_GE(avcodec_open2(codec.get(), nullptr, nullptr), 0);
        return codec;
    };
    const CodecContextPtr video = open(videoIndex);
    const CodecContextPtr sound = open(soundIndex);
    const AVRational videoBase = context->streams[videoIndex]->time_base;
    const AVRational soundBase = context->streams[soundIndex]->time_base;
    std::map<int64_t, std::vector<float>> soundBySample;  // interleaved stereo float
    ResamplePtr toFloat;
    const FramePtr frame(av_frame_alloc());

    auto take = [&](AVCodecContext* codec, bool isVideo) {
        while (avcodec_receive_frame(codec, frame.get()) >= 0) {
            const int64_t pts = frame->best_effort_timestamp;
            if (isVideo) {
                // Planar 4:2:x has its luma plane first; packed UYVY its luma on odd bytes.
                const bool packed = frame->format == AV_PIX_FMT_UYVY422;
                auto luma = [&](int y) {
                    const int x = kWidth / 2;
                    return static_cast<int>(
                        frame->data[0][y * frame->linesize[0] + (packed ? 2 * x + 1 : x)]);
                };
                decoded.pictures.push_back({NumberOf(luma(kHeight / 4), luma(3 * kHeight / 4)),
                                            av_rescale_q(pts, videoBase, AVRational{1, 48'000}), pts});
            } else {
                if (!toFloat) {
                    SwrContext* resample = nullptr;
                    AVChannelLayout stereo;
                    av_channel_layout_default(&stereo, 2);
                    swr_alloc_set_opts2(&resample, &stereo, AV_SAMPLE_FMT_FLT, 48'000, &frame->ch_layout,
                                        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                        nullptr);
                    toFloat.reset(resample);
                    swr_init(toFloat.get());
                }
                std::vector<float> samples(static_cast<size_t>(frame->nb_samples) * 2);
                uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
                const int done =
                    swr_convert(toFloat.get(), out, frame->nb_samples,
                                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                samples.resize(static_cast<size_t>(std::max(done, 0)) * 2);
                soundBySample[av_rescale_q(pts, soundBase, AVRational{1, 48'000})] = std::move(samples);
            }
        }
    };
    const PacketPtr packet(av_packet_alloc());
    while (av_read_frame(context, packet.get()) >= 0) {
        if (packet->stream_index == videoIndex || packet->stream_index == soundIndex) {
            AVCodecContext* codec = packet->stream_index == videoIndex ? video.get() : sound.get();
            avcodec_send_packet(codec, packet.get());
            take(codec, packet->stream_index == videoIndex);
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(video.get(), nullptr);
    take(video.get(), true);
    avcodec_send_packet(sound.get(), nullptr);
    take(sound.get(), false);

    if (!soundBySample.empty()) {
        decoded.firstSample = soundBySample.begin()->first;
        for (const auto& [sample, samples] : soundBySample) {
            const auto at = static_cast<size_t>(sample - decoded.firstSample);
            const size_t count = samples.size() / 2;
            decoded.left.resize(std::max(decoded.left.size(), at + count), NAN);
            decoded.right.resize(decoded.left.size(), NAN);
            for (size_t i = 0; i < count; ++i) {
                decoded.left[at + i] = samples[2 * i];
                decoded.right[at + i] = samples[2 * i + 1];
            }
        }
    }
    return decoded;
}

// A board whose output "Main" shows a region fed frame by frame with numbered pictures, each with
// its level of sound, and sends them through a connector.
class ConnectorTiming : public BoardTest {
protected:
    void SetUp() override {}
    void TearDown() override { Stop(); }

    void Start(const std::string& connector, std::shared_ptr<IBoardClock> clock) {
        const std::string json =
            R"({"titleTargets": [{"name": "Main", "width": 64, "height": 36, "fieldOrder": "progressive",
                "connector": {)" +
            connector + "}}]}";
        m_board = std::make_unique<VirtualBoard>(BoardConfig::Parse(json), std::move(clock),
                                                 testboard::OptionsFromEnvironment());
        m_shown = 0;
        m_fed = 0;
        m_registrations = m_board->Register();
        m_region = BackgroundRegion(u"Numbers", 10, kFeedAhead + 5, "Main");
        ASSERT_TRUE(m_region);
        m_audio = m_region.As<IKRTitleRegionAudio>();
        m_custom = m_region.As<IKRTitleRegionCustomData2>();
        ASSERT_TRUE(m_audio && m_custom);
        ASSERT_EQ(m_audio->SetBufferFrames(kLanguage, kFeedAhead + 5), com::S_OK);
        ASSERT_EQ(m_audio->ResetLanguage(kLanguage, 0), com::S_OK);
        Feed();
        KRTitleRegionParams params{};
        params.level = 255;
        ASSERT_EQ(m_region->SetParams(HBRegionParam_Level, nullptr, &params), com::S_OK);
        ASSERT_EQ(m_region.As<IKRTitleRegionMix>()->SetLevel(1.0), com::S_OK);
        ASSERT_EQ(m_region->Animate(1, 1, 0), com::S_OK);
    }

    // Renders `frames` more region frames, waiting for the connector after each when asked.
    void Step(int frames, bool drain) {
        for (int i = 0; i < frames; ++i) {
            m_board->StepFrames(1);
            ++m_shown;
            Feed();
            if (drain) {
                m_board->DrainConnector("Main");
            }
        }
    }

    // Gives the region its pictures and sound up to kFeedAhead frames past those shown, with a
    // splice on each frame asked for.
    void Feed() {
        for (; m_fed < m_shown + kFeedAhead; ++m_fed) {
            const auto picture = NumberedPicture(m_fed);
            const KRTitleShot shot{0, HBShotFormat_UYVY, static_cast<int32_t>(m_fed), kWidth, kHeight, 255,
                                   0};
            ASSERT_EQ(m_region->AddShot(HBShotFormat_UYVY, picture.data(),
                                        static_cast<uint32_t>(picture.size()), kWidth * 2, &shot),
                      com::S_OK);
            const std::vector<float> sound(kSamplesPerFrame * 2, LevelOf(m_fed));
            uint32_t written = 0;
            ASSERT_EQ(
                m_audio->AddSound(kLanguage, static_cast<uint32_t>(sound.size() * 4), sound.data(), &written),
                com::S_OK);
            ASSERT_EQ(written, sound.size() * 4);
            if (m_splicesFrom <= m_fed && m_fed < m_splicesTo) {
                // SCTE104, the first of the output's custom data types.
                const std::vector<uint8_t> message = SpliceRequestFor(m_fed);
                ASSERT_EQ(m_custom->PutCustomData(0, 0, m_fed, message.data(),
                                                  static_cast<uint32_t>(message.size())),
                          com::S_OK);
            }
        }
    }

    void Stop() {
        m_custom = {};
        m_audio = {};
        m_region = {};
        m_registrations.clear();
        m_board.reset();  // finishes the output
    }

    com::ComPtr<IKRTitleRegionEx2> m_region;
    com::ComPtr<IKRTitleRegionAudio> m_audio;
    com::ComPtr<IKRTitleRegionCustomData2> m_custom;
    int64_t m_shown = 0;  // region frames rendered
    int64_t m_fed = 0;    // region frames given
    int64_t m_splicesFrom = 0;
    int64_t m_splicesTo = 0;
};

// Every picture's span of the sound holds its own level, sample for sample; between pictures left
// out there is silence, or no sound at all.
void ExpectEveryPictureWithItsOwnSound(const DecodedOutput& decoded) {
    int wrong = 0;
    int gaps = 0;
    int numbered = 0;
    for (size_t i = 0; i < decoded.pictures.size(); ++i) {
        const DecodedOutput::Picture& picture = decoded.pictures[i];
        // Black before the region's first frame, and silent.
        const float level = picture.number < 0 ? 0.0f : LevelOf(picture.number);
        numbered += picture.number >= 0 ? 1 : 0;
        const bool last = i + 1 == decoded.pictures.size();
        for (int64_t n = 0; n < kSamplesPerFrame && !last; ++n) {
            const auto [left, right] = decoded.At(picture.sample + n);
            if ((left != level || right != level) && wrong++ < 5) {
                ADD_FAILURE() << "picture " << picture.number << ", sample " << n << ": " << left << ", "
                              << right << " instead of " << level;
            }
        }
        if (last) {
            continue;
        }
        const int64_t next = decoded.pictures[i + 1].sample;
        gaps += next > picture.sample + kSamplesPerFrame ? 1 : 0;
        for (int64_t sample = picture.sample + kSamplesPerFrame; sample < next; ++sample) {
            const auto [left, right] = decoded.At(sample);
            const bool silent = (left == 0 || std::isnan(left)) && (right == 0 || std::isnan(right));
            if (!silent && wrong++ < 5) {
                ADD_FAILURE() << "after picture " << picture.number << ": " << left << ", " << right
                              << " where no picture is";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(numbered, 50);
    EXPECT_GE(gaps, 1) << "no picture was left out";
}

TEST_F(ConnectorTiming, AReceiverThatStopsReadingCostsFramesButNeverMovesTheSoundOffItsPicture) {
    TestFolder folder;
    const std::string pipe = folder / "main.nut";
    PipeReceiver receiver(pipe);
    Start(R"("url": ")" + pipe +
              R"(", "format": "nut", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le", "queueFrames": 2)",
          std::make_shared<SteppedClock>());
    Step(20, true);
    receiver.StopReading();
    Step(40, false);
    receiver.ReadAgain();
    Step(40, true);
    const auto counts = m_board->DrainConnector("Main");
    EXPECT_GT(counts.dropped, 20);
    Stop();
    const std::string file = folder / "received.nut";
    const std::string& bytes = receiver.Finish();
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ExpectEveryPictureWithItsOwnSound(Decode(file));
}

// A stall of the board's clock: the board catches up a second and leaves out the rest. A second
// left out is filled with silence, so the sound runs on; fifteen leave a gap in the sound's times
// as in the pictures'.
TEST_F(ConnectorTiming, AClockThatStallsLeavesAGapInPictureAndSoundAlike) {
    for (const int stall : {50, 400}) {
        SCOPED_TRACE(stall);
        TestFolder folder;
        const std::string file = folder / "main.nut";
        auto clock = std::make_shared<StallingClock>();
        Start(
            R"("url": ")" + file +
                R"(", "format": "nut", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le", "queueFrames": 50)",
            clock);
        int64_t skipped = 0;
        auto advance = [&](int64_t frames) {
            const int64_t before = m_board->RenderFrame("Main");
            clock->Advance(frames);
            m_board->Update();
            // The region moves on with the frames rendered, not with those left out.
            m_shown += m_board->RenderFrame("Main") - before - (m_board->SkippedFrames("Main") - skipped);
            skipped = m_board->SkippedFrames("Main");
            Feed();
            m_board->DrainConnector("Main");
        };
        for (int i = 0; i < 20; ++i) {
            advance(1);
        }
        advance(stall);
        for (int i = 0; i < 40; ++i) {
            advance(1);
        }
        EXPECT_EQ(m_board->SkippedFrames("Main"), stall - 25);
        EXPECT_EQ(m_board->DrainConnector("Main").dropped, 0);
        Stop();
        ExpectEveryPictureWithItsOwnSound(Decode(file));
    }
}

// The splices of frames dropped for a receiver that stopped reading go out with the next frame
// written, each once, its splice still four seconds after the frame it was put on.
TEST_F(ConnectorTiming, TheSplicesOfDroppedFramesStillReachTheTransportStreamAtTheirOwnTime) {
    TestFolder folder;
    os::DebugOutputCapture said;
    const std::string pipe = folder / "main.ts";
    PipeReceiver receiver(pipe);
    m_splicesFrom = 20;
    m_splicesTo = 60;
    Start(R"("url": ")" + pipe + R"(", "format": "mpegts", "queueFrames": 2)",
          std::make_shared<SteppedClock>());
    Step(20, true);
    receiver.StopReading();
    Step(40, false);
    receiver.ReadAgain();
    Step(kPreRollFrames + 20, true);
    EXPECT_GT(m_board->DrainConnector("Main").dropped, 20);
    Stop();
    const std::string file = folder / "received.ts";
    const std::string& bytes = receiver.Finish();
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const DecodedOutput decoded = Decode(file);
    std::map<int64_t, int64_t> ptsOfPicture;
    for (const auto& picture : decoded.pictures) {
        ptsOfPicture[picture.number] = picture.pts;
    }
    const TransportStreamReader stream(file);
    std::map<uint32_t, int> seen;
    for (const auto& section : stream.Sections(stream.PidOfType(0x86))) {
        const uint8_t* cue = section.data();
        ASSERT_TRUE(psi_check_crc(cue));
        ASSERT_TRUE(scte35_validate(cue));
        ASSERT_EQ(scte35_get_command_type(cue), SCTE35_INSERT_COMMAND);
        ASSERT_TRUE(scte35_insert_validate(cue));
        const uint32_t event = scte35_insert_get_event_id(cue);
        ++seen[event];
        const auto target = ptsOfPicture.find(event + kPreRollFrames);
        ASSERT_NE(target, ptsOfPicture.end()) << event;
        EXPECT_EQ(static_cast<int64_t>(scte35_splice_time_get_pts_time(scte35_insert_get_splice_time(cue))),
                  target->second)
            << "event " << event;
    }
    int missing = 0;
    for (int64_t event = m_splicesFrom; event < m_splicesTo; ++event) {
        const int times = seen.count(static_cast<uint32_t>(event)) ? seen[static_cast<uint32_t>(event)] : 0;
        if (times != 1) {
            ++missing;
            ADD_FAILURE() << "event " << event << " sent " << times << " times";
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(said.Text().find(" lost ("), std::string::npos) << said.Text();
}

}  // namespace
}  // namespace hbsdk::testing
