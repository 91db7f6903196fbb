// The MXF multiplexer with a sound input that stops and comes back, late with its backlog or with current
// samples, and with a picture input that stops while the sound goes on: the coded pictures it holds for
// their sound stay within a second's worth and so does the sound it holds for pictures, what is missing is
// silence or let go and said so once, and every sample that is written is in its own package.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "PackageSound.h"
#include "TestFolder.h"
#include "codecsdk/bufstream.h"
#include "codecsdk/mcenc.h"
#include "codecsdk/mcmux.h"

namespace {

constexpr int kFrames = 150;
constexpr int kSamplesPerFrame = 1920;     // 48 kHz at 25 frames a second
constexpr int64_t kMostWaiting = 25;       // a second of pictures
constexpr int kStops = 10, kReturns = 70;  // 2.4 s without sound, or without pictures, unless told

// The reading face of an encoder's FIFO as the multiplexer sees it: bytes to copy out, and the auxinfo
// the encoder sends through it, which the multiplexer installs.
class EncoderFace {
public:
    EncoderFace() {
        face_.copybytes = CopyBytes;
        face_.priv = this;
    }
    bufstream* Face() { return &face_; }
    uint32_t Send(uint32_t infoId, void* data, uint32_t size) {
        return face_.auxinfo ? face_.auxinfo(&face_, 0, infoId, data, size) : kBufstreamFailure;
    }
    // A coded unit: its bytes into the FIFO, then its record.
    uint32_t SendUnit(const std::vector<uint8_t>& bytes, uint8_t flags, int64_t display) {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        uint8_t info[kSampleInfoSize] = {};
        const uint32_t count = static_cast<uint32_t>(bytes.size());
        std::memcpy(info + kSampleInfoByteCountOffset, &count, sizeof count);
        info[kSampleInfoFlagsOffset] = flags;
        std::memcpy(info + kSampleInfoDisplayOffset, &display, sizeof display);
        std::memcpy(info + kSampleInfoDecodeOffset, &display, sizeof display);
        return Send(kAuxSampleInfo, info, sizeof info);
    }

private:
    static uint32_t CopyBytes(bufstream* bs, uint8_t* to, uint32_t count) {
        auto& held = static_cast<EncoderFace*>(bs->priv)->held_;
        const uint32_t moved = static_cast<uint32_t>(std::min<size_t>(count, held.size()));
        std::copy_n(held.begin(), moved, to);
        held.erase(held.begin(), held.begin() + moved);
        return moved;
    }

    bufstream face_{};
    std::deque<uint8_t> held_;
};

// The output file in memory: appends, and rewrites of bytes already written.
class MemoryOutput {
public:
    MemoryOutput() {
        stream_.copybytes = CopyBytes;
        stream_.auxinfo = Auxinfo;
        stream_.priv = this;
    }
    bufstream* Stream() { return &stream_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    static uint32_t CopyBytes(bufstream* bs, uint8_t* from, uint32_t count) {
        auto& bytes = static_cast<MemoryOutput*>(bs->priv)->bytes_;
        bytes.insert(bytes.end(), from, from + count);
        return count;
    }
    static uint32_t Auxinfo(bufstream* bs, uint32_t, uint32_t infoId, void* data, uint32_t) {
        auto& bytes = static_cast<MemoryOutput*>(bs->priv)->bytes_;
        if (infoId == kAuxWriteAt) {
            const auto* record = static_cast<const uint8_t*>(data);
            int64_t position = 0;
            const uint8_t* from = nullptr;
            uint32_t count = 0;
            std::memcpy(&position, record + kWriteAtPositionOffset, sizeof position);
            std::memcpy(&from, record + kWriteAtBytesOffset, sizeof from);
            std::memcpy(&count, record + kWriteAtCountOffset, sizeof count);
            if (position < 0 || static_cast<size_t>(position) + count > bytes.size())
                return kBufstreamFailure;
            std::memcpy(bytes.data() + position, from, count);
        }
        return 0;
    }

    bufstream stream_{};
    std::vector<uint8_t> bytes_;
};

// The multiplexer's messages.
struct Messages {
    std::vector<std::string> lines;
    static void Record(void* context, const char* format, ...) {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        static_cast<Messages*>(context)->lines.emplace_back(text);
    }
};

// The sound as sent: a counter, never 0, so that silence shows.
int16_t SentSample(int64_t index) {
    return static_cast<int16_t>(index % 30000 + 1);
}

std::vector<uint8_t> SoundOfFrames(int first, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kSamplesPerFrame * 2);
    for (int64_t s = 0; s < int64_t{count} * kSamplesPerFrame; ++s) {
        const int16_t value = SentSample(int64_t{first} * kSamplesPerFrame + s);
        std::memcpy(&bytes[static_cast<size_t>(s) * 2], &value, 2);
    }
    return bytes;
}

// kFrames coded pictures from libx264, each an access unit of its own (split at its delimiter), all key.
std::vector<std::vector<uint8_t>> CodedPictures(const TestFolder& folder) {
    const std::string path = folder / "pictures.h264";
    CommandOutput("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v " +
                  std::to_string(kFrames) +
                  " -c:v libx264 -profile:v high -pix_fmt yuv420p -x264-params keyint=1:aud=1 -f h264 '" +
                  path + "'");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    static const std::string kDelimiter("\x00\x00\x00\x01\x09", 5);
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t at = bytes.find(kDelimiter); at != std::string::npos;) {
        const size_t next = bytes.find(kDelimiter, at + 1);
        const size_t end = next == std::string::npos ? bytes.size() : next;
        pictures.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                              bytes.begin() + static_cast<ptrdiff_t>(end));
        at = next;
    }
    return pictures;
}

enum class Gap { SoundBacklog, SoundCurrent, SoundStartsLate, Pictures };

struct GapCase {
    const char* name;
    Gap gap;
    int returns;        // the first frame given again
    int backlogFrames;  // frames of a backlog sent with each picture, all at once where 0
    // The content packages that may be silent: one run from the first, ending within the others; or none.
    int firstSilent, lastSilentFrom, lastSilentTo;
    std::vector<std::string> messages;  // what each message line starts with
};

std::ostream& operator<<(std::ostream& out, const GapCase& c) {
    return out << c.name;
}

// The frame whose sound content package `package` holds.
int OriginOfPackage(const GapCase& c, int package) {
    return c.gap == Gap::Pictures && package >= kStops ? package + (c.returns - kStops) : package;
}

class MuxGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(MuxGap, HoldsASecondAndWritesEverySampleInItsOwnPackage) {
    const GapCase& c = GetParam();
    TestFolder folder;
    const std::vector<std::vector<uint8_t>> pictures = CodedPictures(folder);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    Messages messages;
    mc_callbacks callbacks{};
    callbacks.context = &messages;
    callbacks.message1 = Messages::Record;
    mxf_m_settings settings;
    mxfMuxDefaults(&settings, 0x2900);  // AVC long GOP at 25
    mxfmux_tt* mux = mxfMuxNew(&callbacks, 0, &settings);
    ASSERT_NE(mux, nullptr);
    EncoderFace video, sound;
    MemoryOutput output;
    ASSERT_EQ(mxfMuxAddInputStream(mux, nullptr, video.Face()), kMuxOk);
    ASSERT_EQ(mxfMuxAddInputStream(mux, nullptr, sound.Face()), kMuxOk);
    ASSERT_EQ(mxfMuxAddOutputStream(mux, 0, output.Stream()), kMuxOk);

    EncoderRecord picture{};
    picture.mediaType = kMediaAvcVideo;
    picture.width = 160;
    picture.height = 90;
    picture.chromaVertical = 2;
    picture.bitDepth = 8;
    picture.profileIdc = 100;
    picture.aspectNum = 16;
    picture.aspectDen = 9;
    ASSERT_EQ(video.Send(kAuxEncoderRecord, &picture, sizeof picture), 0u);
    uint8_t description[52] = {};
    const int16_t channels = 1;
    const int32_t rate = 48000, bits = 16;
    std::memcpy(description + 2, &channels, 2);
    std::memcpy(description + 4, &rate, 4);
    std::memcpy(description + 12, &bits, 4);
    uint8_t stream_record[64] = {};
    const int32_t media = kMediaPcm;
    const uint8_t* described = description;
    std::memcpy(stream_record + 4, &media, 4);
    std::memcpy(stream_record + 8, &described, sizeof described);
    ASSERT_EQ(sound.Send(kAuxStreamRecord, stream_record, sizeof stream_record), 0u);

    const int64_t second_of_sound = kMostWaiting * kSamplesPerFrame * 2;
    int64_t most_waiting = 0, most_sound = 0;
    int pictures_given = 0;
    int sound_sent = 0;  // the frames whose sound is sent
    for (int f = 0; f < kFrames; ++f) {
        const bool gap = f >= (c.gap == Gap::SoundStartsLate ? 0 : kStops) && f < c.returns;
        // Sound of a frame goes before its picture, as the recorder sends it; current samples skip what
        // was missed, a backlog sends it.
        if (c.gap == Gap::Pictures || !gap) {
            if (c.gap != Gap::SoundBacklog)
                sound_sent = f;
            const int last = c.backlogFrames > 0 ? std::min(f, sound_sent + c.backlogFrames - 1) : f;
            ASSERT_EQ(sound.SendUnit(SoundOfFrames(sound_sent, last - sound_sent + 1), 0, 0), 0u)
                << "frame " << f;
            sound_sent = last + 1;
        }
        if (c.gap != Gap::Pictures || !gap) {
            ASSERT_EQ(video.SendUnit(pictures[static_cast<size_t>(pictures_given)], 0x80, pictures_given), 0u)
                << "frame " << f;
            ++pictures_given;
        }
        const int64_t waiting = mxfMuxWaitingPictures(mux);
        ASSERT_LE(waiting, kMostWaiting) << "frame " << f;
        most_waiting = std::max(most_waiting, waiting);
        const int64_t held = mxfMuxHeldSoundBytes(mux);
        ASSERT_LE(held, second_of_sound + kSamplesPerFrame * 2) << "frame " << f;
        most_sound = std::max(most_sound, held);
    }
    // The pictures did wait for the sound while it was only late, and the sound for the pictures.
    if (c.gap == Gap::Pictures)
        EXPECT_GE(most_sound, second_of_sound);
    else
        EXPECT_GE(most_waiting, kMostWaiting);
    // Pictures wait for sound whose place is not told yet, at most a second.
    if (c.returns + kMostWaiting <= kFrames) {
        EXPECT_EQ(mxfMuxWaitingPictures(mux), 0);
    }
    video.Send(kAuxEndOfInput, nullptr, 0);
    sound.Send(kAuxEndOfInput, nullptr, 0);
    EXPECT_EQ(mxfMuxDone(mux, 0), kMuxOk);
    mxfMuxFree(mux);

    ASSERT_EQ(messages.lines.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i)
        EXPECT_EQ(messages.lines[i].rfind(c.messages[i], 0), 0u) << messages.lines[i];

    const std::string path = folder / "gap.mxf";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(output.Bytes().data()),
               static_cast<std::streamsize>(output.Bytes().size()));
    EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -select_streams v -show_entries "
                            "stream=nb_read_packets -of csv=p=0 '" +
                            path + "'"),
              std::to_string(pictures_given) + "\n");
    const std::string decoded =
        CommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f s16le -acodec pcm_s16le -");
    ASSERT_EQ(decoded.size(), size_t(pictures_given) * kSamplesPerFrame * 2);
    // Each package holds its own samples or silence; the silent ones are one run from where the sound
    // stopped.
    const packagesound::SilentRun silence = packagesound::CheckPackages(
        pictures_given, kSamplesPerFrame,
        [&](int p, int s) {
            int16_t value;
            std::memcpy(&value, decoded.data() + (static_cast<size_t>(p) * kSamplesPerFrame + s) * 2, 2);
            return int64_t{value};
        },
        [&](int p, int s) {
            return int64_t{SentSample(int64_t{OriginOfPackage(c, p)} * kSamplesPerFrame + s)};
        });
    if (c.lastSilentTo < 0) {
        EXPECT_EQ(silence.first, -1);
    } else {
        EXPECT_EQ(silence.first, c.firstSilent);
        EXPECT_GE(silence.last, c.lastSilentFrom);
        EXPECT_LE(silence.last, c.lastSilentTo);
    }
}

const std::string kLate =
    "mxfMux: content package " + std::to_string(kStops) + ": sound stream 0 is more than";
const std::string kBack = "mxfMux: content package";

INSTANTIATE_TEST_SUITE_P(
    Gaps, MuxGap,
    ::testing::Values(
        // Everything it owes at once: the backlog fills the packages still waiting, in place.
        GapCase{"SoundBacklog",
                Gap::SoundBacklog,
                kReturns,
                0,
                kStops,
                kReturns - kMostWaiting - 2,
                kReturns - 1,
                {kLate}},
        // Everything it owes, two frames a picture: it reaches frame p's sound at picture 70 + (p - 10) / 2,
        // and package p waits for it until picture p + 26, so it is in place from about package 78, once
        // judged faster than the pictures.
        GapCase{"SoundBacklogTwiceAsFast",
                Gap::SoundBacklog,
                kReturns,
                2,
                kStops,
                kReturns + 5,
                kReturns + 15,
                {kLate}},
        // Current samples only: silent up to its return, then in place from its first sample.
        GapCase{"SoundCurrent",
                Gap::SoundCurrent,
                kReturns,
                0,
                kStops,
                kReturns - 1,
                kReturns - 1,
                {kLate, kBack}},
        // The same after less than a second.
        GapCase{"SoundCurrentWithinASecond",
                Gap::SoundCurrent,
                kStops + 20,
                0,
                kStops,
                kStops + 19,
                kStops + 19,
                {kLate, kBack}},
        // Current samples back for less than half a second when the recording is completed.
        GapCase{"SoundCurrentAtTheEnd",
                Gap::SoundCurrent,
                kFrames - 5,
                0,
                kStops,
                kFrames - 6,
                kFrames - 6,
                {kLate, kBack}},
        // Current samples from a source that comes 2.8 s after the pictures.
        GapCase{"SoundStartsLate",
                Gap::SoundStartsLate,
                kReturns,
                0,
                0,
                kReturns - 1,
                kReturns - 1,
                {"mxfMux: content package 0: sound stream 0 is more than", kBack}},
        // Pictures missing: the sound given meanwhile is let go, the sound after in place at once.
        GapCase{"Pictures",
                Gap::Pictures,
                kReturns,
                0,
                -1,
                -1,
                -1,
                {"mxfMux: picture " + std::to_string(kStops) + ": no pictures",
                 "mxfMux: picture " + std::to_string(kStops) + ": pictures come again"}}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

}  // namespace
