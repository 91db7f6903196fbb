// The subtitle following the playback, the no-subtitle file, and the teletext clients'
// SetSubtitle and GetStatus with their time-out.

#include "HandlerBench.h"

namespace bench {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

class SubtitleHandlers : public HandlerBench {
protected:
    void SetUp() override {
        config.no_subtitle_delay = 2;  // 50 frames
        config.client_timeout_in_sec = 30;
        Start();
        player1 = Get<ScriptedPlayer>("Player1");
        muxer = Get<ScriptedMuxer>("Muxer");
        muxer->files = {{"news", true}, {"EMPTY", true}, {"promo", true}};
    }

    // A file cued on Player1 and started at once.
    void PlayNow(const std::string& media, const std::string& subtitleId = {}) {
        auto cue = CueFile("c-" + media, 0, media);
        cue->m_strSubtitleId = subtitleId;
        Send(std::move(cue));
        player1->headState[0] = 2;
        Pass();
        Send(Play("p-" + media, 0, Frame(CurrentFrame() + 3)));
        ASSERT_EQ(StatusOf("p-" + media), "Ok");
    }

    std::unique_ptr<CTeletextCommand_SetSubtitle> SetSubtitle(const std::string& file, uint8_t status) {
        return std::make_unique<CTeletextCommand_SetSubtitle>(1, file, status);
    }

    std::shared_ptr<ScriptedPlayer> player1;
    std::shared_ptr<ScriptedMuxer> muxer;
};

TEST_F(SubtitleHandlers, AStartedMovieLoadsTheSubtitleNamedAfterItsMedia) {
    PlayNow("news");
    EXPECT_EQ(Calls("Muxer.LoadFile"), std::vector<std::string>{"Muxer.LoadFile 'news' 0.000000 10"});
    EXPECT_EQ(Calls("TT.ScheduleSubtitle"), std::vector<std::string>{"TT.ScheduleSubtitle 0.000000 @3"});
    EXPECT_EQ(Calls("Muxer.SetLastLoad"), std::vector<std::string>{"Muxer.SetLastLoad 'news' 'loaded'"});
    EXPECT_TRUE(Logged("Subtitle::LoadFile 'news', result=1+'loaded'"));
}

TEST_F(SubtitleHandlers, AMovieWithoutSubtitleGetsTheNoSubtitleFileOnceAfterTheDelay) {
    PlayNow("film");
    EXPECT_TRUE(Logged("Subtitle::LoadFile 'film', result=2+'There is no STL file'"));
    // The start is frame 3: the empty file follows once the render time is past frame 53.
    Step(53);
    EXPECT_TRUE(Calls("Muxer.SetNewFile").empty());
    Step(1);
    EXPECT_EQ(Calls("Muxer.SetNewFile"), std::vector<std::string>{"Muxer.SetNewFile 'EMPTY' 0"});
    EXPECT_TRUE(Logged("Subtitle::Check - set EMPTY file 'EMPTY', result=''  offset=2 sec."));
    Step(100);
    EXPECT_EQ(Calls("Muxer.SetNewFile").size(), 1u);
}

TEST_F(SubtitleHandlers, WithoutANoSubtitleIdNothingFollows) {
    config.no_subtitle_id.clear();
    Restart();
    player1 = Get<ScriptedPlayer>("Player1");
    PlayNow("film");
    Step(100);
    EXPECT_TRUE(Calls("Muxer.SetNewFile").empty());
}

TEST_F(SubtitleHandlers, StopEndsThePlayersSubtitleButNotOneAClientSet) {
    PlayNow("news");
    Step(10);
    Send(Command<CPlayerCommand_Stop>("s", 0));
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(Calls("TT.ScheduleSubtitle").back(), "TT.ScheduleSubtitle 0.000000 @now");
    EXPECT_TRUE(Logged("Subtitle::Clear"));
    world.log.Clear();
    Send(SetSubtitle("promo", 1));
    EXPECT_EQ(Answers().back(), R"({"Command":"SetSubtitle","Result":"1"})");
    Send(Command<CPlayerCommand_Eject>("e", 0));
    EXPECT_TRUE(Calls("TT.ScheduleSubtitle").empty());
    EXPECT_TRUE(Calls("Muxer.Clear").empty());
}

TEST_F(SubtitleHandlers, AClientThatStopsAskingLosesItsFileStrictlyAfterTheTimeOut) {
    Send(SetSubtitle("promo", 1));
    world.steadyNs += 30 * kNsPerSecond;
    Pass();
    EXPECT_TRUE(Calls("Muxer.Clear").empty());
    world.steadyNs += kNsPerSecond;
    Pass();
    EXPECT_EQ(Calls("Muxer.Clear").size(), 1u);
    EXPECT_TRUE(Logged("TeletextInserter: reset insertion of 'promo' by timeout."));
    EXPECT_TRUE(Logged("Subtitle::Check - RESET by TIMEOUT"));
    EXPECT_TRUE(subtitle.strFileName.empty());
}

TEST_F(SubtitleHandlers, ACheckReportsAnotherRunningFileAndRenewsTheRequest) {
    Send(SetSubtitle("promo", 1));
    Send(SetSubtitle("news", 2));
    EXPECT_EQ(Answers().back(), R"({"Command":"SetSubtitle","Message":"Play another file","Result":"2"})");
    EXPECT_EQ(subtitle.strFileName, "promo");
    Send(SetSubtitle("PROMO", 2));
    EXPECT_EQ(Answers().back(), R"({"Command":"SetSubtitle","Result":"1"})");
    EXPECT_EQ(subtitle.nRequestCount, 3);
    Send(SetSubtitle("", 0));
    EXPECT_TRUE(Logged("SetSubtitle() - RESET"));
    EXPECT_EQ(Calls("Muxer.Clear").size(), 1u);
    Send(SetSubtitle("x", 2));
    EXPECT_EQ(Answers().back(), R"({"Command":"SetSubtitle","Message":"No play before","Result":"2"})");
}

TEST_F(SubtitleHandlers, AFileThatCannotBeSetIsAnsweredWithTheInsertersText) {
    Send(SetSubtitle("nothing", 3));
    EXPECT_EQ(Answers().back(), R"({"Command":"SetSubtitle","Message":"There is no STL file","Result":"2"})");
    EXPECT_TRUE(Logged("TeletextInserter::SetNewFile(nothing) ERROR There is no STL file"));
}

TEST_F(SubtitleHandlers, TeletextStatusWithoutARunningFileNamesTheLastRequest) {
    Send(SetSubtitle("nothing", 1));
    Send(std::make_unique<CTeletextCommand_GetStatus>(1));
    EXPECT_EQ(Answers().back(), R"({"Command":"GetStatus","FileName":"nothing","Status":0})");
    Send(SetSubtitle("news", 1));
    Send(std::make_unique<CTeletextCommand_GetStatus>(1));
    EXPECT_EQ(Answers().back(), R"({"Command":"GetStatus","FileName":"news","Status":1})");
}

}  // namespace
}  // namespace bench
