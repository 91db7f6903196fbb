// The graphics-engine link over real loopback sockets with the test engine on the other side: a
// virtual board on a stepped clock gives the title times, a stepped tick the answer deadlines,
// and the link's own turn counter tells when it has seen what the engine sent.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GlyphonTestEngine.h"
#include "TestBoardOptions.h"
#include "common/Logging.h"
#include "graphics/GlyphonGraphics.h"
#include "hbsdk/VirtualBoard.h"
#include "logservice/LogService.h"
#include "os/DebugOutput.h"

namespace {

using peers::GlyphonTestEngine;
using peers::sAnswerRule;
using peers::sServiceMessage;

constexpr int64_t kHostOffset = 70000000;  // the host clock runs 7 s ahead of the board's
// Board times count in steps of 100 ns, so one millisecond is 10000.
constexpr int64_t kMs = 10000;

bool IsConfigurationLine(const sServiceMessage& message) {
    return message.isObject && message.json.is_object() && message.json.contains("board1");
}

sAnswerRule Mode(sAnswerRule::eMode mode, std::string message = "refused") {
    sAnswerRule rule;
    rule.mode = mode;
    rule.message = std::move(message);
    return rule;
}

// A test may change values, resetCue and resetPlay first, then calls Make and Connect, and then
// uses the heads. board->StepFrames moves the title times and Step the answer deadlines, while
// Turns waits until the link has caught up. heads holds two entries per layer, so head h of layer
// l is heads[l * 2 + h], and the link's layer_id is that index plus 1: heads[3] is layer_id 4.
class GlyphonLink : public ::testing::Test {
protected:
    GlyphonLink()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("GlyphonTest")),
          m_logger(m_owner->CreateLogger("Channel1")) {
        hbsdk::BoardConfig config;
        config.boards.push_back({});
        hbsdk::TitleTargetConfig pgm;
        pgm.name = "PGM";
        pgm.width = 64;
        pgm.height = 36;
        pgm.hostTimeOffset = kHostOffset;
        config.titleTargets.push_back(pgm);
        board = std::make_unique<hbsdk::VirtualBoard>(config, std::make_shared<hbsdk::SteppedClock>(),
                                                      testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        board->StepFrames(10);

        // Several tests depend on these numbers: a start may be at most 2 s late, and a cue is
        // given up close to its 5 s. Make hands them to Init, so a test changes them before that
        // call.
        values.pgm = "PGM";
        values.pgm2 = "PGM2";
        values.pst = "PST";
        values.dskFolder = "/srv/gfx";
        values.logsFolder = "/var/log/corvane";
        values.delay4play_in_sec = 2;
        values.dsk_cue_answer_timeout_sec = 5;
        values.dsk_answer_timeout_sec = 3;
        values.previewLayer = 5;
    }

    ~GlyphonLink() override {
        // The log is printed before the disconnect, so lines of the shutdown do not mix with those
        // of the failure. Exit then ends the link, which reads tick through a lambda holding this
        // fixture; record is null when a test did not call Make.
        if (HasFailure()) {
            for (const logservice::LogRecord& line : m_sink->Records()) {
                std::cerr << line.logger << " " << line.level << ": " << line.text;
            }
        }
        engine.Disconnect();
        if (record) {
            record->Exit();
        }
    }

    // The record with `layers` DSK layers (two heads each), started.
    void Make(int layers = 2, const std::string& ignore = "") {
        record =
            std::make_shared<GlyphonGraphics>(0, sGlyphonLinkSettings{[this] { return tick.load(); }, 0});
        ASSERT_TRUE(record->Init(values, m_logger));
        // The wrappers have to exist before Start: a head made later lies outside the link's
        // tables, and a record without heads does not start at all. The 40 given to Start returns
        // as delayMS in the configuration line.
        for (int layer = 0; layer < layers; ++layer) {
            for (int head = 0; head < 2; ++head) {
                heads.push_back(record->CreateWrapper(layer, head));
            }
        }
        record->Start(40);
        record->InitResetLayersInfo(ignore, resetCue, resetPlay);
    }

    // The engine connected and configured; what it got before is forgotten.
    void Connect() {
        // Cleared before connecting, so that the wait below can only be met by the line of the new
        // connection.
        engine.Clear();
        ASSERT_TRUE(engine.Connect(record->GetPort()));
        ASSERT_TRUE(engine.WaitFor(IsConfigurationLine));
        ASSERT_TRUE(Turns());
    }

    // Two whole turns of the link: whatever the engine sent before has been read and acted on.
    bool Turns(int turns = 2) { return record->WaitForTurns(turns); }

    void Step(uint32_t ms) {
        // The tick moves first, so the turns waited for see the new time, and deadlines it reaches
        // have been handled on return.
        tick += ms;
        ASSERT_TRUE(Turns());
    }

    int32_t Cue(int head, const std::string& file = "/srv/gfx/logo.gfx") {
        return heads[head]->Cue(file, {{"title", "Hello"}});
    }

    // Head cued and answered: state 2.
    void Loaded(int head) {
        // The count taken before the call makes the wait ask for one more cue; an older one does
        // not satisfy it. The engine has to answer cues with Ok here, so a test that set another
        // rule must change it back first.
        const size_t before = engine.Commands("DSK_Cue").size();
        ASSERT_EQ(Cue(head), 0);
        ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", before + 1));
        ASSERT_TRUE(Turns());
        ASSERT_EQ(heads[head]->GetState(), eDskEngine_Loaded);
    }

    void Playing(int head) {
        Loaded(head);
        const size_t before = engine.Commands("DSK_Play").size();
        // 400 ms ahead is beyond the 100 ms minimum, so the start time goes out unmoved.
        ASSERT_EQ(heads[head]->Show(RenderTime() + 400 * kMs), 0);
        ASSERT_TRUE(engine.WaitForCommand("DSK_Play", before + 1));
        ASSERT_TRUE(Turns());
        ASSERT_EQ(heads[head]->GetState(), eDskEngine_Playing);
    }

    // The time of the frame being rendered, which runs ahead of the one shown; the heads take
    // their times on this scale.
    int64_t RenderTime() const { return board->FrameTime("PGM", board->RenderFrame("PGM")); }

    bool Logged(const std::string& text) const { return LogCount(text) > 0; }
    bool InDebugOutput(const std::string& text) const {
        return m_debug.Text().find(text) != std::string::npos;
    }
    // Counts records, not occurrences: a record with the text in it twice adds 1.
    int LogCount(const std::string& text) const {
        int count = 0;
        for (const logservice::LogRecord& record : m_sink->Records()) {
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // What the engine got, as "type layer_id" for commands and the text for the rest, without
    // the configuration line.
    std::vector<std::string> Received() const {
        // Entries stay in the order of arrival, so a test can compare the whole exchange at once,
        // as in "configuration", "DSK_Cue 3".
        std::vector<std::string> seen;
        for (const sServiceMessage& message : engine.Messages()) {
            if (IsConfigurationLine(message)) {
                seen.push_back("configuration");
            } else if (message.isObject) {
                seen.push_back(message.Type() + " " + std::to_string(message.LayerId()));
            } else {
                seen.push_back(message.text);
            }
        }
        return seen;
    }

    std::unique_ptr<hbsdk::VirtualBoard> board;
    sGlyphonInitValues values;
    int32_t resetCue = 1;
    int32_t resetPlay = 1;
    // Atomic because the link reads it through its lambda while the test adds to it.
    std::atomic<uint32_t> tick{100000};
    std::shared_ptr<GlyphonGraphics> record;
    std::vector<std::shared_ptr<IDskPlayer>> heads;
    GlyphonTestEngine engine;

private:
    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    std::shared_ptr<ILogger> m_logger;
    std::vector<com::ClassRegistration> m_registrations;
};

TEST_F(GlyphonLink, ANewConnectionGetsTheConfigurationLineFirstWithItsTextsEscaped) {
    values.dskFolder = "C:\\gfx \"main\"";
    values.fillKeyLayer = 3;
    values.fillKeyRegionLayer = 1111;
    Make();
    Connect();
    const std::vector<sServiceMessage> messages = engine.Messages();
    ASSERT_FALSE(messages.empty());
    ASSERT_TRUE(IsConfigurationLine(messages[0]));
    EXPECT_EQ(
        messages[0].text,
        R"({"board1" : "PGM", "board2" : "PGM2", "splitOn" : 3, "splitZ" : 1111, "previewBoard" : "PST", )"
        R"("previewLayer" : 5, "directory" : "file:///C:/gfx \"main\"/", "renderNumber" : 4, )"
        R"("log" : "file:////var/log/corvane/", "delayMS" : 40})");
    EXPECT_EQ(messages[0].json["directory"], "file:///C:/gfx \"main\"/");
    EXPECT_TRUE(Logged("New Glyphon connection"));
}

TEST_F(GlyphonLink, ACueGoesOutWithItsLayerAndRelativePathAndItsAnswerLoadsTheHead) {
    Make();
    Connect();
    // The answer is held back so that the state between sending and answering can be seen.
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    // Head 1 of layer 1 is head 3, layer 4 on the link.
    ASSERT_EQ(heads[3]->Cue("/srv/gfx/news/lower \"third\".gfx", {{"title", "Caf\xC3\xA9 {1}"}, {"n", "2"}}),
              0);
    EXPECT_EQ(heads[3]->GetState(), eDskEngine_CueSent);
    EXPECT_TRUE(heads[3]->IsCueing());
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    const sServiceMessage cue = *engine.LastCommand("DSK_Cue");
    // Members come in alphabetical order. The file is given relative to dskFolder, quotes are
    // escaped and UTF-8 bytes pass through as they are. head_id is 1 for this second head too;
    // layer_id tells the heads apart.
    EXPECT_EQ(cue.text, "{\"_id\":\"" + cue.Id() +
                            R"(","params":{"dsk_data":[{"name":"title","value":"Caf)"
                            "\xC3\xA9"
                            R"( {1}"},{"name":"n","value":"2"}],"graphics_id":"news/lower \"third\".gfx",)"
                            R"("head_id":1,"layer_id":4},"type":"DSK_Cue"})");
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[3]->GetState(), eDskEngine_CueSent);
    EXPECT_EQ(engine.ReleaseHeld(), 1u);
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[3]->GetState(), eDskEngine_Loaded);
    EXPECT_FALSE(heads[3]->IsCueing());
    EXPECT_TRUE(Logged("Layer[3] was loaded in 0 ms"));
}

TEST_F(GlyphonLink, ShowNextAndHideSendTheirTimesInEngineTimeAfterTheStartCheck) {
    Make();
    Connect();
    Loaded(0);
    EXPECT_EQ(heads[1]->Show(RenderTime() + 400 * kMs), 10);  // not loaded
    struct Case {
        const char* what;
        int64_t ahead;     // the time asked, against the render time
        int64_t expected;  // the board time the engine is given; 0: refused
    };
    // A start less than 100 ms ahead is moved out to 100 ms, yet one that is already late by no
    // more than delay4play_in_sec goes out as asked. At 3 s late the 2 s limit is passed and Hide
    // returns 2.
    const Case cases[] = {
        {"50 ms ahead is moved to 100 ms", 50 * kMs, 100 * kMs},
        {"half a second ahead stays", 500 * kMs, 500 * kMs},
        {"50 ms late stays", -50 * kMs, -50 * kMs},
        {"3 s late is past the 2 s allowed", -3000 * kMs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.Clear();
        const int64_t render = RenderTime();
        // Hide is allowed from any state but empty and loading; each case asks it of head 0.
        const int32_t result = heads[0]->Hide(render + c.ahead);
        if (c.expected == 0) {
            EXPECT_EQ(result, 2);
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(engine.WaitForCommand("DSK_Stop"));
        ASSERT_TRUE(Turns());
        const sServiceMessage stop = *engine.LastCommand("DSK_Stop");
        // No offset is set yet, so only the host clock's lead is added: 500 ms ahead goes out as
        // render + 5000000 + 70000000.
        EXPECT_EQ(stop.json["params"]["time"].get<int64_t>(), render + c.expected + kHostOffset);
        EXPECT_EQ(stop.json["params"]["head_id"], 1);
        EXPECT_EQ(stop.json["params"]["layer_id"], 1);
    }
    EXPECT_TRUE(Logged("Dsk::Hide #1 start_delay=3000ms > max_delay=2000ms !!!"));
    EXPECT_TRUE(Logged("Dsk::Hide #2 time_gap=50ms < 100ms ! Correct start time 100ms in future !!!"));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Stopped);

    // Show and Next on head 2, with the channel's output offset: the send delay moves every time.
    Loaded(2);
    heads[2]->SetTimeOffset(600 * kMs);  // the send delay: 600 ms less the engine's 400 ms
    const int64_t sendDelay = 200 * kMs;
    EXPECT_TRUE(InDebugOutput("BBB: SetTimeOffset 600ms (diff=400),  total=200ms"));
    engine.Clear();
    const int64_t at = RenderTime() + 2000 * kMs;
    ASSERT_EQ(heads[2]->Show(at), 0);
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_PlaySent);
    // Show has been sent but not answered, and Next needs a playing head; 10 refuses the call
    // because of the head's state.
    EXPECT_EQ(heads[2]->Next(at, "t1"), 10);  // not playing yet
    ASSERT_TRUE(engine.WaitForCommand("DSK_Play"));
    ASSERT_TRUE(Turns());
    ASSERT_EQ(heads[2]->GetState(), eDskEngine_Playing);
    ASSERT_EQ(heads[2]->Next(at + 40 * kMs, "t\"1"), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Continue"));
    const sServiceMessage play = *engine.LastCommand("DSK_Play");
    EXPECT_EQ(play.text,
              "{\"_id\":\"" + play.Id() + "\",\"params\":{\"head_id\":1,\"layer_id\":3,\"time\":" +
                  std::to_string(at + sendDelay + kHostOffset) +
                  ",\"transition_duration\":0,\"transition_type\":\"Cut\"},\"type\":\"DSK_Play\"}");
    const sServiceMessage next = *engine.LastCommand("DSK_Continue");
    EXPECT_EQ(next.json["params"]["trigger_id"], "t\"1");
    EXPECT_EQ(next.json["params"]["time"].get<int64_t>(), at + 40 * kMs + sendDelay + kHostOffset);
}

TEST_F(GlyphonLink, PlayTimeCountsFromTheStartAndStopsAtTheStopTime) {
    Make();
    Connect();
    Playing(0);
    EXPECT_EQ(heads[0]->GetPlayTime(), 0);  // the start is still ahead
    board->StepFrames(25);                  // one second on: 0.6 s played
    // Show asked for 400 ms after the render time, so one second later 600 ms have passed on the
    // render scale. The play time is taken from the shown frame, two frames of 40 ms behind: 600 -
    // 80 = 520 ms.
    EXPECT_EQ(heads[0]->GetPlayTime(), 600 * kMs - 2 * 400000);
    // Held so that the stop stays unanswered: the play time must end at the stop time that was
    // sent, without the engine's answer.
    engine.SetRule("DSK_Stop", Mode(sAnswerRule::kHold));
    const int64_t stop = RenderTime() + 200 * kMs;
    ASSERT_EQ(heads[0]->Hide(stop), 0);
    board->StepFrames(50);
    // Render runs two frames ahead of what is shown; the start and stop were asked in render time.
    const int64_t start = stop - 200 * kMs - 1000 * kMs + 400 * kMs;
    EXPECT_EQ(heads[0]->GetPlayTime(), stop - start);
}

TEST_F(GlyphonLink, ErrorAnswersPutTheHeadIntoErrorWithTheEnginesMessage) {
    Make();
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kError, "no such graphic \"x\""));
    ASSERT_EQ(Cue(0), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    ASSERT_TRUE(Turns());
    // After a refused cue the head is empty, and the reason is found in GetLastError.
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(heads[0]->GetLastError(), "no such graphic \"x\"");
    EXPECT_TRUE(Logged("Layer[0] error on Load, err_msg='no such graphic \"x\"'"));

    // An error naming a layer whose command is not known, and one nobody can place.
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kOk));
    Loaded(2);
    // The link did not send these ids. The first answer still names layer_id 3, so heads[2] is
    // found and emptied although it was loaded; the second has neither a known id nor a layer and
    // is only logged.
    ASSERT_TRUE(engine.Answer("999999", "DSK_Play", "Error", {{"layer_id", 3}}, "render failed"));
    ASSERT_TRUE(engine.Answer("999998", "DSK_Play", "Error", nlohmann::json::object(), "lost"));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(heads[2]->GetLastError(), "render failed");
    EXPECT_TRUE(Logged("Unexpected answer message for layer[2] type='DSK_Play' id='999999'"));
    EXPECT_TRUE(Logged("Can't find caller info for short ERROR answer 'DSK_Play' with id='999998'"));

    // The next Cue clears the error.
    Loaded(0);
    EXPECT_EQ(heads[0]->GetLastError(), "");
}

TEST_F(GlyphonLink, AnUnansweredCueTimesOutOnTheSteppedTickAndTheEngineIsToldToLeave) {
    Make();
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kSilent));
    engine.SetRule("ExitLayer", Mode(sAnswerRule::kSilent));
    ASSERT_EQ(Cue(1), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    // Queued at the current tick: due 5 s - 10 ms later.
    Step(4989);
    EXPECT_EQ(heads[1]->GetState(), eDskEngine_CueSent);
    EXPECT_TRUE(engine.Commands("ExitLayer").empty());
    Step(1);
    ASSERT_TRUE(engine.WaitForCommand("ExitLayer"));
    EXPECT_EQ(heads[1]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(heads[1]->GetLastError(), "Glyphon answer timeout");
    EXPECT_EQ(engine.LastCommand("ExitLayer")->LayerId(), 2);
    EXPECT_TRUE(Logged("Layer[1] timeout for answer on command #"));

    // The ExitLayer is not awaited: its error answer finds the head by the last id sent.
    ASSERT_TRUE(engine.Answer(engine.LastCommand("ExitLayer")->Id(), "ExitLayer", "Error",
                              nlohmann::json::object(), "late"));
    ASSERT_TRUE(Turns());
    EXPECT_TRUE(Logged("Layer[1] goes to ERROR, last command type='ExitLayer'"));
}

TEST_F(GlyphonLink, ALostEngineEmptiesTheHeadsRefusesCommandsAndTheLinkComesBackWhenItReturns) {
    Make();
    Connect();
    Playing(0);
    engine.Disconnect();
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
    // 12 is the refusal when no engine is connected; the head stays empty and the cue is not kept
    // for later.
    EXPECT_EQ(Cue(2), 12);
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_Empty);
    EXPECT_TRUE(Logged("Close Glyphon connection"));

    Connect();
    Loaded(2);
    // The single DSK_Cue 3 comes from Loaded: neither the refused cue nor what heads[0] was
    // playing is sent again.
    EXPECT_EQ(Received(), (std::vector<std::string>{"configuration", "DSK_Cue 3"}));
    // A new connection forgets what the heads held.
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
}

TEST_F(GlyphonLink, ANewConnectionSendsTheConfigurationLineBeforeTheCommandsStillQueued) {
    Make();
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_EQ(Cue(0), 0);
    // A head has one command awaiting its answer at a time, so while the first cue is held this
    // one waits in the queue.
    ASSERT_EQ(Cue(0, "/srv/gfx/second.gfx"), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    GlyphonTestEngine second;
    second.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_TRUE(second.Connect(record->GetPort()));
    ASSERT_TRUE(second.WaitForCommand("DSK_Cue"));
    const std::vector<sServiceMessage> messages = second.Messages();
    // Exactly two: the cue already sent to the first engine is not repeated, only the queued one
    // follows. The new connection takes the place of the old one, which the link closes.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(IsConfigurationLine(messages[0]));
    EXPECT_NE(messages[1].text.find("second.gfx"), std::string::npos);
    EXPECT_TRUE(engine.WaitForClose());
    second.Disconnect();
}

TEST_F(GlyphonLink, AWrongProtocolVersionClosesTheConnection) {
    Make();
    struct Case {
        const char* greeting;
        bool closed;
    };
    // A greeting without a number is refused like a wrong one. The two closed cases match the
    // count of 2 in the log at the end.
    const Case cases[] = {{"SetVersion_2", true}, {"SetVersion_", true}, {"SetVersion_1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        GlyphonTestEngine peer;
        peer.SetGreeting({c.greeting});
        ASSERT_TRUE(peer.Connect(record->GetPort()));
        // The configuration line goes out even to an engine whose version is then refused, so it
        // can be awaited in all three cases.
        ASSERT_TRUE(peer.WaitFor(IsConfigurationLine));
        ASSERT_TRUE(Turns());
        if (c.closed) {
            EXPECT_TRUE(peer.WaitForClose());
        } else {
            EXPECT_TRUE(peer.IsConnected());
        }
    }
    EXPECT_EQ(LogCount("Glyphon use wrong protocol version"), 2);
}

TEST_F(GlyphonLink, MessagesSplitAcrossReadsOrSharingOneReadAreAllTaken) {
    Make();
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_EQ(Cue(0), 0);
    ASSERT_EQ(Cue(2), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", 2));
    const std::vector<sServiceMessage> cues = engine.Commands("DSK_Cue");
    // The braces in the note test the search for the end of an object: those inside a string must
    // not count.
    const nlohmann::json first = {{"_id", cues[0].Id()},
                                  {"type", "DSK_Cue"},
                                  {"status", "Ok"},
                                  {"data", {{"note", "a } and a { in a string"}}}};
    const nlohmann::json second = {
        {"_id", cues[1].Id()}, {"type", "DSK_Cue"}, {"status", "Ok"}, {"data", nlohmann::json::object()}};
    // Two texts and the start of an answer; the rest in the next read; then two answers at once.
    const std::string text = first.dump();
    // Texts end with a zero byte while JSON objects end by themselves. This read holds one whole
    // CheckAlive and the start of a second; the next completes it and adds the first 20 bytes of
    // an answer, which must wait for the rest.
    ASSERT_TRUE(engine.SendRaw(std::string("CheckAlive") + '\0' + "Check"));
    ASSERT_TRUE(Turns());
    ASSERT_TRUE(engine.SendRaw(std::string("Alive") + '\0' + text.substr(0, 20)));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_CueSent);
    ASSERT_TRUE(engine.SendRaw(text.substr(20) + second.dump() + "CheckAlive" + '\0'));
    // Three CheckAlive texts were sent, one of them in two halves, so three IsAlive answers are
    // due.
    ASSERT_TRUE(engine.WaitForText("IsAlive", 3));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Loaded);
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_Loaded);
    EXPECT_FALSE(Logged("bad format"));
    EXPECT_TRUE(heads[0]->IsAlive());
    // IsAlive looks at how long ago the engine was heard on the tick; 30 s of silence is too long.
    Step(30000);
    EXPECT_FALSE(heads[0]->IsAlive());
}

TEST_F(GlyphonLink, TheEnginesTimeTextsSetTheTimeBaseAndDelayAndBadOnesAreLogged) {
    Make();
    Connect();
    Loaded(0);
    ASSERT_TRUE(engine.SendText("SetHnsTimeBase=0"));
    ASSERT_TRUE(engine.SendText("CorvaneDelay=abc"));
    ASSERT_TRUE(engine.SendText("Hello"));
    ASSERT_TRUE(engine.SendText("SetHnsTimeBase=1000"));
    ASSERT_TRUE(engine.SendText("CorvaneDelay=-2000000"));
    ASSERT_TRUE(Turns());
    EXPECT_TRUE(Logged("Glyphon send wrong command 'SetHnsTimeBase=0'"));
    EXPECT_TRUE(Logged("Glyphon send wrong command 'CorvaneDelay=abc'"));
    EXPECT_TRUE(Logged("Glyphon send wrong answer 'Hello'"));
    EXPECT_TRUE(InDebugOutput("SetHnsTimeBase from "));
    // The difference is counted from the default delay of 400 ms: -200 - 400 = -600, so the
    // rejected abc changed nothing. The total is the 200 ms offset less -200 ms.
    EXPECT_TRUE(
        InDebugOutput("AAA: SetSendDelay for DSK -200ms (diff=-600),  total=400ms  2000000--2000000+0"));
    // Engine time is now t + 1000 - board + capture (capture = board here); the send delay
    // 200 ms (offset) + 0 (play) + 200 ms (engine delay is negative).
    const int64_t at = RenderTime() + 3000 * kMs;
    ASSERT_EQ(heads[0]->Show(at), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Play"));
    // kHostOffset is gone from the sum because the engine's own time base has replaced it. The
    // 1000 counts in 100 ns steps, and the 400 ms are the send delay.
    EXPECT_EQ(engine.LastCommand("DSK_Play")->json["params"]["time"].get<int64_t>(), at + 1000 + 400 * kMs);
}

TEST_F(GlyphonLink, ScriptCommandsGoFirstWithANewIdAndStatusAnswersMoveTheHead) {
    Make();
    Connect();
    Playing(0);
    engine.SetRule("DSK_GetStatus", Mode(sAnswerRule::kHold));
    // layer_id may be a number or a text. With four heads the valid range is 1 to 4, so 0 and 5
    // are the two lines counted as wrong format below.
    ASSERT_TRUE(engine.SendJson({{"command", "DSK_GetStatus"}, {"params", {{"layer_id", "1"}, {"x", 2}}}}));
    ASSERT_TRUE(engine.SendJson({{"command", "DSK_GetStatus"}, {"params", {{"layer_id", 0}}}}));
    ASSERT_TRUE(engine.SendJson({{"command", "DSK_GetStatus"}, {"params", {{"layer_id", 5}}}}));
    ASSERT_TRUE(engine.WaitForCommand("DSK_GetStatus"));
    const sServiceMessage status = *engine.LastCommand("DSK_GetStatus");
    // params pass on unchanged, the extra x and the text form of layer_id included.
    EXPECT_EQ(status.json["params"], (nlohmann::json{{"layer_id", "1"}, {"x", 2}}));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(LogCount("has wrong format"), 2);

    const std::pair<const char*, int32_t> cases[] = {
        {"Play", eDskEngine_Playing}, {"Stopped", eDskEngine_Stopped}, {"Idle", eDskEngine_Empty}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        if (i > 0) {
            // Each answer takes the awaited command: the engine asks again.
            ASSERT_TRUE(engine.SendJson({{"command", "DSK_GetStatus"}, {"params", {{"layer_id", 1}}}}));
            ASSERT_TRUE(engine.WaitForCommand("DSK_GetStatus", i + 1));
        }
        const std::string id = engine.LastCommand("DSK_GetStatus")->Id();
        ASSERT_TRUE(engine.Answer(id, "DSK_GetStatus", "Ok", {{"status", cases[i].first}}));
        ASSERT_TRUE(Turns());
        EXPECT_EQ(heads[0]->GetState(), cases[i].second);
    }
    EXPECT_FALSE(Logged("successfully parse Glyphon answer '{\"_id\":\"" + status.Id()));
}

TEST_F(GlyphonLink, TheEnginesResetRequestResetsHeadsByTheirStateAndSkipsIgnoredLayers) {
    resetCue = 1;
    resetPlay = 2;
    // Both ; and , separate the entries, and empty ones are skipped. The ignored layer counts from
    // 1, so 3 covers heads[4] and heads[5].
    Make(3, "3;x,,");
    Connect();
    Playing(0);  // reset at once
    Loaded(2);   // reset once it is back to empty or stopped
    Loaded(4);   // layer 3 is ignored
    engine.Clear();
    ASSERT_TRUE(engine.SendJson({{"command", "Reset"}}));
    ASSERT_TRUE(engine.WaitForCommand("ExitLayer", 3));  // heads 0, 1 and 3
    ASSERT_TRUE(Turns());
    // The lists show layer_id values. heads[2] is loaded and has to wait; the playing heads[0] and
    // the empty heads[1] and heads[3] go at once.
    EXPECT_TRUE(Logged("Will Reset later: 3\nReset now: 1 2 4"));
    EXPECT_TRUE(Logged("'x' in ignore_reset_layers is no layer number"));
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_Loaded);
    EXPECT_EQ(heads[4]->GetState(), eDskEngine_Loaded);

    // Head 2 stops playing later; then it is reset with ExitLayer.
    ASSERT_EQ(heads[2]->Show(RenderTime() + 400 * kMs), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Play"));
    ASSERT_TRUE(Turns());
    ASSERT_EQ(heads[2]->Hide(RenderTime() + 400 * kMs), 0);
    ASSERT_TRUE(engine.WaitForCommand("ExitLayer", 4));
    ASSERT_TRUE(Turns());
    EXPECT_EQ(heads[2]->GetState(), eDskEngine_Empty);
    EXPECT_TRUE(Logged("Reset layer[2] after waiting state changing"));
    for (const std::string& seen : Received()) {
        EXPECT_NE(seen, "ExitLayer 5");
        EXPECT_NE(seen, "DSK_Eject 5");
    }
}

TEST_F(GlyphonLink, AResetDropsTheQueuedCommandsAndEjects) {
    Make();
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_EQ(Cue(0), 0);
    ASSERT_EQ(Cue(0, "/srv/gfx/b.gfx"), 0);
    ASSERT_EQ(Cue(0, "/srv/gfx/c.gfx"), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    // The first cue is sent and awaited, the other two are queued; Reset drops those two, as the
    // log line says. Until the reset is done the head refuses new cues with 10.
    heads[0]->Reset();
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_ResetPending);
    EXPECT_EQ(Cue(0), 10);
    engine.ReleaseHeld();
    ASSERT_TRUE(engine.WaitForCommand("DSK_Eject"));
    ASSERT_TRUE(Turns());
    EXPECT_TRUE(Logged("Reset layer[0] => remove 2 commands."));
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(Received(), (std::vector<std::string>{"configuration", "DSK_Cue 1", "DSK_Eject 1"}));
}

TEST_F(GlyphonLink, LoadsAreSpacedByTheCueGapsOnTheSteppedTick) {
    values.dsk_cue_min_timeout_ms = 500;
    values.dsk_cue_max_timeout_ms = 2000;
    Make(3);
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_EQ(Cue(0), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    ASSERT_EQ(Cue(2), 0);
    // Different ticks give the waiting loads different ages, on which their order depends.
    tick += 1;
    ASSERT_EQ(Cue(4), 0);
    tick += 1;
    ASSERT_EQ(Cue(5), 0);
    // Three waiting and one awaited: the next goes once 3 x gap reaches 2 s, i.e. after 667 ms.
    Step(664);
    EXPECT_EQ(engine.Commands("DSK_Cue").size(), 1u);
    Step(1);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", 2));
    // The youngest waiting load goes first.
    EXPECT_EQ(engine.LastCommand("DSK_Cue")->LayerId(), 6);
    // Two waiting now: 1000 ms.
    Step(999);
    EXPECT_EQ(engine.Commands("DSK_Cue").size(), 2u);
    Step(1);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", 3));
    // One waiting: 2000 ms; never under the 500 ms minimum.
    Step(1999);
    EXPECT_EQ(engine.Commands("DSK_Cue").size(), 3u);
    Step(1);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", 4));
}

TEST_F(GlyphonLink, ExitSaysExitToTheEngineAndADiagnosticTextGoesAtOnce) {
    Make();
    Connect();
    EXPECT_TRUE(heads[1]->Test4ZETA(42));
    ASSERT_TRUE(engine.WaitForText("Test4ZETA=42"));
    record->Exit();
    ASSERT_TRUE(engine.WaitForText("Exit"));
    EXPECT_TRUE(engine.WaitForClose());
    EXPECT_EQ(heads[1]->GetState(), eDskEngine_Empty);
    EXPECT_EQ(heads[1]->Cue("/srv/gfx/a.gfx", {}), 12);
}

TEST_F(GlyphonLink, HeadsOutsideTheTablesAndShortPathsAreRefusedWithoutHarm) {
    Make(1);
    Connect();
    // Registered after the start: outside the tables.
    std::shared_ptr<IDskPlayer> late = record->CreateWrapper(5, 0);
    EXPECT_EQ(late->Cue("/srv/gfx/a.gfx", {}), 12);
    EXPECT_EQ(late->GetState(), eDskEngine_Empty);
    // A path shorter than the graphics folder.
    EXPECT_EQ(heads[0]->Cue("/a", {}), 10);
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
    // Starting twice keeps the one loop.
    record->Start(40);
    EXPECT_TRUE(Logged("the engine link runs already"));
    Loaded(1);
}

TEST_F(GlyphonLink, AConfigurationLineTooLongForTheEngineIsNotSentAtAll) {
    values.dskFolder = "/" + std::string(4100, 'g');
    Make();
    // Connects directly, since Connect() waits for the configuration line that must not arrive
    // here. The folder name alone is longer than 4096 bytes.
    ASSERT_TRUE(engine.Connect(record->GetPort()));
    EXPECT_TRUE(engine.WaitForClose());
    ASSERT_TRUE(Turns());
    EXPECT_TRUE(Logged("Glyphon configuration line longer than 4096 bytes"));
    EXPECT_TRUE(engine.Messages().empty());
    EXPECT_EQ(Cue(0, values.dskFolder.string() + "/a.gfx"), 12);
    EXPECT_EQ(heads[0]->GetState(), eDskEngine_Empty);
}

TEST_F(GlyphonLink, ARecordWithoutHeadsIsNotStartedAndARestartForgetsWhatWasQueued) {
    GlyphonGraphics unused(1, sGlyphonLinkSettings{[this] { return tick.load(); }, 0});
    // Neither Init nor CreateWrapper was called, so Start has nothing to run. WaitForTurns then
    // returns false instead of blocking, and the port is 0.
    unused.Start(40);
    EXPECT_FALSE(unused.WaitForTurns(1));
    EXPECT_EQ(unused.GetPort(), 0);

    Make(1);
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kHold));
    ASSERT_EQ(Cue(0), 0);
    ASSERT_EQ(Cue(0, "/srv/gfx/queued.gfx"), 0);
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    // The channel stops and starts again on the same record.
    for (const std::shared_ptr<IDskPlayer>& head : heads) {
        head->Unregister();
    }
    // The old heads are unregistered and released before Exit, and new ones are made between Init
    // and Start, the same order as in Make.
    heads.clear();
    record->Exit();
    ASSERT_TRUE(engine.WaitForClose());
    ASSERT_TRUE(record->Init(values, nullptr));
    heads.push_back(record->CreateWrapper(0, 0));
    heads.push_back(record->CreateWrapper(0, 1));
    record->Start(40);
    Connect();
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kOk));
    Loaded(1);
    // queued.gfx would show up as DSK_Cue 1; only the new cue of heads[1] is there.
    EXPECT_EQ(Received(), (std::vector<std::string>{"configuration", "DSK_Cue 2"}));
}

// The channel's work thread calls the heads while the engine answers, asks for status and resets
// the layers: the locks of heads, tables and connection are taken in one order only, so the
// link neither stalls nor drops the engine.
TEST_F(GlyphonLink, HeadCallsAndEngineMessagesTogetherNeitherStallNorDropTheLink) {
    Make(2);
    Connect();
    // The two sides run without waiting for each other. i % 4 + 1 visits all four layers, and
    // every 50th round adds a reset.
    std::thread engineSide([this] {
        for (int i = 0; i < 200; ++i) {
            engine.SendJson({{"command", "DSK_GetStatus"}, {"params", {{"layer_id", i % 4 + 1}}}});
            engine.SendText("CheckAlive");
            if (i % 50 == 0) {
                engine.SendJson({{"command", "Reset"}});
            }
        }
    });
    for (int i = 0; i < 100; ++i) {
        for (const std::shared_ptr<IDskPlayer>& head : heads) {
            // Results are not checked, since a call may be accepted or refused depending on what
            // the engine side has just done.
            head->Cue("/srv/gfx/storm.gfx", {{"n", std::to_string(i)}});
            head->Show(RenderTime() + 400 * kMs);
            head->Next(RenderTime() + 400 * kMs, "t");
            head->Hide(RenderTime() + 800 * kMs);
            head->GetState();
            head->IsCueing();
            head->GetPlayTime();
            head->GetLastError();
            if (i % 7 == 0) {
                head->Reset();
            }
            if (i % 11 == 0) {
                head->ExitLayer();
            }
        }
    }
    engineSide.join();
    // One IsAlive per CheckAlive: all 200 have to come back, so a stalled link shows as a failed
    // wait.
    ASSERT_TRUE(engine.WaitForText("IsAlive", 200));
    ASSERT_TRUE(Turns());
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_FALSE(Logged("ERROR on send to Glyphon"));
}

TEST(GlyphonEntryPoints, AnEngineIndexAboveThreeMakesNoHead) {
    sGlyphonInitValues values;
    EXPECT_EQ(CreateGlyphonWrapper(4, 0, 0, values, nullptr), nullptr);
    // There is no head to look at, so these calls only have to return: an index above 3 is
    // ignored.
    StartGlyphon(4, 0);
    InitGlyphonResetLayers(4, "1", 1, 1);
    ExitGlyphon(4);
}

}  // namespace
