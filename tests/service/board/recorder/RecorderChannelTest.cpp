// Recordings made through the channel's recorder commands on a stepped virtual board: start
// and stop on the frames asked for, every captured frame written once and in order, a split
// between two files, a slow writer, a stalled input, and failures that end a recording at once.

#include <fstream>

#include "RecorderBench.h"

namespace recorder_test {
namespace {

class RecorderChannel : public RecorderBench {
protected:
    void SetUp() override { config.rec_stop_timeout_sec = 3; }

    // A recording on recorder `target` from frame `start`, answered.
    void Recording(int target, const std::string& name, int64_t start, int64_t duration = 0) {
        Cued(target, name, duration);
        const std::string id = "start-" + name;
        Send(StartAt(id, target, TimeOf(start)));
        // The board moves on just past the start frame; the capture finds it there.
        if (NowFrame() <= start) {
            Step(static_cast<int>(start + 1 - NowFrame()));
        }
        ASSERT_TRUE(PassUntil([&] { return !StatusOf(id).empty(); }));
        ASSERT_EQ(StatusOf(id), "Ok") << AnswerOf(id);
    }

    // Frames the recorder has read from the board: recorded and dropped.
    int64_t FramesTaken(int target) {
        int64_t dropped = 0;
        const int64_t recorded = recorder[target]->GetDuration(dropped);
        return (recorded + dropped) / kFrame;
    }

    // Waits until the recorder has read every frame from `start` up to the newest, so that a
    // stop "now" finds them recorded.
    void CatchUp(int target, int64_t start) {
        ASSERT_TRUE(PassUntil([&] { return FramesTaken(target) >= NowFrame() - start + 1; }));
    }

    // Every frame of the file: its number counts from 0, its sound (stamped with frame and
    // channel) came in before its picture, one sound frame per channel.
    static void ExpectWholeFrames(const WriterRecord& file, int32_t channels) {
        ASSERT_EQ(file.audio.size(), file.video.size() * channels);
        ASSERT_EQ(file.order.size(), file.video.size() * (channels + 1));
        for (size_t i = 0; i < file.video.size(); ++i) {
            EXPECT_EQ(file.video[i].frameNumber, static_cast<int64_t>(i));
            ASSERT_TRUE(file.video[i].stamp);
            const int64_t frame = file.video[i].stamp->frame;
            for (int32_t c = 0; c < channels; ++c) {
                const WrittenAudio& audio = file.audio[i * channels + c];
                EXPECT_EQ(file.order[i * (channels + 1) + c], 'a');
                EXPECT_EQ(audio.stream, c + 1);
                EXPECT_EQ(audio.samples, 1920);
                EXPECT_EQ(audio.firstSample, hbsdk::StampedSample(frame, c)) << "frame " << frame;
                EXPECT_EQ(audio.lastSample, hbsdk::StampedSample(frame, c));
            }
            EXPECT_EQ(file.order[i * (channels + 1) + channels], 'v');
        }
    }

    static std::streamoff FileSize(const std::string& path) {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        return file ? static_cast<std::streamoff>(file.tellg()) : -1;
    }
};

TEST_F(RecorderChannel, RecordsFromTheStartFrameUpToTheStopFrame) {
    Start();
    Step(100);
    Cued(0, "take");
    const int64_t start = NowFrame() + 10;
    Send(StartAt("start", 0, TimeOf(start)));
    ASSERT_TRUE(StepUntilAnswered("start", 40));
    EXPECT_EQ(StatusOf("start"), "Ok");
    Send(StopAt("stop", 0, TimeOf(start + 50)));
    ASSERT_TRUE(StepUntilAnswered("stop", 80));
    EXPECT_EQ(StatusOf("stop"), "Ok") << AnswerOf("stop");

    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    const WriterRecord& file = files[0];
    EXPECT_EQ(StampsOf(file), Run(start, 50));
    ExpectWholeFrames(file, 4);
    EXPECT_GE(file.completions, 1);

    // The profile and the input's format, as the writer was asked for them.
    EXPECT_EQ(file.fileName, (folder.Path() / "take.mxf").string());
    EXPECT_EQ(file.format, "write_index=0");
    EXPECT_EQ(file.options, "profile=XDCAM_HD_422_1920");
    EXPECT_EQ(file.metadata, "author=Tarnwell-Vrd");
    EXPECT_EQ(file.codec, "mpeg2video");
    EXPECT_EQ(file.codecOptions, "preset=XDCAM_HD_422_1920");
    EXPECT_EQ(file.videoFormat.width, 64);
    EXPECT_EQ(file.videoFormat.height, 36);
    EXPECT_EQ(file.videoFormat.rateNum, 25);
    EXPECT_EQ(file.videoFormat.rateDen, 1);
    EXPECT_EQ(file.videoFormat.pixelFormat, 0);
    EXPECT_EQ(file.videoFormat.fieldOrder, kFieldOrderTopFirst);
    EXPECT_EQ(file.videoFormat.aspectNum, 16);
    EXPECT_EQ(file.videoFormat.aspectDen, 9);
    ASSERT_EQ(file.audioFormats.size(), 4u);
    for (size_t i = 0; i < file.audioFormats.size(); ++i) {
        EXPECT_EQ(file.audioFormats[i].channels, 1);
        EXPECT_EQ(file.audioFormats[i].sampleRate, 48000);
        EXPECT_EQ(file.audioFormats[i].channelLayout, 4);
        EXPECT_EQ(file.audioFormats[i].sampleFormat, kSampleFormatFloat);
        EXPECT_EQ(file.audioCodecOptions[i], "bit_rate=160'000;aac_ltp=1");
    }
    // The movie stays; the index file beside it goes.
    EXPECT_EQ(FileSize(file.fileName), 50 * 16);
    EXPECT_FALSE(std::filesystem::exists(file.fileName + ".idx"));
}

TEST_F(RecorderChannel, ACuedDurationEndsTheRecordingByItself) {
    Start();
    Step(100);
    const int64_t start = NowFrame() + 5;
    Recording(0, "timed", start, 30 * kFrame);
    Step(static_cast<int>(start + 30 - NowFrame()) + 2);
    ASSERT_TRUE(PassUntil([&] { return recorder[0]->GetState() == 7; }));
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(StampsOf(files[0]), Run(start, 30));
    ExpectWholeFrames(files[0], 4);
}

TEST_F(RecorderChannel, AStartInThePastBeginsWithTheFrameOfThatTime) {
    Start();
    Step(100);
    const int64_t start = NowFrame() - 6;
    Recording(0, "late", start);
    Step(10);
    CatchUp(0, start);
    Send(StopAt("stop", 0, 0));
    ASSERT_TRUE(StepUntilAnswered("stop", 10));
    EXPECT_EQ(StatusOf("stop"), "Ok");
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_FALSE(files[0].video.empty());
    EXPECT_EQ(StampsOf(files[0]), Run(start, static_cast<int64_t>(files[0].video.size())));
}

TEST_F(RecorderChannel, ASplitContinuesInTheNextFileWithoutLosingOrDoublingAFrame) {
    Start();
    Step(100);
    const int64_t start = NowFrame() + 5;
    Recording(0, "part1", start);
    Step(20);
    Cued(1, "part2");
    const int64_t split = NowFrame() + 30;
    Send(StopAt("stop1", 0, TimeOf(split)));
    // The second file is asked to start now: it waits for the end of the first.
    Send(StartAt("start2", 1, TimeOf(NowFrame())));
    ASSERT_TRUE(StepUntilAnswered("stop1", 60));
    EXPECT_EQ(StatusOf("stop1"), "Ok");
    ASSERT_TRUE(StepUntilAnswered("start2", 20));
    EXPECT_EQ(StatusOf("start2"), "Ok") << AnswerOf("start2");
    Step(20);
    CatchUp(1, split);
    Send(StopAt("stop2", 1, 0));
    ASSERT_TRUE(StepUntilAnswered("stop2", 20));

    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(StampsOf(files[0]), Run(start, split - start));
    const std::vector<int64_t> second = StampsOf(files[1]);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second, Run(split, static_cast<int64_t>(second.size())));
    ExpectWholeFrames(files[0], 4);
    ExpectWholeFrames(files[1], 4);
}

TEST_F(RecorderChannel, ASlowWriterMakesTheCaptureWaitAndTheGapIsCountedAsDropped) {
    // One second of FIFO (25 frames) and one second of board history: here the test lets the
    // capture catch up with each frame, so that only the held writer loses frames.
    Start(RecordingBoard(25));
    Step(100);
    studio.Hold(true);
    const int64_t start = NowFrame() + 2;
    Recording(0, "slow", start);
    // The capture fills the FIFO while the writer is held, then waits; the board moves on.
    while (NowFrame() < start + 30) {
        Step(1);
        const int64_t expected = std::min<int64_t>(NowFrame() - start + 1, 25);
        ASSERT_TRUE(PassUntil([&] { return FramesTaken(0) >= expected; }));
    }
    EXPECT_EQ(FramesTaken(0), 25);
    Step(40);
    const int64_t resumed = NowFrame() - 24;
    studio.Hold(false);
    // Once the writer takes frames again the capture goes on with the oldest frame the board holds.
    ASSERT_TRUE(PassUntil([&] { return FramesTaken(0) == NowFrame() - start + 1; }));
    for (int i = 0; i < 5; ++i) {
        Step(1);
        ASSERT_TRUE(PassUntil([&] { return FramesTaken(0) == NowFrame() - start + 1; }));
    }
    Send(StopAt("stop", 0, 0));
    ASSERT_TRUE(PassUntil([&] { return !StatusOf("stop").empty(); }));
    EXPECT_EQ(StatusOf("stop"), "Ok") << AnswerOf("stop");

    int64_t dropped = 0;
    const int64_t recorded = recorder[0]->GetDuration(dropped);
    EXPECT_EQ(dropped, (resumed - (start + 25)) * kFrame);
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<int64_t> stamps = StampsOf(files[0]);
    ASSERT_EQ(static_cast<int64_t>(stamps.size()) * kFrame, recorded);
    ASSERT_GT(stamps.size(), 25u);
    EXPECT_EQ(std::vector<int64_t>(stamps.begin(), stamps.begin() + 25), Run(start, 25));
    EXPECT_EQ(std::vector<int64_t>(stamps.begin() + 25, stamps.end()),
              Run(resumed, static_cast<int64_t>(stamps.size()) - 25));
    ExpectWholeFrames(files[0], 4);
    EXPECT_TRUE(Logged("CHBRecorder::CaptureWorkLocal drop "));
}

TEST_F(RecorderChannel, AStalledInputLosesItsFramesAndTheRecordingEndsWhereItWasPlanned) {
    Start();
    Step(100);
    const int64_t start = NowFrame() + 2;
    Recording(0, "stall", start, 60 * kFrame);
    Step(10);
    board->StallInput("Cam", true);
    const int64_t stalledAfter = NowFrame();
    Step(20);
    board->StallInput("Cam", false);
    Step(static_cast<int>(start + 60 - NowFrame()) + 2);
    ASSERT_TRUE(PassUntil([&] { return recorder[0]->GetState() == 7; }));

    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    // The frames the input never made are missing, and the file ends on the planned frame.
    const std::vector<int64_t> stamps = StampsOf(files[0]);
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.front(), start);
    EXPECT_EQ(stamps.back(), start + 59);
    int64_t gaps = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_GT(stamps[i], stamps[i - 1]);
        gaps += stamps[i] - stamps[i - 1] - 1;
    }
    EXPECT_GE(gaps, 19);
    EXPECT_LE(stalledAfter - start, 60);
    ExpectWholeFrames(files[0], 4);
    int64_t dropped = 0;
    const int64_t recorded = recorder[0]->GetDuration(dropped);
    EXPECT_EQ(dropped, gaps * kFrame);
    EXPECT_EQ(recorded + dropped, 60 * kFrame);
}

TEST_F(RecorderChannel, ACaptureFailingBeforeItsFirstFrameEndsTheRecordingAtOnce) {
    Start();
    Step(100);
    board->AddFault({"Cam", "HBReadVideoFrameDataExI", 0, -1, com::E_FAIL});
    const int64_t start = NowFrame() + 2;
    Cued(0, "broken");
    Send(StartAt("start", 0, TimeOf(start)));
    Step(3);
    // Nothing waits for a stop: the file is completed, the capture is over and the channel knows.
    ASSERT_TRUE(PassUntil([&] { return !recorder[0]->IsCapturing(); }));
    EXPECT_EQ(recorder[0]->GetState(), 8);
    ASSERT_TRUE(PassUntil([&] { return recorders[0].nState == eRec_Error; }));
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].completions, 1);
    EXPECT_TRUE(files[0].video.empty());
    // A movie without a frame is removed.
    EXPECT_FALSE(std::filesystem::exists(files[0].fileName));
}

TEST_F(RecorderChannel, AWriterThatFailsEndsTheRecordingWithAnError) {
    Start();
    Step(100);
    studio.failVideoAt = 5;
    const int64_t start = NowFrame() + 2;
    Recording(0, "refused", start);
    Step(20);
    ASSERT_TRUE(PassUntil([&] { return !recorder[0]->IsCapturing(); }));
    EXPECT_EQ(recorder[0]->GetState(), 8);
    ASSERT_TRUE(PassUntil([&] { return recorders[0].nState == eRec_Error; }));
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(StampsOf(files[0]), Run(start, 5));
    EXPECT_GE(files[0].completions, 1);
    EXPECT_TRUE(Logged("CHBRecorder::WriterWorkLocal Exception on WriteFrameVideo(5)"));
    EXPECT_TRUE(Logged("WITH ERROR"));
}

TEST_F(RecorderChannel, AStopThatHangsHandsTheSlotToAFreshRecorderAndTheOldFileStillCloses) {
    Start();
    Step(100);
    const int64_t start = NowFrame() + 2;
    Recording(0, "hung", start);
    studio.Hold(true);
    Step(10);
    CatchUp(0, start);
    const std::shared_ptr<IRecorder> hung = recorder[0];
    Send(StopAt("stop", 0, 0));
    ASSERT_TRUE(StepUntilAnswered("stop", 5 * 25));
    EXPECT_EQ(StatusOf("stop"), "Error");
    EXPECT_TRUE(Logged("in deadlock"));
    EXPECT_TRUE(hung->IsCapturing());
    studio.Hold(false);
    ASSERT_TRUE(PassUntil([&] { return Logged("Recorder finish deadlocked file NOW"); }));
    const std::vector<WriterRecord> files = studio.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(files[0].completions, 1);

    // The slot records again with its new object.
    recorder[0].reset();
    const int64_t next = NowFrame() + 2;
    Recording(0, "after", next);
    Step(5);
    // The new object is the channel's own: its file shows how far it got.
    ASSERT_TRUE(PassUntil([&] { return studio.Files().size() == 2 && studio.Files()[1].video.size() >= 5; }));
    Send(StopAt("stop2", 0, 0));
    ASSERT_TRUE(StepUntilAnswered("stop2", 20));
    EXPECT_EQ(StatusOf("stop2"), "Ok");
    ASSERT_EQ(studio.Files().size(), 2u);
    EXPECT_EQ(StampsOf(studio.Files()[1]).front(), next);
}

TEST_F(RecorderChannel, TheMarkerFileStandsBesideTheMovieWhileItIsRecorded) {
    config.use_wrec = true;
    Start();
    Step(100);
    const std::string marker = (folder.Path() / "marked.mxf").string() + ".wrec";
    Recording(0, "marked", NowFrame() + 2);
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::ifstream stamp(marker);
    std::string text;
    std::getline(stamp, text);
    EXPECT_EQ(text.size(), 19u) << text;  // "yyyy-mm-dd hh:mm:ss"
    Send(StopAt("stop", 0, 0));
    ASSERT_TRUE(StepUntilAnswered("stop", 10));
    EXPECT_EQ(StatusOf("stop"), "Ok");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RecorderChannel, AMarkerRefreshedByAnotherRecorderRefusesTheStart) {
    config.use_wrec = true;
    Start();
    Step(100);
    const std::string marker = (folder.Path() / "taken.mxf").string() + ".wrec";
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::ofstream(marker) << text;
    Cued(0, "taken");
    Send(StartAt("start", 0, TimeOf(NowFrame() + 2)));
    ASSERT_TRUE(StepUntilAnswered("start", 10));
    EXPECT_EQ(StatusOf("start"), "Error");
    EXPECT_EQ(recorder[0]->GetState(), 8);
    EXPECT_TRUE(Logged("was modified"));
}

}  // namespace
}  // namespace recorder_test
