// What the board's outputs sound like: regions heard on their languages' channels at their
// level, a loopback that carries its output's sound sample for sample, and a connector whose
// file ffmpeg hears at the level that went to air.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "SoundMeter.h"
#include "TestFolder.h"

namespace hbsdk::testing {
namespace {

struct Tone {
    double frequency;
    double amplitude;
};

constexpr Tone kPair1{1000.0, 0.1};  // -20 dBFS
constexpr Tone kPair2{750.0, 0.05};  // -26 dBFS
constexpr size_t kSamplesPerFrame = 1920;

// `frames` frames of a tone on both sides of a stereo language.
std::vector<float> ToneFrames(const Tone& tone, int frames) {
    std::vector<float> sound(kSamplesPerFrame * static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < sound.size() / 2; ++i) {
        sound[2 * i] = sound[2 * i + 1] = static_cast<float>(
            tone.amplitude * std::cos(2 * M_PI * tone.frequency * static_cast<double>(i) / 48'000));
    }
    return sound;
}

// A region heard at full level from the next frame, with a tone on each language given.
void PlayTones(IKRTitleRegionEx2* region, const std::vector<std::pair<int32_t, Tone>>& tones, int frames) {
    auto audio = com::ComPtr<IKRTitleRegionEx2>(region).As<IKRTitleRegionAudio>();
    auto mix = com::ComPtr<IKRTitleRegionEx2>(region).As<IKRTitleRegionMix>();
    ASSERT_TRUE(audio && mix);
    for (const auto& [language, tone] : tones) {
        ASSERT_EQ(audio->SetBufferFrames(language, frames), com::S_OK);
        ASSERT_EQ(audio->ResetLanguage(language, 0), com::S_OK);
        const std::vector<float> sound = ToneFrames(tone, frames);
        uint32_t written = 0;
        ASSERT_EQ(audio->AddSound(language, static_cast<uint32_t>(sound.size() * 4), sound.data(), &written),
                  com::S_OK);
        ASSERT_EQ(written, sound.size() * 4);
    }
    ASSERT_EQ(mix->SetLevel(1.0), com::S_OK);
    ASSERT_EQ(region->Animate(1, 1, 0), com::S_OK);
}

using BoardSound = BoardTest;

TEST_F(BoardSound, EachLanguageIsHeardOnItsOwnChannelsAtItsLevel) {
    auto region = BackgroundRegion(u"Head1", 10, 30);
    const int64_t start = m_board->RenderFrame("PGM");
    PlayTones(region.Get(), {{1, kPair1}, {2, kPair2}}, 25);
    m_board->StepFrames(25);
    const MixedSound sound = m_board->OutputSound("PGM", start, 25);
    ASSERT_EQ(sound.channels, 4);  // languages 1 and 2 of three
    const Tone expected[] = {kPair1, kPair1, kPair2, kPair2};
    for (int channel = 0; channel < 4; ++channel) {
        const std::vector<float> heard = soundmeter::Channel(sound.samples, 4, channel);
        EXPECT_NEAR(soundmeter::SineLevelDbfs(heard), soundmeter::Dbfs(expected[channel].amplitude), 0.01)
            << channel;
        EXPECT_NEAR(soundmeter::Frequency(heard), expected[channel].frequency, 0.1) << channel;
    }
}

TEST_F(BoardSound, ALoopbackCarriesWhatWentToAirSampleForSampleItsLagLater) {
    auto region = BackgroundRegion(u"Head1", 10, 30);
    const int64_t start = m_board->RenderFrame("PGM");
    PlayTones(region.Get(), {{1, kPair1}, {2, kPair2}}, 25);
    m_board->StepFrames(12);
    auto loopback = Capture("PGM Loopback");
    constexpr int kLag = 3;
    // Loopback frames from before the tone started to after.
    for (int64_t frame = start + kLag - 2; frame < start + kLag + 6; ++frame) {
        std::vector<float> captured(kSamplesPerFrame * 6);
        int64_t asked = frame;
        uint32_t bytes = 0;
        ASSERT_EQ(loopback->HBReadSoundData(captured.data(), static_cast<uint32_t>(captured.size() * 4),
                                            &asked, &bytes, 2, 0b11'0000'1111),
                  com::S_OK);
        ASSERT_EQ(asked, frame);
        ASSERT_EQ(bytes, kSamplesPerFrame * 6 * 4);
        const MixedSound aired = m_board->OutputSound("PGM", frame - kLag, 1);
        for (size_t i = 0; i < kSamplesPerFrame; ++i) {
            for (size_t channel = 0; channel < 4; ++channel) {
                ASSERT_EQ(captured[i * 6 + channel], aired.samples[i * 4 + channel])
                    << "frame " << frame << " sample " << i << " channel " << channel;
            }
            // The output has four channels; the loopback's others are silent.
            ASSERT_EQ(captured[i * 6 + 4], 0.0f);
            ASSERT_EQ(captured[i * 6 + 5], 0.0f);
        }
    }
    // So the first sound on the loopback is the tone's first sample, on the lag's frame.
    std::vector<float> first(kSamplesPerFrame);
    int64_t asked = start + kLag;
    uint32_t bytes = 0;
    ASSERT_EQ(loopback->HBReadSoundData(first.data(), static_cast<uint32_t>(first.size() * 4), &asked, &bytes,
                                        2, 1),
              com::S_OK);
    EXPECT_EQ(first[0], static_cast<float>(kPair1.amplitude));
}

TEST_F(BoardSound, AVolumeSetByNameRampsTheRegionOnTheBoardsFrames) {
    auto region = BackgroundRegion(u"Head1", 10, 30);
    const int64_t start = m_board->RenderFrame("PGM");
    PlayTones(region.Get(), {{1, kPair1}}, 25);
    auto named = Target().As<IKRTitleNamedRegions>();
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 0.0, start + 4, start + 8), com::S_OK);
    m_board->StepFrames(12);
    for (int64_t k = 0; k < 12; ++k) {
        const MixedSound sound = m_board->OutputSound("PGM", start + k, 1);
        const double expected = k < 4 ? 1.0 : k >= 8 ? 0.0 : 1.0 - (k - 4) / 4.0;
        EXPECT_NEAR(sound.samples[0] / kPair1.amplitude, expected, 1e-6) << k;
    }
}

// A move given while another still runs takes over from its own start frame: a cut given during a
// fade-in (a short clip's end arriving while it fades in) waits for its frame, and the fade
// finishes first; a move given later that starts earlier drops the one that would start after it.
TEST_F(BoardSound, FaderMovesHoldFromTheirStartFramesInTheOrderGiven) {
    auto region = BackgroundRegion(u"Head1", 10, 30);
    const int64_t start = m_board->RenderFrame("PGM");
    PlayTones(region.Get(), {{1, kPair1}}, 30);
    auto named = Target().As<IKRTitleNamedRegions>();
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 0.0, start, start), com::S_OK);
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 1.0, start + 2, start + 10), com::S_OK);
    m_board->StepFrames(5);
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 0.0, start + 14, start + 14), com::S_OK);
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 0.5, start + 22, start + 22), com::S_OK);
    ASSERT_EQ(named->AnimateRegionVolume(u"Head1", 0.25, start + 18, start + 20), com::S_OK);
    m_board->StepFrames(20);
    for (int64_t k = 0; k < 25; ++k) {
        const MixedSound sound = m_board->OutputSound("PGM", start + k, 1);
        const double expected = k < 2     ? 0.0
                                : k < 10  ? (k - 2) / 8.0
                                : k < 14  ? 1.0
                                : k < 18  ? 0.0
                                : k >= 20 ? 0.25
                                          : 0.25 * (k - 18) / 2.0;
        EXPECT_NEAR(sound.samples[0] / kPair1.amplitude, expected, 1e-6) << "frame " << k;
    }
}

// Decodes a file's first sound stream as 48 kHz stereo float.
std::vector<float> DecodeSound(const std::string& path) {
    std::vector<float> samples;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(
            ("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -ac 2 -ar 48000 - 2>/dev/null").c_str(),
            "r"),
        ::pclose);
    float buffer[4096];
    size_t got = 0;
    while (pipe && (got = std::fread(buffer, sizeof(float), 4096, pipe.get())) > 0) {
        samples.insert(samples.end(), buffer, buffer + got);
    }
    return samples;
}

struct ConnectorCase {
    const char* name;
    const char* file;
    const char* connector;  // the rest of the connector's settings
    double tolerance;       // dB: a lossy codec moves the level a little
    bool lossless;
};

class ConnectorSound : public ::testing::TestWithParam<ConnectorCase> {};

TEST_P(ConnectorSound, FfmpegHearsTheOutputsFirstPairAtItsLevelAndSilenceBefore) {
    const ConnectorCase& param = GetParam();
    TestFolder folder;
    const std::string out = folder / param.file;
    const std::string json =
        R"({"titleTargets": [{"name": "Main", "width": 64, "height": 36, "fieldOrder": "progressive",
        "audioLanguages": 3, "connector": {"url": ")" +
        out + "\", " + param.connector + "}}]}";
    constexpr int kSilentFrames = 10;
    constexpr int kToneFrames = 25;
    {
        VirtualBoard board(BoardConfig::Parse(json), std::make_shared<SteppedClock>());
        const auto registrations = board.Register();
        void* out = nullptr;
        ASSERT_EQ(com::CoCreateInstance(CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, IHBExtMgr::iid, &out),
                  com::S_OK);
        auto manager = com::ComPtr<IHBExtMgr>::Adopt(static_cast<IHBExtMgr*>(out));
        int32_t counter = 0;
        HBObjectDesc desc{};
        ASSERT_EQ(manager->NextObject(HBObjType_TitleTarget, &counter, &desc), com::S_OK);
        com::ComPtr<IUnknown> target;
        ASSERT_EQ(manager->get_HBObjectByIndex(0, HBObjType_TitleTarget, target.ReleaseAndGetAddressOf()),
                  com::S_OK);
        com::ComPtr<IUnknown> created;
        ASSERT_EQ(target.As<IKRTitleSurfaceBackground>()->CreateTitleBackgroundRegion(
                      u"Head1", 10, 0, kToneFrames, created.ReleaseAndGetAddressOf()),
                  com::S_OK);
        // Frame by frame, so that the encoder never falls behind and leaves out a frame.
        auto step = [&board](int frames) {
            for (int i = 0; i < frames; ++i) {
                board.StepFrames(1);
                board.DrainConnector("Main");
            }
        };
        step(kSilentFrames);
        PlayTones(created.As<IKRTitleRegionEx2>().Get(), {{1, kPair1}, {2, kPair2}}, kToneFrames);
        step(kToneFrames + 5);
        EXPECT_EQ(board.DrainConnector("Main").dropped, 0);
    }
    const std::vector<float> decoded = DecodeSound(out);
    if (param.lossless) {
        // Sample for sample: the tone starts with the frame its region started on.
        const size_t onset = kSilentFrames * kSamplesPerFrame;
        ASSERT_GT(decoded.size(), 2 * onset + 2);
        EXPECT_EQ(decoded[2 * onset - 2], 0.0f);
        EXPECT_EQ(decoded[2 * onset], static_cast<float>(kPair1.amplitude));
    }
    // Whatever a codec's delay, the silence and the tone are where they went on air, give or
    // take a codec frame.
    const size_t toneStart = kSilentFrames * kSamplesPerFrame + 2 * kSamplesPerFrame;
    ASSERT_GE(decoded.size() / 2, toneStart + (kToneFrames - 4) * kSamplesPerFrame);
    for (int channel = 0; channel < 2; ++channel) {
        const auto before =
            soundmeter::Channel(decoded, 2, channel, 0, (kSilentFrames - 2) * kSamplesPerFrame);
        EXPECT_LT(soundmeter::SineLevelDbfs(before), -90.0) << channel;
        const auto tone =
            soundmeter::Channel(decoded, 2, channel, toneStart, (kToneFrames - 6) * kSamplesPerFrame);
        EXPECT_NEAR(soundmeter::SineLevelDbfs(tone), -20.0, param.tolerance) << channel;
        EXPECT_NEAR(soundmeter::Frequency(tone), 1000.0, 1.0) << channel;
    }
}

// clang-format off
const ConnectorCase kConnectorCases[] = {
    {"LosslessFloat", "main.nut", R"("format": "nut", "videoCodec": "rawvideo", "audioCodec": "pcm_f32le")", 0.01, true},
    // MP2 at 192 kbit/s brings a 1 kHz sine about 0.3 dB down.
    {"Mpeg2WithMp2InTs", "main.ts", R"("format": "mpegts")", 0.5, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Codecs, ConnectorSound, ::testing::ValuesIn(kConnectorCases),
                         [](const ::testing::TestParamInfo<ConnectorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace hbsdk::testing
