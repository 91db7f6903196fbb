// A recording still being written, played through the library's binary contract as the service plays it:
// the bytes of an ffmpeg-written MXF file reach the disk in pieces while the reader plays it, and every
// picture matches the one the reader shows from the finished file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

constexpr int kFrames = 560;
constexpr int32_t kMxfDemuxer = 1;  // the service's

using readertest::OpenAndPrepare;
using readertest::PictureBytes;

TEST(McReaderGrowing, PlaysARecordingWhileItIsWrittenToItsFooter) {
    readertest::Library library;
    ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    TestFolder folder;
    const std::string finished = (folder.Path() / "finished.mxf").string();
    const std::string growing = (folder.Path() / "growing.mxf").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " + std::to_string(kFrames) +
        " -c:v mpeg2video -g 10 -bf 0 -pix_fmt yuv422p -f mxf " + readertest::Quote(finished);
    ASSERT_EQ(readertest::Run(command), 0) << command;

    std::vector<std::string> expected;
    {
        IKRMovieReader* reader = OpenAndPrepare(library, finished, kMxfDemuxer);
        ASSERT_NE(reader, nullptr);
        readertest::Releaser<IKRMovieReader> release{reader};
        kr::Error err;
        for (int i = 0; i < kFrames; ++i) {
            const VideoFrame frame = reader->GetFrameAndNext(err);
            ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << i;
            expected.push_back(PictureBytes(frame));
        }
    }

    // The writer: the file up to its second body partition (the first index), then the rest in pieces.
    std::ifstream in(finished, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::string kBodyPartition("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x03", 14);
    const size_t first_body = bytes.find(kBodyPartition);
    ASSERT_NE(first_body, std::string::npos);
    const size_t second_body = bytes.find(kBodyPartition, first_body + 1);
    ASSERT_NE(second_body, std::string::npos);
    const size_t first_part = second_body + 4096;
    {
        std::ofstream out(growing, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(first_part));
    }
    static const std::string kFooterPartition("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04", 14);
    const size_t footer = bytes.find(kFooterPartition);
    ASSERT_NE(footer, std::string::npos);
    std::atomic<bool> stop{false};
    // The footer is written only once the reader has opened the recording and said whether it grows: a
    // reader that a loaded machine holds up would otherwise open a finished file.
    std::atomic<bool> opened{false};
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        for (size_t at = first_part; at < bytes.size() && !stop.load();) {
            while (at >= footer && !opened.load() && !stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t piece =
                std::min<size_t>({4096, bytes.size() - at, at < footer ? footer - at : 4096});
            out.write(bytes.data() + at, static_cast<std::streamsize>(piece));
            out.flush();
            at += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // A failed check ends the test with the writer stopped and joined.
    struct StopsTheWriter {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopsTheWriter() {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } stops_the_writer{stop, writer};

    IKRMovieReader* reader = OpenAndPrepare(library, growing, kMxfDemuxer);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    int delivered = 0;
    bool saw_growing = reader->GetInfo(err).growing;
    opened = true;
    while (delivered < kFrames) {
        saw_growing = saw_growing || reader->GetInfo(err).growing;
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        if (frame.status == kFrameNotReady)
            continue;  // the same frame again once it is written
        ASSERT_EQ(frame.status, kFrameDelivered) << "frame " << delivered;
        ASSERT_EQ(frame.frameNumber, delivered);
        ASSERT_TRUE(PictureBytes(frame) == expected[static_cast<size_t>(delivered)]) << "frame " << delivered;
        ++delivered;
    }
    writer.join();
    EXPECT_TRUE(saw_growing);
    // The footer is there: the file is finished at its final duration.
    const MovieInfo info = reader->GetInfo(err);
    EXPECT_FALSE(info.growing);
    EXPECT_EQ(info.durationFrames, kFrames);
    EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameMarkOut);
}

}  // namespace
