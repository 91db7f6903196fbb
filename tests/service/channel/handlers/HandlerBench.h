#pragma once
// A channel whose components are scripted fakes and whose passes the test runs itself, one per
// frame of a stepped board clock, so that every board call and every answer can be placed on
// a frame.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChannelTestKit.h"
#include "channel/CommandErrors.h"
#include "common/TimeUnits.h"
#include "protocol/DskCommands.h"
#include "protocol/PlayerCommands.h"
#include "protocol/RecorderCommands.h"
#include "protocol/SystemCommands.h"
#include "protocol/TeletextCommands.h"
#include "protocol/TimedCommands.h"

namespace bench {

using fakes::CallLog;
using fakes::kBoardStart;
using fakes::kFrame;
using fakes::SteppedClock;

// The board time of frame n of the test (frame 0 is where the clock starts).
constexpr int64_t Frame(int64_t n) {
    return kBoardStart + n * kFrame;
}

// A board time as the call logs write it: "@n" for frame n, the raw value off the grid.
inline std::string At(int64_t time) {
    if (time == 0) {
        return "@now";
    }
    const int64_t offset = time - kBoardStart;
    return offset % kFrame == 0 ? "@" + std::to_string(offset / kFrame) : "@" + std::to_string(time) + "hns";
}

struct sWorld {
    CallLog log;
    SteppedClock clock;
    int64_t steadyNs = 1000000000;  // the channel's steady clock
    uint32_t tick = 5000;           // the system tick in ms
};

class ScriptedPlayer : public IHBPlayer {
public:
    ScriptedPlayer(sWorld& world, std::string name) : m_world(world), m_name(std::move(name)) {}
    void Close() override {}
    void Uninit() override {}
    int GetId() override { return 0; }
    int GetOnAirSourceValue() override { return 0; }
    std::vector<std::wstring> GetLiveInputs() override { return {L"Live 1", L"Live 2"}; }
    void SetLiveInputs(const std::vector<std::wstring>&) override {}
    void SetPreview(std::shared_ptr<IHBPreview>) override {}
    void GetVideoFormat(int& width, int& height, double& fps) override {
        width = 1920;
        height = 1080;
        fps = 25.0;
    }
    int GetLiveInputCount() override { return 2; }
    void GetTitleTimes(int64_t& render, int64_t& show) override {
        render = m_world.clock.RenderTime();
        show = m_world.clock.ShowTime();
    }
    int64_t GetRenderTime() override { return m_world.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_world.clock.ShowTime(); }
    int GetSwitchState(int& source) override {
        source = onAirSource;
        return switchState;
    }
    void ResetHead(int head) override { Log("ResetHead h" + std::to_string(head)); }
    int PrepareFile(int head, const std::filesystem::path& path1, const std::filesystem::path&, int& storage,
                    int64_t markIn, int64_t markOut, bool useMarkOut, int64_t& startTimecode) override {
        Log("PrepareFile h" + std::to_string(head) + " " + path1.filename().string() + " in=" +
            std::to_string(markIn) + " out=" + std::to_string(markOut) + (useMarkOut ? " flag" : ""));
        storage = storageUsed;
        startTimecode = timecode;
        if (prepareResult == 0) {
            headState[head] = 1;
        }
        return prepareResult;
    }
    int CueLive(int head, int input) override {
        Log("CueLive h" + std::to_string(head) + " in=" + std::to_string(input));
        if (cueLiveResult == 0) {
            headState[head] = 5;
        }
        return cueLiveResult;
    }
    int GetHeadState(int head) override { return headState[head]; }
    int SetMarkOut(int head, int64_t markOut) override {
        Log("SetMarkOut h" + std::to_string(head) + " " + std::to_string(markOut));
        return setMarkOutResult;
    }
    int64_t GetMarkOut(int head) override { return markOutLength[head]; }
    int64_t GetPosition(int head) override { return position[head]; }
    void SetTransition(int outKind, int64_t outDuration, int inKind, int64_t inDuration) override {
        Log("SetTransition out=" + std::to_string(outKind) + "/" + std::to_string(outDuration) +
            " in=" + std::to_string(inKind) + "/" + std::to_string(inDuration));
    }
    int Show(int head, int64_t time, std::shared_ptr<IHBPlayer> offAir) override {
        const auto* other = dynamic_cast<ScriptedPlayer*>(offAir.get());
        Log("Show h" + std::to_string(head) + " " + At(time) + " off=" + (other ? other->m_name : "none"));
        int result = 0;
        if (!showResults.empty()) {
            result = showResults.front();
            showResults.erase(showResults.begin());
        }
        return result;
    }
    int Pause(int head, int64_t time, bool onAir) override {
        Log("Pause h" + std::to_string(head) + " " + At(time) + (onAir ? " onair" : ""));
        return pauseResult;
    }
    int SwitchTo(int head, int64_t time) override {
        Log("SwitchTo h" + std::to_string(head) + " " + At(time));
        return 0;
    }
    void ShowBlack() override { Log("ShowBlack"); }
    bool ShowFlat(int, uint32_t, int64_t&) override { return true; }
    int StartSkip4StartTime(int head, int64_t time, int64_t lead) override {
        Log("StartSkip4StartTime h" + std::to_string(head) + " " + At(time) +
            " lead=" + std::to_string(lead));
        return skipResult;
    }
    int GetHeadLoadState(int head) override { return loadState[head]; }
    int64_t UpdateSkip(int head) override {
        const int64_t skipped = skip[head];
        skip[head] = 0;
        return skipped;
    }

    void Log(const std::string& call) { m_world.log.Add(m_name + "." + call); }

    int headState[2] = {5, 5};
    int loadState[2] = {0, 0};
    int64_t skip[2] = {0, 0};
    int64_t markOutLength[2] = {0, 0};
    int64_t position[2] = {0, 0};
    int switchState = 3;
    int onAirSource = 0;
    int storageUsed = 0;
    int64_t timecode = 0;
    int prepareResult = 0;
    int cueLiveResult = 0;
    int setMarkOutResult = 0;
    int pauseResult = 0;
    int skipResult = 0;
    std::vector<int> showResults;  // taken in turn; 0 once used up

private:
    sWorld& m_world;
    std::string m_name;
};

class ScriptedPreview : public IHBPreview {
public:
    explicit ScriptedPreview(sWorld& world) : m_world(world) {}
    void Close() override {}
    void SetTimeOffset(int64_t) override {}
    std::vector<std::wstring> GetLiveInputs() override { return {L"Live 1", L"Live 2"}; }
    void SetLiveInputs(const std::vector<std::wstring>&) override {}
    void BeforePrepareMovie(int, IUnknown*) override {}
    void AttachTimeline(int, std::shared_ptr<HBTimeline>) override {}
    void ShowLiveInput(int, int) override {}
    void AfterStart(int, int64_t) override {}
    void AfterStartDefault(int player) override {
        m_world.log.Add("Preview.AfterStartDefault " + std::to_string(player));
    }

private:
    sWorld& m_world;
};

class ScriptedFillKey : public IFillKey {
public:
    ScriptedFillKey(sWorld& world, std::string name) : m_world(world), m_name(std::move(name)) {}
    void Stop() override {}
    int GetId() override { return 0; }
    void SetTimeOffset(int64_t) override {}
    int64_t GetRenderTime() override { return m_world.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_world.clock.ShowTime(); }
    void SetShowTransition(int kind, int64_t duration) override {
        Log("SetShowTransition " + std::to_string(kind) + "/" + std::to_string(duration));
    }
    void SetHideTransition(int kind, int64_t duration) override {
        Log("SetHideTransition " + std::to_string(kind) + "/" + std::to_string(duration));
    }
    int Show(int64_t time, double level) override {
        Log("Show " + At(time) + " level=" + std::to_string(static_cast<int>(level)));
        return showResult;
    }
    int Hide(int64_t time) override {
        Log("Hide " + At(time));
        return hideResult;
    }
    bool IsShown() override { return false; }
    bool SetAudioRoute(const std::string&, int64_t) override { return true; }
    int32_t GetFrameDuration() override { return static_cast<int32_t>(kFrame); }

    void Log(const std::string& call) { m_world.log.Add(m_name + "." + call); }

    int showResult = 0;
    int hideResult = 0;

private:
    sWorld& m_world;
    std::string m_name;
};

class ScriptedDsk : public IDskPlayer {
public:
    ScriptedDsk(sWorld& world, int id) : m_world(world), m_id(id) {}
    void SetTimeOffset(int64_t) override {}
    void Unregister() override {}
    int32_t GetId() override { return m_id; }
    int32_t GetState() override { return state; }
    std::string GetLastError() override { return lastError; }
    bool IsCueing() override { return cueing; }
    bool IsAlive() override { return alive; }
    void Reset() override {
        Log("Reset");
        state = 8;
    }
    int32_t Cue(const std::filesystem::path& path,
                const std::vector<std::pair<std::string, std::string>>& data) override {
        Log("Cue " + path.filename().string() + " data=" + std::to_string(data.size()));
        if (cueResult == 0) {
            state = 1;
        }
        return cueResult;
    }
    bool IsShown() override { return state == 4; }
    int64_t GetPlayTime() override { return 0; }
    void ExitLayer() override { Log("ExitLayer"); }
    void SetShowTransition(int32_t kind, int64_t duration) override {
        Log("SetShowTransition " + std::to_string(kind) + "/" + std::to_string(duration));
    }
    void SetHideTransition(int32_t kind, int64_t duration) override {
        Log("SetHideTransition " + std::to_string(kind) + "/" + std::to_string(duration));
    }
    int32_t Show(int64_t time) override {
        Log("Show " + At(time));
        if (showResult == 0) {
            state = 3;
        }
        return showResult;
    }
    int32_t Next(int64_t time, const std::string& trigger) override {
        Log("Next " + At(time) + " " + trigger);
        return nextResult;
    }
    int32_t Hide(int64_t time) override {
        Log("Hide " + At(time));
        if (hideResult == 0) {
            state = 5;
        }
        return hideResult;
    }
    bool Test4ZETA(int32_t) override { return true; }

    void Log(const std::string& call) { m_world.log.Add("Dsk" + std::to_string(m_id) + "." + call); }

    int32_t state = 0;
    std::string lastError;
    bool cueing = false;
    bool alive = true;
    int32_t cueResult = 0;
    int32_t showResult = 0;
    int32_t nextResult = 0;
    int32_t hideResult = 0;

private:
    sWorld& m_world;
    int m_id;
};

class ScriptedRecorder : public IRecorder {
public:
    ScriptedRecorder(sWorld& world, std::string name) : m_world(world), m_name(std::move(name)) {}
    void Close() override {}
    int32_t GetFifoFrames() override { return fifoFrames; }
    bool GetTime(int64_t& board, int64_t& timeOfDay) override {
        board = m_world.clock.RenderTime();
        timeOfDay = board - kBoardStart + kTimeOfDayAtStart;
        return timeReadable;
    }
    int64_t GetCurrentTime() override { return m_world.clock.RenderTime(); }
    int32_t GetState() override { return state; }
    int32_t PrepareFile(std::filesystem::path path, int64_t duration) override {
        Log("PrepareFile " + path.filename().string() + " " + std::to_string(duration));
        if (prepareResult == 0) {
            state = 2;
        }
        return prepareResult;
    }
    int32_t Start(int64_t start, int64_t timeOfDay) override {
        Log("Start " + At(start) + " tod=" + std::to_string(timeOfDay));
        state = 4;
        startTime = start;
        return 0;
    }
    int32_t Stop(int64_t duration) override {
        Log("Stop " + std::to_string(duration));
        state = capturing ? 6 : 7;
        return 0;
    }
    int32_t SetDuration(int64_t duration) override {
        Log("SetDuration " + std::to_string(duration));
        limit = duration;
        return 0;
    }
    int64_t GetDuration(int64_t& dropped) override {
        dropped = droppedDuration;
        return recorded;
    }
    int64_t GetStopTime() override { return limit != 0 && startTime != 0 ? startTime + limit : 0; }
    int64_t GetStartTimecode() override { return 0; }
    bool DeleteFile() override {
        Log("DeleteFile");
        return hasFile;
    }
    bool IsCapturing() override { return capturing; }
    std::shared_ptr<IRecorder> Clone() override {
        Log("Clone");
        return clone;
    }

    void Log(const std::string& call) { m_world.log.Add(m_name + "." + call); }

    // Local midnight lies 10 hours before frame 0.
    static constexpr int64_t kTimeOfDayAtStart = 10LL * 3600 * 10000000;

    int32_t state = 0;
    int32_t fifoFrames = 3;
    bool timeReadable = true;
    int32_t prepareResult = 0;
    int64_t startTime = 0;
    int64_t limit = 0;
    int64_t recorded = 0;
    int64_t droppedDuration = 0;
    bool capturing = false;
    bool hasFile = true;
    std::shared_ptr<IRecorder> clone;

private:
    sWorld& m_world;
    std::string m_name;
};

class ScriptedSender : public IProgramTimedSender {
public:
    explicit ScriptedSender(sWorld& world) : m_world(world) {}
    void Close() override {}
    bool CheckOffset(std::shared_ptr<IHBPlayer>) override { return true; }
    int64_t GetTimeOffset() override { return 0; }
    int64_t SetTimeOffset(int64_t offset) override { return offset; }
    int64_t GetRenderTime() override { return m_world.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_world.clock.ShowTime(); }
    bool SpliceRequest(const sSpliceRecord&, int64_t time) override {
        m_world.log.Add("SCTE.SpliceRequest " + At(time));
        return accepts;
    }
    bool SendAlive() override { return false; }
    bool SetNormProfile(const std::string& name, int64_t time) override {
        m_world.log.Add("SCTE.SetNormProfile " + name + " " + At(time));
        return accepts;
    }
    bool SetAC3Profile(const std::string& name, int64_t time) override {
        m_world.log.Add("SCTE.SetAC3Profile " + name + " " + At(time));
        return accepts;
    }

    bool accepts = true;  // false: the sender refuses every message

private:
    sWorld& m_world;
};

class ScriptedTeletextPlayer : public ITeletextPlayer {
public:
    explicit ScriptedTeletextPlayer(sWorld& world) : m_world(world) {}
    void GetOutputFormat(double& fps, uint8_t& packets) override {
        fps = 25.0;
        packets = 4;
    }
    void Start(std::shared_ptr<ITTGenerator>, int64_t, int64_t) override {}
    void Stop() override {}
    void ScheduleSubtitle(std::unique_ptr<sSubtitleFile>&&, double startSeconds, int64_t time,
                          bool paused) override {
        m_world.log.Add("TT.ScheduleSubtitle " + std::to_string(startSeconds) + " " + At(time) +
                        (paused ? " paused" : ""));
    }
    void SchedulePause(double seconds, int64_t time, bool paused) override {
        m_world.log.Add("TT.SchedulePause " + std::to_string(seconds) + " " + At(time) +
                        (paused ? " paused" : ""));
    }

private:
    sWorld& m_world;
};

class ScriptedMuxer : public ITTGenerator, public ITTInserter {
public:
    explicit ScriptedMuxer(sWorld& world) : m_world(world) {}
    void SetSubtitle(std::unique_ptr<sSubtitleFile>&) override {}
    void GetFramePackets(int, int, int, int, int, sTeletextPacketData&) override {}
    std::vector<std::pair<std::string, std::string>> GetStatus() override { return {}; }
    void SetHeaderMode(uint8_t) override {}
    int32_t LoadFile(const std::string& name, double startSeconds, bool timecodeFlag, bool detect, bool,
                     std::string& message, std::unique_ptr<sSubtitleFile>&) override {
        m_world.log.Add("Muxer.LoadFile '" + name + "' " + std::to_string(startSeconds) + " " +
                        std::to_string(timecodeFlag) + std::to_string(detect));
        if (name.empty()) {
            message.clear();
            return 0;
        }
        const auto found = files.find(name);
        message = found != files.end() ? "loaded" : "There is no STL file";
        return found != files.end() ? 1 : 2;
    }
    int32_t SetNewFile(const std::string& name, double, bool timecodeFlag, bool, bool,
                       std::string& message) override {
        m_world.log.Add("Muxer.SetNewFile '" + name + "' " + std::to_string(timecodeFlag));
        const auto found = files.find(name);
        if (found == files.end()) {
            message = "There is no STL file";
            return 2;
        }
        current = name;
        message = "loaded";
        return 1;
    }
    void Clear() override {
        m_world.log.Add("Muxer.Clear");
        current.clear();
    }
    int32_t GetCurrentFile(std::string& name) override {
        name = current;
        return current.empty() ? 0 : 1;
    }
    void SetLastLoad(const std::string& id, const std::string& result) override {
        m_world.log.Add("Muxer.SetLastLoad '" + id + "' '" + result + "'");
    }

    std::map<std::string, bool> files;  // the subtitle files the folder holds
    std::string current;

private:
    sWorld& m_world;
};

class NullListener : public ITcpListener {
public:
    void Stop() override {}
    bool IsOpen() const override { return true; }
    uint16_t GetPort() const override { return 0; }
};

// The channel on its fakes, with the records a work loop would own; each pass is run here.
class HandlerBench : public ::testing::Test {
protected:
    HandlerBench()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("HandlerTest")) {
        config = fakes::FullConfig();
    }

    ~HandlerBench() override {
        if (m_channel) {
            m_channel->Stop();
        }
    }

    // Builds the channel; the configuration may be changed before.
    void Start() {
        m_channel = std::make_unique<CChannelBox>(0, config, Components());
        ASSERT_TRUE(m_channel->Init(*m_owner, "/tmp/logs"));
        world.log.Clear();
    }

    // Builds the channel again, with the configuration as it is now.
    void Restart() {
        m_channel->Stop();
        m_channel.reset();
        m_made.clear();
        Start();
    }

    // One pass of the work loop at the current time: dispatcher, subtitle check, answers.
    void Pass() {
        bool shortSleep = false;
        m_channel->ProcessCommands(tasks, recorders, dskState, shortSleep, m_pending);
        Subtitle::Check(*m_channel, subtitle, m_pending);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->m_nStatus < eCmdStatus_Ok) {
                ++it;
                continue;
            }
            m_answers.push_back({m_frame, CompactDump((*it)->ToJson())});
            it = m_pending.erase(it);
        }
    }

    // Steps the clock frame by frame, one pass per frame.
    void Step(int frames) {
        for (int i = 0; i < frames; ++i) {
            world.clock.Step(1);
            ++m_frame;
            world.tick += 40;
            world.steadyNs += 40000000;
            Pass();
        }
    }

    // Hands the command to the channel and runs a pass at the same time. The pointer is valid
    // while the command is pending: an answered command is gone.
    template <typename T>
    T* Send(std::unique_ptr<T> command) {
        T* raw = command.get();
        m_pending.push_back(std::move(command));
        Pass();
        return raw;
    }

    // The answer of the command with that "_id", empty while none was sent.
    std::string AnswerOf(const std::string& id) const {
        for (const auto& [frame, text] : m_answers) {
            if (text.find("\"_id\":\"" + id + "\"") != std::string::npos) {
                return text;
            }
        }
        return {};
    }

    // The frame in whose pass the command was answered; -1 when not yet.
    int AnsweredAt(const std::string& id) const {
        for (const auto& [frame, text] : m_answers) {
            if (text.find("\"_id\":\"" + id + "\"") != std::string::npos) {
                return frame;
            }
        }
        return -1;
    }

    // "Ok", "Cancelled" or "Error"; empty while unanswered.
    std::string StatusOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        return answer.empty() ? std::string()
                              : nlohmann::json::parse(answer).value("status", std::string("?"));
    }

    // The message of an Error answer.
    std::string MessageOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        return answer.empty() ? std::string() : nlohmann::json::parse(answer).value("message", std::string());
    }

    nlohmann::json DataOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer)["data"];
    }

    // Every answer in the order it was sent.
    std::vector<std::string> Answers() const {
        std::vector<std::string> texts;
        for (const auto& answer : m_answers) {
            texts.push_back(answer.second);
        }
        return texts;
    }

    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    int LogCount(const std::string& text) const {
        int count = 0;
        for (const logservice::LogRecord& record : m_sink->Records()) {
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> Calls(const std::string& prefix) const { return world.log.CallsOf(prefix); }

    int CurrentFrame() const { return m_frame; }

    template <typename T>
    std::shared_ptr<T> Get(const std::string& name) {
        return std::static_pointer_cast<T>(m_made[name]);
    }

    sWorld world;
    sChannelBoxConfig config;
    // Puts real components behind some of the factories before the channel is built.
    std::function<void(sChannelComponents&)> adjustComponents;
    PlayerTasks tasks;
    RecorderStates recorders;
    DskLayerStates dskState;
    sSubtitleRequest subtitle;

private:
    sChannelComponents Components() {
        sChannelComponents c;
        c.createPlayer = [this](int, const std::string& name, const std::string&, const std::wstring&, int,
                                int, uint16_t, bool, uint16_t, uint16_t,
                                std::shared_ptr<ILogger>) { return Make<ScriptedPlayer>(name, world, name); };
        c.createPreview = [this](const std::string&, const std::wstring&, int, std::shared_ptr<ILogger>) {
            return Make<ScriptedPreview>("Preview", world);
        };
        c.createDelay = [this](int id, const std::string&, uint16_t, const std::string&, int, int,
                               std::shared_ptr<ILogger>) {
            return Make<ScriptedFillKey>("Delay" + std::to_string(id), world, "Delay" + std::to_string(id));
        };
        c.createFillKey = [this](int id, const std::string&, const std::string&, uint16_t, const std::string&,
                                 int, uint16_t, std::shared_ptr<ILogger>) {
            return Make<ScriptedFillKey>("FillKey" + std::to_string(id), world,
                                         "FillKey" + std::to_string(id));
        };
        c.createRecorder = [this](const std::string&, int number, uint16_t, uint16_t, const std::string&,
                                  int32_t, bool, uint16_t, std::shared_ptr<ILogger>) {
            const std::string name = "Recorder" + std::to_string(number);
            return Make<ScriptedRecorder>(name, world, name);
        };
        c.createGlyphonWrapper = [this](int, int layer, int head, const sGlyphonInitValues&,
                                        std::shared_ptr<ILogger>) {
            const int id = 2 * layer + head;
            return Make<ScriptedDsk>("Dsk" + std::to_string(id), world, id);
        };
        c.startGlyphon = [](int, int32_t) {};
        c.initGlyphonResetLayers = [](int, const std::string&, int32_t, int32_t) {};
        c.exitGlyphon = [](int) {};
        c.createTeletextPlayer = [this](const std::string&, const std::string&, int,
                                        std::shared_ptr<ILogger>) {
            return Make<ScriptedTeletextPlayer>("TTPlayer", world);
        };
        c.createTeletextMuxer = [this](const sTeletextConfig&) {
            std::shared_ptr<ScriptedMuxer> muxer = Make<ScriptedMuxer>("Muxer", world);
            return sTeletextMuxerRef{muxer, muxer};
        };
        c.createSCTESender = [this](const std::string& output, const std::filesystem::path&, int, uint16_t,
                                    std::shared_ptr<ILogger>) {
            return Make<ScriptedSender>("SCTE_" + output, world);
        };
        c.createListener = [](uint32_t, uint16_t, AcceptCallback, std::shared_ptr<ILogger>) {
            return std::make_shared<NullListener>();
        };
        c.tick = [this] { return world.tick; };
        c.systemTime = [this] { return world.clock.RenderTime(); };
        c.steadyTimeNs = [this] { return world.steadyNs; };
        c.startWorkThread = false;
        if (adjustComponents) {
            adjustComponents(c);
        }
        return c;
    }

    template <typename T, typename... Args>
    std::shared_ptr<T> Make(const std::string& name, Args&&... args) {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        m_made[name] = object;
        return object;
    }

    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    std::map<std::string, std::shared_ptr<void>> m_made;
    std::unique_ptr<CChannelBox> m_channel;
    CommandList m_pending;
    std::vector<std::pair<int, std::string>> m_answers;
    int m_frame = 0;
};

// Commands as the parsers make them.
inline std::unique_ptr<CPlayerCommand_CueFile> CueFile(const std::string& id, int target,
                                                       const std::string& media, int64_t markIn = 0,
                                                       int64_t markOut = 0) {
    auto c = std::make_unique<CPlayerCommand_CueFile>(1, id, target);
    c->m_strMediaId = media;
    c->m_pathMedia = {"/media/" + media + ".mxf", "/media2/" + media + ".mxf"};
    c->m_nMarkIn = markIn;
    c->m_nMarkOut = markOut;
    c->m_bHasMarkOut = markOut != 0;
    return c;
}

inline std::unique_ptr<CPlayerCommand_CueLive> CueLive(const std::string& id, int target, uint8_t source,
                                                       int64_t markOut = 0) {
    auto c = std::make_unique<CPlayerCommand_CueLive>(1, id, target);
    c->m_nSource = source;
    c->m_nMarkOut = markOut;
    c->m_bHasEnd = markOut != 0;
    return c;
}

inline std::unique_ptr<CPlayerCommand_Play> Play(const std::string& id, int target, int64_t time,
                                                 double speed = 1.0) {
    auto c = std::make_unique<CPlayerCommand_Play>(1, id, target);
    c->m_nStartTime = time;
    c->m_dSpeed = speed;
    return c;
}

template <typename T>
std::unique_ptr<T> Command(const std::string& id, int target) {
    return std::make_unique<T>(1, id, target);
}

inline std::unique_ptr<CPlayerCommand_Cancel> Cancel(const std::string& id, const std::string& commandId) {
    return std::make_unique<CPlayerCommand_Cancel>(1, id, commandId);
}

}  // namespace bench
