// The demuxer's and the reader's inner rules: name checks, label and format tables, the pixel-format
// order, and files cut short or damaged read through the demuxer with its waits stepped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "MCReader.h"
#include "ReaderTestSupport.h"
#include "SteppedDemuxer.h"
#include "TestFolder.h"
#include "mc/GrowingEssenceReader.h"
#include "mc/kr_bmx_demuxer.h"
#include "mc/kr_mc_demuxer.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Reader.h"

namespace {

using Reelkit::kr_bmx_demuxer;
using Reelkit::kr_demuxer;
using Reelkit::RecordingWriterWatch;

TEST(KrDemuxer, OnlyMxfNamesAreOpened) {
    const struct {
        const char* name;
        bool mxf;
    } cases[] = {
        {"/srv/clip.mxf", true},
        {"/srv/CLIP.MXF", true},
        {"clip.Mxf", true},
        {"C:\\media\\a.mxf", true},
        {"clip.mxf:stream", true},
        {"/srv/clip.mxf.part", false},
        {"/srv/clip.mx", false},
        {"/srv/clip", false},
        {"/srv/.mxf", false},
        {"/srv/dir.mxf/clip", false},
        {"..", false},
        {"", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(kr_demuxer::HasMxfExtension(test.name), test.mxf) << test.name;
    }
}

TEST(KrDemuxer, OperationalPatternCodes) {
    auto label = [](uint8_t version, uint8_t items, uint8_t packages) {
        return mxfl::MakeUL(0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, version, 0x0D, 0x01, 0x02, 0x01, items,
                            packages, 0x01, 0x00);
    };
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(1, 1, 1)), 2);
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(2, 1, 3)), 4);
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(1, 2, 1)), 5);
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(1, 3, 3)), 10);
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(1, 0x10, 7)), 1);
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(label(1, 4, 1)), 0);
    mxfl::UL other = label(1, 1, 1);
    other.b[9] = 0x02;
    EXPECT_EQ(kr_bmx_demuxer::OperationalPatternCode(other), 0);
}

TEST(KrDemuxer, SoundFormatsFromTrackInformation) {
    const struct {
        int32_t rateNum, rateDen;
        uint32_t bits, channels;
        AudioFormat expected;
    } cases[] = {
        {48000, 1, 24, 2, {2, 48000, 0, kSampleFormatS24}},
        {48000, 1, 20, 1, {1, 48000, 0, kSampleFormatS24}},
        {48000, 1, 16, 4, {4, 48000, 0, kSampleFormatS16}},
        {48000, 1, 64, 2, {2, 48000, 0, kSampleFormatNone}},
        {48000, 0, 16, 2, {2, 0, 0, kSampleFormatS16}},  // a corrupt rate is no rate, never a division by 0
    };
    for (const auto& test : cases) {
        mxfl::MXFSoundTrackInfo info;
        info.sampling_rate = {test.rateNum, test.rateDen};
        info.bits_per_sample = test.bits;
        info.channel_count = test.channels;
        const AudioFormat format = kr_bmx_demuxer::SoundTrackFormat(&info);
        EXPECT_EQ(format.channels, test.expected.channels);
        EXPECT_EQ(format.sampleRate, test.expected.sampleRate);
        EXPECT_EQ(format.channelLayout, 0);
        EXPECT_EQ(format.sampleFormat, test.expected.sampleFormat) << test.bits;
    }
}

TEST(KrDemuxer, LogLevelNames) {
    EXPECT_STREQ(kr_bmx_demuxer::BmxLogLevelName(1), "Info    ");
    EXPECT_STREQ(kr_bmx_demuxer::BmxLogLevelName(2), "Warning ");
    EXPECT_STREQ(kr_bmx_demuxer::BmxLogLevelName(3), "ERROR   ");
    EXPECT_STREQ(kr_bmx_demuxer::BmxLogLevelName(0), "");
}

TEST(MCReaderRules, PixelFormatOrder) {
    const struct {
        int32_t in[4];
        std::array<int32_t, 4> out;
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}},   {{8, 0, 5, -1}, {5, 0, 8, -1}}, {{5, -1, -1, -1}, {5, -1, -1, -1}},
        {{7, 8, 0, 30}, {30, 0, 8, 7}}, {{-1, 0, 0, 0}, {-1, 0, 0, 0}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Reelkit::MCReader::BuildPixelFormatOrder(test.in), test.out);
    }
}

// The demuxer with its waits counted instead of slept.
using SteppedDemuxer = readertest::Stepped<kr_bmx_demuxer>;
using SteppedMcDemuxer = readertest::Stepped<Reelkit::kr_mc_demuxer>;

// Both demuxers with their waits stepped, and the open parameters of a demuxer kind (sound in pairs).
struct SteppedDemuxers {
    SteppedDemuxer bmx;
    SteppedMcDemuxer sdk;
    kr_demuxer& Of(int32_t kind) { return kind == 1 ? static_cast<kr_demuxer&>(bmx) : sdk; }
};

MovieOpenParams DemuxerOpenParams(int32_t kind) {
    MovieOpenParams open{};
    open.channelsPerGroup = 2;
    open.demuxerKind = kind;
    return open;
}

// Plays the demuxer's video from its first frame, at most `most` frames or to its end; answers the
// frames delivered.
int PlayFromTheStart(kr_demuxer& demuxer, int most) {
    kr::Error err;
    demuxer.SetGlobalPosition(0, err);
    demuxer.SetPosVideo(0, 0, err);
    int delivered = 0;
    for (int i = 0; i < most; ++i) {
        const VideoFrame frame = demuxer.GetVideoFrame(err);
        if (frame.status != kFrameDelivered) {
            break;
        }
        ++delivered;
        if (demuxer.IncrementVideoFrame((i + 1) * 400'000LL, err) != 0) {
            break;
        }
    }
    return delivered;
}

// Damaged files through both demuxers: 1 over our MXF reader, 0 over the codec SDK's.
class DamagedFiles : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        source = folder / "source.mxf";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25:duration=0.4 -f lavfi -i "
            "sine=r=48000:duration=0.4 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -f mxf " +
            readertest::Quote(source);
        ASSERT_EQ(readertest::Run(command), 0);
        std::ifstream in(source, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(bytes.size(), 100000u);
    }

    // Opens `data` as a file written `age` ago and plays it to its end; answers the frames delivered. A
    // failed open of the MXF reader waits `expectedWaits` times: a file written a moment ago may still be
    // growing.
    int Play(const std::vector<char>& data, const std::string& label,
             int expectedWaits = kr_bmx_demuxer::kOpenAttempts - 1,
             std::filesystem::file_time_type::duration age = {}) {
        const std::string path = folder / "damaged.mxf";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        std::filesystem::last_write_time(path, readertest::SteppedClockStart() - age);
        SteppedDemuxers demuxers;
        SteppedDemuxer& bmx = demuxers.bmx;
        kr_demuxer& demuxer = demuxers.Of(GetParam());
        kr::Error err;
        const MovieOpenParams open = DemuxerOpenParams(GetParam());
        try {
            if (!demuxer.OpenFile(kr::MakeView(path), open, err)) {
                return 0;
            }
        } catch (const kr::Exception&) {
            EXPECT_EQ(GetParam(), 1) << label;
            EXPECT_EQ(bmx.waits, expectedWaits) << label;
            ++failedOpens;
            return 0;
        }
        if (!demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err)) {
            return 0;
        }
        const int played = PlayFromTheStart(demuxer, 20);
        lastWaits = bmx.waits;
        return played;
    }

    TestFolder folder;
    std::string source;
    std::vector<char> bytes;
    int failedOpens = 0;
    // The waits of the MXF reader's last open and play.
    int lastWaits = 0;
};

TEST_P(DamagedFiles, CutShortAnywhere) {
    for (const double share : {0.0, 0.001, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.9999}) {
        std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * share));
        EXPECT_LE(Play(cut, std::to_string(share)), 10) << share;
    }
}

TEST_P(DamagedFiles, OverwrittenBytes) {
    for (const double share : {0.0, 0.02, 0.2, 0.5, 0.97}) {
        std::vector<char> damaged = bytes;
        const size_t at = static_cast<size_t>(bytes.size() * share);
        for (size_t i = at; i < std::min(bytes.size(), at + 4096); ++i) {
            damaged[i] = static_cast<char>(0xFF ^ (i * 31));
        }
        EXPECT_LE(Play(damaged, std::to_string(share)), 10) << share;
    }
    EXPECT_EQ(Play(bytes, "whole"), 10);
}

// A copy cut before its footer, which holds the only index of a long-GOP file, of a recording whose writer
// stopped long ago: once the file has stood still for the short look that confirms its old file times, both
// demuxers play it whole from its content packages, without waiting for a writer that is gone.
TEST_P(DamagedFiles, CutCopyOfAFinishedRecordingIsNotWaitedFor) {
    const std::string longGop = folder / "long_gop.mxf";
    ASSERT_EQ(
        readertest::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x64:rate=25:duration=0.4 "
                        "-f lavfi -i sine=r=48000:duration=0.4 -c:v mpeg2video -pix_fmt yuv422p -g 6 -bf 2 "
                        "-c:a pcm_s16le -f mxf " +
                        readertest::Quote(longGop)),
        0);
    std::ifstream in(longGop, std::ios::binary);
    const std::vector<char> whole(std::istreambuf_iterator<char>(in), {});
    const char footerKey[] = "\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04";
    const auto footer = std::search(whole.begin(), whole.end(), footerKey, footerKey + sizeof footerKey - 1);
    ASSERT_NE(footer, whole.end());
    const std::vector<char> cut(whole.begin(), footer);
    const int lookWaits =
        static_cast<int>(RecordingWriterWatch::kStillBeforeTimesCount.count() / kr_bmx_demuxer::kOpenRetryMs);
    EXPECT_EQ(Play(cut, "cut before the footer", lookWaits, std::chrono::hours(1)), 10);
    EXPECT_EQ(failedOpens, 0);
    if (GetParam() == 1) {
        EXPECT_EQ(lastWaits, lookWaits);
    }
    // Cut inside its first content package, nothing of it can be played: its open fails after the same look.
    const char pictureKey[] = "\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x15";
    const auto picture =
        std::search(whole.begin(), whole.end(), pictureKey, pictureKey + sizeof pictureKey - 1);
    ASSERT_NE(picture, whole.end());
    EXPECT_EQ(Play(std::vector<char>(whole.begin(), picture + 100), "cut inside the first package", lookWaits,
                   std::chrono::hours(1)),
              0);
}

INSTANTIATE_TEST_SUITE_P(Demuxers, DamagedFiles, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? "CodecSdkDemuxer" : "MxfReaderDemuxer";
                         });

}  // namespace

namespace {

// A recording whose recorder stopped without writing its footer: an ffmpeg recording written to a pipe
// (its index is in a body partition after 10 s and in the footer), cut before the footer.
class StoppedRecording : public ::testing::Test {
protected:
    static constexpr int kFrames = 280;

    void SetUp() override {
        const std::string whole = folder / "whole.mxf";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " +
            std::to_string(kFrames) + " -c:v mpeg2video -pix_fmt yuv422p -g 12 -bf 2 -f mxf - > " +
            readertest::Quote(whole);
        ASSERT_EQ(readertest::Run(command), 0) << command;
        std::ifstream in(whole, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static const std::string kFooter("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04", 14);
        const size_t footer = bytes.find(kFooter);
        ASSERT_NE(footer, std::string::npos);
        path = folder / "stopped.mxf";
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(footer));
    }

    // Plays the demuxer's video from the start to its end; answers the frames delivered.
    static int PlayToTheEnd(kr_demuxer& demuxer) { return PlayFromTheStart(demuxer, kFrames + 1); }

    // The file opens as finished, at its length, after the short look that confirms its old file times, and
    // plays to its end with no further wait for a writer.
    void ExpectFinishedAndPlayedAfterALook() {
        SteppedDemuxer demuxer;
        ASSERT_TRUE(Open(demuxer, path));
        EXPECT_FALSE(demuxer.IsGrowing());
        EXPECT_EQ(demuxer.waits, kLookWaits);
        EXPECT_EQ(demuxer.GetDuration(), kFrames * 400'000LL);
        EXPECT_EQ(PlayToTheEnd(demuxer), kFrames);
        EXPECT_EQ(demuxer.waits, kLookWaits);
    }
    static constexpr int kLookWaits =
        RecordingWriterWatch::kStillBeforeTimesCount.count() / kr_bmx_demuxer::kOpenRetryMs;

    static bool Open(kr_demuxer& demuxer, const std::string& file) {
        kr::Error err;
        MovieOpenParams open{};
        open.channelsPerGroup = 2;
        open.demuxerKind = 1;
        return demuxer.OpenFile(kr::MakeView(file), open, err) &&
               demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err);
    }

    TestFolder folder;
    std::string path;
};

TEST_F(StoppedRecording, OnePlayWaitsForItsWriterAndLaterPlaysEndAtOnce) {
    SteppedDemuxer demuxer;
    ASSERT_TRUE(Open(demuxer, path));
    EXPECT_TRUE(demuxer.IsGrowing());
    EXPECT_EQ(PlayToTheEnd(demuxer), kFrames);
    EXPECT_EQ(demuxer.waits, kr_bmx_demuxer::kGrowRetries);
    EXPECT_FALSE(demuxer.IsGrowing());
    EXPECT_EQ(demuxer.GetDuration(), kFrames * 400'000LL);

    EXPECT_EQ(PlayToTheEnd(demuxer), kFrames);
    EXPECT_EQ(demuxer.waits, kr_bmx_demuxer::kGrowRetries);
}

TEST_F(StoppedRecording, AFileLongUnwrittenIsFinishedWhenOpened) {
    std::filesystem::last_write_time(path, readertest::SteppedClockStart() - std::chrono::hours(1));
    ExpectFinishedAndPlayedAfterALook();
}

TEST_F(StoppedRecording, AMarkerBesideTheFileKeepsItGrowingUntilItIsGone) {
    std::filesystem::last_write_time(path, readertest::SteppedClockStart() - std::chrono::hours(1));
    const std::string marker = path + ".wrec";
    std::ofstream(marker) << "2026-01-01 00:00:00";
    SteppedDemuxer demuxer;
    ASSERT_TRUE(Open(demuxer, path));
    EXPECT_TRUE(demuxer.IsGrowing());
    std::filesystem::remove(marker);
    EXPECT_EQ(PlayToTheEnd(demuxer), kFrames);
    EXPECT_EQ(demuxer.waits, 0);
    EXPECT_FALSE(demuxer.IsGrowing());
}

// A killed recorder leaves its marker behind; it stops counting once it goes unrefreshed as long as a quiet
// file would.
TEST_F(StoppedRecording, AMarkerLeftUnrefreshedByAKilledRecorderIsFinishedWhenOpened) {
    const auto an_hour_ago = readertest::SteppedClockStart() - std::chrono::hours(1);
    std::filesystem::last_write_time(path, an_hour_ago);
    const std::string marker = path + ".wrec";
    std::ofstream(marker) << "2026-01-01 00:00:00";
    std::filesystem::last_write_time(marker, an_hour_ago);
    ExpectFinishedAndPlayedAfterALook();
}

// A demuxer whose looks at one of a recording's files fail from its first wait on, for a minute of its clock:
// far longer than an open may wait.
template <typename SteppedKind>
class FailingLooks : public SteppedKind {
public:
    FailingLooks(std::string failing, int error) : failing_(std::move(failing)), error_(error) {}

protected:
    RecordingWriterWatch::Senses WriterWatchSenses() override {
        RecordingWriterWatch::Senses senses = SteppedKind::WriterWatchSenses();
        senses.look = [this](const std::filesystem::path& path) {
            if (path == failing_ && this->waited > std::chrono::milliseconds(0) &&
                this->waited < std::chrono::minutes(1)) {
                RecordingWriterWatch::Attributes failed;
                failed.error = std::error_code(error_, std::generic_category());
                return failed;
            }
            return RecordingWriterWatch::LookByOpening(path);
        };
        return senses;
    }

private:
    std::string failing_;
    int error_;
};

// The open ends at the demuxer's quiet limit, takes the recording for stopped as its file times say, logs the
// failure that kept it from confirming them, and plays the file to its end without a further wait.
template <typename SteppedKind>
void ExpectOpenedAsStoppedAtTheQuietLimit(const std::string& path, const std::string& failing, int error,
                                          int frames, int stepMs) {
    FailingLooks<SteppedKind> demuxer(failing, error);
    kr::Error err;
    MovieOpenParams open{};
    open.channelsPerGroup = 2;
    ::testing::internal::CaptureStdout();
    const bool opened = demuxer.OpenFile(kr::MakeView(path), open, err) &&
                        demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << kr::ToString(err.GetFullText());
    const int waits = static_cast<int>(SteppedKind::kWriterQuietLimit.count() / stepMs);
    EXPECT_EQ(demuxer.waits, waits);
    EXPECT_FALSE(demuxer.IsGrowing());
    EXPECT_EQ(demuxer.GetDuration(), frames * 400'000LL);
    EXPECT_NE(log.find("is finished"), std::string::npos) << log;
    EXPECT_NE(log.find(std::error_code(error, std::generic_category()).message()), std::string::npos) << log;
    EXPECT_EQ(PlayFromTheStart(demuxer, frames + 1), frames);
    EXPECT_EQ(demuxer.waits, waits);
}

// A recording stopped an hour ago, with the marker its killed recorder left, on storage that fails the looks
// at one of them for longer than any open may wait.
TEST_F(StoppedRecording, AnOpenWhoseLooksKeepFailingEndsAtTheQuietLimit) {
    const auto an_hour_ago = readertest::SteppedClockStart() - std::chrono::hours(1);
    std::filesystem::last_write_time(path, an_hour_ago);
    const std::string marker = path + ".wrec";
    std::ofstream(marker) << "2026-01-01 00:00:00";
    std::filesystem::last_write_time(marker, an_hour_ago);
    const struct {
        const char* name;
        std::string failing;
        int error;
    } cases[] = {{"EACCES on the marker", marker, EACCES}, {"EIO on the file", path, EIO}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        {
            SCOPED_TRACE("MXF reader demuxer");
            ExpectOpenedAsStoppedAtTheQuietLimit<SteppedDemuxer>(path, test.failing, test.error, kFrames,
                                                                 kr_bmx_demuxer::kOpenRetryMs);
        }
        {
            SCOPED_TRACE("codec SDK demuxer");
            ExpectOpenedAsStoppedAtTheQuietLimit<SteppedMcDemuxer>(path, test.failing, test.error, kFrames,
                                                                   Reelkit::kr_mc_demuxer::kGrowRetryMs);
        }
    }
}

// The storage of a recording written on another machine, as this reader sees it. With a lag it answers as
// shared storage that caches attributes does: what it told of a file stands for the lag of the reader's clock
// before it looks again, whether the reader opens the file or not.
class RemoteStorage {
public:
    explicit RemoteStorage(std::chrono::milliseconds lag) : lag_(lag) {}

    RecordingWriterWatch::Attributes Look(const std::filesystem::path& path,
                                          std::filesystem::file_time_type now) {
        Cached& cached = cache_[path];
        if (!cached.looked || now - cached.at >= lag_) {
            cached = {true, now, RecordingWriterWatch::LookByOpening(path)};
        }
        return cached.attributes;
    }

private:
    struct Cached {
        bool looked = false;
        std::filesystem::file_time_type at{};
        RecordingWriterWatch::Attributes attributes;
    };
    std::chrono::milliseconds lag_;
    std::map<std::filesystem::path, Cached> cache_;
};

// How a recorder on another machine writes: its clock is a minute behind ours, so every write leaves the file
// (and its marker) a minute old by our clock.
struct RemoteRecorder {
    const char* name;
    std::chrono::milliseconds storageLag;
    bool marker;      // keeps a marker beside the file, refreshed a little over a second apart
    bool withFooter;  // else it stops without footer and removes its marker
};

// The reader's waits let the recorder write its next piece; the reader follows the recording to its end
// instead of taking it for finished at its current length.
template <typename SteppedKind>
void FollowRemoteRecording(const std::filesystem::path& folder, int frames, const RemoteRecorder& recorder) {
    SCOPED_TRACE(recorder.name);
    std::ifstream in(folder / (recorder.withFooter ? "whole.mxf" : "stopped.mxf"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kPieces = 40;
    const size_t piece = whole.size() / kPieces + 1;
    const std::string growing = folder / "remote.mxf";
    const std::string marker = growing + ".wrec";
    std::filesystem::remove(growing);
    RemoteStorage storage(recorder.storageLag);
    struct RemoteRecording : SteppedKind {
        std::function<void()> writerAtWork;
        RemoteStorage* storage = nullptr;
        void Wait(int milliseconds) override {
            SteppedKind::Wait(milliseconds);
            writerAtWork();
        }
        RecordingWriterWatch::Senses WriterWatchSenses() override {
            RecordingWriterWatch::Senses senses = SteppedKind::WriterWatchSenses();
            senses.look = [this](const std::filesystem::path& path) {
                return storage->Look(path, this->Now());
            };
            return senses;
        }
    } demuxer;
    demuxer.storage = &storage;

    const auto stampedByTheRecorder = [&](int fd) {
        const auto stamp = std::chrono::file_clock::to_sys(demuxer.Now() - std::chrono::minutes(1));
        const auto since_epoch = stamp.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const timespec at{seconds.count(),
                          static_cast<long>((since_epoch - seconds) / std::chrono::nanoseconds(1))};
        const timespec times[2] = {at, at};
        ASSERT_EQ(::futimens(fd, times), 0);
    };
    size_t written = 0;
    std::chrono::milliseconds markerRefreshed{-1'000'000};
    const auto writeNextPiece = [&] {
        const int fd = ::open(growing.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const size_t count = std::min(piece, whole.size() - written);
        ASSERT_EQ(::write(fd, whole.data() + written, count), static_cast<ssize_t>(count));
        written += count;
        stampedByTheRecorder(fd);
        ::close(fd);
        if (recorder.marker && demuxer.waited - markerRefreshed >= std::chrono::milliseconds(1100)) {
            const int stamp = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(stamp, 0);
            ASSERT_EQ(::write(stamp, "2026-01-01 00:00:00", 19), 19);
            stampedByTheRecorder(stamp);
            ::close(stamp);
            markerRefreshed = demuxer.waited;
        }
    };
    // Past the header metadata, so that the first look opens it.
    while (written < whole.size() / 4) {
        writeNextPiece();
    }
    // A piece every 200 ms: the recording goes on for longer than the storage's lag.
    std::chrono::milliseconds pieceWritten{0};
    demuxer.writerAtWork = [&] {
        if (demuxer.waited - pieceWritten < std::chrono::milliseconds(200)) {
            return;
        }
        pieceWritten = demuxer.waited;
        if (written < whole.size()) {
            writeNextPiece();
        } else {
            std::filesystem::remove(marker);
        }
    };
    kr::Error err;
    MovieOpenParams open{};
    open.channelsPerGroup = 2;
    ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(growing), open, err) &&
                demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err))
        << kr::ToString(err.GetFullText());
    EXPECT_TRUE(demuxer.IsGrowing());
    EXPECT_EQ(PlayFromTheStart(demuxer, frames + 1), frames);
    EXPECT_EQ(written, whole.size());
    EXPECT_FALSE(demuxer.IsGrowing());
    EXPECT_EQ(demuxer.GetDuration(), frames * 400'000LL);
}

// Also on shared storage whose attributes come 5 s late: the file and its marker look still for longer than
// the 2 s a short look would believe file times after.
TEST_F(StoppedRecording, ARecordingStampedByAClockBehindOursIsFollowedToItsEnd) {
    using std::chrono::milliseconds;
    const RemoteRecorder recorders[] = {
        {"local storage, no marker", milliseconds(0), false, true},
        {"attributes 5 s late, with marker", milliseconds(5000), true, true},
        {"attributes 5 s late, with marker, stopped without footer", milliseconds(5000), true, false},
        {"attributes 5 s late, no marker, stopped without footer", milliseconds(5000), false, false},
    };
    for (const RemoteRecorder& recorder : recorders) {
        {
            SCOPED_TRACE("MXF reader demuxer");
            FollowRemoteRecording<SteppedDemuxer>(folder.Path(), kFrames, recorder);
        }
        {
            SCOPED_TRACE("codec SDK demuxer");
            FollowRemoteRecording<SteppedMcDemuxer>(folder.Path(), kFrames, recorder);
        }
    }
}

// An essence reader whose reads throw while its switch is on.
class FailingEssenceReader : public Reelkit::GrowingEssenceReader {
public:
    FailingEssenceReader(mxfl::MXFFileReader* reader, bool complete, const bool& failing)
        : GrowingEssenceReader(reader, complete), failing_(failing) {}
    uint32_t Read(uint32_t samples) override {
        if (failing_) {
            throw mxfl::BMXException("injected read failure");
        }
        return GrowingEssenceReader::Read(samples);
    }

private:
    const bool& failing_;
};

class FailingReadsDemuxer : public SteppedDemuxer {
public:
    bool failReads = false;
    using kr_bmx_demuxer::FinishStoppedRecording;

protected:
    std::unique_ptr<mxfl::MXFFileReader> MakeReader() override {
        struct Reader : Reelkit::GrowingMXFFileReader {
            explicit Reader(const bool& failing) : failing(failing) {}
            std::unique_ptr<mxfl::EssenceReader> CreateEssenceReader(bool complete) override {
                return std::make_unique<FailingEssenceReader>(this, complete, failing);
            }
            const bool& failing;
        };
        return std::make_unique<Reader>(failReads);
    }
};

// Finishing a recording counts the units after its index by reading ahead; when a read fails there, the
// reader still stands where playing had got to, and playing goes on from there.
TEST_F(StoppedRecording, AFailedReadWhileCountingTheUnitsLeavesTheReaderWhereItStood) {
    FailingReadsDemuxer demuxer;
    ASSERT_TRUE(Open(demuxer, path));
    constexpr int kPlayed = 30;
    ASSERT_EQ(PlayFromTheStart(demuxer, kPlayed), kPlayed);
    const int64_t standing = demuxer.GetReader()->GetPosition();
    ASSERT_GT(standing, 0);
    demuxer.failReads = true;
    demuxer.FinishStoppedRecording("the test stopped it");
    demuxer.failReads = false;
    EXPECT_EQ(demuxer.GetReader()->GetPosition(), standing);
    kr::Error err;
    const VideoFrame next = demuxer.GetVideoFrame(err);
    EXPECT_EQ(next.status, kFrameDelivered);
    EXPECT_EQ(next.frameNumber, kPlayed);
}

// Through the library as the service loads it: the finished recording reports its length and plays to it.
TEST_F(StoppedRecording, TheReaderReportsAFinishedRecordingAndPlaysItToItsEnd) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    ASSERT_TRUE(reader->Init(kr::MakeView(path), readertest::OpenParams(1), err))
        << kr::ToString(err.GetFullText());
    const MovieInfo info = reader->GetInfo(err);
    EXPECT_FALSE(info.growing);
    EXPECT_EQ(info.durationFrames, kFrames);
    PrepareParams params{};
    params.fieldOrder = info.video.fieldOrder;
    readertest::PreferOnlyUyvy(params);
    ASSERT_TRUE(reader->Prepare(params, err)) << kr::ToString(err.GetFullText());
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(reader->GetFrameAndNext(err).status, kFrameDelivered) << "frame " << i;
    }
    EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameMarkOut);
}

}  // namespace

namespace {

// Codes `frames` test pictures of `size` with `video` into a transport stream and wraps them as MXF through a
// pipe, as a recorder writes (an index after 10 s and in the footer), to `mxf`; the transport stream is left
// in `folder` as coded.ts. `scenes` are filters on the test pictures (where their scenes change); with
// `monoSound` the recording carries a mono 24-bit track of noise, every frame's samples its own. Answers
// where each frame's picture is stored, told by the transport stream's time stamps.
std::vector<int64_t> RecordThroughAPipe(const std::filesystem::path& folder, const std::string& size,
                                        int frames, const std::string& video, const std::string& mxf,
                                        const std::string& scenes = {}, bool monoSound = false) {
    const std::string coded = (folder / "coded.ts").string();
    const std::string sound = monoSound ? " -f lavfi -i anoisesrc=r=48000:seed=7 -map 0:v -map 1:a -c:a "
                                          "pcm_s24le -ac 1 -shortest"
                                        : "";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc=size=" + size + ":rate=25" +
        (scenes.empty() ? "" : "," + scenes) + "\" -frames:v " + std::to_string(frames) + " " + video +
        " -f mpegts " + readertest::Quote(coded) + " && ffmpeg -nostdin -v error -y -i " +
        readertest::Quote(coded) + sound + " -c:v copy -f mxf - > " + readertest::Quote(mxf);
    EXPECT_EQ(readertest::Run(command), 0) << command;
    std::string stamps;
    EXPECT_EQ(readertest::Run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " +
                                  readertest::Quote(coded),
                              &stamps),
              0);
    std::vector<int64_t> pts;
    std::istringstream lines(stamps);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            pts.push_back(std::stoll(line));
        }
    }
    std::vector<int64_t> storedOfFrame(pts.size(), -1);
    const int64_t first = pts.empty() ? 0 : *std::min_element(pts.begin(), pts.end());
    for (size_t stored = 0; stored < pts.size(); ++stored) {
        const auto frame = static_cast<size_t>((pts[stored] - first) / (90'000 / 25));
        if (frame < storedOfFrame.size()) {
            storedOfFrame[frame] = static_cast<int64_t>(stored);
        }
    }
    EXPECT_EQ(pts.size(), static_cast<size_t>(frames)) << command;
    EXPECT_EQ(std::count(storedOfFrame.begin(), storedOfFrame.end(), -1), 0) << command;
    return storedOfFrame;
}

constexpr int kSamplesPerFrame = 48000 / 25;

// ffmpeg's samples of each frame of a 25-fps recording's first sound track, 32-bit.
std::vector<std::string> SoundOfEachFrame(const std::string& mxf) {
    std::string samples;
    EXPECT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + readertest::Quote(mxf) +
                                  " -map 0:a:0 -f s32le -acodec pcm_s32le -",
                              &samples),
              0);
    std::vector<std::string> sound;
    const size_t perFrame = kSamplesPerFrame * sizeof(int32_t);
    for (size_t at = 0; at + perFrame <= samples.size(); at += perFrame) {
        sound.push_back(samples.substr(at, perFrame));
    }
    return sound;
}

// What a demuxer played: each frame's picture (UYVY rows without padding) and, where its sound was asked
// for, the samples its mono sound stream gave with the frame (none where it gave none).
struct Played {
    std::vector<std::string> pictures;
    std::vector<std::string> sound;
};

// Plays the demuxer's video from its first frame, at most `most` frames, to its end or to its duration once
// it knows it; with `withSound` its only sound stream too, as 32-bit samples.
Played PlayFramesOf(kr_demuxer& demuxer, int64_t most, bool withSound) {
    kr::Error err;
    Played played;
    if (withSound) {
        EXPECT_EQ(demuxer.GetAudioStreamCount(), 1u);
        int64_t duration = demuxer.GetDuration(), markIn = 0, markOut = duration, reservedA = 0,
                reservedB = 0;
        const AudioFormat mono{1, 48000, 0, kSampleFormatS32};
        if (!demuxer.CreateAudioStream(mono, &duration, &markIn, &markOut, &reservedA, &reservedB, false, 0,
                                       err)) {
            ADD_FAILURE() << "the sound does not open: " << kr::ToString(err.GetFullText());
            return played;
        }
        demuxer.SetPosAudio(0, 0, 0, err);
    }
    demuxer.SetGlobalPosition(0, err);
    demuxer.SetPosVideo(0, 0, err);
    for (int64_t i = 0; i < most; ++i) {
        if (!demuxer.IsGrowing() && i * 400'000 >= demuxer.GetDuration()) {
            break;
        }
        const VideoFrame frame = demuxer.GetVideoFrame(err);
        if (frame.status != kFrameDelivered) {
            break;
        }
        std::string picture;
        for (int32_t row = 0; row < frame.format.height; ++row) {
            picture.append(reinterpret_cast<const char*>(frame.planes[0]) + row * frame.strides[0],
                           static_cast<size_t>(frame.format.width) * 2);
        }
        played.pictures.push_back(std::move(picture));
        if (withSound) {
            const AudioFrame samples = demuxer.AudioGetNext(0, kSamplesPerFrame, err);
            played.sound.push_back(samples.status == kFrameDelivered
                                       ? std::string(reinterpret_cast<const char*>(samples.planes[0]),
                                                     static_cast<size_t>(samples.planeSizes[0]))
                                       : std::string());
        }
        if (demuxer.IncrementVideoFrame((i + 1) * 400'000, err) != 0) {
            break;
        }
    }
    return played;
}

}  // namespace

namespace {

// The codings of a recording read while written: MPEG-2 and AVC in groups of 12 with B pictures, and AVC as
// x264 codes it by default where the scenes change soon after a key picture (an IDR picture at frame 250,
// plain I pictures at 258 and 268).
enum class WrittenCoding { Mpeg2, Avc, AvcSceneCuts };

// A long-GOP recording (ffmpeg to a pipe: MPEG-2 in open GOPs or AVC, both with B-frames, and a mono 24-bit
// sound track; an index after 10 s and in the footer) read while its writer is at work: every wait of the
// demuxer lets the writer append the next piece, until it stops without writing its footer, at the end of a
// content package or inside one; its last bytes come while the demuxer waits for the package they end. Every
// whole frame shows its own picture with its own sound.
class RecordingReadWhileWritten : public ::testing::TestWithParam<std::tuple<int32_t, bool, WrittenCoding>> {
protected:
    static constexpr int kFrames = 300;
    // About 25 frames with their sound: each open attempt before the first index reads the file again.
    static constexpr size_t kPiece = 192 * 1024;
    // The writer's last piece is short: the end of a content package's sound (where it stops inside a
    // package, with the start of the next), which comes while the demuxer waits for that package.
    static constexpr size_t kLastPiece = 700;

    // The writer: appends the next piece of `bytes` up to `end` at each call; the last kLastPiece bytes are a
    // piece of their own.
    struct Writer {
        std::string path;
        const std::string* bytes = nullptr;
        size_t end = 0;
        size_t written = 0;
        void WriteNext() {
            if (written >= end) {
                return;
            }
            const size_t lastPieceAt = end - std::min(end, kLastPiece);
            const size_t piece = std::min(kPiece, (written < lastPieceAt ? lastPieceAt : end) - written);
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(bytes->data() + written, static_cast<std::streamsize>(piece));
            written += piece;
        }
    };

    // Its watch on the writer reads the stepped clock, so the recording's own file times never end it early
    // however slowly the test runs.
    template <typename Demuxer>
    class Written : public readertest::Stepped<Demuxer> {
    public:
        explicit Written(Writer& writer) : m_writer(writer) {}

    protected:
        void Wait(int milliseconds) override {
            readertest::Stepped<Demuxer>::Wait(milliseconds);
            m_writer.WriteNext();
        }

    private:
        Writer& m_writer;
    };

    void SetUp() override {
        const std::string whole = folder / "whole.mxf";
        const WrittenCoding coding = std::get<2>(GetParam());
        storedOfFrame = RecordThroughAPipe(
            folder.Path(), "64x48", kFrames,
            coding == WrittenCoding::Mpeg2 ? "-c:v mpeg2video -pix_fmt yuv422p -g 12 -bf 2"
            : coding == WrittenCoding::Avc
                ? "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -x264-params scenecut=0"
                : "-c:v libx264 -pix_fmt yuv420p",
            whole,
            coding == WrittenCoding::AvcSceneCuts
                ? "lutyuv=y=negval:u=negval:v=negval:enable='between(n,250,257)+between(n,268,400)'"
                : "",
            true);
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        sound = SoundOfEachFrame(whole);
        ASSERT_EQ(sound.size(), static_cast<size_t>(kFrames));
        std::filesystem::last_write_time(whole, readertest::SteppedClockStart() - std::chrono::hours(1));
        Written<kr_bmx_demuxer> reference(unused);
        ASSERT_TRUE(Open(reference, whole, 1));
        pictures = PlayFramesOf(reference, kFrames + 1, false).pictures;
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    }

    static bool Open(kr_demuxer& demuxer, const std::string& file, int32_t kind) {
        kr::Error err;
        MovieOpenParams open{};
        open.channelsPerGroup = 2;
        open.demuxerKind = kind;
        return demuxer.OpenFile(kr::MakeView(file), open, err) &&
               demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err);
    }

    TestFolder folder;
    std::string bytes;
    std::vector<std::string> pictures;
    std::vector<std::string> sound;      // ffmpeg's samples of each frame, 32-bit
    std::vector<int64_t> storedOfFrame;  // where each frame's picture is stored
    Writer unused;
};

constexpr char kPictureKey[] = "\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x15";
constexpr char kFooterKey[] = "\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04";

TEST_P(RecordingReadWhileWritten, EveryFrameShowsItsOwnPictureToTheLastWholeOne) {
    const auto [kind, insidePackage, coding] = GetParam();
    // The writer stops before the footer, or inside the package of stored picture 290.
    size_t stop = bytes.find(std::string(kFooterKey, sizeof kFooterKey - 1));
    int64_t storedWhole = kFrames;
    if (insidePackage) {
        storedWhole = 290;
        size_t at = 0;
        for (int64_t i = 0; i <= storedWhole; ++i) {
            at = bytes.find(std::string(kPictureKey, sizeof kPictureKey - 1), at + 1);
        }
        stop = at + 200;
    }
    ASSERT_NE(stop, std::string::npos);
    // The frames shown whole: up to the first whose picture lies beyond the last whole package.
    int64_t whole = 0;
    while (whole < kFrames && storedOfFrame[static_cast<size_t>(whole)] < storedWhole) {
        ++whole;
    }

    Writer writer{folder / "growing.mxf", &bytes, stop, 0};
    writer.end = bytes.size() / 4;  // the recording so far, written just now
    writer.WriteNext();
    while (writer.written < writer.end) {
        writer.WriteNext();
    }
    writer.end = stop;
    Written<kr_bmx_demuxer> bmx(writer);
    Written<Reelkit::kr_mc_demuxer> sdk(writer);
    kr_demuxer& demuxer = kind == 1 ? static_cast<kr_demuxer&>(bmx) : sdk;
    ASSERT_TRUE(Open(demuxer, writer.path, kind));
    EXPECT_TRUE(demuxer.IsGrowing());
    const Played played = PlayFramesOf(demuxer, kFrames + 1, true);
    EXPECT_EQ(writer.written, stop);
    EXPECT_FALSE(demuxer.IsGrowing());
    ASSERT_GE(played.pictures.size(), static_cast<size_t>(whole));
    ASSERT_EQ(played.sound.size(), played.pictures.size());
    for (size_t i = 0; i < static_cast<size_t>(whole); ++i) {
        EXPECT_TRUE(played.pictures[i] == pictures[i]) << "the picture of frame " << i << " of " << whole;
        EXPECT_TRUE(played.sound[i] == sound[i])
            << "the sound of frame " << i << " of " << whole << " (" << played.sound[i].size() << " bytes)";
    }
    // No frame beyond the last whole one.
    EXPECT_EQ(played.pictures.size(), static_cast<size_t>(whole));
}

INSTANTIATE_TEST_SUITE_P(Demuxers, RecordingReadWhileWritten,
                         ::testing::Combine(::testing::Values(1, 0), ::testing::Bool(),
                                            ::testing::Values(WrittenCoding::Mpeg2, WrittenCoding::Avc,
                                                              WrittenCoding::AvcSceneCuts)),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, bool, WrittenCoding>>& info) {
                             const WrittenCoding coding = std::get<2>(info.param);
                             return std::string(std::get<0>(info.param) == 0 ? "CodecSdkDemuxer"
                                                                             : "MxfReaderDemuxer") +
                                    (std::get<1>(info.param) ? "_StopsInsideAPackage"
                                                             : "_StopsBeforeTheFooter") +
                                    (coding == WrittenCoding::Mpeg2 ? "_Mpeg2"
                                     : coding == WrittenCoding::Avc ? "_Avc"
                                                                    : "_AvcSceneCuts");
                         });

}  // namespace

namespace {

// Recordings of long groups of pictures whose writer stopped without a footer an hour ago (ffmpeg to a pipe:
// an index after 10 s, none after that but in the footer), cut after a stored unit, read by both demuxers.
// Every frame up to the last whole one shows its own picture, told apart by ffmpeg's decode of the uncut
// recording, with its own sound where the recording has sound, and no frame follows it.
class StoppedLongGroups : public ::testing::TestWithParam<int32_t> {
protected:
    // How a recording is made: the coding of its pictures, its length, filters that change its scenes, and
    // whether it carries a mono 24-bit sound track.
    struct Making {
        std::string video;
        int frames = 0;
        std::string scenes;
        bool sound = false;
    };
    struct Recording {
        std::string bytes;
        std::vector<int64_t> storedOfFrame;  // where each frame's picture is stored
        std::vector<size_t> packageEnds;     // where each stored unit's content package ends
        std::vector<std::string> decoded;    // ffmpeg's pictures, UYVY
        // Each frame's picture as ffmpeg decodes it: K where decoding can start, I a plain intra picture,
        // P or B.
        std::string pictureTypes;
        std::vector<std::string> sound;  // ffmpeg's samples of each frame, 32-bit; empty without sound
    };
    static constexpr int kSize = 64;
    static constexpr size_t kRowBytes = kSize * 2;
    static constexpr size_t kNear = 25;

    // Each recording is made once for both demuxers.
    const Recording& Made(const Making& making) {
        static std::map<std::string, Recording> made;
        const std::string key = making.video + "|" + std::to_string(making.frames) + "|" + making.scenes +
                                "|" + (making.sound ? "sound" : "");
        auto found = made.find(key);
        if (found == made.end()) {
            found = made.emplace(key, Make(making)).first;
        }
        return found->second;
    }
    const Recording& Made(const std::string& video, int frames) {
        return Made(Making{video, frames, {}, false});
    }

    Recording Make(const Making& making) {
        Recording made;
        const std::string whole = folder / "whole.mxf";
        const std::string coded = folder / "coded.ts";
        made.storedOfFrame = RecordThroughAPipe(folder.Path(), "64x64", making.frames, making.video, whole,
                                                making.scenes, making.sound);
        std::ifstream in(whole, std::ios::binary);
        made.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::string raw;
        // ffmpeg's decode of what was coded, every picture once.
        EXPECT_EQ(readertest::Run("ffmpeg -nostdin -v error -i " + readertest::Quote(coded) +
                                      " -vsync passthrough -f rawvideo -pix_fmt uyvy422 -",
                                  &raw),
                  0);
        for (size_t at = 0; at + kRowBytes * kSize <= raw.size(); at += kRowBytes * kSize) {
            made.decoded.push_back(raw.substr(at, kRowBytes * kSize));
        }
        std::string types;
        EXPECT_EQ(
            readertest::Run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type "
                            "-of csv=p=0 " +
                                readertest::Quote(coded),
                            &types),
            0);
        std::istringstream lines(types);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() >= 3 && (line[0] == '0' || line[0] == '1') && line[1] == ',') {
                made.pictureTypes += line[0] == '1' ? 'K' : line[2];
            }
        }
        if (making.sound) {
            made.sound = SoundOfEachFrame(whole);
            EXPECT_EQ(made.sound.size(), static_cast<size_t>(making.frames));
        }
        // Each content package: its picture element, then its sound element where it has one, a filler
        // perhaps between them (key, BER length, value).
        static const std::string kElement("\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01", 12);
        static const std::string kFillerEnd("\x03\x01\x02\x10\x01", 5);
        constexpr char kPictureItem = 0x15, kSoundItem = 0x16;
        const auto elementEnd = [&](size_t at) {
            const auto byte = [&](size_t i) { return static_cast<uint8_t>(made.bytes[at + 16 + i]); };
            size_t length = byte(0), header = 1;
            if (length & 0x80) {
                header += length & 0x7F;
                length = 0;
                for (size_t i = 1; i < header; ++i) {
                    length = length << 8 | byte(i);
                }
            }
            return at + 16 + header + length;
        };
        const std::string picture = kElement + kPictureItem;
        for (size_t at = made.bytes.find(picture); at != std::string::npos;
             at = made.bytes.find(picture, at + 1)) {
            size_t end = elementEnd(at);
            const size_t next =
                made.bytes.compare(end + 8, kFillerEnd.size(), kFillerEnd) == 0 ? elementEnd(end) : end;
            if (made.bytes.compare(next, picture.size(), kElement + kSoundItem) == 0) {
                end = elementEnd(next);
            }
            made.packageEnds.push_back(end);
        }
        EXPECT_EQ(made.decoded.size(), static_cast<size_t>(making.frames));
        EXPECT_EQ(made.pictureTypes.size(), static_cast<size_t>(making.frames));
        EXPECT_EQ(made.packageEnds.size(), static_cast<size_t>(making.frames));
        return made;
    }

    // Plays the recording cut after stored unit `last` (its whole file but its footer when `last` is the
    // final unit) as a stopped recording; answers its pictures, and its sound where it has sound.
    Played PlayCut(const Recording& recording, int64_t last) {
        static const std::string kFooter("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04", 14);
        const size_t cut = last + 1 == static_cast<int64_t>(recording.packageEnds.size())
                               ? recording.bytes.find(kFooter)
                               : recording.packageEnds[static_cast<size_t>(last)];
        const std::string path = folder / "stopped.mxf";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(recording.bytes.data(), cut);
        std::filesystem::last_write_time(path, readertest::SteppedClockStart() - std::chrono::hours(1));
        SteppedDemuxers demuxers;
        kr_demuxer& demuxer = demuxers.Of(GetParam());
        kr::Error err;
        if (!demuxer.OpenFile(kr::MakeView(path), DemuxerOpenParams(GetParam()), err) ||
            !demuxer.CreateVideoStream(Reelkit::kFourccUyvy, false, err)) {
            ADD_FAILURE() << "the recording cut after stored unit " << last << " does not open";
            return {};
        }
        EXPECT_FALSE(demuxer.IsGrowing());
        return PlayFramesOf(demuxer, static_cast<int64_t>(recording.decoded.size()) + 1,
                            !recording.sound.empty());
    }

    // The frame of ffmpeg's decode a picture is nearest to, among those around `frame` (the test picture
    // comes back after a few seconds). The frame itself is measured first, so that the others are given up
    // as soon as they are further.
    static size_t NearestFrame(const Recording& recording, const std::string& picture, size_t frame) {
        const auto distance = [&](size_t other, uint64_t most) {
            uint64_t sum = 0;
            for (size_t i = 0; i < picture.size() && sum <= most; ++i) {
                const int d =
                    static_cast<uint8_t>(picture[i]) - static_cast<uint8_t>(recording.decoded[other][i]);
                sum += static_cast<uint64_t>(d * d);
            }
            return sum;
        };
        size_t nearest = frame;
        uint64_t least = frame < recording.decoded.size() ? distance(frame, UINT64_MAX) : UINT64_MAX;
        for (size_t other = frame > kNear ? frame - kNear : 0;
             other < std::min(recording.decoded.size(), frame + kNear + 1); ++other) {
            if (other == frame) {
                continue;
            }
            const uint64_t sum = distance(other, least);
            if (sum < least) {
                least = sum;
                nearest = other;
            }
        }
        return nearest;
    }

    // Cut after stored unit `last`, the recording plays its whole frames, each its own picture with its own
    // sound, and no more.
    void ExpectWholeFramesOfCut(const Recording& recording, int64_t last) {
        int64_t whole = 0;
        while (whole < static_cast<int64_t>(recording.storedOfFrame.size()) &&
               recording.storedOfFrame[static_cast<size_t>(whole)] <= last) {
            ++whole;
        }
        const Played played = PlayCut(recording, last);
        EXPECT_EQ(played.pictures.size(), static_cast<size_t>(whole)) << "cut after stored unit " << last;
        for (size_t frame = 0; frame < played.pictures.size(); ++frame) {
            EXPECT_EQ(NearestFrame(recording, played.pictures[frame], frame), frame)
                << "cut after stored unit " << last << ": the picture of frame " << frame;
        }
        for (size_t frame = 0; frame < played.sound.size(); ++frame) {
            EXPECT_TRUE(played.sound[frame] == recording.sound[frame])
                << "cut after stored unit " << last << ": the sound of frame " << frame << " ("
                << played.sound[frame].size() << " bytes)";
        }
    }

    TestFolder folder;
};

// Groups of 300 pictures, and one key picture only: the last group is judged whole, however long it is,
// where the index's key-frame offsets no longer reach its key picture.
TEST_P(StoppedLongGroups, GroupsLongerThanAnyKeyFrameOffsetPlayToTheirLastWholeFrame) {
    const struct {
        const char* video;
        std::vector<int64_t> lastUnits;
    } cases[] = {
        {"-c:v libx264 -pix_fmt yuv420p -g 300 -bf 0 -x264-params scenecut=0", {599, 470}},
        {"-c:v libx264 -pix_fmt yuv420p -g 1000 -bf 0 -x264-params scenecut=0", {599, 470}},
        {"-c:v mpeg2video -pix_fmt yuv422p -g 300 -bf 2", {599, 470}},
        {"-c:v mpeg2video -pix_fmt yuv422p -g 1000 -bf 2", {599, 470}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.video);
        const Recording& recording = Made(test.video, 600);
        for (const int64_t last : test.lastUnits) {
            ExpectWholeFramesOfCut(recording, last);
        }
    }
}

// AVC with B pictures (x264, groups of 12, 2 B pictures; closed groups and open ones) cut after each stored
// unit of a group in turn.
TEST_P(StoppedLongGroups, AvcWithBPicturesCutAfterEachUnitOfAGroup) {
    for (const char* video :
         {"-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -x264-params scenecut=0",
          "-c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -x264-params scenecut=0:open-gop=1"}) {
        SCOPED_TRACE(video);
        const Recording& recording = Made(video, 48);
        for (int64_t last = 35; last < 48; ++last) {
            ExpectWholeFramesOfCut(recording, last);
        }
    }
}

// x264 makes a scene cut that comes soon after a key picture a plain I picture: decoding cannot start there
// without the pictures before it, and the order counts go on from the key picture's. Runs from such pictures
// shorter and longer than a decoder holds back, two in a row, in a group longer than 256 units, with x264's
// own settings and with open groups, each cut inside and between its runs: every frame up to the last whole
// one shows its own picture with its own sound.
TEST_P(StoppedLongGroups, GroupsWithPlainIntraPicturesPlayToTheirLastWholeFrame) {
    // The test pictures negated, and turned upside down, where `negated` and `flipped` say.
    const auto scenes = [](const std::string& negated, const std::string& flipped) {
        return "lutyuv=y=negval:u=negval:v=negval:enable='" + negated + "',vflip=enable='" + flipped + "'";
    };
    const struct {
        const char* name;
        Making making;
        const char* keys;        // the pictures where decoding can start ...
        const char* plainIntra;  // ... and the plain I pictures, by frame
        std::vector<int64_t> lastUnits;
    } cases[] = {
        {"x264's defaults: plain I pictures 8 and 18 frames after a key picture, runs of 10 and 32",
         {"-c:v libx264 -pix_fmt yuv420p", 140, scenes("between(n,60,67)+between(n,78,109)", "0"), true},
         "0 60 110",
         "68 78",
         {71, 86, 108, 139}},
        {"x264's defaults: plain I pictures 3 and 6 frames after a key picture, runs of 3 and 34",
         {"-c:v libx264 -pix_fmt yuv420p", 80, scenes("between(n,40,42)", "between(n,43,45)"), true},
         "0 40",
         "43 46",
         {44, 46, 79}},
        {"a group of 330 pictures with plain I pictures before and after its 256th",
         {"-c:v libx264 -pix_fmt yuv420p -x264-params keyint=600:min-keyint=300", 330,
          scenes("between(n,100,109)+between(n,270,289)", "0"), true},
         "0",
         "100 110 270 290",
         {268, 292}},
        {"open groups: plain I pictures after a key picture that needs the group before",
         {"-c:v libx264 -pix_fmt yuv420p -x264-params open-gop=1:keyint=50:min-keyint=25", 110,
          scenes("between(n,60,67)+between(n,78,200)", "0"), true},
         "0 50 78",
         "60 68",
         {61, 70, 109}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Recording& recording = Made(test.making);
        std::string intra;
        for (const char type : recording.pictureTypes) {
            intra += type == 'K' || type == 'I' ? type : '.';
        }
        std::string wanted(recording.pictureTypes.size(), '.');
        for (const auto& [list, type] : {std::pair{test.keys, 'K'}, std::pair{test.plainIntra, 'I'}}) {
            std::istringstream frames(list);
            for (size_t frame; frames >> frame;) {
                if (frame < wanted.size()) {
                    wanted[frame] = type;
                }
            }
        }
        ASSERT_EQ(intra, wanted) << "x264 placed its intra pictures elsewhere";
        for (const int64_t last : test.lastUnits) {
            ExpectWholeFramesOfCut(recording, last);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Demuxers, StoppedLongGroups, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? "CodecSdkDemuxer" : "MxfReaderDemuxer";
                         });

}  // namespace
