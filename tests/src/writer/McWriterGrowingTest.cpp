// A recording is readable while it is written: copies taken after each body partition open in ffprobe,
// a writer of any of the recorder's families killed mid-file leaves every package it wrote readable by
// ffmpeg and by our reader, and the index file beside it points at every content package it lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../reader/ReaderTestSupport.h"
#include "RecorderLikeWriter.h"
#include "TestFolder.h"
#include "codecsdk/IndexFile.h"

namespace {

using writertest::RunCommand;

constexpr int kFrames = 60;

writertest::Recording SmallLongGop(const std::string& path) {
    writertest::Recording r;
    r.path = path;
    r.codec = "libx264";
    r.profileOption = "profile=AVC_LONGG_CLASS_G50";
    r.presetOption = "preset=HIGH_422";
    r.width = 320;
    r.height = 180;
    r.fieldOrder = 1;
    r.soundChannels = 2;
    r.frames = kFrames;
    return r;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Body partition packs in the bytes (closed complete, which is how the writer leaves each).
int CountBodyPartitions(const std::vector<uint8_t>& bytes) {
    static const uint8_t kKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01,
                                   0x0d, 0x01, 0x02, 0x01, 0x01, 0x03, 0x04, 0x00};
    int count = 0;
    for (auto at = std::search(bytes.begin(), bytes.end(), std::begin(kKey), std::end(kKey));
         at != bytes.end(); at = std::search(at + 1, bytes.end(), std::begin(kKey), std::end(kKey))) {
        ++count;
    }
    return count;
}

int VideoPackets(const std::string& path) {
    std::string output;
    RunCommand(
        "ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 "
        "'" +
            path + "'",
        &output);
    return output.empty() ? -1 : std::stoi(output);
}

struct Snapshots {
    std::string path;
    std::string folder;
    int partitions = 0;
    std::vector<std::string> copies;
};

void TakeSnapshotAfterPartition(int, void* context) {
    auto& snapshots = *static_cast<Snapshots*>(context);
    const std::vector<uint8_t> bytes = ReadAll(snapshots.path);
    const int partitions = CountBodyPartitions(bytes);
    // The first body partition opens the essence and indexes nothing yet.
    if (partitions <= std::max(snapshots.partitions, 1))
        return;
    snapshots.partitions = partitions;
    const std::string copy = snapshots.folder + "/snapshot" + std::to_string(partitions) + ".mxf";
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    snapshots.copies.push_back(copy);
}

TEST(McWriterGrowing, SnapshotsAfterEachBodyPartitionOpen) {
    TestFolder folder;
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    Snapshots snapshots;
    snapshots.path = folder / "growing.mxf";
    snapshots.folder = folder.Path().string();
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), SmallLongGop(snapshots.path),
                                         TakeSnapshotAfterPartition, &snapshots),
              "");
    // One more body partition starts about every second of pictures.
    ASSERT_GE(snapshots.copies.size(), 2u);
    int previous = -1;
    for (const std::string& copy : snapshots.copies) {
        const int packets = VideoPackets(copy);
        EXPECT_GT(packets, previous) << copy;
        previous = packets;
        std::string errors;
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + copy + "' -map 0:v -frames:v " +
                                 std::to_string(std::max(packets, 1)) + " -f null - 2>&1",
                             &errors),
                  0)
            << errors;
    }
    EXPECT_EQ(VideoPackets(snapshots.path), kFrames);
}

// A recorder's family, killed after `killAfter` frames without a word to the writer, which loses at most
// the `mostLost` pictures its encoder still held.
struct KilledCase {
    const char* name;
    writertest::Recording recording;
    int killAfter;
    int mostLost;
};

writertest::Recording Family(std::string codec, std::string profile, std::string preset, int width,
                             int height, int fieldOrder) {
    writertest::Recording r;
    r.codec = std::move(codec);
    r.profileOption = "profile=" + profile;
    r.presetOption = "preset=" + preset;
    r.width = width;
    r.height = height;
    r.fieldOrder = fieldOrder;
    r.soundChannels = 2;
    return r;
}

// The smallest pictures each family takes, killed in the third second, past two index requests (the
// recorder writes AVC-Intra and XDCAM HD 422, and no DV); and the recorder's own AVC-Intra 100 at 1080 lines,
// where libx264's threads hold the most, killed in the second second to keep it quick. XDCAM HD holds its B
// pictures, AVC its frame threads and long GOP its look-ahead; D10 nothing.
const KilledCase kKilled[] = {
    {"XdcamHd422", Family("mpeg2video", "XDCAM_HD_422_1280", "XDCAM_HD_422_1280", 1280, 720, 1), 62, 3},
    {"Imx50", Family("mpeg2video", "D10_50", "D10_50", 720, 576, 10), 62, 0},
    {"AvcIntra50", Family("libx264", "AVC_INTRA_CLASS_50", "INTRA_CLASS_50", 1280, 720, 1), 62, 7},
    {"AvcIntra100_1080", Family("libx264", "AVC_INTRA_CLASS_100", "INTRA_CLASS_100", 1920, 1080, 10), 32, 7},
    {"AvcLongGop", Family("libx264", "AVC_LONGG_CLASS_G50", "HIGH_422", 320, 180, 1), 62, 25},
};

void PrintTo(const KilledCase& test, std::ostream* out) {
    *out << test.name;
}

// The file's bytes before its last body partition pack: every partition before it is whole.
std::vector<uint8_t> UpToLastBodyPartition(const std::vector<uint8_t>& bytes) {
    static const uint8_t kKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                   0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x03};
    auto last = bytes.end();
    for (auto at = std::search(bytes.begin(), bytes.end(), std::begin(kKey), std::end(kKey));
         at != bytes.end(); at = std::search(at + 1, bytes.end(), std::begin(kKey), std::end(kKey)))
        last = at;
    return {bytes.begin(), last};
}

// Frame numbers of the pictures ffmpeg decodes (at their coded size: AVC-Intra 50 codes fewer columns, D10
// more lines), -1 for a picture whose number cannot be read; the decode's complaints in `errors`.
std::vector<int> DecodedNumbers(const std::string& path, std::string* errors) {
    std::string size;
    RunCommand(
        "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x '" + path + "'",
        &size);
    int width = 0, height = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        *errors = "no picture size from ffprobe: " + size;
        return {};
    }
    const std::string raw = path + ".gray";
    RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
                   "' -map 0 -f null - -map 0:v -vsync passthrough -f rawvideo -pix_fmt gray '" + raw +
                   "' 2>&1",
               errors);
    const std::vector<uint8_t> gray = ReadAll(raw);
    const size_t picture = static_cast<size_t>(width) * height;
    std::vector<int> numbers;
    for (size_t at = 0; at + picture <= gray.size(); at += picture)
        numbers.push_back(writertest::ReadFrameNumber(gray.data() + at, width, height));
    return numbers;
}

// What our reader delivers of a file: each picture's number and whether its sound is the tone sent with it.
struct ReadBack {
    std::string openError;
    bool finished = false;  // the reader took the file for the finished recording it is
    std::vector<int> numbers;
    std::string soundFault;  // the first frame whose sound is not the tone sent with its picture
};

ReadBack ReadWithOwnReader(const std::string& path, int32_t kind, int soundStreams) {
    ReadBack result;
    readertest::Library library;
    IKRMovieReader* reader = library.CreateReader();
    if (!reader) {
        result.openError = "no reader: " + library.LastError();
        return result;
    }
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    if (!reader->Init(kr::MakeView(path), readertest::OpenParams(kind), err)) {
        result.openError = "Init: " + kr::ToString(err.GetFullText());
        return result;
    }
    result.finished = reader->GetDuration() != INT64_MAX;
    PrepareParams params{};
    params.audioSampleRate = 48000;
    params.audioSampleFormat = 4;  // float, interleaved
    params.audioEntryCount = 1;
    params.audioEntries[0] = {soundStreams, 0, 0};
    params.fieldOrder = reader->GetInfo(err).video.fieldOrder;
    readertest::PreferOnlyUyvy(params);
    if (!reader->Prepare(params, err)) {
        result.openError = "Prepare: " + kr::ToString(err.GetFullText());
        return result;
    }
    constexpr int kSamples = 1920;
    for (int frame = 0;; ++frame) {
        const VideoFrame picture = reader->GetFrameAndNext(err);
        if (picture.status != kFrameDelivered)
            break;
        // The number is read from the middle line alone: its luma, as a picture one line high.
        const int width = picture.format.width;
        const uint8_t* middle =
            picture.planes[0] + static_cast<size_t>(picture.format.height / 2) * picture.strides[0];
        std::vector<uint8_t> luma(static_cast<size_t>(width));
        for (int x = 0; x < width; ++x)
            luma[static_cast<size_t>(x)] = middle[x * 2 + 1];
        result.numbers.push_back(writertest::ReadFrameNumber(luma.data(), width, 1));
        const AudioFrame sound = reader->GetAudioFrameAndNext(0, err);
        if (sound.status != kFrameDelivered || sound.samples != kSamples) {
            if (result.soundFault.empty())
                result.soundFault = "frame " + std::to_string(frame) + ": status " +
                                    std::to_string(sound.status) + ", " + std::to_string(sound.samples) +
                                    " samples";
            continue;
        }
        const auto* samples = reinterpret_cast<const float*>(sound.planes[0]);
        double worst = 0;
        for (int s = 0; s < kSamples; ++s)
            for (int c = 0; c < soundStreams; ++c)
                worst = std::max(worst, std::fabs(samples[s * soundStreams + c] -
                                                  writertest::TestTone(c, 0, int64_t{frame} * kSamples + s)));
        if (worst > 1e-3 && result.soundFault.empty())
            result.soundFault =
                "frame " + std::to_string(frame) + ": off the tone by " + std::to_string(worst);
    }
    return result;
}

// Where a sequence of picture numbers goes wrong, empty when it does not: the pictures before the last body
// partition each in its place; after it, where the cut may have taken pictures coded after one shown later,
// in order, a missing picture skipped (ffmpeg) or standing in for by the one before it (our reader).
std::string PicturesOutOfPlace(const std::vector<int>& numbers, int whole) {
    for (size_t i = 0; i < numbers.size(); ++i) {
        const bool wrong =
            static_cast<int>(i) < whole ? numbers[i] != static_cast<int>(i) : numbers[i] < numbers[i - 1];
        if (wrong)
            return "picture " + std::to_string(i) + " shows " + std::to_string(numbers[i]);
    }
    return {};
}

class KilledWriter : public ::testing::TestWithParam<KilledCase> {};

// A recorder killed mid-file, its marker left beside the file, loses only the pictures its encoder still
// held: every package in the file plays in ffmpeg and in both of our demuxers, each picture with its own
// sound, and at least everything before the last body partition.
TEST_P(KilledWriter, LeavesAFileReadableUpToItsLastPackage) {
    const KilledCase& test = GetParam();
    TestFolder folder;
    writertest::Recording recording = test.recording;
    recording.path = folder / "killed.mxf";
    recording.frames = test.killAfter;
    const std::string marker = recording.path + ".wrec";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::ofstream(marker) << "2026-01-01 00:00:00";
        writertest::LoadedWriter loaded;
        if (loaded.Writer())
            writertest::WriteRecording(*loaded.Writer(), recording, nullptr, nullptr, false);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Read as the recording is found later: its writer long gone, its marker no longer refreshed.
    const auto a_minute_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::filesystem::last_write_time(recording.path, a_minute_ago);
    std::filesystem::last_write_time(marker, a_minute_ago);

    const std::string whole_part = folder / "whole.mxf";
    {
        const std::vector<uint8_t> whole = UpToLastBodyPartition(ReadAll(recording.path));
        std::ofstream(whole_part, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));
    }
    const int whole = VideoPackets(whole_part);
    // The index request after the last whole second of pictures starts a body partition at the next key
    // frame the encoder gives out.
    const int last_request = test.killAfter / 25 * 25;
    ASSERT_GE(whole, last_request - test.mostLost)
        << "no body partition after the index request at " << last_request;
    const int packets = VideoPackets(recording.path);
    EXPECT_GE(packets, test.killAfter - test.mostLost);

    std::string errors;
    const std::vector<int> decoded = DecodedNumbers(recording.path, &errors);
    EXPECT_EQ(errors, "");
    EXPECT_GE(static_cast<int>(decoded.size()), packets - 1);
    EXPECT_EQ(PicturesOutOfPlace(decoded, whole), "") << "ffmpeg's pictures";

    for (const int32_t kind : {0, 1}) {
        SCOPED_TRACE(kind == 0 ? "codec SDK demuxer" : "MXF reader demuxer");
        const ReadBack read = ReadWithOwnReader(recording.path, kind, recording.soundChannels);
        ASSERT_EQ(read.openError, "");
        EXPECT_TRUE(read.finished);
        // A package cut short at the end may be left out; none before it.
        EXPECT_GE(static_cast<int>(read.numbers.size()), std::max(whole, packets - 1));
        EXPECT_LE(static_cast<int>(read.numbers.size()), packets);
        EXPECT_EQ(PicturesOutOfPlace(read.numbers, whole), "") << "our reader's pictures";
        EXPECT_EQ(read.soundFault, "");
    }
}

INSTANTIATE_TEST_SUITE_P(RecorderFamilies, KilledWriter, ::testing::ValuesIn(kKilled),
                         [](const ::testing::TestParamInfo<KilledCase>& info) { return info.param.name; });

TEST(McWriterGrowing, IndexFileListsEveryPackageItWrote) {
    TestFolder folder;
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    const std::string path = folder / "indexed.mxf";
    ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), SmallLongGop(path)), "");
    const std::vector<uint8_t> movie = ReadAll(path);
    const codecsdk::IndexFileContent index = codecsdk::ReadIndexFile(path + ".idx", movie.size());
    ASSERT_EQ(index.status, codecsdk::IndexFileContent::Status::Ok) << index.error;
    EXPECT_EQ(index.header.editRateNum, 25);
    EXPECT_EQ(index.header.startTimecode, 10 * 3600 * 25);
    ASSERT_EQ(index.header.elements.size(), 3u);
    EXPECT_EQ(index.header.elements[0].mediaType, 10u);
    ASSERT_GE(index.entries.size(), 25u);
    EXPECT_EQ(index.entries.front().offset, index.header.essenceStart);
    EXPECT_EQ(index.entries.front().flags & 0x80, 0x80);
    static const uint8_t kPictureKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01,
                                          0x01, 0x0d, 0x01, 0x03, 0x01, 0x15};
    for (size_t i = 0; i < index.entries.size(); ++i) {
        const auto& entry = index.entries[i];
        ASSERT_LE(entry.offset + entry.size, movie.size());
        EXPECT_TRUE(std::equal(std::begin(kPictureKey), std::end(kPictureKey), movie.begin() + entry.offset))
            << "entry " << i;
        // A body partition may stand between two packages.
        if (i + 1 < index.entries.size()) {
            EXPECT_LE(entry.offset + entry.size, index.entries[i + 1].offset) << "entry " << i;
        }
        EXPECT_LE(entry.keyFrameOffset, 0);
    }
}

}  // namespace
