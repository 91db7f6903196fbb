/*
 * Drives a whole channel from a single test thread. Start builds the channel from the factories in
 * Components, which also hand the real players and preview to the fixture. Send parses a request
 * into m_pending and runs a pass, and Step moves the board one frame before each further pass.
 * Finished commands move from m_pending to m_answers, where AnswerOf and StatusOf find them by id.
 * OnAir, LevelOf, LumaOf and SoundOn read past frames back from the board, so a test usually
 * sends, steps and then looks.
 */
#pragma once
// A channel whose players and preview are the real board components on a stepped virtual
// board, fed by scripted movie readers. The test sends commands as a client does (JSON through
// the command reader) and runs the channel's passes itself, one per board frame, after the
// heads' play threads have done what each frame lets them do. The board's monitor then shows
// what went on air, frame by frame, with the pictures' stamps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HandlerBench.h"
#include "ScriptedReader.h"
#include "TestFolder.h"
#include "board/HBOutputPlayer.h"
#include "board/HBPreviewOutput.h"
#include "hbsdk/VirtualBoard.h"
#include "protocol/CommandReader.h"

namespace playout {

// The target names must match config.Main and config.PST set in the constructor. Both targets are
// 64 wide, and LumaOf counts on equal widths because it takes the row length from the first target
// whatever output is asked for.
inline const char* kBoardJson = R"({
  "renderLead": 2,
  "monitorFrames": 1000,
  "pictureFrames": 1000,
  "titleTargets": [
    {"name": "Main", "width": 64, "height": 36, "frameRate": 25, "audioLanguages": 3,
     "liveRegions": [{"name": "Live1", "input": "Cam1", "layer": 50},
                     {"name": "Live2", "input": "Cam2", "layer": 60}]},
    {"name": "PST", "width": 64, "height": 36, "frameRate": 25,
     "liveRegions": [{"name": "Live1", "input": "Cam1", "layer": 50},
                     {"name": "Live2", "input": "Cam2", "layer": 60}]}
  ],
  "videoSources": [
    {"name": "Cam1", "width": 64, "height": 36, "frameRate": 25, "channels": 2},
    {"name": "Cam2", "width": 64, "height": 36, "frameRate": 25, "channels": 2}
  ]
})";

class PlayoutBench : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list: the log service comes
    // before the log owner, and the clock before the board that is stepped by it.
    explicit PlayoutBench(const std::string& boardJson = kBoardJson)
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("PlayoutTest")),
          clock(std::make_shared<hbsdk::SteppedClock>()),
          board(hbsdk::BoardConfig::Parse(boardJson), clock),
          m_registrations(board.Register()) {
        std::filesystem::create_directories(m_folder.Path() / "media");
        std::filesystem::create_directories(m_folder.Path() / "media2");
        config = fakes::FullConfig();
        config.Main = "Main";
        config.PST = "PST";
        config.SEC = "";
        config.PGM_delay_ms = 0;
        config.Fill1.clear();
        config.Key1.clear();
        // AddMovie puts its files in this same folder with the same extension.
        config.media = (m_folder.Path() / "media" / "x.mxf").string();
        config.media2 = (m_folder.Path() / "media2" / "x.mxf").string();
    }

    // The channel goes first, while everything its factories reach through the fixture still
    // exists. The players and preview follow when the members are destroyed, still before the
    // board, since they are declared after it.
    ~PlayoutBench() override {
        if (m_channel) {
            m_channel->Stop();
            m_channel.reset();
        }
    }

    // Kept out of the constructor so that a test can change config or add movies first. It must
    // run before Send, which asks player1 for its times.
    void Start() {
        m_channel = std::make_unique<CChannelBox>(0, config, Components());
        ASSERT_TRUE(m_channel->Init(*m_owner, m_folder.Path() / "logs"));
        // Set by the factories in Components as a side effect. player2 is not checked, since it
        // may stay null.
        ASSERT_TRUE(player1);
        ASSERT_TRUE(preview);
    }

    // A movie in the first media folder, read through its script.
    std::string AddMovie(const std::string& mediaId, scripted::MovieScript script = {}) {
        const std::filesystem::path path = m_folder.Path() / "media" / (mediaId + ".mxf");
        // The file only has to exist with some content; what is played comes from the script
        // registered under the same path.
        std::ofstream(path) << "scripted";
        library.Add(path.string(), std::move(script));
        return path.string();
    }

    // The board frame rendered now on Main.
    int64_t Now() const { return board.RenderFrame("Main"); }

    // A board frame as a client names its time: 100 ns since 1970.
    uint64_t ClientTime(int64_t frame) const {
        // The board counts from an earlier epoch, so the offset is taken off. At 25 frames a
        // second, one frame further on adds 400000 units, which is 40 ms.
        return static_cast<uint64_t>(board.FrameTime("Main", frame) - kFileTimeEpochOffset);
    }

    // One request as a client writes it; the reply comes with a pass.
    void Send(const std::string& id, const std::string& type, const std::string& params) {
        // The id and type are pasted in unescaped, and params must already be a complete JSON
        // value.
        const std::string text =
            R"({"_id":")" + id + R"(","type":")" + type + R"(","params":)" + params + "}";
        sCommandContext context;
        context.pathMedia = {config.media, config.media2};
        // The times are those of player1 even when the request names another port.
        context.nRenderTime = player1->GetRenderTime();
        context.nShowTime = player1->GetShowTime();
        context.dFps = 25.0;
        context.fnSystemTime = [this] { return clock->Now(); };
        // The framer is a member, so its state carries over from one request to the next.
        ParseCommands(1, text.data(), static_cast<int>(text.size()), m_pending, context, m_framer);
        // Runs at the present frame without stepping the board. A command that can't finish yet
        // stays in m_pending for later passes.
        Pass();
    }

    // The extra text is appended straight after the last value, so it must be empty or begin with
    // a comma, as in ,"name":1.
    void CueFile(const std::string& id, const std::string& mediaId, const std::string& extra = "",
                 const std::string& port = "Player1") {
        Send(id, "Player_CueFile",
             R"({"port_id":")" + port + R"(","head_id":1,"media_id":")" + mediaId +
                 R"(","mark_in":0,"mark_out":-1,"in_transition_type":"cut","in_transition_duration":0,)"
                 R"("out_transition_type":"cut","out_transition_duration":0)" +
                 extra + "}");
    }

    // The frame is a board frame on Main, as Now gives it, so Now() + 5 asks for a start five
    // frames ahead.
    void Play(const std::string& id, int64_t frame, double speed = 1.0, const std::string& port = "Player1") {
        std::ostringstream params;
        params << R"({"port_id":")" << port << R"(","head_id":1,"time":)" << ClientTime(frame)
               << R"(,"speed":)" << speed << "}";
        Send(id, "Player_Play", params.str());
    }

    void Plain(const std::string& id, const std::string& type) {
        Send(id, type, R"({"port_id":"Player1","head_id":1})");
    }

    // Lets the heads' play threads do what the present frame lets them do.
    void Settle() {
        // A player that was not created is skipped, and the heads of the others are walked until
        // Timeline returns null. A failed wait leaves only this function, so the caller carries on
        // with the test marked as failed.
        for (const auto& player : {player1, player2}) {
            for (int head = 0; player && player->Timeline(head); ++head) {
                ASSERT_TRUE(player->Timeline(head)->WaitSettled(std::chrono::seconds(20)));
            }
        }
    }

    void Pass() {
        // The play threads must be idle before the channel looks at the players; otherwise the
        // outcome of a pass would depend on thread timing.
        Settle();
        // Whatever the channel sets here is dropped, because the test decides when the next pass
        // comes.
        bool shortSleep = false;
        m_channel->ProcessCommands(tasks, recorders, dskState, shortSleep, m_pending);
        Subtitle::Check(*m_channel, subtitle, m_pending);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // A status below eCmdStatus_Ok means still pending. Anything from there up counts as
            // answered and is moved out, so each command is recorded once.
            if ((*it)->m_nStatus < eCmdStatus_Ok) {
                ++it;
                continue;
            }
            m_answers.push_back({Now(), CompactDump((*it)->ToJson())});
            it = m_pending.erase(it);
        }
    }

    // Moves the board on frame by frame, one pass per frame.
    void Step(int frames) {
        // The board moves first, so the pass works on the new frame and an answer is recorded with
        // that frame's number.
        for (int i = 0; i < frames; ++i) {
            board.StepFrames(1);
            Pass();
        }
    }
    // From frame 10, StepTo(15) makes five steps. A frame already reached gives zero or a negative
    // count, and nothing happens.
    void StepTo(int64_t frame) { Step(static_cast<int>(frame - Now())); }

    // Steps until the command is answered; its status.
    std::string AwaitAnswer(const std::string& id, int frames = 100) {
        // The status is checked before each step, so a command answered already costs no frames.
        // The default limit is 100 frames, 4 seconds of board time at 25 frames a second; after
        // that the result is empty.
        for (int i = 0; i < frames && StatusOf(id).empty(); ++i) {
            Step(1);
        }
        return StatusOf(id);
    }

    std::string AnswerOf(const std::string& id) const {
        // The closing quote is part of the search, so id 7 does not match id 70. The oldest match
        // wins, so a test needs a new id for each request whose answer it reads.
        for (const auto& [frame, text] : m_answers) {
            if (text.find("\"_id\":\"" + id + "\"") != std::string::npos) {
                return text;
            }
        }
        return {};
    }
    std::string StatusOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        // Empty means not answered yet, while "?" means an answer without a status.
        return answer.empty() ? std::string()
                              : nlohmann::json::parse(answer).value("status", std::string("?"));
    }

    // What a rendered frame of an output shows: each visible file picture as
    // "TAG#FRAME" (its stamp), each visible live input by name, "black" for a black picture;
    // "-" for nothing.
    std::string OnAir(int64_t frame, const std::string& output = "Main") const {
        // "?" says that the monitor has no such frame, unlike "-", where the frame exists but
        // shows nothing.
        const auto view = board.MonitorFrame(output, frame);
        if (!view) {
            return "?";
        }
        std::string shown;
        auto add = [&](const std::string& item) { shown += (shown.empty() ? "" : "+") + item; };
        for (const hbsdk::RegionView& region : view->regions) {
            // During a fade a region is listed only while its level is 128 or more, so a
            // cross-fade may list one picture, both or neither.
            if (region.runState == hbsdk::HBRunState_Idle || region.level < 128 || !region.shot) {
                continue;
            }
            if (region.shot->stamp) {
                add(std::to_string(region.shot->stamp->source) + "#" +
                    std::to_string(region.shot->stamp->frame));
            } else {
                add("black");
            }
        }
        // Live inputs are added after the file pictures whatever their layers, so "3#12+Live1"
        // says that both are visible, not which is on top.
        for (const hbsdk::NamedRegionView& named : view->namedRegions) {
            if (named.alpha >= 128) {
                add(named.name);
            }
        }
        return shown.empty() ? "-" : shown;
    }

    // The level of a region on a rendered frame (-1 when the frame or region is not there).
    double LevelOf(const std::string& region, int64_t frame) const {
        const auto view = board.MonitorFrame("Main", frame);
        const hbsdk::RegionView* found = view ? view->Region(region) : nullptr;
        return found ? found->level : -1;
    }

    // The luma of a pixel of an output's picture on a rendered frame, away from the stamp
    // (-1 when the picture is not kept).
    int LumaOf(int64_t frame, const std::string& output = "Main") const {
        const std::vector<uint8_t> picture = board.Picture(output, frame);
        // Row 20, column 20, at two bytes a pixel with luma in the second byte. For a width of 64
        // that is (20 * 64 + 20) * 2 + 1 = 2601.
        const size_t pixel = (20 * board.Config().titleTargets.front().width + 20) * 2 + 1;
        return picture.size() > pixel ? picture[pixel] : -1;
    }

    // The first sample of language 1's sound on a rendered frame of Main.
    float SoundOn(int64_t frame) const {
        // Looks only at the first head of Player1. The result is -1 both when that region is
        // missing and when it carries no bytes for language 1.
        const auto view = board.MonitorFrame("Main", frame);
        const hbsdk::RegionView* region = view ? view->Region("Player1_Head1") : nullptr;
        if (!region) {
            return -1;
        }
        for (const hbsdk::SoundView& sound : region->sound) {
            if (sound.language == 1 && sound.bytes > 0) {
                return sound.firstSample;
            }
        }
        return -1;
    }

    // Searches everything logged since the fixture was built, so an early line still matches late
    // in a test.
    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    TestFolder m_folder;
    std::shared_ptr<hbsdk::SteppedClock> clock;
    hbsdk::VirtualBoard board;
    // Declared after the board so that the registrations are given up before the board goes.
    std::vector<com::ClassRegistration> m_registrations;
    scripted::ScriptedLibrary library;
    bench::sWorld world;
    sChannelBoxConfig config;
    // These four are handed to every pass and live here so that their state lasts from one pass to
    // the next.
    PlayerTasks tasks;
    RecorderStates recorders;
    DskLayerStates dskState;
    sSubtitleRequest subtitle;
    // The same objects that the channel holds through its interfaces, kept by their concrete types
    // so that the bench can reach timelines and render times.
    std::shared_ptr<HBOutputPlayer> player1;
    std::shared_ptr<HBOutputPlayer> player2;
    std::shared_ptr<HBPreviewOutput> preview;

private:
    sChannelComponents Components() {
        sChannelComponents c;
        // Id 0 becomes player1 and any other id player2. The reader source is the scripted
        // library, so a cued path must have been added there for its script to be played.
        c.createPlayer = [this](int id, const std::string& name, const std::string& output,
                                const std::wstring& region, int heads, int layer, uint16_t delay,
                                bool markOutFrame, uint16_t fifo, uint16_t prepare,
                                std::shared_ptr<ILogger> logger) {
            auto player = HBOutputPlayer::Create(id, name, output, region, heads, layer, delay, markOutFrame,
                                                 fifo, prepare, std::move(logger), library.Source());
            (id == 0 ? player1 : player2) = player;
            return std::shared_ptr<IHBPlayer>(player);
        };
        c.createPreview = [this](const std::string& output, const std::wstring& region, int layer,
                                 std::shared_ptr<ILogger> logger) {
            preview = HBPreviewOutput::Create(output, region, layer, std::move(logger));
            return std::shared_ptr<IHBPreview>(preview);
        };
        // From here on the parts are scripted fakes that share one world; only the players and the
        // preview are real.
        c.createDelay = [this](int id, const std::string&, uint16_t, const std::string&, int, int,
                               std::shared_ptr<ILogger>) {
            return std::make_shared<bench::ScriptedFillKey>(world, "Delay" + std::to_string(id));
        };
        c.createFillKey = [this](int id, const std::string&, const std::string&, uint16_t, const std::string&,
                                 int, uint16_t, std::shared_ptr<ILogger>) {
            return std::make_shared<bench::ScriptedFillKey>(world, "FillKey" + std::to_string(id));
        };
        c.createRecorder = [this](const std::string&, int number, uint16_t, uint16_t, const std::string&,
                                  int32_t, bool, uint16_t, std::shared_ptr<ILogger>) {
            return std::make_shared<bench::ScriptedRecorder>(world, "Recorder" + std::to_string(number));
        };
        c.createGlyphonWrapper = [this](int, int layer, int head, const sGlyphonInitValues&,
                                        std::shared_ptr<ILogger>) {
            // The number stays distinct as long as head is 0 or 1: layer 1 gives 2 and 3, layer 2
            // gives 4 and 5.
            return std::make_shared<bench::ScriptedDsk>(world, 2 * layer + head);
        };
        c.startGlyphon = [](int, int32_t) {};
        c.initGlyphonResetLayers = [](int, const std::string&, int32_t, int32_t) {};
        c.exitGlyphon = [](int) {};
        c.createTeletextPlayer = [this](const std::string&, const std::string&, int,
                                        std::shared_ptr<ILogger>) {
            return std::make_shared<bench::ScriptedTeletextPlayer>(world);
        };
        c.createTeletextMuxer = [this](const sTeletextConfig&) {
            auto muxer = std::make_shared<bench::ScriptedMuxer>(world);
            // One muxer object fills both places of the reference.
            return sTeletextMuxerRef{muxer, muxer};
        };
        c.createSCTESender = [this](const std::string&, const std::filesystem::path&, int, uint16_t,
                                    std::shared_ptr<ILogger>) {
            return std::make_shared<bench::ScriptedSender>(world);
        };
        // No connection is ever accepted; requests come in through Send instead.
        c.createListener = [](uint32_t, uint16_t, AcceptCallback, std::shared_ptr<ILogger>) {
            return std::make_shared<bench::NullListener>();
        };
        // The channel must read the clock that steps the board, or the times in commands would not
        // line up with board frames.
        c.systemTime = [this] { return clock->Now(); };
        // Pass does this work on the test's own thread, which keeps passes and frames in step.
        c.startWorkThread = false;
        return c;
    }

    std::unique_ptr<CChannelBox> m_channel;
    // Commands wait here across passes until their status reaches eCmdStatus_Ok or above.
    CommandList m_pending;
    CCommandFramer m_framer;
    // The board frame at which each answer was collected, with its compact JSON, in order of
    // completion rather than of sending.
    std::vector<std::pair<int64_t, std::string>> m_answers;
};

}  // namespace playout
