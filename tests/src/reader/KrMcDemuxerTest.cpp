// The demuxer over the codec SDK's MXF demuxer: its name tables, the index-file mode each kind of file is
// opened in, the external file I/O's bounds, the wait on a recording that stopped growing, and the answers
// it gives where the SDK's records are out of range or would loop for ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ReaderTestSupport.h"
#include "SteppedDemuxer.h"
#include "TestFolder.h"
#include "mc/kr_mc_demuxer.h"

namespace {

using Reelkit::kr_mc_demuxer;
using Reelkit::MakeFourcc;

// The demuxer with its waits counted instead of slept, and the SDK's positioning answers scriptable.
class ProbedDemuxer : public readertest::Stepped<kr_mc_demuxer> {
public:
    // When set, every set-positions call answers these instead of asking the SDK.
    bool scripted = false;
    int64_t scriptedRefTime = 0;
    int64_t scriptedRefFrame = 0;
    int calls = 0;

    uint8_t IndexMode() const { return GetOpenSettings().bytes[kDemuxIndexMode]; }
    uint16_t PreviewRange() const {
        uint16_t value = 0;
        std::memcpy(&value, GetOpenSettings().bytes + kDemuxPreviewRange, sizeof value);
        return value;
    }
    mxf_dmux_stream_format& Stream(int32_t i) { return sdk_streams[static_cast<size_t>(i)]; }

protected:
    bool SetSdkPositions(int32_t parser, int64_t request, int32_t kind, bool precharge,
                         mxf_dmux_position& out) override {
        ++calls;
        if (!scripted) {
            return kr_mc_demuxer::SetSdkPositions(parser, request, kind, precharge, out);
        }
        out = mxf_dmux_position{};
        out.request = request;
        out.ref_time = scriptedRefTime;
        out.ref_frame = scriptedRefFrame < 0 ? request + 1 : scriptedRefFrame;
        return true;
    }
};

class McDemuxerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        complete = folder / "complete.mxf";
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i "
            "sine=r=48000:duration=2 -c:v mpeg2video -g 10 -bf 0 -pix_fmt yuv422p -c:a pcm_s16le -f mxf " +
            readertest::Quote(complete);
        ASSERT_EQ(readertest::Run(command), 0);
        std::ifstream in(complete, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Without its footer the file counts as a recording still being written.
        growing = folder / "growing.mxf";
        std::ofstream(growing, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 2 / 3));
        growingSize = static_cast<int64_t>(bytes.size() * 2 / 3);
    }

    static void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    TestFolder folder;
    std::string complete;
    std::string growing;
    int64_t growingSize = 0;
};

TEST(McDemuxerTables, NamesAndCodes) {
    EXPECT_STREQ(kr_mc_demuxer::IndexModeName(0), "INDEX_MODE_DEFAULT");
    EXPECT_STREQ(kr_mc_demuxer::IndexModeName(1), "INDEX_MODE_WRITE_IDX");
    EXPECT_STREQ(kr_mc_demuxer::IndexModeName(2), "INDEX_MODE_EXT_IDX_ONLY");
    EXPECT_STREQ(kr_mc_demuxer::IndexModeName(3), "INDEX_MODE Unknown");
    EXPECT_EQ(kr_mc_demuxer::FileFlagsToString(false, 4), "");
    EXPECT_EQ(kr_mc_demuxer::FileFlagsToString(true, 0), "");
    EXPECT_EQ(kr_mc_demuxer::FileFlagsToString(true, 4), " sequential_scan");
    EXPECT_EQ(kr_mc_demuxer::FileFlagsToString(true, 0x14), " sequential_scan|break_buffer");
    EXPECT_EQ(kr_mc_demuxer::FileFlagsToString(true, 0x1F),
              " default_flags|random_access|sequential_scan|break_buffer|no_buffered");

    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(771), "AVC-Intra 100 1080p or 1080i video");
    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(773), "AVC-Intra 100 1080p or 1080i video");
    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(1360), "VC3_720P _1250");
    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(1537), "ProRes422LT   ");
    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(1024), "");
    EXPECT_STREQ(kr_mc_demuxer::PictureCodingName(4), "Unknown PictureEssenceCoding");
    const struct {
        int32_t coding, type;
        uint32_t fourcc;
    } codings[] = {{771, 10, MakeFourcc("ai15")},
                   {773, 10, MakeFourcc("H264")},
                   {512, 3, MakeFourcc("MPG2")},
                   {520, 3, MakeFourcc("MX5P")},
                   {20, 20, MakeFourcc("DVH1")},
                   {0, 20, MakeFourcc("KRDV")},
                   {0, 2, 0}};
    for (const auto& test : codings) {
        EXPECT_EQ(kr_mc_demuxer::PictureCodingFourCC(test.coding, test.type), test.fourcc) << test.coding;
    }
    EXPECT_EQ(kr_mc_demuxer::FrameRateOfCode(3).num, 25);
    EXPECT_EQ(kr_mc_demuxer::FrameRateOfCode(0).num, 25);
    EXPECT_EQ(kr_mc_demuxer::FrameRateOfCode(9).num, 48);
    EXPECT_EQ(kr_mc_demuxer::FrameRateOfCode(1).den, 1001);
}

TEST_F(McDemuxerFiles, EachKindOfFileOpensInItsIndexMode) {
    const struct {
        const char* name;
        bool growingFile;
        bool indexFileBefore;
        bool forIndexing;
        uint8_t mode;
        bool indexFileAfter;
    } cases[] = {
        // A finished file ignores an index file beside it and leaves it alone.
        {"finished", false, true, false, INDEX_MODE_DEFAULT, true},
        // An unusable index file beside a growing file is refused; the file's own index serves.
        {"growing, useless index file", true, true, false, INDEX_MODE_DEFAULT, true},
        {"growing, no index file", true, false, false, INDEX_MODE_DEFAULT, false},
        // The indexing pass starts a fresh index file.
        {"growing, indexing", true, true, true, INDEX_MODE_WRITE_IDX, false},
    };
    for (const auto& test : cases) {
        const std::string path = test.growingFile ? growing : complete;
        const std::string index = path + ".idx";
        std::filesystem::remove(index);
        if (test.indexFileBefore) {
            WriteText(index, "not an index");
        }
        ProbedDemuxer demuxer;
        kr::Error err;
        MovieOpenParams open{};
        open.channelsPerGroup = 2;
        open.forIndexing = test.forIndexing;
        ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(path), open, err))
            << test.name << kr::ToString(err.GetFullText());
        EXPECT_TRUE(err.IsOk()) << test.name;
        EXPECT_EQ(demuxer.IndexMode(), test.mode) << test.name;
        EXPECT_EQ(demuxer.PreviewRange(), test.growingFile ? 100 : 0) << test.name;
        EXPECT_EQ(demuxer.GetIo().sdk.file_size,
                  static_cast<int64_t>(std::filesystem::file_size(path)))
            << test.name;  // both files are below the 10 MiB a growing file is first shown as
        EXPECT_EQ(demuxer.IsGrowing(), test.growingFile) << test.name;
        EXPECT_EQ(demuxer.GetFileName(), path) << test.name;
        EXPECT_EQ(std::filesystem::exists(index) && std::filesystem::file_size(index) == 12,
                  test.indexFileAfter)
            << test.name;
    }
}

TEST_F(McDemuxerFiles, AMissingFileGivesTheFileSystemsError) {
    ProbedDemuxer demuxer;
    kr::Error err;
    EXPECT_FALSE(demuxer.OpenFile(kr::MakeView(folder / "missing.mxf"), MovieOpenParams{}, err));
    EXPECT_EQ(err.GetCode().Value(), ENOENT);
    EXPECT_NE(kr::ToString(err.GetFullText()).find("missing.mxf"), std::string::npos);
    EXPECT_EQ(demuxer.GetSdkDemuxer(), nullptr);
}

TEST_F(McDemuxerFiles, FileIoSeeksNoFurtherThanTheAnnouncedSize) {
    ProbedDemuxer demuxer;
    kr::Error err;
    ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(complete), MovieOpenParams{}, err));
    auto& io = const_cast<Reelkit::ExternalIo&>(demuxer.GetIo());
    void* handle = nullptr;
    const std::wstring name = std::filesystem::path(complete).wstring();
    ASSERT_EQ(kr_mc_demuxer::IoOpenWide(&io, name.c_str(), &handle), 0);
    const size_t open_files = io.files.size();
    EXPECT_EQ(kr_mc_demuxer::IoSeek(&io, handle, io.sdk.file_size), 0);
    EXPECT_EQ(kr_mc_demuxer::IoSeek(&io, handle, io.sdk.file_size + 1), -1);
    EXPECT_EQ(kr_mc_demuxer::IoSeek(&io, handle, -1), -1);
    EXPECT_EQ(kr_mc_demuxer::IoSeek(&io, nullptr, 0), -1);
    uint8_t bytes[4];
    EXPECT_EQ(kr_mc_demuxer::IoSeek(&io, handle, 0), 0);
    EXPECT_EQ(kr_mc_demuxer::IoRead(&io, handle, bytes, 4), 4);
    EXPECT_EQ(bytes[0], 0x06);
    EXPECT_EQ(kr_mc_demuxer::IoRead(&io, nullptr, bytes, 4), -1);
    int unknown = 0;
    void* stranger = &unknown;
    kr_mc_demuxer::IoClose(&io, &stranger);
    EXPECT_EQ(stranger, nullptr);
    EXPECT_EQ(io.files.size(), open_files);
    kr_mc_demuxer::IoClose(&io, &handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(io.files.size(), open_files - 1);
}

// A recording that stops growing for the whole wait is taken as finished as it stands (its cut last package
// stays unread), and later pushes end at once.
TEST_F(McDemuxerFiles, PushFinishesARecordingThatStoppedGrowing) {
    ProbedDemuxer demuxer;
    kr::Error err;
    ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(growing), MovieOpenParams{}, err))
        << kr::ToString(err.GetFullText());
    const int32_t parser = demuxer.CreateParser(err);
    ASSERT_GT(parser, 0);
    StreamAttachRecord record{};
    record.streamIndex = 0;
    bufstream sink{};
    record.sink = &sink;
    ASSERT_TRUE(demuxer.AddStream(parser, record, err));
    EXPECT_TRUE(demuxer.IsGrowing());
    int pushes = 0;
    while (demuxer.Push(parser, err) > 0) {
        ++pushes;
    }
    EXPECT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    EXPECT_GT(pushes, 10);
    EXPECT_EQ(demuxer.waits, kr_mc_demuxer::kGrowRetries);
    EXPECT_FALSE(demuxer.IsGrowing());
    EXPECT_EQ(demuxer.Push(parser, err), 0);
    EXPECT_EQ(demuxer.waits, kr_mc_demuxer::kGrowRetries);
    demuxer.RemoveStream(parser, record);
    demuxer.DeleteParser(parser);
}

TEST_F(McDemuxerFiles, OutOfRangeAnswersInsteadOfReadsOutsideTheStreams) {
    ProbedDemuxer demuxer;
    kr::Error err;
    MovieOpenParams open{};
    open.channelsPerGroup = 2;
    ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(complete), open, err)) << kr::ToString(err.GetFullText());
    ASSERT_EQ(demuxer.GetStreamCount(), 2);
    EXPECT_EQ(demuxer.GetStreamFourCC(0), MakeFourcc("MPG2"));
    EXPECT_EQ(demuxer.GetFieldOrder(0), 1);
    for (const int32_t stream : {-1, 2, 31, 32, 1000}) {
        EXPECT_EQ(demuxer.GetFieldOrder(stream), 0) << stream;
        EXPECT_EQ(demuxer.GetStreamCodingName(stream), nullptr) << stream;
        EXPECT_EQ(demuxer.GetStreamFourCC(stream), 0u) << stream;
        EXPECT_FALSE(demuxer.IsVideoStream(stream) || demuxer.IsAudioStream(stream)) << stream;
        demuxer.GetVideoStreamFormatNative(stream, 0, err);
        EXPECT_EQ(kr::ToString(err.GetMessageText()), "index out of range.") << stream;
        const AudioInfo info = demuxer.GetAudioStreamInfoNative(stream, err);
        EXPECT_EQ(kr::ToString(err.GetMessageText()), "index out of range.") << stream;
        EXPECT_EQ(info.streamNumber, -1);
        EXPECT_EQ(info.sourceTrack, -1);
    }
    demuxer.GetAudioStreamFormatNative(0, err);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "stream is not audio stream");

    AudioInfo info = demuxer.GetAudioStreamInfoNative(1, err);
    ASSERT_TRUE(err.IsOk());
    EXPECT_EQ(Reelkit::LoadAudioInfoDetails(info).duration, 20'000'000);
    EXPECT_EQ(Reelkit::LoadAudioInfoDetails(info).samples, 96000);
    // A descriptor without a sample rate has no duration, rather than an infinite one.
    static_cast<mxf_dmux_audio_descriptor*>(demuxer.Stream(1).descriptor)->samples_per_sec = 0;
    info = demuxer.GetAudioStreamInfoNative(1, err);
    ASSERT_TRUE(err.IsOk());
    EXPECT_EQ(Reelkit::LoadAudioInfoDetails(info).duration, 0);
}

TEST_F(McDemuxerFiles, PositionSearchesEndWhenTheSdkKeepsAnsweringTheSame) {
    ProbedDemuxer demuxer;
    kr::Error err;
    ASSERT_TRUE(demuxer.OpenFile(kr::MakeView(complete), MovieOpenParams{}, err));
    const int32_t parser = demuxer.CreateParser(err);
    ASSERT_GT(parser, 0);

    // Real answers first: sound at 1 s starts at 1 s, a picture's key frame is at or before it.
    EXPECT_EQ(demuxer.SetPositions(parser, 10'000'000, 0, 0, err), 10'000'000);
    EXPECT_EQ(demuxer.SetPositions(parser, 0, 0, 0, err), 0);
    const Reelkit::KeyFramePosition key = demuxer.GetKeyFramePosition(parser, 0, 13 * 400'000, 0, err);
    ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    EXPECT_EQ(key.referenceTime, 10 * 400'000);
    demuxer.SetPositions(parser, 0, 0, 2, err);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "invalid positioning type.");

    // An SDK that places sound later than asked however early the request: the search stops at the
    // start of the file.
    demuxer.scripted = true;
    demuxer.scriptedRefTime = 27'000'000 * 5;
    demuxer.calls = 0;
    EXPECT_EQ(demuxer.SetPositions(parser, 10'000'000, 0, 0, err), 50'000'000);
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(demuxer.calls, 26);  // 1 s back to 0 in 25 steps of a frame, then the request for 0

    // An SDK whose reference frame is always after the picture asked for: the key-frame search gives up.
    demuxer.scriptedRefFrame = -1;
    demuxer.calls = 0;
    demuxer.GetKeyFramePosition(parser, 0, 20 * 400'000, 0, err);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "invalid video position.");
    EXPECT_LT(demuxer.calls, 100);
    demuxer.DeleteParser(parser);
}

}  // namespace
