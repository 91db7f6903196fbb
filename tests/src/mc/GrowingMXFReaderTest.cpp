// Following MXF files while they are written: by the write core in memory (every byte boundary a reader
// may meet), by a writer thread on disk, and by ffmpeg (snapshots cut at each partition).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "MxfTestSupport.h"
#include "mc/GrowingEssenceReader.h"
#include "mc/GrowingFileFollower.h"
#include "mc/GrowingMXFFile.h"
#include "mxfl/FileFactory.h"
#include "mxfl/KLV.h"
#include "mxfl/Reader.h"

namespace {

using namespace Reelkit;
using mxfl::MemoryBytes;
using mxfl::MemoryMXFFile;
using mxfl::MXFFileReader;

constexpr int kFrames = 23;
constexpr int kPartitionInterval = 5;

std::vector<uint8_t> Picture(int64_t position) {
    return mxftest::MakePcm(200 + static_cast<uint32_t>(position * 53 % 400), 1, 8,
                            static_cast<int>(position));
}

std::vector<uint8_t> Sound(int64_t position) {
    return mxftest::MakePcm(1920, 2, 16, 1000 + static_cast<int>(position));
}

mxfl::OP1aWriterSettings Settings() {
    mxfl::OP1aWriterSettings settings;
    mxfl::WriterPictureTrack picture;
    picture.type = mxfl::AVC_HIGH;
    picture.width = 320;
    picture.height = 240;
    settings.picture = picture;
    settings.sounds = {{2, 16, 48000}};
    return settings;
}

// One write of the writer, as it reached the file.
struct Write {
    int64_t offset;
    std::vector<uint8_t> bytes;
};

// A back end that passes every write on, in pieces of `piece` bytes (0: whole), telling an observer about
// each piece before it is written.
class ObservedMXFFile : public mxfl::MXFFile {
public:
    using OnPiece = std::function<void(int64_t offset, const uint8_t* data, uint32_t count)>;
    ObservedMXFFile(std::unique_ptr<mxfl::MXFFile> file, uint32_t piece, OnPiece on_piece)
        : file_(std::move(file)), piece_(piece), onPiece_(std::move(on_piece)) {}
    uint32_t read(uint8_t* data, uint32_t count) override { return file_->read(data, count); }
    uint32_t write(const uint8_t* data, uint32_t count) override {
        uint32_t done = 0;
        while (done < count) {
            const uint32_t step = piece_ == 0 ? count - done : std::min(piece_, count - done);
            if (onPiece_)
                onPiece_(file_->tell(), data + done, step);
            if (file_->write(data + done, step) != step)
                return done;
            done += step;
        }
        return done;
    }
    bool eof() override { return file_->eof(); }
    bool seek(int64_t offset, int origin) override { return file_->seek(offset, origin); }
    int64_t tell() override { return file_->tell(); }
    bool isSeekable() override { return file_->isSeekable(); }
    int64_t size() override { return file_->size(); }

private:
    std::unique_ptr<mxfl::MXFFile> file_;
    uint32_t piece_;
    OnPiece onPiece_;
};

// Drives the write core over `file`: header, content packages with a body partition every few frames
// (each carrying the index of the packages before it), then the footer unless `stop_after` ends it early.
void WriteRecording(mxfl::File& file, int frames, int stop_after = -1,
                    const std::function<void(int)>& after_package = {}) {
    mxfl::OP1aWriter writer(file, Settings());
    writer.Prepare();
    for (int i = 0; i < frames; ++i) {
        if (i == stop_after)
            return;
        if (i > 0 && i % kPartitionInterval == 0)
            writer.StartBodyPartition();
        const std::vector<uint8_t> picture = Picture(i);
        writer.WriteContentPackage(picture.data(), static_cast<uint32_t>(picture.size()), {}, {Sound(i)});
        if (after_package)
            after_package(i);
    }
    writer.Complete();
}

std::vector<Write> RecordWrites(int frames, int stop_after = -1) {
    std::vector<Write> writes;
    auto bytes = std::make_shared<MemoryBytes>();
    mxfl::File file(std::make_unique<ObservedMXFFile>(
        std::make_unique<MemoryMXFFile>(bytes), 0,
        [&writes](int64_t offset, const uint8_t* data, uint32_t count) {
            writes.push_back({offset, std::vector<uint8_t>(data, data + count)});
        }));
    WriteRecording(file, frames, stop_after);
    return writes;
}

// Takes every delivered frame out of the reader, checking each against what was written at its position.
class Collector {
public:
    void Drain(MXFFileReader& reader) {
        while (reader.Read(1) == 1)
            Take(reader);
    }
    void Take(MXFFileReader& reader) {
        while (auto picture = reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame()) {
            EXPECT_EQ(picture->data, Picture(picture->position)) << "picture " << picture->position;
            positions.push_back(picture->position);
        }
        while (auto sound = reader.GetTrackReader(1)->GetFrameBuffer()->PopFrame())
            EXPECT_EQ(sound->data, Sound(sound->position)) << "sound " << sound->position;
    }
    static std::vector<int64_t> Expected(int count) {
        std::vector<int64_t> all(count);
        for (int i = 0; i < count; ++i)
            all[i] = i;
        return all;
    }
    std::vector<int64_t> positions;
};

// A reader over the shared bytes of a file in memory, opened as a growing file.
std::unique_ptr<GrowingMXFFileReader> OpenGrowing(const std::shared_ptr<MemoryBytes>& bytes) {
    auto reader = std::make_unique<GrowingMXFFileReader>();
    reader->SetFileFactory(new GrowingMXFFileFactory([bytes](const std::string&) {
                               return std::make_unique<MemoryMXFFile>(bytes);
                           }),
                           true);
    if (reader->Open("growing.mxf") != MXFFileReader::MXF_RESULT_SUCCESS)
        return nullptr;
    return reader;
}

// Replays the writes in slices of `slice` bytes (0: whole writes); after each slice a reader (opened as
// soon as the file can be opened) reads all it can.
struct Replay {
    std::shared_ptr<MemoryBytes> bytes = std::make_shared<MemoryBytes>();
    MemoryMXFFile writer{bytes};
    std::unique_ptr<GrowingMXFFileReader> reader;
    Collector collected;
    int64_t searchesOnceABodyPartitionIsKnown = -1;

    void Apply(const std::vector<Write>& writes, size_t first, size_t last, size_t slice) {
        for (size_t w = first; w < last; ++w) {
            const Write& write = writes[w];
            const size_t step = slice == 0 ? write.bytes.size() : slice;
            for (size_t done = 0; done < write.bytes.size(); done += step) {
                const size_t count = std::min(step, write.bytes.size() - done);
                writer.seek(write.offset + static_cast<int64_t>(done), SEEK_SET);
                writer.write(write.bytes.data() + done, static_cast<uint32_t>(count));
                if (!reader)
                    reader = OpenGrowing(bytes);
                if (!reader)
                    continue;
                collected.Drain(*reader);
                auto* file = dynamic_cast<GrowingMXFFile*>(reader->GetFile());
                if (searchesOnceABodyPartitionIsKnown < 0 && file && file->getPartitions().size() > 1)
                    searchesOnceABodyPartitionIsKnown = file->counters().backwardSearches;
            }
        }
    }
};

TEST(GrowingMXFReader, FollowsTheWriteCoreAtEveryCut) {
    const std::vector<Write> writes = RecordWrites(kFrames);
    struct Case {
        const char* name;
        size_t slice;
    };
    for (const Case& test : {Case{"whole writes", 0}, Case{"pieces of KLVs", 61}, Case{"pages", 4096}}) {
        Replay replay;
        replay.Apply(writes, 0, writes.size(), test.slice);
        ASSERT_TRUE(replay.reader) << test.name;
        // Every frame once, in order, with its own data; the footer was reached and ends the growth.
        EXPECT_EQ(replay.collected.positions, Collector::Expected(kFrames)) << test.name;
        EXPECT_FALSE(replay.reader->IsGrowing()) << test.name;
        EXPECT_EQ(replay.reader->GetDuration(), kFrames) << test.name;
        EXPECT_EQ(replay.reader->GetReadDuration(), kFrames) << test.name;
        // Once a body partition is known, each new partition is found by stepping forward from the last one:
        // no more searches from the end of the file, and no update had to be undone.
        auto* file = dynamic_cast<GrowingMXFFile*>(replay.reader->GetFile());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->counters().backwardSearches, replay.searchesOnceABodyPartitionIsKnown) << test.name;
        EXPECT_GT(file->counters().forwardWalks, 0) << test.name;
        EXPECT_EQ(replay.reader->GetGrowingEssenceReader()->GetFailedUpdateCount(), 0) << test.name;
    }
}

TEST(GrowingMXFReader, SnapshotsKeepTheirDeliveredFramesWholeAndInOrder) {
    // A fresh reader on each cut of a growing file: a prefix of the frames, each whole, and never the
    // package the cut runs through.
    const std::vector<Write> writes = RecordWrites(kFrames, 17);  // stops before the footer
    Replay growing;
    growing.Apply(writes, 0, writes.size(), 0);
    const std::vector<uint8_t> full = growing.bytes->Copy();
    // Cuts at the start of each KLV from the first body partition on, inside its key and length, and in the
    // middle of its value (a cut inside the header metadata cannot be opened at all).
    std::vector<size_t> cuts;
    bool in_body = false;
    for (size_t position = 0; position + 17 <= full.size();) {
        uint64_t length = 0;
        const int used = mxfl::DecodeBER(full.data() + position + 16, full.size() - position - 16, &length);
        ASSERT_GT(used, 0);
        mxfl::UL key;
        std::copy(full.begin() + position, full.begin() + position + 16, key.b.begin());
        in_body = in_body || (mxfl::Partition::IsPartitionPackKey(key) && key.b[13] == 0x03);
        if (in_body)
            cuts.insert(cuts.end(), {position, position + 10, position + 16 + used + length / 2});
        position += 16 + used + length;
    }
    cuts.push_back(full.size());
    for (size_t cut : cuts) {
        auto bytes = std::make_shared<MemoryBytes>(std::vector<uint8_t>(full.begin(), full.begin() + cut));
        auto reader = OpenGrowing(bytes);
        if (!reader)
            continue;
        Collector collected;
        collected.Drain(*reader);
        EXPECT_TRUE(reader->IsGrowing()) << "cut " << cut;
        const auto& got = collected.positions;
        EXPECT_EQ(got, Collector::Expected(static_cast<int>(got.size()))) << "cut " << cut;
        EXPECT_LE(got.size(), 16u) << "cut " << cut;  // the 17th package has nothing after it
    }
}

// A clock that moves only when the reader sleeps.
struct SteppedClock {
    std::chrono::steady_clock::time_point now{};
    GrowthWait Wait(std::function<void()> while_sleeping = {}) {
        GrowthWait wait;
        wait.now = [this] { return now; };
        wait.sleep = [this, while_sleeping](std::chrono::milliseconds step) {
            now += step;
            if (while_sleeping)
                while_sleeping();
        };
        return wait;
    }
};

TEST(GrowingMXFReader, StalledWriterIsWaitedForAndAStoppedOneEndsWithItsReason) {
    const std::vector<Write> writes = RecordWrites(kFrames, 12);  // the recorder stops for good
    Replay replay;
    const size_t half = writes.size() / 2;
    replay.Apply(writes, 0, half, 0);
    ASSERT_TRUE(replay.reader);
    SteppedClock clock;
    GrowingFileFollower follower(*replay.reader, clock.Wait());
    while (follower.Poll() == FollowStatus::Read)
        replay.collected.Take(*replay.reader);
    const size_t before_stall = replay.collected.positions.size();
    // Stalled for most of the budget: still only not ready.
    clock.now += std::chrono::milliseconds(14000);
    EXPECT_EQ(follower.Poll(), FollowStatus::NotReady);
    // The writer resumes: the frames written since come, the wait starts again.
    replay.Apply(writes, half, writes.size(), 0);
    while (follower.Poll() == FollowStatus::Read)
        replay.collected.Take(*replay.reader);
    EXPECT_GT(replay.collected.positions.size(), before_stall);
    EXPECT_EQ(replay.collected.positions, Collector::Expected(11));  // the 12th has nothing after it
    clock.now += std::chrono::milliseconds(14000);
    EXPECT_EQ(follower.Poll(), FollowStatus::NotReady);
    // No growth for the whole budget: the file has stopped for good.
    EXPECT_EQ(follower.ReadNext(), FollowStatus::End);
    EXPECT_NE(follower.Message().find("stopped growing"), std::string::npos) << follower.Message();
    EXPECT_TRUE(replay.reader->IsGrowing());
}

TEST(GrowingMXFReader, UpdatesAreThrottledUntilGrowthOrAShortReadCallsForOne) {
    auto bytes = std::make_shared<MemoryBytes>();
    mxfl::File output(std::make_unique<MemoryMXFFile>(bytes));
    mxfl::OP1aWriterSettings settings = Settings();
    settings.sounds.clear();
    settings.headerReserve = 1 << 20;  // a large first span, so small packages stay below the size threshold
    mxfl::OP1aWriter writer(output, settings);
    writer.Prepare();
    int64_t written = 0;
    const auto write = [&](int count) {
        for (int i = 0; i < count; ++i, ++written) {
            const std::vector<uint8_t> picture = Picture(written);
            writer.WriteContentPackage(picture.data(), static_cast<uint32_t>(picture.size()), {}, {});
        }
    };
    write(260);
    auto reader = OpenGrowing(bytes);
    ASSERT_TRUE(reader);
    GrowingEssenceReader& essence = *reader->GetGrowingEssenceReader();
    EXPECT_TRUE(reader->IsGrowing());
    EXPECT_EQ(essence.GetMaxTryCount(), 200);

    // Reads of a file that does not grow: no update, no count.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(reader->Read(1), 1u);
    EXPECT_EQ(essence.GetTryCount(), 0);
    EXPECT_EQ(essence.GetUpdateCount(), 0);

    // Slow growth and full reads: the update comes on the 200th call.
    for (int call = 1; call < 200; ++call) {
        write(1);
        ASSERT_EQ(reader->Read(1), 1u);
        ASSERT_EQ(essence.GetUpdateCount(), 0) << "call " << call;
        ASSERT_EQ(essence.GetTryCount(), call);
    }
    write(1);
    ASSERT_EQ(reader->Read(1), 1u);
    EXPECT_EQ(essence.GetUpdateCount(), 1);
    EXPECT_EQ(essence.GetTryCount(), 0);

    // A read at the end of the data comes up short and calls for an update at the next growth.
    while (reader->Read(1) == 1) {
    }
    EXPECT_TRUE(essence.IsUpdateForced());
    writer.StartBodyPartition();  // the index of every package so far
    write(1);
    const int64_t indexed = written - 1;
    EXPECT_EQ(reader->Read(1), 1u);
    EXPECT_EQ(essence.GetUpdateCount(), 2);
    EXPECT_EQ(reader->GetAvailableDuration(), indexed);
    // One new partition of `indexed` edit units: that many calls may pass before the next unforced update.
    EXPECT_EQ(essence.GetMaxTryCount(), indexed);

    // A forced update that finds no new partition resets the count and leaves the limit.
    while (reader->Read(1) == 1) {
    }
    write(1);
    EXPECT_EQ(reader->Read(1), 1u);
    EXPECT_EQ(essence.GetUpdateCount(), 3);
    EXPECT_EQ(essence.GetTryCount(), 0);
    EXPECT_EQ(essence.GetMaxTryCount(), indexed);

    // The footer ends the growth: the read end becomes the final duration and updates stop.
    writer.Complete();
    // The first short read calls for the update that the next read runs.
    for (int pass = 0; pass < 2; ++pass) {
        while (reader->Read(1) == 1) {
        }
    }
    EXPECT_FALSE(reader->IsGrowing());
    EXPECT_EQ(reader->GetDuration(), written);
    EXPECT_EQ(reader->GetReadDuration(), written);
    const int64_t updates = essence.GetUpdateCount();
    reader->Seek(0);
    EXPECT_EQ(reader->Read(1), 1u);
    EXPECT_EQ(essence.GetUpdateCount(), updates);
}

// A writer thread appends to a disk file through the write core, in pieces, while the reader follows it.
// The reader's sleep lasts until the writer has written more (or has ended), and its clock moves only by
// its sleeps: the wait budget runs out only once the writer is gone, however the threads are scheduled.
class DiskRecording {
public:
    DiskRecording() : path_(mxftest::TempDir() / ("growing_" + std::to_string(::getpid()) + ".mxf")) {}
    ~DiskRecording() {
        if (thread_.joinable())
            thread_.join();
        std::filesystem::remove(path_);
    }

    void Start(int frames, int stop_after) {
        std::unique_ptr<mxfl::MXFFile> disk = mxfl::mxf_disk_file_open_new(path_.string());
        ASSERT_TRUE(disk);
        auto observed = std::make_unique<ObservedMXFFile>(
            std::move(disk), 1000, [this](int64_t, const uint8_t*, uint32_t) { Progress(); });
        thread_ = std::thread([this, frames, stop_after, observed = std::move(observed)]() mutable {
            mxfl::File file(std::move(observed));
            // Once the reader can open the file (an index is there), the writer keeps at most two packages
            // ahead of what the reader has delivered, so the reading happens while the file grows.
            WriteRecording(file, frames, stop_after, [this](int package) {
                if (package <= 2 * kPartitionInterval)
                    return;
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::seconds(20), [&] { return delivered_ >= package - 2; });
            });
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        });
    }

    const std::filesystem::path& Path() const { return path_; }

    void Delivered(int64_t position) {
        std::lock_guard lock(mutex_);
        delivered_ = position;
        changed_.notify_all();
    }

    // Waits until the writer has written another piece since the last call, or has ended.
    void WaitForProgress() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_ || pieces_ != seen_; });
        seen_ = pieces_;
    }

    GrowthWait Wait() {
        GrowthWait wait;
        wait.now = [this] { return now_; };
        wait.sleep = [this](std::chrono::milliseconds step) {
            now_ += step;
            WaitForProgress();
        };
        return wait;
    }

private:
    void Progress() {
        std::lock_guard lock(mutex_);
        ++pieces_;
        changed_.notify_all();
    }

    std::filesystem::path path_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t pieces_ = 0;
    int64_t seen_ = -1;
    bool done_ = false;
    int64_t delivered_ = -1;
    std::chrono::steady_clock::time_point now_{};
};

// Opens the recording as soon as the reader counts it complete (duration, index and essence known), as the
// demuxer does, waiting for the writer between attempts.
std::unique_ptr<GrowingMXFFileReader> OpenWhenReady(DiskRecording& recording) {
    for (int attempt = 0; attempt < 100000; ++attempt) {
        auto reader = std::make_unique<GrowingMXFFileReader>();
        if (reader->Open(recording.Path().string()) == MXFFileReader::MXF_RESULT_SUCCESS &&
            reader->IsComplete())
            return reader;
        recording.WaitForProgress();
    }
    return nullptr;
}

TEST(GrowingMXFReader, FollowsAWriterThreadToTheFooter) {
    DiskRecording recording;
    recording.Start(kFrames, -1);
    auto reader = OpenWhenReady(recording);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsGrowing());  // the writer waits for the reader before it writes the footer
    GrowingFileFollower follower(*reader, recording.Wait());
    Collector collected;
    FollowStatus status;
    while ((status = follower.ReadNext()) == FollowStatus::Read) {
        collected.Take(*reader);
        recording.Delivered(collected.positions.back());
    }
    EXPECT_EQ(status, FollowStatus::End) << follower.Message();
    EXPECT_EQ(follower.Message(), "end of the file");
    EXPECT_EQ(collected.positions, Collector::Expected(kFrames));
    EXPECT_FALSE(reader->IsGrowing());
    EXPECT_EQ(reader->GetDuration(), kFrames);
}

TEST(GrowingMXFReader, WriterThatStopsForGoodEndsTheReadAfterTheBudget) {
    DiskRecording recording;
    recording.Start(kFrames, 14);
    auto reader = OpenWhenReady(recording);
    ASSERT_TRUE(reader);
    GrowingFileFollower follower(*reader, recording.Wait());
    Collector collected;
    FollowStatus status;
    while ((status = follower.ReadNext()) == FollowStatus::Read) {
        collected.Take(*reader);
        recording.Delivered(collected.positions.back());
    }
    EXPECT_EQ(status, FollowStatus::End);
    EXPECT_NE(follower.Message().find("stopped growing"), std::string::npos) << follower.Message();
    EXPECT_EQ(collected.positions, Collector::Expected(13));  // the 14th package has nothing after it
    EXPECT_TRUE(reader->IsGrowing());
}

// ffmpeg's MXF files put the index of each body partition's essence in the next partition; snapshots of one
// cut at each partition are followed by one reader as they arrive.
TEST(GrowingMXFReader, FollowsSnapshotsOfAnFfmpegFileCutAtEachPartition) {
    const std::filesystem::path path =
        mxftest::TempDir() / ("ffmpeg_growing_" + std::to_string(::getpid()) + ".mxf");
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 560 "
        "-c:v mpeg2video -g 10 -bf 0 -pix_fmt yuv422p -f mxf '" +
        path.string() + "'";
    ASSERT_EQ(mxftest::Run(command), 0) << command;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);

    // What the finished file holds, read by the plain reader.
    std::vector<std::vector<uint8_t>> pictures;
    {
        mxfl::MemoryMXFFileFactory factory;
        factory.Put("full.mxf", std::make_shared<MemoryBytes>(full));
        MXFFileReader reader;
        reader.SetFileFactory(&factory);
        ASSERT_EQ(reader.Open("full.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
        while (reader.Read(1) == 1)
            pictures.push_back(reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame()->data);
    }
    ASSERT_EQ(pictures.size(), 560u);

    // Cuts at each body and footer partition pack.
    std::vector<size_t> cuts;
    static const uint8_t kPrefix[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                      0x01, 0x0d, 0x01, 0x02, 0x01, 0x01};
    for (size_t position = 1; position + 14 < full.size(); ++position) {
        if (std::equal(std::begin(kPrefix), std::end(kPrefix), full.begin() + position) &&
            (full[position + 13] == 0x03 || full[position + 13] == 0x04)) {
            cuts.push_back(position);
        }
    }
    ASSERT_GE(cuts.size(), 3u);
    cuts.push_back(full.size());
    auto bytes = std::make_shared<MemoryBytes>();
    std::unique_ptr<GrowingMXFFileReader> reader;
    std::vector<int64_t> positions;
    size_t written = 0;
    for (size_t cut : cuts) {
        bytes->Append(full.data() + written, cut - written);
        written = cut;
        if (!reader)
            reader = OpenGrowing(bytes);
        if (!reader)
            continue;
        while (reader->Read(1) == 1) {
            auto frame = reader->GetTrackReader(0)->GetFrameBuffer()->PopFrame();
            ASSERT_TRUE(frame);
            ASSERT_LT(frame->position, 560);
            EXPECT_EQ(frame->data, pictures[frame->position]) << "frame " << frame->position;
            positions.push_back(frame->position);
        }
    }
    ASSERT_TRUE(reader);
    EXPECT_EQ(positions, Collector::Expected(560));
    EXPECT_FALSE(reader->IsGrowing());
    EXPECT_EQ(reader->GetDuration(), 560);
}

}  // namespace
