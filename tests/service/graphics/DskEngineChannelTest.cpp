// The channel's DSK commands end to end on the real engine link: the channel's own handlers on
// their stepped bench, the engine heads of a link record on a stepped virtual board and tick, and
// the test engine on a loopback socket. The link's turn counter says when it has acted on what
// the engine sent; the bench's passes then carry it to the client's answers.

#include <atomic>
#include <memory>

#include "GlyphonTestEngine.h"
#include "TestBoardOptions.h"
#include "graphics/GlyphonGraphics.h"
#include "handlers/HandlerBench.h"
#include "hbsdk/VirtualBoard.h"

namespace bench {
namespace {

using peers::GlyphonTestEngine;
using peers::sAnswerRule;
using peers::sServiceMessage;

constexpr int64_t kHostOffset = 70000000;
// The channel's output offset (PGM_delay_ms 40) less the engine's default delay of 400 ms.
constexpr int64_t kSendDelay = 400000 - 4000000;

sAnswerRule Mode(sAnswerRule::eMode mode, std::string message = "refused") {
    sAnswerRule rule;
    rule.mode = mode;
    rule.message = std::move(message);
    return rule;
}

class DskOnEngine : public HandlerBench {
protected:
    void SetUp() override {
        hbsdk::BoardConfig boardConfig;
        boardConfig.boards.push_back({});
        hbsdk::TitleTargetConfig pgm;
        pgm.name = "PGM";
        pgm.width = 64;
        pgm.height = 36;
        pgm.hostTimeOffset = kHostOffset;
        boardConfig.titleTargets.push_back(pgm);
        m_board = std::make_shared<hbsdk::VirtualBoard>(boardConfig,
                                                        std::make_shared<hbsdk::SteppedClock>(kBoardStart),
                                                        testboard::OptionsFromEnvironment());
        m_registrations = m_board->Register();

        // The channel keeps its components until its own end, after this fixture's members:
        // they hold what they use.
        auto tick = m_tick;
        m_record =
            std::make_shared<GlyphonGraphics>(0, sGlyphonLinkSettings{[tick] { return tick->load(); }, 0});
        std::shared_ptr<GlyphonGraphics> record = m_record;
        adjustComponents = [record](sChannelComponents& c) {
            c.createGlyphonWrapper = [record](
                                         int, int layer, int head, const sGlyphonInitValues& values,
                                         std::shared_ptr<ILogger> logger) -> std::shared_ptr<IDskPlayer> {
                if (!record->HasTitleTimes() && !record->Init(values, logger)) {
                    return nullptr;
                }
                return record->CreateWrapper(layer, head);
            };
            c.startGlyphon = [record](int, int32_t delay) { record->Start(delay); };
            c.initGlyphonResetLayers = [record](int, const std::string& ignore, int32_t cue, int32_t play) {
                record->InitResetLayersInfo(ignore, cue, play);
            };
            c.exitGlyphon = [record](int) { record->Exit(); };
        };
        config.dsk_folder = "/dsk/";
        config.dsk_answer_timeout_sec = 5;
        config.dsk_cue_answer_timeout_sec = 2;
        Start();
        Connect();
    }

    void TearDown() override { engine.Disconnect(); }

    // The engine connected and configured; what it got before is forgotten.
    void Connect() {
        engine.Clear();
        ASSERT_TRUE(engine.Connect(m_record->GetPort()));
        ASSERT_TRUE(engine.WaitFor([](const sServiceMessage& m) { return m.json.contains("board1"); }));
        ASSERT_TRUE(Settle());
    }

    // The link has run two whole turns: it has read and acted on what the engine sent.
    bool Settle() { return m_record->WaitForTurns(2); }

    // Frames on the board, the link's tick and the channel's clocks together, one pass each.
    void Frames(int frames) {
        for (int i = 0; i < frames; ++i) {
            m_board->StepFrames(1);
            *m_tick += 40;
            ASSERT_TRUE(Settle());
            Step(1);
        }
    }

    template <typename T>
    std::unique_ptr<T> Dsk(const std::string& id, int head) {
        auto c = std::make_unique<T>(1, id, head);
        c->m_nCreationTick = world.tick;
        return c;
    }

    std::unique_ptr<CDSKCommand_Cue> Cue(const std::string& id, int head) {
        auto c = Dsk<CDSKCommand_Cue>(id, head);
        c->m_strGraphicsId = "logo";
        c->m_pathGraphics = "/dsk/news/logo.gfx";
        c->m_lstDskData = {{"title", "Hello \"world\""}};
        return c;
    }

    template <typename T>
    std::unique_ptr<T> Timed(const std::string& id, int head, int64_t time) {
        auto c = Dsk<T>(id, head);
        c->m_nTime = time;
        return c;
    }

    // The "time" the engine is given for a board time.
    static int64_t EngineTime(int64_t boardTime) { return boardTime + kSendDelay + kHostOffset; }

    GlyphonTestEngine engine;

private:
    std::shared_ptr<std::atomic<uint32_t>> m_tick = std::make_shared<std::atomic<uint32_t>>(5000);
    std::shared_ptr<hbsdk::VirtualBoard> m_board;
    std::vector<com::ClassRegistration> m_registrations;
    std::shared_ptr<GlyphonGraphics> m_record;
};

TEST_F(DskOnEngine, CuePlayContinueStopAndEjectReachTheEngineAndItsAnswersTheClient) {
    Send(Cue("c", 0));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    const nlohmann::json cue = engine.LastCommand("DSK_Cue")->json["params"];
    EXPECT_EQ(cue, (nlohmann::json{{"dsk_data", {{{"name", "title"}, {"value", "Hello \"world\""}}}},
                                   {"graphics_id", "news/logo.gfx"},
                                   {"head_id", 1},
                                   {"layer_id", 1}}));
    ASSERT_TRUE(Settle());
    Frames(1);
    EXPECT_EQ(StatusOf("c"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Loaded);

    Send(Timed<CDSKCommand_Play>("p", 0, Frame(12)));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Play"));
    EXPECT_EQ(engine.LastCommand("DSK_Play")->json["params"]["time"].get<int64_t>(), EngineTime(Frame(12)));
    Frames(15);
    EXPECT_EQ(StatusOf("p"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Playing);

    auto next = Timed<CDSKCommand_Continue>("n", 0, Frame(30));
    next->m_strTriggerId = "t1";
    Send(std::move(next));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Continue"));
    const nlohmann::json continued = engine.LastCommand("DSK_Continue")->json["params"];
    EXPECT_EQ(continued["time"].get<int64_t>(), EngineTime(Frame(30)));
    EXPECT_EQ(continued["trigger_id"], "t1");
    Frames(20);
    EXPECT_EQ(StatusOf("n"), "Ok");

    Send(Timed<CDSKCommand_Stop>("s", 0, Frame(45)));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Stop"));
    EXPECT_EQ(engine.LastCommand("DSK_Stop")->json["params"]["time"].get<int64_t>(), EngineTime(Frame(45)));
    Frames(15);
    EXPECT_EQ(StatusOf("s"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Stopped);

    Send(Dsk<CDSKCommand_Eject>("e", 0));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Eject"));
    EXPECT_EQ(engine.LastCommand("DSK_Eject")->LayerId(), 1);
    ASSERT_TRUE(Settle());
    Frames(1);
    EXPECT_EQ(StatusOf("e"), "Ok");
    EXPECT_EQ(dskState[0].nState, eDsk_Idle);

    Send(Dsk<CDSKCommand_GetStatus>("g", 0));
    EXPECT_EQ(DataOf("g")["status"], "Idle");
}

TEST_F(DskOnEngine, RefusalsTimeOutsAndALostEngineGiveTheClientTheirErrors) {
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kError, "File not found"));
    Send(Cue("refused", 1));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    ASSERT_TRUE(Settle());
    Frames(1);
    EXPECT_EQ(MessageOf("refused"), "File not found");

    // No answer: the link gives up after the cue time-out and tells the engine to leave.
    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kSilent));
    engine.SetRule("ExitLayer", Mode(sAnswerRule::kSilent));
    Send(Cue("silent", 1));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue", 2));
    Frames(49);
    EXPECT_EQ(StatusOf("silent"), "");
    Frames(1);
    EXPECT_EQ(MessageOf("silent"), "Glyphon answer timeout");
    ASSERT_TRUE(engine.WaitForCommand("ExitLayer"));
    EXPECT_EQ(engine.LastCommand("ExitLayer")->LayerId(), 2);

    // The engine goes away: commands are refused until it is back.
    engine.Disconnect();
    ASSERT_TRUE(Settle());
    Send(Cue("lost", 1));
    EXPECT_EQ(MessageOf("lost"), "Glyphon was not connected");

    engine.SetRule("DSK_Cue", Mode(sAnswerRule::kOk));
    Connect();
    Send(Cue("back", 1));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    ASSERT_TRUE(Settle());
    Frames(1);
    EXPECT_EQ(StatusOf("back"), "Ok");
}

TEST_F(DskOnEngine, ResetExitsEveryEngineLayerAndTheDiagnosticTextGoesOut) {
    Send(Cue("c", 0));
    ASSERT_TRUE(engine.WaitForCommand("DSK_Cue"));
    ASSERT_TRUE(Settle());
    Frames(1);
    ASSERT_EQ(StatusOf("c"), "Ok");
    Send(std::make_unique<CDSKCommand_Reset>(1, "r"));
    EXPECT_EQ(StatusOf("r"), "Ok");
    // Every head the channel made leaves its layer.
    ASSERT_TRUE(engine.WaitForCommand("ExitLayer", 4));
    std::vector<int> layers;
    for (const sServiceMessage& exit : engine.Commands("ExitLayer")) {
        layers.push_back(exit.LayerId());
    }
    EXPECT_EQ(layers, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_TRUE(Settle());
    Frames(1);
    EXPECT_EQ(dskState[0].nState, eDsk_Idle);

    auto test = std::make_unique<CDSKCommand_Test4ZETA>(1, "z");
    test->m_nTestNumber = 7;
    Send(std::move(test));
    EXPECT_TRUE(engine.WaitForText("Test4ZETA=7"));
}

}  // namespace
}  // namespace bench
