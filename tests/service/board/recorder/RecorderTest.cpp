// The recorder object on its own, on a stepped virtual board with a recording writer: how it
// is made, what it prepares, its answers before and after a recording, and its edge cases.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeptLogger.h"
#include "RecorderBench.h"
#include "TestBoardOptions.h"
#include "WaitUntil.h"
#include "board/RecorderProfiles.h"

namespace recorder_test {
namespace {

// Test base in which nothing exists until a test calls Make. The logger, folder and studio last
// for the whole test, so log lines and file records pile up when Make is called several times.
// Members are destroyed in reverse order of declaration, so the recorder, declared last, goes
// before the board and the studio it works with.
class Recorder : public ::testing::Test {
protected:
    // Create may give back null and Make does not check it, so a test that may meet this asserts
    // the recorder itself. A test that calls Make in a loop resets the recorder first, so that the
    // old one is gone before its board is replaced.
    void Make(const hbsdk::BoardConfig& config = RecordingBoard(), sRecorderSettings settings = {}) {
        clock = std::make_shared<hbsdk::SteppedClock>();
        board = std::make_unique<hbsdk::VirtualBoard>(config, clock, testboard::OptionsFromEnvironment());
        registrations = board->Register();
        // Gives the board a past before the recorder is made. The capture history test leans on
        // this: a board history of 1000 still gives only 95 frames there.
        board->StepFrames(100);
        // The default is lower case while the board calls its input "MAIN", so tests that name no
        // input also depend on the name being matched regardless of case.
        if (settings.inputName.empty()) {
            settings.inputName = "main";
        }
        recorder = HBRecorder::Create(settings, WritersOf(studio), logger);
    }

    int64_t Now() { return board->FrameTime("MAIN", board->ShowFrame("MAIN")); }
    int64_t TimeOf(int64_t frame) { return board->FrameTime("MAIN", frame); }
    // The input's newest frame: the output's clock runs on the same grid.
    int64_t NowFrame() { return board->ShowFrame("MAIN"); }

    // The recorder's threads work behind the board: a test waits for what it then checks.
    template <typename Condition>
    static ::testing::AssertionResult WaitFor(Condition condition) {
        return testwait::Until(condition, "the recorder's threads");
    }

    // A writer held by a failed test must not keep the recorder's close waiting.
    void TearDown() override { studio.Hold(false); }

    std::shared_ptr<KeptLogger> logger = std::make_shared<KeptLogger>();
    TestFolder folder;
    WriterStudio studio;
    std::shared_ptr<hbsdk::SteppedClock> clock;
    std::unique_ptr<hbsdk::VirtualBoard> board;
    std::vector<com::ClassRegistration> registrations;
    std::shared_ptr<IRecorder> recorder;
};

TEST(RecorderProfiles, NamesSelectTheirRowExactlyAndAnythingElseTheFirst) {
    // Index 0 is both the first row's own answer and the fallback. The lower-case name and
    // "XDCAM_HD_422", which is the start of two real names, both give 0, so neither case folding
    // nor a prefix counts as a match.
    const std::vector<std::pair<std::string, int>> cases = {
        {"AVC_INTRA_100", 0},
        {"AVC_INTRA_50", 1},
        {"XDCAM_HD_422_1920", 2},
        {"XDCAM_HD_422_1280", 3},
        {"xdcam_hd_422_1280", 0},
        {"XDCAM_HD_422", 0},
        {"", 0},
    };
    for (const auto& [name, index] : cases) {
        EXPECT_EQ(GetRecProfileIndex(name), index) << name;
    }
    // A lookup by index falls back the other way from a lookup by name: 7 is past the end and
    // gives the last row, index 3, not the first.
    EXPECT_EQ(RecorderProfileAt(7).name, "XDCAM_HD_422_1280");
}

TEST_F(Recorder, AProfileIndexBeyondTheTableTakesTheLastRow) {
    sRecorderSettings settings;
    settings.profileIndex = 9;
    Make(RecordingBoard(), settings);
    ASSERT_TRUE(recorder);
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "a.mxf", 0), 0);
    // The writer's record appears with PrepareFile already, so the chosen profile can be checked
    // without a start.
    ASSERT_EQ(studio.Files().size(), 1u);
    EXPECT_EQ(studio.Files()[0].options, "profile=XDCAM_HD_422_1280");
    EXPECT_EQ(studio.Files()[0].codec, "mpeg2video");
    // The log must show the index after it was limited, 3, and not the 9 that was asked for.
    EXPECT_NE(logger->Text().find("CHBRecorder::Init recorder with profile[3] 'XDCAM_HD_422_1280'"),
              std::string::npos);
}

// The stream count is the smallest of twice the stereo pairs, the board's channels and 16, with
// zero pairs counting as one. So 0 pairs on 4 channels give 2, 2 pairs on 3 channels give 3, and
// 10 pairs on 20 channels give 16.
TEST_F(Recorder, OneMonoStreamPerChannelUpToTwiceTheStereoPairsAndTheBoardsChannels) {
    struct Case {
        uint16_t stereo;
        int32_t boardChannels;
        size_t streams;
    };
    for (const Case& c : std::vector<Case>{{0, 4, 2}, {2, 3, 3}, {1, 0, 0}, {10, 20, 16}}) {
        sRecorderSettings settings;
        settings.stereoCount = c.stereo;
        Make(RecordingBoard(1000, c.boardChannels), settings);
        ASSERT_TRUE(recorder);
        ASSERT_EQ(recorder->PrepareFile(folder.Path() / "s.mxf", 0), 0);
        // The studio still holds the files of the earlier cases, so this case's file is the last
        // one.
        EXPECT_EQ(studio.Files().back().audioFormats.size(), c.streams)
            << "stereo " << c.stereo << " channels " << c.boardChannels;
        recorder.reset();
    }
    EXPECT_NE(logger->Text().find("20 sound channels asked, 16 recorded"), std::string::npos);
}

TEST_F(Recorder, APictureOnlyRecordingWritesNoSound) {
    Make(RecordingBoard(1000, 0));
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "mute.mxf", 0), 0);
    ASSERT_EQ(recorder->Start(TimeOf(NowFrame() + 1), 0), 0);
    for (int i = 0; i < 6; ++i) {
        board->StepFrames(1);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 5; }));
    // A stop at once ends at what is recorded by then: the capture thread must have taken a frame.
    ASSERT_TRUE(WaitFor([&] { return !studio.Files().empty() && !studio.Files()[0].video.empty(); }));
    recorder->Stop(0);
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 7; }));
    // A copy taken after state 7, so both checks below look at one finished record.
    const WriterRecord file = studio.Files()[0];
    EXPECT_FALSE(file.video.empty());
    EXPECT_TRUE(file.audio.empty());
}

TEST_F(Recorder, CreationFailsWithoutItsInputOrWithoutTheLibrary) {
    struct Case {
        std::string input;
        bool library;
        std::string line;
    };
    hbsdk::BoardConfig unplaced = RecordingBoard();
    // Moves one video source away so that the name "MAIN" is still found as a title target but has
    // no capture object, which separates error #7 from error #5.
    unplaced.videoSources[1].locationSecond = 5;
    const std::vector<std::pair<Case, hbsdk::BoardConfig>> cases = {
        {{"Nowhere", true, "CHBRecorder::Init #5 ERROR - No title target 'Nowhere'"}, RecordingBoard()},
        {{"MAIN", true, "CHBRecorder::Init #7 ERROR - No capture object for 'MAIN'"}, unplaced},
        {{"MAIN", false, "CHBRecorder::Init #11 ERROR - No library KRMovieWriter !!!"}, RecordingBoard()},
    };
    for (const auto& [c, config] : cases) {
        // The board is built here and not through Make, because Make always passes a working
        // writer factory and the last case needs one that fails.
        auto board2 = std::make_unique<hbsdk::VirtualBoard>(config, std::make_shared<hbsdk::SteppedClock>(),
                                                            testboard::OptionsFromEnvironment());
        const auto registered = board2->Register();
        sRecorderSettings settings;
        settings.inputName = c.input;
        MovieWriterFactory writers = WritersOf(studio);
        if (!c.library) {
            // The factory itself can be called; it is the null writer it returns that the recorder
            // must report as a missing library.
            writers = [] { return nullptr; };
        }
        EXPECT_FALSE(HBRecorder::Create(settings, writers, logger)) << c.line;
        EXPECT_NE(logger->Text().find(c.line), std::string::npos) << c.line;
    }
}

// Walks through the states: 1 when created, 3 when prepared and 0 when closed. Other tests see 5
// while recording, 6 while stopping and 7 when done. A refused call returns 10, an accepted one 0.
TEST_F(Recorder, CallsOutOfTurnAreRefused) {
    Make();
    EXPECT_EQ(recorder->GetState(), 1);
    EXPECT_EQ(recorder->Start(Now(), 0), 10);
    // A stop with nothing prepared changes nothing.
    EXPECT_EQ(recorder->Stop(0), 0);
    EXPECT_EQ(recorder->GetState(), 1);
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "x.mxf", 0), 0);
    EXPECT_EQ(recorder->GetState(), 3);
    ASSERT_EQ(recorder->Start(Now() + kFrame, 0), 0);
    // The board has not been stepped, so the first start is still waiting for its frame; a second
    // start is refused even then.
    EXPECT_EQ(recorder->Start(Now() + kFrame, 0), 10);
    recorder->Close();
    EXPECT_EQ(recorder->GetState(), 0);
    EXPECT_EQ(recorder->PrepareFile(folder.Path() / "y.mxf", 0), 10);
}

TEST_F(Recorder, AStopBeforeTheFirstFrameEndsWithAnEmptyFileRemoved) {
    Make();
    const std::filesystem::path path = folder.Path() / "never.mxf";
    ASSERT_EQ(recorder->PrepareFile(path, 0), 0);
    // The start lies 50 frames ahead and the board is never stepped, so no frame can reach the
    // recording before the stop.
    ASSERT_EQ(recorder->Start(TimeOf(NowFrame() + 50), 0), 0);
    // Proves that the file was there, so that its absence at the end means it was removed and not
    // that it was never made.
    EXPECT_TRUE(std::filesystem::exists(path));
    recorder->Stop(0);
    EXPECT_EQ(recorder->GetState(), 6);
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 7; }));
    EXPECT_FALSE(recorder->IsCapturing());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The writer is completed once even though it got no picture.
    EXPECT_EQ(studio.Files()[0].completions, 1);
}

TEST_F(Recorder, AStartBetweenTwoFramesTakesTheEarlierOne) {
    Make();
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "mid.mxf", 0), 0);
    const int64_t frame = NowFrame() + 3;
    // With 100 as the newest frame, the start falls at 103.5 and the first picture in the file
    // must carry frame 103.
    ASSERT_EQ(recorder->Start(TimeOf(frame) + kFrame / 2, 0), 0);
    for (int i = 0; i < 8; ++i) {
        board->StepFrames(1);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 5; }));
    // The capture thread works behind the board: stop once the first picture reached the writer.
    ASSERT_TRUE(WaitFor([&] { return !studio.Files().empty() && !studio.Files()[0].video.empty(); }));
    recorder->Stop(0);
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 7; }));
    const WriterRecord file = studio.Files()[0];
    ASSERT_FALSE(file.video.empty());
    EXPECT_EQ(file.video[0].stamp->frame, frame);
}

// Recorder time is board time plus the offset, both in the answers it gives and in the start it is
// given.
TEST_F(Recorder, TimesCarryTheOffsetAndTheStopTimeFollowsTheLimit) {
    sRecorderSettings settings;
    settings.timeOffsetMs = 200;  // five frames
    settings.startTimecode = "10:20:30";
    Make(RecordingBoard(), settings);
    const int64_t offset = 5 * kFrame;
    EXPECT_EQ(recorder->GetCurrentTime(), TimeOf(NowFrame()) + offset);
    int64_t boardTime = 0;
    int64_t timeOfDay = 0;
    ASSERT_TRUE(recorder->GetTime(boardTime, timeOfDay));
    EXPECT_EQ(boardTime, TimeOf(NowFrame()) + offset);
    // Until a recording is under way there is no stop time, and the answer is 0.
    EXPECT_EQ(recorder->GetStopTime(), 0);

    // The length limit is set with the file, before the start is known; the stop time can only
    // follow from both.
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "off.mxf", 40 * kFrame), 0);
    // A start given in recorder time begins with the board frame five frames earlier.
    const int64_t start = NowFrame() + 2;
    ASSERT_EQ(recorder->Start(TimeOf(start) + offset, 123), 0);
    for (int i = 0; i < 5; ++i) {
        board->StepFrames(1);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 5; }));
    // The stop time is the first frame not recorded: a start at frame S takes S to S + 39, and the
    // time belongs to S + 40.
    EXPECT_EQ(recorder->GetStopTime(), TimeOf(start + 40) + offset);
    // 10:20:30 is 37,230 seconds. The recorder answers in units of 100 nanoseconds,
    // 372,300,000,000, while the writer gets plain seconds.
    EXPECT_EQ(recorder->GetStartTimecode(), (10 * 3600 + 20 * 60 + 30) * 10'000'000LL);
    EXPECT_DOUBLE_EQ(studio.Files()[0].startTimecodeSeconds, 10 * 3600 + 20 * 60 + 30);
    // Together with the five steps above this makes 50, past the 42 needed to reach the limit, so
    // the recording must end by itself without a Stop.
    for (int i = 0; i < 45; ++i) {
        board->StepFrames(1);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 7; }));
    const WriterRecord file = studio.Files()[0];
    ASSERT_EQ(file.video.size(), 40u);
    EXPECT_EQ(file.video.front().stamp->frame, start);
}

// A history of 25 gives 19, six fewer. Taking six from a history of 6 would leave nothing, so the
// lower limit of three applies.
TEST_F(Recorder, TheCaptureHistoryForAStartInThePastIsAtLeastThreeFrames) {
    for (const auto& [history, frames] :
         std::vector<std::pair<int32_t, int32_t>>{{25, 19}, {6, 3}, {1000, 95}}) {
        Make(RecordingBoard(history));
        EXPECT_EQ(recorder->GetFifoFrames(), frames) << "history " << history;
        recorder.reset();
    }
}

TEST_F(Recorder, ACancelDeletesTheLastFileOnce) {
    Make();
    const std::filesystem::path path = folder.Path() / "cancel.mxf";
    // With no file prepared yet there is nothing to delete, and the answer is false.
    EXPECT_FALSE(recorder->DeleteFile());
    ASSERT_EQ(recorder->PrepareFile(path, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(recorder->DeleteFile());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(recorder->DeleteFile());
}

TEST_F(Recorder, ACloneSharesTheInputAndLetsTheOldRecordingWindDown) {
    Make();
    ASSERT_EQ(recorder->PrepareFile(folder.Path() / "old.mxf", 0), 0);
    ASSERT_EQ(recorder->Start(TimeOf(NowFrame() + 1), 0), 0);
    for (int i = 0; i < 4; ++i) {
        board->StepFrames(1);
    }
    ASSERT_TRUE(WaitFor([&] { return recorder->GetState() == 5; }));
    // Called while the old recorder is still recording. The clone begins in state 1 with no file
    // of its own, and the old recording ends without a Stop.
    std::shared_ptr<IRecorder> clone = recorder->Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetState(), 1);
    ASSERT_TRUE(WaitFor([&] { return !recorder->IsCapturing(); }));
    EXPECT_GE(studio.Files()[0].completions, 1);
    ASSERT_EQ(clone->PrepareFile(folder.Path() / "new.mxf", 0), 0);
    EXPECT_EQ(clone->GetCurrentTime(), TimeOf(NowFrame()));
}

// However a recording ends while its writer is behind the capture, the frames the recorder
// reported as recorded are all in the completed file, in order.
struct EndCase {
    const char* how;
    // Called with the writer held. Each way of ending must release the hold itself, or the wait
    // that follows could not succeed.
    std::function<void(std::shared_ptr<IRecorder>&, WriterStudio&)> end;
    int32_t finalState;
};

TEST_F(Recorder, EveryFrameReportedAsRecordedIsInTheFileHoweverTheRecordingEnds) {
    const std::vector<EndCase> cases = {
        {"a stop by command",
         [](std::shared_ptr<IRecorder>& recorder, WriterStudio& studio) {
             recorder->Stop(0);
             studio.Hold(false);
         },
         7},
        // The channel's stop, as on a service stop: the close waits for the file.
        {"a close",
         [](std::shared_ptr<IRecorder>& recorder, WriterStudio& studio) {
             // Close waits for the writer, which is still held, so calling it on this thread would
             // block before the hold could be released.
             std::thread closing([&] { recorder->Close(); });
             // Lets the close ask the threads to end before the writer goes on, as when a
             // service stops with its writer behind; the file must be whole whichever comes first.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             studio.Hold(false);
             // The thread uses the recorder by reference, and destroying a thread that was not
             // joined ends the program.
             closing.join();
         },
         0},
        // A hung stop hands the slot to a fresh recorder and the old one winds down.
        {"a hand-over to a fresh recorder",
         [](std::shared_ptr<IRecorder>& recorder, WriterStudio& studio) {
             // The test's recorder stays the old one, whose file is checked afterwards. The fresh
             // one lives until the end of this block, so it still exists when the writer goes on.
             const std::shared_ptr<IRecorder> fresh = recorder->Clone();
             studio.Hold(false);
         },
         7},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const EndCase& how = cases[n];
        SCOPED_TRACE(how.how);
        Make();
        const std::filesystem::path path = folder.Path() / ("behind" + std::to_string(n) + ".mxf");
        ASSERT_EQ(recorder->PrepareFile(path, 0), 0);
        // The writer takes the first frame and then waits, while the capture goes on into the FIFO.
        studio.Hold(true);
        const int64_t start = NowFrame() + 1;
        ASSERT_EQ(recorder->Start(TimeOf(start), 0), 0);
        for (int i = 0; i < 12; ++i) {
            board->StepFrames(1);
        }
        int64_t dropped = 0;
        // The duration grows although the writer is held, so it counts captured frames and not
        // written ones. That gap is what the test is about: ten or more frames are reported while
        // the file is still behind.
        ASSERT_TRUE(WaitFor([&] { return recorder->GetDuration(dropped) >= 10 * kFrame; }));
        const int64_t reportedBeforeTheEnd = recorder->GetDuration(dropped) / kFrame;

        how.end(recorder, studio);
        ASSERT_TRUE(WaitFor([&] { return !recorder->IsCapturing(); }));
        EXPECT_EQ(recorder->GetState(), how.finalState);
        // Read again because capture may have gone on after the first reading, for example from 10
        // to 12 frames. The file must match this final count.
        const int64_t reported = recorder->GetDuration(dropped) / kFrame;
        EXPECT_EQ(dropped, 0);
        EXPECT_GE(reported, reportedBeforeTheEnd);

        const std::vector<WriterRecord> files = studio.Files();
        // One studio serves all the cases, so each turn adds exactly one file.
        ASSERT_EQ(files.size(), n + 1);
        const WriterRecord& file = files.back();
        ASSERT_EQ(static_cast<int64_t>(file.video.size()), reported);
        for (int64_t i = 0; i < reported; ++i) {
            ASSERT_TRUE(file.video[i].stamp);
            // The stamp counts the board's frames and the frame number counts from 0 within the
            // file. Checking both at each place shows a lost, repeated or swapped picture.
            EXPECT_EQ(file.video[i].stamp->frame, start + i);
            EXPECT_EQ(file.video[i].frameNumber, i);
        }
        // Two sound blocks go with each picture, so 12 pictures need 24.
        EXPECT_EQ(file.audio.size(), file.video.size() * 2);
        // Completed after its last frame: every picture reached the file before it was closed.
        EXPECT_GE(file.completions, 1);
        // The recording writer stores one stamp for each picture, so the size on disk confirms the
        // count independently of the studio's record.
        EXPECT_EQ(std::filesystem::file_size(path),
                  static_cast<uintmax_t>(reported * sizeof(hbsdk::VideoStamp)));
        // The next turn's Make replaces the board, so this recorder has to go first.
        recorder.reset();
    }
}

}  // namespace
}  // namespace recorder_test
