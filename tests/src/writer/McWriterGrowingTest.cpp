// A recording is readable while it is written: copies taken after each body partition open in ffprobe,
// a writer killed mid-file leaves what it wrote up to its last partition, and the index file beside it
// points at every content package it lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

TEST(McWriterGrowing, AKilledWriterLeavesAReadableFile) {
    TestFolder folder;
    const std::string path = folder / "killed.mxf";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        writertest::LoadedWriter loaded;
        if (loaded.Writer())
            writertest::WriteRecording(*loaded.Writer(), SmallLongGop(path), nullptr, nullptr, false);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::vector<uint8_t> bytes = ReadAll(path);
    ASSERT_GE(CountBodyPartitions(bytes), 2);
    const int packets = VideoPackets(path);
    EXPECT_GE(packets, 25);
    std::string errors;
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -frames:v 25 -f null - 2>&1",
                         &errors),
              0)
        << errors;
}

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
