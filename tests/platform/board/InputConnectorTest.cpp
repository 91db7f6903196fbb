// Inputs that show media whose sound is not the board's: a feed that switches between 5.1 and
// stereo, sources at other frame and sample rates, a source whose sound ends early, sources
// whose pictures stop while their sound goes on, and live feeds in arrival order whose sound
// comes first or whose pictures' clock misbehaves. The board is stepped, and its input's decoder is
// a full queue ahead before each step, so what it plays does not depend on how fast the machine
// decodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "BoardCore.h"
#include "CommandOutput.h"
#include "Connectors.h"
#include "LiveFeed.h"
#include "SoundMeter.h"
#include "SoundMixer.h"
#include "TestFolder.h"
#include "hbsdk/VirtualBoard.h"
#include "os/DebugOutput.h"

namespace hbsdk {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr size_t kQueue = 25;  // the input's queue by default
// lavfi's sine: 1/8 of full scale, at 997 Hz here, so that no frame holds a whole number of its periods.
constexpr double kToneLevelDbfs = -18.06;
constexpr double kToneFrequency = 997.0;
// The largest step between two samples of that tone at 48 kHz: a dropped sample or an added zero
// makes a larger one.
const double kToneStep = 2 * 0.125 * std::sin(M_PI * kToneFrequency / 48'000.0);

std::string Ffmpeg(const std::string& arguments) {
    return CommandOutput("ffmpeg -v error " + arguments + " 2>&1");
}

std::string RateJson(const FrameRate& rate) {
    return "[" + std::to_string(rate.num) + ", " + std::to_string(rate.den) + "]";
}

// One output "Main" showing "Input1", which shows `clip`.
std::string BoardJson(const std::string& clip, const FrameRate& boardRate, const FrameRate& inputRate,
                      int channels = 2) {
    return R"({"pictureFrames": 200,
        "titleTargets": [{"name": "Main", "width": 160, "height": 90, "frameRate": )" +
           RateJson(boardRate) + R"(, "liveRegions": [{"name": "Input1", "input": "Input1", "layer": 101}]}],
        "videoSources": [{"name": "Input1", "width": 160, "height": 90, "frameRate": )" +
           RateJson(inputRate) + R"(, "channels": )" + std::to_string(channels) + R"(, "connector": ")" +
           clip + R"("}]})";
}

// Steps the board `frames` frames, the input's decoder a full queue ahead of each; answers the
// first frame played.
int64_t Play(VirtualBoard& board, int frames) {
    EXPECT_EQ(board.WaitForInputMedia("Input1", kQueue), kQueue);
    const int64_t first = board.RenderFrame("Main");
    for (int i = 0; i < frames; ++i) {
        board.StepFrames(1);
        board.WaitForInputMedia("Input1", kQueue);
    }
    return first;
}

// The first channel of the output's sound over frames first .. first + frames - 1.
std::vector<float> Heard(const VirtualBoard& board, int64_t first, int frames) {
    const MixedSound mixed = board.OutputSound("Main", first, frames);
    return soundmeter::Channel(mixed.samples, mixed.channels, 0);
}

double LargestStep(const std::vector<float>& samples) {
    double largest = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<double>(samples[i]) - samples[i - 1]));
    }
    return largest;
}

// The tone unbroken: no step larger than its own, its level in every frame's stretch.
void ExpectUnbrokenTone(const std::vector<float>& heard, size_t samplesPerStretch) {
    EXPECT_LE(LargestStep(heard), kToneStep * 1.02 + 1e-4);
    for (size_t at = 0; at + samplesPerStretch <= heard.size(); at += samplesPerStretch) {
        const std::vector<float> stretch(heard.begin() + static_cast<std::ptrdiff_t>(at),
                                         heard.begin() + static_cast<std::ptrdiff_t>(at + samplesPerStretch));
        ASSERT_NEAR(soundmeter::SineLevelDbfs(stretch), kToneLevelDbfs, 0.3) << "from sample " << at;
    }
    EXPECT_NEAR(soundmeter::Frequency(heard), kToneFrequency, 0.5);
}

// A live input at its own frame rate, or with sound at another sample rate, is heard on the
// output sample for sample, each output frame full, however the input's frames fall on the
// output's: a 29.97 input's 1602/1601 cadence runs out of step with the board's frame count.
// Its pictures keep their own speed too.
TEST(InputConnector, InputsOfOtherRatesPlayTheirSoundUnbrokenAndTheirPicturesAtTheirSpeed) {
    struct Case {
        const char* name;
        FrameRate source;
        FrameRate board;
        int soundRate;
    };
    const FrameRate p25{25, 1};
    const FrameRate p50{50, 1};
    const FrameRate ntsc{30000, 1001};
    const std::vector<Case> cases = {
        {"50p input on a 25i board", p50, p25, 48'000},
        {"29.97 input on a 29.97 board", ntsc, ntsc, 48'000},
        {"29.97 input on a 25i board", ntsc, p25, 48'000},
        {"25p input on a 50p board", p25, p50, 48'000},
        {"44.1 kHz sound", p25, p25, 44'100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::string clip = folder / "clip.nut";
        // Pictures whose luma tells their number, and the tone, four seconds of each.
        Ffmpeg("-f lavfi -i \"color=c=black:s=160x90:r=" + std::to_string(c.source.num) + "/" +
               std::to_string(c.source.den) +
               ":d=4,format=yuv422p,geq=lum='16+mod(N,100)*2':cb=128:cr=128\" " +
               "-f lavfi -i sine=f=997:r=" + std::to_string(c.soundRate) +
               ":d=4 -c:v ffv1 -c:a pcm_s16le -y '" + clip + "'");
        VirtualBoard board(BoardConfig::Parse(BoardJson(clip, c.board, c.source)),
                           std::make_shared<SteppedClock>());
        const int frames = static_cast<int>(3 * c.board.num / c.board.den);
        const int64_t first = Play(board, frames);

        // From the second frame on: a resampler's filter takes a few samples to settle where the
        // sound starts.
        const std::vector<float> heard = Heard(board, first + 1, frames - 1);
        ASSERT_EQ(heard.size(), static_cast<size_t>(FirstSampleOf(48'000, c.board, first + frames) -
                                                    FirstSampleOf(48'000, c.board, first + 1)));
        ExpectUnbrokenTone(heard, 1600);

        const int64_t firstShown = board.MonitorFrame("Main", first)->namedRegions.at(0).inputFrame;
        for (int64_t frame = first; frame < first + frames; ++frame) {
            const int64_t shown = board.MonitorFrame("Main", frame)->namedRegions.at(0).inputFrame;
            const std::vector<uint8_t> picture = board.Picture("Main", frame);
            ASSERT_EQ(picture.size(), static_cast<size_t>(kWidth * kHeight * 2));
            const int luma = picture[(kHeight / 2) * kWidth * 2 + kWidth + 1];
            ASSERT_NEAR(luma, 16 + 2 * ((shown - firstShown) % 100), 1) << "frame " << frame;
        }
    }
}

// A feed that switches between 5.1 and stereo, as at an ad break, and at another sample rate
// for the stereo part: the input converts each part anew and plays on.
TEST(InputConnector, AnInputWhoseSoundChangesLayoutAndRatePlaysOn) {
    struct Case {
        const char* codec;
        int stereoRate;
        bool lossless;  // sample-exact: the tone is unbroken across the joins too
    };
    const std::vector<Case> cases = {
        {"s302m -strict -2", 48'000, true},
        {"aac", 44'100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TestFolder folder;
        os::DebugOutputCapture said;
        // One tone cut into three seconds, 5.1, stereo and 5.1 again, each its own transport
        // stream, joined as a feed carries them.
        std::string joined;
        for (int part = 0; part < 3; ++part) {
            const std::string layout = part == 1
                                           ? "stereo|FL=c0|FR=c0,aresample=" + std::to_string(c.stereoRate)
                                           : "5.1|FL=c0|FR=c0";
            const std::string path = folder / ("part" + std::to_string(part) + ".ts");
            Ffmpeg(
                "-f lavfi -i color=c=gray:s=160x90:r=25:d=1 -f lavfi -i "
                "\"sine=f=997:r=48000:d=3,atrim=start=" +
                std::to_string(part) + ":end=" + std::to_string(part + 1) +
                ",asetpts=PTS-STARTPTS,pan=" + layout + "\" -c:v mpeg2video -q:v 2 -c:a " + c.codec +
                " -output_ts_offset " + std::to_string(part) + " -y '" + path + "'");
            joined += " '" + path + "'";
        }
        const std::string clip = folder / "joined.ts";
        CommandOutput("cat" + joined + " > '" + clip + "'");
        ASSERT_NE(CommandOutput("ffprobe -v error -show_entries frame=channels -of csv=p=0 '" + clip + "'")
                      .find("\n2\n"),
                  std::string::npos)
            << "the feed does not switch";

        VirtualBoard board(BoardConfig::Parse(BoardJson(clip, {25, 1}, {25, 1}, 6)),
                           std::make_shared<SteppedClock>());
        // Through the three parts, and on into the feed's next pass.
        const int64_t first = Play(board, 100);
        const std::vector<float> heard = Heard(board, first, 100);
        if (c.lossless) {
            // The first pass: the tone, without a click where the parts join.
            ExpectUnbrokenTone(std::vector<float>(heard.begin(), heard.begin() + 70 * 1920), 1920);
        } else {
            // Coded parts begin and end with their codec's padding: the middle of each is heard
            // at its pitch, the stereo part at 44.1 kHz converted to the board's rate.
            for (int part = 0; part < 3; ++part) {
                SCOPED_TRACE(part);
                const auto from = heard.begin() + (part * 48'000 + 12'000);
                const std::vector<float> middle(from, from + 24'000);
                EXPECT_NEAR(soundmeter::SineLevelDbfs(middle), kToneLevelDbfs, 1.0);
                EXPECT_NEAR(soundmeter::Frequency(middle), kToneFrequency, 1.0);
            }
        }
        // The next pass is heard too.
        const std::vector<float> again(heard.end() - 12 * 1920, heard.end());
        EXPECT_NEAR(soundmeter::SineLevelDbfs(again), kToneLevelDbfs, 1.0);
        EXPECT_NE(said.Text().find("the sound changes to 2 channels"), std::string::npos) << said.Text();
    }
}

// A source whose sound ends early: the decoder looks for it no further than two seconds of
// pictures ahead, whatever the pictures' size, and the input goes on with silence.
TEST(InputConnector, ADecoderLooksForSoundNoMoreThanTwoSecondsAhead) {
    TestFolder folder;
    const std::string clip = folder / "clip.nut";
    Ffmpeg(
        "-f lavfi -i color=c=gray:s=160x90:r=50:d=4 -f lavfi -i sine=f=997:r=48000:d=0.2 "
        "-c:v ffv1 -c:a pcm_s16le -y '" +
        clip + "'");
    VideoSourceConfig source;
    source.name = "Input1";
    source.width = kWidth;
    source.height = kHeight;
    source.channels = 2;
    source.connector.url = clip;
    InputConnector input(source, 10, true);
    ASSERT_EQ(input.WaitForFrames(kQueue), kQueue);
    // A second of frames needs half a second of the source's pictures beyond their own.
    EXPECT_GT(input.MostPicturesAhead(), 50u);
    EXPECT_LE(input.MostPicturesAhead(), 2u * 50);
    // Frames go on, their sound silent from where the source's ends (0.2 s in).
    const std::vector<float> heard = input.SoundAt(0, 9'600);
    EXPECT_NEAR(soundmeter::SineLevelDbfs(soundmeter::Channel(heard, 2, 0)), kToneLevelDbfs, 0.1);
    for (int64_t frame = 5; frame < 25; ++frame) {
        input.FrameFor(frame);
        ASSERT_TRUE(soundmeter::Silent(input.SoundAt(frame * 1'920, 1'920))) << "frame " << frame;
    }
    ASSERT_EQ(input.WaitForFrames(kQueue), kQueue);
    EXPECT_EQ(input.FramesRepeated(), 0);
    EXPECT_LE(input.MostPicturesAhead(), 2u * 50);
}

// A live feed whose pictures stop for a minute while its sound goes on (an encoder fault
// upstream), and a still camera's picture every two seconds: the input stays on air with the last
// picture and the sound, on a queue bounded by time, and each picture that comes is shown with
// its own sound, to the sample.
TEST(InputConnector, AFeedWhosePicturesStopStaysOnAirAndTakesThemUpAgainInStep) {
    struct Case {
        const char* name;
        const char* kept;  // the source's pictures kept, by number
        int64_t frames;
        std::function<int64_t(int64_t due)> shown;  // the picture shown when `due` is due
        const char* said;                           // logged once
    };
    const std::vector<Case> cases = {
        {"pictures stop from 4 s to 64 s", "not(between(n,100,1599))", 1650,
         [](int64_t due) { return due >= 100 && due < 1600 ? 99 : due; },
         "the source sends sound but no pictures; the last picture stays"},
        {"a picture every two seconds", "not(mod(n,50))", 300, [](int64_t due) { return due - due % 50; },
         "the source sends sound but no pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        os::DebugOutputCapture said;
        const std::string clip = folder / "clip.nut";
        const std::string seconds = std::to_string(c.frames / 25 + 1);
        // Pictures whose luma tells their number; the sound's two channels count its samples,
        // exactly in 16 bits: the low 15 bits on the first, the rest on the second.
        Ffmpeg("-f lavfi -i \"color=c=black:s=160x90:r=25:d=" + seconds +
               ",format=yuv422p,geq=lum='16+2*mod(N,100)':cb=128:cr=128,select='" + c.kept +
               "'\" -f lavfi -i \"aevalsrc='mod(n,32768)/32768|floor(n/32768)/32768':s=48000:d=" + seconds +
               "\" -fps_mode passthrough -c:v ffv1 -c:a flac -y '" + clip + "'");
        VirtualBoard board(BoardConfig::Parse(BoardJson(clip, {25, 1}, {25, 1})),
                           std::make_shared<SteppedClock>());
        const InputConnector& input = *board.Core().Input(board.Core().FindInput("Input1")).connector;

        ASSERT_EQ(board.WaitForInputMedia("Input1", kQueue), kQueue);
        const int64_t first = board.RenderFrame("Main");
        int64_t expectedSample = 0;
        for (int64_t k = 0; k < c.frames; ++k) {
            board.StepFrames(1);
            board.WaitForInputMedia("Input1", kQueue);
            // The sound counts on sample for sample, without pictures too.
            const MixedSound sound = board.OutputSound("Main", first + k, 1);
            ASSERT_EQ(sound.channels, 2);
            const int64_t frameStart = expectedSample;
            for (size_t i = 0; i < sound.SampleCount(); ++i) {
                const double low = sound.samples[2 * i] * 32768.0;
                const double high = sound.samples[2 * i + 1] * 32768.0;
                ASSERT_NEAR(low, std::round(low), 1e-3) << "frame " << k;
                ASSERT_NEAR(high, std::round(high), 1e-3) << "frame " << k;
                ASSERT_EQ(std::lround(low) + 32768 * std::lround(high), expectedSample)
                    << "frame " << k << ", sample " << i;
                ++expectedSample;
            }
            // The picture is the last one due by the frame's sound.
            const int64_t picture = c.shown(frameStart / 1920);
            const std::vector<uint8_t> shown = board.Picture("Main", first + k);
            ASSERT_EQ(shown.size(), static_cast<size_t>(kWidth * kHeight * 2));
            ASSERT_NEAR(shown[(kHeight / 2) * kWidth * 2 + kWidth + 1], 16 + 2 * (picture % 100), 1)
                << "frame " << k;
        }
        // A second of sound is waited for before the last picture stands in, and never more than
        // two are held.
        EXPECT_GE(input.MostSoundHeld(), 48'000);
        EXPECT_LE(input.MostSoundHeld(), 2 * 48'000);
        EXPECT_EQ(input.FramesRepeated(), 0);
        const std::string text = said.Text();
        const size_t at = text.find(c.said);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(c.said, at + 1), std::string::npos) << text;
    }
}

// Live feeds in the order a receiver gets them, with every second a numbered flash and a beep of
// the same number: each beep is heard within a frame of its flash, whether the sound comes first,
// the pictures stop and return with stale times, their clock jumps or wraps. An input whose
// pictures are not there yet plays its sound over black and takes them up in step. The counts the
// input logs when it closes are what was shown.
TEST(InputConnector, ALiveFeedKeepsEachBeepWithItsFlash) {
    using livefeed::Restamp;
    // Pictures from `from` seconds of the source on.
    auto from = [](double start) {
        return [start](double at) -> std::optional<double> {
            return at < start - 0.001 ? std::nullopt : std::optional<double>(0.0);
        };
    };
    // Pictures missing from 4 s to 7 s, then stamped `shift` from their time.
    auto returning = [](double shift) {
        return [shift](double at) -> std::optional<double> {
            if (at > 3.999 && at < 6.999) {
                return std::nullopt;
            }
            return at > 6.999 ? shift : 0.0;
        };
    };
    // Pictures stamped `shift` later from 4 s on.
    auto jumping = [](double shift) {
        return [shift](double at) -> std::optional<double> { return at > 3.999 ? shift : 0.0; };
    };
    struct Case {
        const char* name;
        const livefeed::Coding& coding;
        Restamp restamp;
        int firstFlash;         // the first flash the feed carries
        std::set<int> missing;  // flashes the feed never carries
        bool saysSoundOnly;     // the input says so, once
    };
    // The clock of an MPEG-TS feed starts 3 s before it wraps at 2^33 ticks of 90 kHz.
    const double wrap = static_cast<double>(int64_t{1} << 33) / 90'000.0 - 3.0;
    const std::vector<Case> cases = {
        {"sound 0.5 s before the first picture", livefeed::kLossless, {from(0.5)}, 1, {}, false},
        {"sound 1.5 s before the first picture", livefeed::kLossless, {from(1.5)}, 2, {}, true},
        {"sound 5 s before the first picture", livefeed::kLossless, {from(5.0)}, 5, {}, true},
        // Its first key picture after 1.5 s comes just after the second flash.
        {"an MPEG-TS feed joined between two key pictures", livefeed::kBroadcast, {from(1.5)}, 3, {}, true},
        {"pictures back after 3 s, their times going on from the last",
         livefeed::kLossless,
         {returning(-3.0)},
         1,
         {4, 5, 6},
         true},
        {"pictures back after 3 s, their times inside the gap",
         livefeed::kLossless,
         {returning(-1.5)},
         1,
         {4, 5, 6},
         true},
        {"pictures back after 3 s at their own time",
         livefeed::kLossless,
         {returning(0.0)},
         1,
         {4, 5, 6},
         true},
        {"the pictures' clock jumps 0.3 s", livefeed::kLossless, {jumping(0.3)}, 1, {}, false},
        {"the pictures' clock jumps 0.8 s", livefeed::kLossless, {jumping(0.8)}, 1, {}, false},
        {"the pictures' clock jumps 3 s", livefeed::kLossless, {jumping(3.0)}, 1, {}, false},
        {"an MPEG-TS clock that wraps",
         livefeed::kBroadcast,
         {[](double) { return 0.0; }, wrap},
         1,
         {},
         false},
    };
    constexpr int kSeconds = 13;
    constexpr int kFrames = 11 * 25;
    TestFolder folder;
    std::map<const livefeed::Coding*, std::string> sources;
    for (const livefeed::Coding* coding : {&livefeed::kLossless, &livefeed::kBroadcast}) {
        sources[coding] = folder / (std::string("source.") + coding->container);
        ASSERT_EQ(livefeed::WriteSource(sources[coding], *coding, kSeconds), "");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string feed = folder / (std::string("feed.") + c.coding.container);
        livefeed::WriteInArrivalOrder(sources.at(&c.coding), feed, c.coding.container, c.restamp);
        ASSERT_FALSE(HasFatalFailure());

        std::vector<livefeed::ShownFrame> shown;
        os::DebugOutputCapture said;
        {
            VirtualBoard board(BoardConfig::Parse(BoardJson(feed, {25, 1}, {25, 1})),
                               std::make_shared<SteppedClock>());
            ASSERT_EQ(board.WaitForInputMedia("Input1", kQueue), kQueue);
            const int64_t first = board.RenderFrame("Main");
            for (int64_t k = 0; k < kFrames; ++k) {
                board.StepFrames(1);
                board.WaitForInputMedia("Input1", kQueue);
                const MixedSound sound = board.OutputSound("Main", first + k, 1);
                shown.push_back(livefeed::Shown(board.Picture("Main", first + k),
                                                soundmeter::Channel(sound.samples, sound.channels, 0)));
            }
        }  // the input closes and logs its counts

        std::vector<float> heard;
        std::map<int, int64_t> flashes;  // number: the first sample of the frame that first shows it
        int firstPictureFrame = -1;
        int64_t framesWithoutPicture = 0;
        for (size_t k = 0; k < shown.size(); ++k) {
            const livefeed::ShownFrame& frame = shown[k];
            if (frame.flash > 0 && !flashes.count(frame.flash)) {
                flashes[frame.flash] = static_cast<int64_t>(heard.size());
            }
            if (frame.picture >= 0 && firstPictureFrame < 0) {
                firstPictureFrame = static_cast<int>(k);
            }
            if (frame.picture < 0 || (k > 0 && frame.picture == shown[k - 1].picture)) {
                ++framesWithoutPicture;
            }
            heard.insert(heard.end(), frame.sound.begin(), frame.sound.end());
        }
        std::map<int, int64_t> beeps;
        for (const livefeed::Beep& beep : livefeed::Beeps(heard)) {
            EXPECT_FALSE(beeps.count(beep.number)) << "beep " << beep.number << " heard twice";
            beeps[beep.number] = beep.at;
        }
        ASSERT_FALSE(flashes.empty());
        // Every flash the feed carries is shown, from its first on, and each beep is heard within a
        // frame of its flash.
        EXPECT_EQ(flashes.begin()->first, c.firstFlash);
        EXPECT_GE(flashes.rbegin()->first, 9);
        for (int number = c.firstFlash; number <= flashes.rbegin()->first; ++number) {
            EXPECT_EQ(flashes.count(number), c.missing.count(number) ? 0u : 1u) << "flash " << number;
        }
        for (const auto& [number, at] : flashes) {
            if (!beeps.count(number)) {
                ADD_FAILURE() << "no beep " << number;
                continue;
            }
            EXPECT_LE(std::abs(beeps[number] - at), 1920)
                << "beep " << number << " is " << (beeps[number] - at) / 48.0 << " ms off its flash";
        }
        // Sound that comes before the pictures is heard over black.
        ASSERT_GE(firstPictureFrame, 0);
        for (int k = 0; k < firstPictureFrame; ++k) {
            EXPECT_EQ(shown[static_cast<size_t>(k)].flash, 0);
        }
        for (int number = 2; number < c.firstFlash; ++number) {
            if (!beeps.count(number)) {
                ADD_FAILURE() << "no beep " << number << " before the pictures";
                continue;
            }
            EXPECT_LT(beeps[number], static_cast<int64_t>(firstPictureFrame) * 1920);
        }

        const std::string text = said.Text();
        const size_t soundOnly = text.find("the source sends sound but no pictures");
        EXPECT_EQ(soundOnly != std::string::npos, c.saysSoundOnly) << text;
        if (soundOnly != std::string::npos) {
            EXPECT_EQ(text.find("the source sends sound but no pictures", soundOnly + 1), std::string::npos)
                << text;
        }
        if (c.coding.container == std::string("nut")) {
            // The pictures shown are told apart by their numbers (lossless).
            std::smatch match;
            int64_t logged = 0;
            if (std::regex_search(text, match, std::regex("(\\d+) frames without a picture of their own"))) {
                logged = std::stoll(match[1]);
            }
            EXPECT_EQ(logged, framesWithoutPicture) << text;
            EXPECT_EQ(text.find("source pictures left out"), std::string::npos) << text;
        }
    }
}

// An input at another rate than its source: the counts it logs when it closes are those of the
// frames it made (a full queue): pictures left out for a faster source, repeated for a slower one.
TEST(InputConnector, TheCountsAnInputLogsAreThoseOfTheFramesItMade) {
    struct Case {
        const char* rate;  // the source's
        const char* said;
    };
    const std::vector<Case> cases = {
        {"50", "24 source pictures left out and 0 repeated"},
        {"25/2", "0 source pictures left out and 12 repeated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TestFolder folder;
        const std::string clip = folder / "clip.nut";
        Ffmpeg(std::string("-f lavfi -i color=c=gray:s=160x90:r=") + c.rate +
               ":d=3 -f lavfi -i sine=f=997:r=48000:d=3 -c:v ffv1 -c:a pcm_s16le -y '" + clip + "'");
        os::DebugOutputCapture said;
        {
            VideoSourceConfig source;
            source.name = "Input1";
            source.width = kWidth;
            source.height = kHeight;
            source.channels = 2;
            source.connector.url = clip;
            InputConnector input(source, 10, true);
            ASSERT_EQ(input.WaitForFrames(kQueue), kQueue);
        }
        const std::string text = said.Text();
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find("without a picture"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace hbsdk
