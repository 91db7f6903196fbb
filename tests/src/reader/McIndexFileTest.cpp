// The index file beside a recording, as the codec SDK demuxer uses it: a recording caught while our
// writer writes it plays from its index file where its own index does not reach yet; an index file that is
// cut, damaged, of another version or of another recording is refused with its reason and the file's own
// index is used; the indexing pass writes the index file of a recording that grows while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../writer/RecorderLikeWriter.h"
#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"
#include "codecsdk/IndexFile.h"
#include "codecsdk/mcdemux.h"
#include "mxfl/Reader.h"

namespace {

constexpr int kFrames = 100;
constexpr int kSnapshotFrame = 40;
using readertest::kUyvy;
using readertest::OpenAndPrepare;
using readertest::PictureBytes;

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes, std::ios::openmode mode = {}) {
    std::ofstream(path, std::ios::binary | mode)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Dates a copy of a recording being written a day ahead: its times say its writer is at work, however long
// the test takes before the library (which reads the real clock) opens it.
void DateAsBeingWritten(const std::string& path) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(24));
}

// A long-GOP recording of our writer, and a copy of it and of its index file taken while it was written.
struct Recording {
    std::string finished;
    std::string growing;
};

struct SnapshotTaker {
    std::string source;
    std::string copy;
    int64_t indexSize = -1;
    bool taken = false;
};

// Right after the writer appended to its index file, before its next body partition indexes the same
// pictures in the file itself.
void TakeSnapshot(int frame, void* context) {
    auto& taker = *static_cast<SnapshotTaker*>(context);
    std::error_code error;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(taker.source + ".idx", error));
    const bool appended = !error && size > taker.indexSize && taker.indexSize > 0;
    taker.indexSize = error ? -1 : size;
    if (taker.taken || frame < kSnapshotFrame || !appended)
        return;
    taker.taken = true;
    WriteAll(taker.copy, ReadAll(taker.source));
    WriteAll(taker.copy + ".idx", ReadAll(taker.source + ".idx"));
}

Recording MakeRecording(const TestFolder& folder) {
    Recording made{folder / "finished.mxf", folder / "growing.mxf"};
    writertest::Recording r;
    r.path = made.finished;
    r.codec = "libx264";
    r.profileOption = "profile=AVC_LONGG_CLASS_G50";
    r.presetOption = "preset=HIGH_422";
    r.width = 320;
    r.height = 180;
    r.fieldOrder = 1;
    r.soundChannels = 2;
    r.frames = kFrames;
    writertest::LoadedWriter loaded;
    EXPECT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    if (loaded.Writer()) {
        SnapshotTaker taker{made.finished, made.growing};
        EXPECT_EQ(writertest::WriteRecording(*loaded.Writer(), r, TakeSnapshot, &taker), "");
        EXPECT_TRUE(taker.taken);
        DateAsBeingWritten(made.growing);
    }
    return made;
}

// ---- The stand-in on its own ----

std::string g_messages;

void CaptureMessage(void*, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    g_messages += text;
}

struct OpenedDemuxer {
    mxfdmux_tt* demux = nullptr;
    int32_t result = -1;
    ~OpenedDemuxer() { mxfDemuxFree(demux); }
};

void OpenStandIn(OpenedDemuxer& opened, const std::string& path, uint8_t index_mode) {
    mxf_dmux_settings settings{};
    settings.bytes[kDemuxIndexMode] = index_mode;
    mc_callbacks callbacks{};
    callbacks.message1 = CaptureMessage;
    opened.demux = mxfDemuxNew(&callbacks, 0, &settings);
    ASSERT_NE(opened.demux, nullptr);
    const std::wstring wide = std::filesystem::path(path).wstring();
    opened.result = mxfDemuxOpen(opened.demux, 0, wide.c_str());
}

int64_t Positionable(mxfdmux_tt* demux) {
    mxf_dmux_stream_format format{};
    EXPECT_EQ(mxfDemuxGetStreamFormat(demux, &format, 0), 0);
    return format.positionable_duration;
}

// How far a copy of a growing recording reads through the stand-in, and how far its own index reaches.
void MeasureCopy(const std::string& path, int64_t& readable, int64_t& own_reach) {
    OpenedDemuxer own;
    OpenStandIn(own, path, INDEX_MODE_DEFAULT);
    ASSERT_EQ(own.result, 0);
    own_reach = Positionable(own.demux);
    const int32_t parser = mxfDemuxNewParser(own.demux, nullptr);
    StreamAttachRecord record{};
    bufstream sink{};
    record.sink = &sink;
    ASSERT_EQ(mxfDemuxAddStream(own.demux, parser, &record), 0);
    readable = 0;
    while (mxfDemuxPush(own.demux, parser) > 0)
        ++readable;
}

// Runs the reader's indexing pass over a growing copy up to its last readable picture, not into the wait
// for more.
void IndexUpToTheLastPicture(const std::string& path, int64_t readable) {
    readertest::Library library;
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    readertest::Releaser<IKRMovieIndexer> release_indexer{indexer};
    kr::Error err;
    ASSERT_TRUE(indexer->StartIndexing(kr::MakeView(path), IndexParams{0, 0}, err))
        << kr::ToString(err.GetFullText());
    for (int64_t i = 0; i + 1 < readable; ++i) {
        ASSERT_FALSE(indexer->ReadNext(err).finished) << kr::ToString(err.GetFullText());
    }
    indexer->StopIndexing(err);
}

TEST(McIndexFile, TheIndexFileReachesBeyondTheIndexOfARecordingBeingWritten) {
    TestFolder folder;
    const Recording recording = MakeRecording(folder);
    const codecsdk::IndexFileContent index = codecsdk::ReadIndexFile(recording.growing + ".idx");
    ASSERT_EQ(index.status, codecsdk::IndexFileContent::Status::Ok) << index.error;

    OpenedDemuxer own;
    OpenStandIn(own, recording.growing, INDEX_MODE_DEFAULT);
    ASSERT_EQ(own.result, 0);
    OpenedDemuxer helped;
    OpenStandIn(helped, recording.growing, INDEX_MODE_EXT_IDX_ONLY);
    ASSERT_EQ(helped.result, 0) << g_messages;
    mxf_dmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(helped.demux, &info), 0);
    EXPECT_EQ(info.growing, 1);
    const int64_t own_reach = Positionable(own.demux);
    EXPECT_EQ(Positionable(helped.demux), static_cast<int64_t>(index.entries.size()));
    ASSERT_GT(static_cast<int64_t>(index.entries.size()), own_reach);

    // Beyond the file's own index a picture's key frame comes from the index file.
    const int32_t parser = mxfDemuxNewParser(helped.demux, nullptr);
    ASSERT_GT(parser, 0);
    int64_t checked = 0;
    for (int64_t frame = own_reach; frame < static_cast<int64_t>(index.entries.size()); ++frame) {
        const codecsdk::IndexFileEntry& entry = index.entries[static_cast<size_t>(frame)];
        mxf_dmux_position position{};
        position.request = frame;
        position.kind = kPositionVideo;
        position.precharge = 1;
        ASSERT_EQ(mxfDemuxSetPositions(helped.demux, parser, &position), 0);
        if (entry.temporalOffset == 0 && (entry.flags & 0x80) == 0) {
            const int64_t reference = position.ref_frame;
            EXPECT_EQ(reference, frame + entry.keyFrameOffset) << "frame " << frame;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// A recording of our writer with groups of 300 pictures, caught before the body partition that indexes its
// second group in the file itself: the index file lists that group, whose key-frame offsets are clamped to
// -128 from its 129th picture on, and every picture of it finds the group's key frame there.
TEST(McIndexFile, PicturesOfALongGroupListedOnlyInTheIndexFileFindTheirKeyFrame) {
    constexpr int kGop = 300;
    TestFolder folder;
    writertest::Recording r = writertest::SmallAvc(folder / "finished.mxf");
    WriteText(folder / "gop.txt", "gop_size = " + std::to_string(kGop) + "\n");
    r.presetOption += ";config=" + folder / "gop.txt";
    r.soundChannels = 0;
    r.frames = 2 * kGop + 60;
    {
        writertest::LoadedWriter loaded;
        ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
        ASSERT_EQ(writertest::WriteRecording(*loaded.Writer(), r), "");
    }
    // The file up to the body partition the third group opens, with the index file of what it holds.
    const std::vector<uint8_t> bytes = ReadAll(r.path);
    static const std::string kBodyPartition("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x03", 14);
    const size_t cut = std::string(bytes.begin(), bytes.end()).rfind(kBodyPartition);
    ASSERT_NE(cut, std::string::npos);
    const std::string growing = folder / "growing.mxf";
    WriteAll(growing, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    const codecsdk::IndexFileContent finished = codecsdk::ReadIndexFile(r.path + ".idx");
    ASSERT_EQ(finished.status, codecsdk::IndexFileContent::Status::Ok) << finished.error;
    ASSERT_GE(finished.entries.size(), static_cast<size_t>(2 * kGop));
    const std::vector<codecsdk::IndexFileEntry> held(finished.entries.begin(),
                                                     finished.entries.begin() + 2 * kGop);
    ASSERT_LE(held.back().offset + held.back().size, cut);
    std::vector<uint8_t> index = codecsdk::SerializeIndexHeader(finished.header);
    const std::vector<uint8_t> batch = codecsdk::SerializeIndexBatch(0, held, cut);
    index.insert(index.end(), batch.begin(), batch.end());
    WriteAll(growing + ".idx", index);

    OpenedDemuxer own;
    OpenStandIn(own, growing, INDEX_MODE_DEFAULT);
    ASSERT_EQ(own.result, 0);
    ASSERT_EQ(Positionable(own.demux), kGop);
    OpenedDemuxer helped;
    OpenStandIn(helped, growing, INDEX_MODE_EXT_IDX_ONLY);
    ASSERT_EQ(helped.result, 0) << g_messages;
    ASSERT_EQ(Positionable(helped.demux), 2 * kGop);
    const int32_t parser = mxfDemuxNewParser(helped.demux, nullptr);
    ASSERT_GT(parser, 0);
    EXPECT_EQ(held[kGop].flags & 0x80, 0x80);
    EXPECT_EQ(held[kGop + 200].keyFrameOffset, -128);
    // A closed group's key picture is shown where it is stored, before every other picture of its group.
    for (int64_t frame = kGop; frame < 2 * kGop; ++frame) {
        mxf_dmux_position position{};
        position.request = frame;
        position.kind = kPositionVideo;
        position.precharge = 1;
        ASSERT_EQ(mxfDemuxSetPositions(helped.demux, parser, &position), 0);
        const int64_t key = position.ref_frame;  // a field of a packed record: read, not bound to
        EXPECT_EQ(key, kGop) << "frame " << frame;
    }
}

TEST(McIndexFile, IndexFilesThatCannotBeTrustedAreRefusedWithTheirReason) {
    TestFolder folder;
    const Recording recording = MakeRecording(folder);
    const std::vector<uint8_t> good = ReadAll(recording.growing + ".idx");
    ASSERT_GT(good.size(), 100u);
    const auto damaged = [&](size_t at) {
        std::vector<uint8_t> bytes = good;
        bytes[at] ^= 0x5A;
        return bytes;
    };
    std::vector<uint8_t> other_recording = good;
    other_recording[50] ^= 1;  // the recording id, with the header's checksum made right again
    const uint32_t header_size = other_recording[8] | other_recording[9] << 8;
    const uint32_t crc = codecsdk::Crc32(other_recording.data(), header_size - 4);
    std::memcpy(other_recording.data() + header_size - 4, &crc, 4);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"cut", std::vector<uint8_t>(good.begin(), good.end() - 7), "ends inside a batch"},
        {"corrupt", damaged(good.size() - 20), "fails its checksum"},
        {"other version", damaged(12), "version"},
        {"other recording", other_recording, "another recording"},
        {"not an index", std::vector<uint8_t>(64, 7), "not an index file"},
    };
    for (const auto& test : cases) {
        WriteAll(recording.growing + ".idx", test.bytes);
        g_messages.clear();
        OpenedDemuxer opened;
        OpenStandIn(opened, recording.growing, INDEX_MODE_EXT_IDX_ONLY);
        EXPECT_EQ(opened.result, kDemuxIndexFileRefused) << test.name;
        EXPECT_NE(g_messages.find(test.reason), std::string::npos) << test.name << ": " << g_messages;

        // The reader falls back to the file's own index and plays.
        readertest::Library library;
        IKRMovieReader* reader = library.CreateReader();
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        kr::Error err;
        MovieOpenParams open{};
        open.channelsPerGroup = 2;
        open.demuxerKind = 0;
        ASSERT_TRUE(reader->Init(kr::MakeView(recording.growing), open, err))
            << test.name << ": " << kr::ToString(err.GetFullText());
        const MovieInfo info = reader->GetInfo(err);
        EXPECT_TRUE(info.growing);
        PrepareParams params{};
        params.fieldOrder = info.video.fieldOrder;
        readertest::PreferOnlyUyvy(params);
        ASSERT_TRUE(reader->Prepare(params, err)) << kr::ToString(err.GetFullText());
        const VideoFrame frame = reader->GetFrameAndNext(err);
        EXPECT_EQ(frame.status, kFrameDelivered) << test.name;
        EXPECT_EQ(frame.frameNumber, 0);
    }
}

// ---- Through the reader ----

TEST(McIndexFile, ARecordingBeingWrittenPlaysFromItsIndexFile) {
    TestFolder folder;
    const Recording recording = MakeRecording(folder);
    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();

    std::vector<std::string> expected;
    {
        IKRMovieReader* reader = OpenAndPrepare(library, recording.finished, 1);
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        kr::Error err;
        for (int i = 0; i < kFrames; ++i) {
            const VideoFrame frame = reader->GetFrameAndNext(err);
            ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << i;
            expected.push_back(PictureBytes(frame));
        }
    }

    OpenedDemuxer own;
    OpenStandIn(own, recording.growing, INDEX_MODE_DEFAULT);
    ASSERT_EQ(own.result, 0);
    const int64_t own_reach = Positionable(own.demux);
    const int64_t listed =
        static_cast<int64_t>(codecsdk::ReadIndexFile(recording.growing + ".idx").entries.size());
    ASSERT_GT(listed, own_reach);

    IKRMovieReader* reader = OpenAndPrepare(library, recording.growing, 0);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    EXPECT_TRUE(reader->GetInfo(err).growing);
    // Every picture the index file lists beyond the file's own index, reached directly.
    for (int64_t target = listed - 1; target >= own_reach; target -= 3) {
        ASSERT_TRUE(reader->SetPosition(target * 400'000, err)) << kr::ToString(err.GetFullText());
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_EQ(frame.status, kFrameDelivered) << "position " << target;
        EXPECT_EQ(frame.frameNumber, target);
        EXPECT_TRUE(PictureBytes(frame) == expected[static_cast<size_t>(target)]) << "position " << target;
    }
}

TEST(McIndexFile, IndexingWritesTheIndexFileOfARecordingThatGrows) {
    TestFolder folder;
    const Recording recording = MakeRecording(folder);
    const std::vector<uint8_t> finished = ReadAll(recording.finished);
    const std::vector<uint8_t> caught = ReadAll(recording.growing);
    ASSERT_LT(caught.size(), finished.size());
    const std::string path = folder / "indexed.mxf";
    WriteAll(path, caught);
    DateAsBeingWritten(path);

    readertest::Library library;
    IKRMovieReader* reader = library.CreateReader();
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    readertest::Releaser<IKRMovieIndexer> release_indexer{indexer};
    kr::Error err;
    ASSERT_TRUE(indexer->StartIndexing(kr::MakeView(path), IndexParams{0, 0}, err))
        << kr::ToString(err.GetFullText());
    for (int i = 0; i < kSnapshotFrame / 2; ++i) {
        ASSERT_FALSE(indexer->ReadNext(err).finished) << kr::ToString(err.GetFullText());
    }
    // The rest of the recording arrives while the pass runs: the pass follows it to the footer.
    WriteAll(
        path,
        std::vector<uint8_t>(finished.begin() + static_cast<std::ptrdiff_t>(caught.size()), finished.end()),
        std::ios::app);
    IndexProgress progress;
    int steps = 0;
    do {
        progress = indexer->ReadNext(err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    } while (!progress.finished && ++steps < 10 * kFrames);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(progress.progress, static_cast<int64_t>(finished.size()));
    indexer->StopIndexing(err);
    EXPECT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());

    const codecsdk::IndexFileContent written = codecsdk::ReadIndexFile(path + ".idx", finished.size());
    ASSERT_EQ(written.status, codecsdk::IndexFileContent::Status::Ok) << written.error;
    ASSERT_EQ(written.entries.size(), static_cast<size_t>(kFrames));
    const codecsdk::IndexFileContent writers = codecsdk::ReadIndexFile(recording.finished + ".idx");
    ASSERT_EQ(writers.status, codecsdk::IndexFileContent::Status::Ok) << writers.error;
    EXPECT_EQ(written.header.recordingId, writers.header.recordingId);
    EXPECT_EQ(written.header.essenceStart, writers.header.essenceStart);
    EXPECT_EQ(written.header.startTimecode, writers.header.startTimecode);
    for (size_t i = 0; i < writers.entries.size(); ++i) {
        EXPECT_EQ(written.entries[i].offset, writers.entries[i].offset)
            << "entry " << i << " of " << caught.size() << "/" << finished.size();
        EXPECT_EQ(written.entries[i].size, writers.entries[i].size) << "entry " << i;
        EXPECT_EQ(written.entries[i].flags & 0x80, writers.entries[i].flags & 0x80) << "entry " << i;
    }
}

// A recording caught by an ffmpeg copy while it was written (MPEG-2 without B pictures), indexed by the
// pass, then played from the pass's index file beyond where the file's own index reaches.
TEST(McIndexFile, ARecordingIndexedWhileGrowingPlaysFromThePasssIndexFile) {
    constexpr int kLongFrames = 560;
    TestFolder folder;
    const std::string finished = folder / "finished.mxf";
    const std::string growing = folder / "growing.mxf";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " +
        std::to_string(kLongFrames) + " -c:v mpeg2video -g 10 -bf 0 -pix_fmt yuv422p -f mxf " +
        readertest::Quote(finished);
    ASSERT_EQ(readertest::Run(command), 0) << command;
    const std::vector<uint8_t> bytes = ReadAll(finished);
    static const std::string kBodyPartition("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x03", 14);
    const std::string text(bytes.begin(), bytes.end());
    const size_t first_body = text.find(kBodyPartition);
    ASSERT_NE(first_body, std::string::npos);
    const size_t last_body = text.rfind(kBodyPartition);
    ASSERT_GT(last_body, first_body);
    WriteAll(growing, std::vector<uint8_t>(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(last_body + 30000)));
    DateAsBeingWritten(growing);

    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    std::vector<std::string> expected;
    {
        IKRMovieReader* reader = OpenAndPrepare(library, finished, 1);
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        kr::Error err;
        for (int i = 0; i < kLongFrames; ++i) {
            const VideoFrame frame = reader->GetFrameAndNext(err);
            ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << i;
            expected.push_back(PictureBytes(frame));
        }
    }

    // How far the copy reads, and how far its own index reaches.
    int64_t readable = 0;
    int64_t own_reach = 0;
    MeasureCopy(growing, readable, own_reach);
    ASSERT_GT(readable, own_reach + 10) << readable << " " << own_reach;

    IndexUpToTheLastPicture(growing, readable);
    const codecsdk::IndexFileContent written = codecsdk::ReadIndexFile(growing + ".idx");
    ASSERT_EQ(written.status, codecsdk::IndexFileContent::Status::Ok) << written.error;
    const auto listed = static_cast<int64_t>(written.entries.size());
    ASSERT_GT(listed, own_reach + 5) << listed << " " << own_reach;
    {
        OpenedDemuxer helped;
        OpenStandIn(helped, growing, INDEX_MODE_EXT_IDX_ONLY);
        ASSERT_EQ(helped.result, 0) << g_messages;
        EXPECT_EQ(Positionable(helped.demux), listed);
    }

    IKRMovieReader* reader = OpenAndPrepare(library, growing, 0);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    for (int64_t target = listed - 2; target >= own_reach; target -= 7) {
        ASSERT_TRUE(reader->SetPosition(target * 400'000, err)) << kr::ToString(err.GetFullText());
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_EQ(frame.status, kFrameDelivered) << "position " << target;
        EXPECT_EQ(frame.frameNumber, target);
        EXPECT_TRUE(PictureBytes(frame) == expected[static_cast<size_t>(target)]) << "position " << target;
    }
}

}  // namespace

namespace {

// A long-GOP MPEG-2 recording with B-frames caught while ffmpeg wrote it, indexed by the pass: the entries
// the pass lists beyond the file's own index are those the finished file's index holds, reordered pictures
// included.
TEST(McIndexFile, TheIndexingPassListsReorderedPicturesAsTheFinishedIndexDoes) {
    constexpr int kLongFrames = 400;
    TestFolder folder;
    const std::string finished = folder / "finished.mxf";
    const std::string growing = folder / "growing.mxf";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " +
        std::to_string(kLongFrames) +
        " -c:v mpeg2video -g 12 -bf 2 -flags +cgop -sc_threshold 1000000000 -pix_fmt yuv422p -f mxf - > " +
        readertest::Quote(finished);
    ASSERT_EQ(readertest::Run(command), 0) << command;
    const std::vector<uint8_t> bytes = ReadAll(finished);
    static const std::string kBodyPartition("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x03", 14);
    const std::string text(bytes.begin(), bytes.end());
    const size_t body = text.find(kBodyPartition);
    ASSERT_NE(body, std::string::npos);
    WriteAll(growing,
             std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(body + 60000)));
    DateAsBeingWritten(growing);

    int64_t readable = 0;
    int64_t own_reach = 0;
    MeasureCopy(growing, readable, own_reach);
    ASSERT_GT(readable, own_reach + 30) << readable << " " << own_reach;

    IndexUpToTheLastPicture(growing, readable);
    const codecsdk::IndexFileContent written = codecsdk::ReadIndexFile(growing + ".idx");
    ASSERT_EQ(written.status, codecsdk::IndexFileContent::Status::Ok) << written.error;
    const auto listed = static_cast<int64_t>(written.entries.size());
    // Every picture whose place is known: all but the last GOP's.
    EXPECT_GE(listed, readable - 12) << listed << " " << readable;

    mxfl::MXFFileReader index;
    ASSERT_EQ(index.Open(finished), mxfl::MXFFileReader::MXF_RESULT_SUCCESS);
    mxfl::EssenceReader* essence = index.GetEssenceReader();
    int reordered = 0;
    for (int64_t unit = own_reach; unit < listed; ++unit) {
        const codecsdk::IndexFileEntry& entry = written.entries[static_cast<size_t>(unit)];
        mxfl::EditUnitInfo expected;
        ASSERT_TRUE(essence->GetIndexTableHelper().GetEditUnit(unit, &expected)) << "entry " << unit;
        int64_t chunk_end = 0;
        EXPECT_EQ(static_cast<int64_t>(entry.offset),
                  essence->GetEssenceChunkHelper().GetFilePosition(expected.streamOffset, &chunk_end))
            << "entry " << unit;
        EXPECT_EQ(entry.flags, expected.flags) << "entry " << unit;
        EXPECT_EQ(entry.temporalOffset, expected.temporalOffset) << "entry " << unit;
        EXPECT_EQ(entry.keyFrameOffset, expected.keyFrameOffset) << "entry " << unit;
        reordered += entry.temporalOffset != 0 ? 1 : 0;
    }
    EXPECT_GT(reordered, 10);
}

}  // namespace
