/*
 * Lets a test build and run a channel and then read back what the channel did. FakeFactory hands
 * over a set of creation callbacks; the objects they make hold a reference to one sEnvironment,
 * write their notable calls to its log and take board times from its clock. Time moves only when
 * the test calls Step, so logged times can be predicted exactly. The environment must outlive the
 * factory and the fakes, and the factory must outlive the callbacks, which capture it by pointer.
 * Log and clock may be used from the test's thread and the channel's at once.
 */
#pragma once
// Fakes of the components a channel drives (they are outside the channel), all writing one
// call log, and a board clock that the test steps frame by frame.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel/ChannelComponents.h"
#include "channel/ChannelConfig.h"
#include "protocol/TimedCommands.h"

namespace fakes {

// Times are in 100 ns units: 10000000 / 25 = 400000.
constexpr int64_t kFrame = 400000;  // 25 frames per second
// A board time on the frame grid: 2024-01-01 00:00:00 UTC.
constexpr int64_t kBoardStart = 133485408000000000LL;

// One list for all fakes, so the order of lines also shows the order of calls between different
// components.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    // Returns a copy taken under the lock, so the test can walk it while the channel goes on
    // adding calls.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The calls that begin with prefix, in order.
    std::vector<std::string> CallsOf(const std::string& prefix) const {
        std::vector<std::string> result;
        // Goes through Calls() and takes no lock itself: the mutex is not recursive, and holding
        // it here would deadlock.
        for (const std::string& call : Calls()) {
            // The match is tied to the start of the line but not to a whole name, so "Dsk1" also
            // finds "Dsk10.Stop". Use "Dsk1." to get a single object's calls. An empty prefix
            // returns the whole log.
            if (call.rfind(prefix, 0) == 0) {
                result.push_back(call);
            }
        }
        return result;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The board's output clock: the render frame runs two frames ahead of the frame shown.
class SteppedClock {
public:
    int64_t RenderTime() const { return m_render.load(); }
    // Derived from the render time, so one Step moves both. At the start it is kBoardStart -
    // 800000.
    int64_t ShowTime() const { return m_render.load() - 2 * kFrame; }
    void Step(int frames) { m_render += frames * kFrame; }

private:
    // Atomic because the test steps the clock while the channel's work loop may be reading it.
    std::atomic<int64_t> m_render{kBoardStart};
};

// Shared by reference between the factory and its fakes. Declare it before them so that it is
// destroyed after them.
struct sEnvironment {
    CallLog log;
    SteppedClock clock;
};

class FakePreview : public IHBPreview {
public:
    FakePreview(sEnvironment& env, std::vector<std::wstring> inputs)
        : m_env(env), m_inputs(std::move(inputs)) {}
    void Close() override { m_env.log.Add("Preview.Close"); }
    void SetTimeOffset(int64_t offset) override {
        m_env.log.Add("Preview.SetTimeOffset " + std::to_string(offset));
    }
    std::vector<std::wstring> GetLiveInputs() override { return m_inputs; }
    // Kept apart from m_inputs: a test reads m_set to see what the channel assigned, while
    // GetLiveInputs goes on returning the list given at creation.
    void SetLiveInputs(const std::vector<std::wstring>& inputs) override { m_set = inputs; }
    void BeforePrepareMovie(int, IUnknown*) override {}
    void AttachTimeline(int, std::shared_ptr<HBTimeline>) override {}
    void ShowLiveInput(int, int) override {}
    void AfterStart(int, int64_t) override {}
    void AfterStartDefault(int) override {}

    sEnvironment& m_env;
    std::vector<std::wstring> m_inputs;
    std::vector<std::wstring> m_set;
};

// Logs only closing, uninitialising, the preview link and black. The playback calls return fixed
// answers and leave no line, so an empty log does not prove that nothing was cued or shown.
class FakePlayer : public IHBPlayer {
public:
    FakePlayer(sEnvironment& env, std::string name, std::vector<std::wstring> inputs, double fps)
        : m_env(env), m_name(std::move(name)), m_inputs(std::move(inputs)), m_fps(fps) {}
    void Close() override { Log("Close"); }
    void Uninit() override { Log("Uninit"); }
    int GetId() override { return 0; }
    int GetOnAirSourceValue() override { return 0; }
    std::vector<std::wstring> GetLiveInputs() override { return m_inputs; }
    void SetLiveInputs(const std::vector<std::wstring>& inputs) override { m_set = inputs; }
    void SetPreview(std::shared_ptr<IHBPreview>) override { Log("SetPreview"); }
    // The rate is the factory's fps at the time this player was created; changing the factory
    // later does not affect it.
    void GetVideoFormat(int& width, int& height, double& fps) override {
        width = 1920;
        height = 1080;
        fps = m_fps;
    }
    int GetLiveInputCount() override { return static_cast<int>(m_inputs.size()); }
    void GetTitleTimes(int64_t& render, int64_t& show) override {
        render = m_env.clock.RenderTime();
        show = m_env.clock.ShowTime();
    }
    int64_t GetRenderTime() override { return m_env.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_env.clock.ShowTime(); }
    int GetSwitchState(int& source) override {
        source = 0;
        return 1;
    }
    void ResetHead(int) override {}
    // The reference parameters are left untouched, so the caller goes on with whatever it had put
    // in them.
    int PrepareFile(int, const std::filesystem::path&, const std::filesystem::path&, int&, int64_t, int64_t,
                    bool, int64_t&) override {
        return 0;
    }
    int CueLive(int, int) override { return 0; }
    int GetHeadState(int) override { return 5; }
    int SetMarkOut(int, int64_t) override { return 0; }
    int64_t GetMarkOut(int) override { return 0; }
    int64_t GetPosition(int) override { return 0; }
    void SetTransition(int, int64_t, int, int64_t) override {}
    int Show(int, int64_t, std::shared_ptr<IHBPlayer>) override { return 0; }
    int Pause(int, int64_t, bool) override { return 0; }
    int SwitchTo(int, int64_t) override { return 0; }
    void ShowBlack() override { Log("ShowBlack"); }
    // Reports success without writing the time passed by reference.
    bool ShowFlat(int, uint32_t, int64_t&) override { return true; }
    int StartSkip4StartTime(int, int64_t, int64_t) override { return 0; }
    int GetHeadLoadState(int) override { return 2; }
    int64_t UpdateSkip(int) override { return 0; }

    void Log(const std::string& call) { m_env.log.Add(m_name + "." + call); }

    sEnvironment& m_env;
    // Carries the factory's prefix, so the players of two factories that write to one environment
    // can be told apart.
    std::string m_name;
    std::vector<std::wstring> m_inputs;
    std::vector<std::wstring> m_set;
    double m_fps;
};

// Serves both as a delay ("Delay0") and as a fill and key pair ("FillKey3"); the name given by the
// factory is what tells them apart in the log.
class FakeFillKey : public IFillKey {
public:
    FakeFillKey(sEnvironment& env, std::string name) : m_env(env), m_name(std::move(name)) {}
    void Stop() override { Log("Stop"); }
    int GetId() override { return 0; }
    void SetTimeOffset(int64_t offset) override { Log("SetTimeOffset " + std::to_string(offset)); }
    int64_t GetRenderTime() override { return m_env.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_env.clock.ShowTime(); }
    void SetShowTransition(int, int64_t) override {}
    void SetHideTransition(int, int64_t) override {}
    int Show(int64_t time, double level) override {
        // The level is cut to a whole number for the log: 1.0 is written as 1, and 0.5 would be
        // written as 0.
        Log("Show " + std::to_string(time) + " " + std::to_string(static_cast<int>(level)));
        return 0;
    }
    int Hide(int64_t time) override {
        Log("Hide " + std::to_string(time));
        return 0;
    }
    // Stays false even after Show, since the fake keeps no shown state. Check the log for Show and
    // Hide instead.
    bool IsShown() override { return false; }
    bool SetAudioRoute(const std::string& route, int64_t time) override {
        Log("SetAudioRoute " + route + " " + std::to_string(time));
        return true;
    }
    int32_t GetFrameDuration() override { return static_cast<int32_t>(kFrame); }

    void Log(const std::string& call) { m_env.log.Add(m_name + "." + call); }

    sEnvironment& m_env;
    std::string m_name;
};

class FakeRecorder : public IRecorder {
public:
    FakeRecorder(sEnvironment& env, std::string name) : m_env(env), m_name(std::move(name)) {}
    void Close() override { m_env.log.Add(m_name + ".Close"); }
    int32_t GetFifoFrames() override { return 3; }
    // The board time follows the stepped clock, but the time of day stays 0 however far the clock
    // is stepped.
    bool GetTime(int64_t& board, int64_t& timeOfDay) override {
        board = m_env.clock.RenderTime();
        timeOfDay = 0;
        return true;
    }
    int64_t GetCurrentTime() override { return m_env.clock.RenderTime(); }
    int32_t GetState() override { return 1; }
    int32_t PrepareFile(std::filesystem::path, int64_t) override { return 0; }
    int32_t Start(int64_t, int64_t) override { return 0; }
    int32_t Stop(int64_t) override { return 0; }
    int32_t SetDuration(int64_t) override { return 0; }
    int64_t GetDuration(int64_t& dropped) override {
        dropped = 0;
        return 0;
    }
    int64_t GetStopTime() override { return 0; }
    int64_t GetStartTimecode() override { return 0; }
    bool DeleteFile() override { return false; }
    bool IsCapturing() override { return false; }
    // No copy is made, so a caller that asks for a clone gets a null pointer.
    std::shared_ptr<IRecorder> Clone() override { return nullptr; }

    sEnvironment& m_env;
    std::string m_name;
};

// Logs under "Dsk" and its id. Cue, Show, Next and Hide return 0 without a line, and IsShown stays
// false after them.
class FakeDsk : public IDskPlayer {
public:
    FakeDsk(sEnvironment& env, int id) : m_env(env), m_id(id) {}
    void SetTimeOffset(int64_t offset) override { Log("SetTimeOffset " + std::to_string(offset)); }
    void Unregister() override { Log("Unregister"); }
    int32_t GetId() override { return m_id; }
    int32_t GetState() override { return 0; }
    std::string GetLastError() override { return {}; }
    bool IsCueing() override { return false; }
    bool IsAlive() override { return true; }
    void Reset() override {}
    int32_t Cue(const std::filesystem::path&,
                const std::vector<std::pair<std::string, std::string>>&) override {
        return 0;
    }
    bool IsShown() override { return false; }
    int64_t GetPlayTime() override { return 0; }
    void ExitLayer() override {}
    void SetShowTransition(int32_t, int64_t) override {}
    void SetHideTransition(int32_t, int64_t) override {}
    int32_t Show(int64_t) override { return 0; }
    int32_t Next(int64_t, const std::string&) override { return 0; }
    int32_t Hide(int64_t) override { return 0; }
    bool Test4ZETA(int32_t number) override {
        Log("Test4ZETA " + std::to_string(number));
        return true;
    }

    void Log(const std::string& call) { m_env.log.Add("Dsk" + std::to_string(m_id) + "." + call); }

    sEnvironment& m_env;
    int m_id;
};

// Besides logging, it is how a test keeps in step with the work loop: SendAlive counts passes and
// WaitPasses blocks until enough of them have begun.
class FakeSender : public IProgramTimedSender {
public:
    FakeSender(sEnvironment& env, std::string name) : m_env(env), m_name(std::move(name)) {}
    void Close() override { Log("Close"); }
    bool CheckOffset(std::shared_ptr<IHBPlayer>) override {
        Log("CheckOffset");
        return true;
    }
    int64_t GetTimeOffset() override { return m_offset; }
    int64_t SetTimeOffset(int64_t offset) override {
        Log("SetTimeOffset " + std::to_string(offset));
        // Stored as given and returned unchanged, so the next GetTimeOffset agrees with the log
        // line.
        m_offset = offset;
        return offset;
    }
    int64_t GetRenderTime() override { return m_env.clock.RenderTime(); }
    int64_t GetShowTime() override { return m_env.clock.ShowTime(); }
    bool SpliceRequest(const sSpliceRecord& splice, int64_t time) override {
        // Writes the requested time and also the render time at the moment of the call, so a test
        // can tell how early the request was sent: the first minus the second, in 100 ns units.
        Log("SpliceRequest " + std::to_string(splice.nSpliceEventId) + " " + std::to_string(time) + " at " +
            std::to_string(m_env.clock.RenderTime()));
        return true;
    }
    bool SendAlive() override {
        {
            // The inner block ends the lock before notify_all, so a woken waiter does not run
            // straight into a mutex that is still held.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_passes;
        }
        m_passed.notify_all();
        return false;
    }
    bool SetNormProfile(const std::string& name, int64_t time) override {
        Log("SetNormProfile " + name + " " + std::to_string(time));
        return true;
    }
    // Answers false where SetNormProfile answers true, so the caller meets both results.
    bool SetAC3Profile(const std::string& name, int64_t time) override {
        Log("SetAC3Profile " + name + " " + std::to_string(time));
        return false;
    }

    // Waits until the work loop has begun `count` more passes; false after a long time without.
    bool WaitPasses(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The target is relative to the count at this moment and is read under the lock, so no
        // pass slips in between. With 7 passes begun, WaitPasses(2) returns when the ninth begins,
        // and by then the eighth, which began after the call, has run to its end. WaitPasses(1)
        // promises only that a new pass has started.
        const int64_t target = m_passes + count;
        // The predicate is checked again at each wake-up, so a spurious one does not end the wait
        // early.
        return m_passed.wait_for(lock, std::chrono::seconds(20), [&] { return m_passes >= target; });
    }

    void Log(const std::string& call) { m_env.log.Add(m_name + "." + call); }

    sEnvironment& m_env;
    std::string m_name;
    // Starts at 800000, the same distance as between the clock's render and show times.
    int64_t m_offset = 2 * kFrame;
    std::mutex m_mutex;
    std::condition_variable m_passed;
    int64_t m_passes = 0;
};

class FakeTeletextPlayer : public ITeletextPlayer {
public:
    explicit FakeTeletextPlayer(sEnvironment& env) : m_env(env) {}
    void GetOutputFormat(double& fps, uint8_t& packets) override {
        fps = 25.0;
        packets = 4;
    }
    void Start(std::shared_ptr<ITTGenerator>, int64_t lead, int64_t second) override {
        m_env.log.Add("TTPlayer.Start " + std::to_string(lead) + " " + std::to_string(second));
    }
    void Stop() override { m_env.log.Add("TTPlayer.Stop"); }
    // The file is taken by rvalue reference but not moved from, so it still belongs to the
    // caller's pointer afterwards.
    void ScheduleSubtitle(std::unique_ptr<sSubtitleFile>&&, double, int64_t, bool) override {}
    void SchedulePause(double, int64_t, bool) override {}

    sEnvironment& m_env;
};

// One object behind two interfaces, so calls made through either of them reach the same fake.
class FakeMuxer : public ITTGenerator, public ITTInserter {
public:
    explicit FakeMuxer(sEnvironment& env) : m_env(env) {}
    void SetSubtitle(std::unique_ptr<sSubtitleFile>&) override {}
    void GetFramePackets(int, int, int, int, int, sTeletextPacketData&) override {}
    std::vector<std::pair<std::string, std::string>> GetStatus() override { return {}; }
    void SetHeaderMode(uint8_t mode) override {
        // The mode is a byte, but to_string promotes it to int, so the log shows a number and not
        // a character.
        m_env.log.Add("Muxer.SetHeaderMode " + std::to_string(mode));
    }
    int32_t LoadFile(const std::string&, double, bool, bool, bool, std::string&,
                     std::unique_ptr<sSubtitleFile>&) override {
        return 0;
    }
    int32_t SetNewFile(const std::string&, double, bool, bool, bool, std::string&) override { return 0; }
    void Clear() override {}
    int32_t GetCurrentFile(std::string&) override { return 0; }
    void SetLastLoad(const std::string&, const std::string&) override {}

    sEnvironment& m_env;
};

// Makes the fakes, remembers them, and fails the creations it is told to fail (by the names
// the call log uses: "Player1", "Preview", "Delay0", "FillKey3", "Dsk4", "Recorder2",
// "TTPlayer", "SCTE_PGM", "Muxer", "Listener").
class FakeFactory {
public:
    explicit FakeFactory(sEnvironment& env, std::string prefix = {})
        : m_env(env), m_prefix(std::move(prefix)) {}

    // The callbacks read failing, liveInputs, fps and anyPort when they run, so a test may still
    // change these after this call. Only tick is copied here and has to be set before.
    sChannelComponents Components() {
        sChannelComponents c;
        c.createPlayer = [this](int, const std::string& name, const std::string& output, const std::wstring&,
                                int heads, int layer, uint16_t, bool, uint16_t, uint16_t,
                                std::shared_ptr<ILogger>) {
            return Make<FakePlayer>(
                name,
                "create " + name + " " + output + " " + std::to_string(heads) + " " + std::to_string(layer),
                m_env, m_prefix + name, liveInputs[name], fps);
        };
        c.createPreview = [this](const std::string& output, const std::wstring&, int,
                                 std::shared_ptr<ILogger>) {
            return Make<FakePreview>("Preview", "create Preview " + output, m_env, liveInputs["Preview"]);
        };
        c.createDelay = [this](int id, const std::string& input, uint16_t delay, const std::string& output,
                               int layer, int flag, std::shared_ptr<ILogger>) {
            // The log line lists input, delay, output, layer and flag in that order, separated by
            // spaces, and tests compare it as text. A new field or another order changes the
            // strings they expect.
            const std::string name = "Delay" + std::to_string(id);
            return Make<FakeFillKey>(name,
                                     "create " + name + " " + input + " " + std::to_string(delay) + " " +
                                         output + " " + std::to_string(layer) + " " + std::to_string(flag),
                                     m_env, name);
        };
        c.createFillKey = [this](int id, const std::string& fill, const std::string& key, uint16_t delay,
                                 const std::string& output, int layer, uint16_t, std::shared_ptr<ILogger>) {
            const std::string name = "FillKey" + std::to_string(id);
            return Make<FakeFillKey>(name,
                                     "create " + name + " " + fill + " " + key + " " + std::to_string(delay) +
                                         " " + output + " " + std::to_string(layer),
                                     m_env, name);
        };
        c.createRecorder = [this](const std::string& input, int number, uint16_t, uint16_t,
                                  const std::string&, int32_t, bool, uint16_t, std::shared_ptr<ILogger>) {
            const std::string name = "Recorder" + std::to_string(number);
            return Make<FakeRecorder>(name, "create " + name + " " + input, m_env, m_prefix + name);
        };
        c.createGlyphonWrapper = [this](int engine, int layer, int head, const sGlyphonInitValues& values,
                                        std::shared_ptr<ILogger>) {
            // Stored before the creation can fail, and overwritten by each call, so a test sees
            // the values of the last wrapper asked for.
            glyphonValues = values;
            // Gives two ids to a layer: layer 2 has Dsk4 for head 0 and Dsk5 for head 1. With
            // heads 0 and 1 no two layers collide. The engine is not part of the id, only of the
            // log line.
            const int id = 2 * layer + head;
            return Make<FakeDsk>("Dsk" + std::to_string(id),
                                 "create Dsk" + std::to_string(id) + " engine " + std::to_string(engine),
                                 m_env, id);
        };
        c.startGlyphon = [this](int engine, int32_t delay) {
            m_env.log.Add("StartGlyphon " + std::to_string(engine) + " " + std::to_string(delay));
        };
        c.initGlyphonResetLayers = [this](int engine, const std::string& layers, int32_t cue, int32_t play) {
            // The quotes make an empty layer list visible in the log as ''.
            m_env.log.Add("InitGlyphonResetLayers " + std::to_string(engine) + " '" + layers + "' " +
                          std::to_string(cue) + " " + std::to_string(play));
        };
        c.exitGlyphon = [this](int engine) { m_env.log.Add("ExitGlyphon " + std::to_string(engine)); };
        c.createTeletextPlayer = [this](const std::string& out1, const std::string& out2, int,
                                        std::shared_ptr<ILogger>) {
            return Make<FakeTeletextPlayer>("TTPlayer", "create TTPlayer " + out1 + " " + out2, m_env);
        };
        c.createTeletextMuxer = [this](const sTeletextConfig& config) {
            teletextConfig = config;
            std::shared_ptr<FakeMuxer> muxer = Make<FakeMuxer>("Muxer", "create Muxer", m_env);
            // Both members point to the one muxer. If "Muxer" is in failing, both are null.
            return sTeletextMuxerRef{muxer, muxer};
        };
        c.createSCTESender = [this](const std::string& output, const std::filesystem::path&, int layer,
                                    uint16_t, std::shared_ptr<ILogger>) {
            const std::string name = "SCTE_" + output;
            return Make<FakeSender>(name, "create " + name + " " + std::to_string(layer), m_env, name);
        };
        c.createListener = [this](uint32_t iface, uint16_t port, AcceptCallback onAccept,
                                  std::shared_ptr<ILogger> logger) -> std::shared_ptr<ITcpListener> {
            m_env.log.Add("create Listener");
            // The listener does not go through Make, so its failure is checked here. Its log line
            // carries no prefix, and it is kept in listener instead of made.
            if (failing.count("Listener")) {
                return nullptr;
            }
            // This is the real CTcpListener, not a fake, so a test can connect to it. Port 0 lets
            // the system choose a free one, which keeps tests from fighting over a fixed port.
            listener =
                CTcpListener::Create(iface, anyPort ? 0 : port, std::move(onAccept), std::move(logger));
            return listener;
        };
        // The system clock is the board's render time, so the two do not drift apart and both
        // stand still between steps.
        c.systemTime = [this] { return m_env.clock.RenderTime(); };
        // An empty tick leaves the default of sChannelComponents in place.
        if (tick) {
            c.tick = tick;
        }
        return c;
    }

    template <typename T>
    std::shared_ptr<T> Get(const std::string& name) {
        // The cast is unchecked, so T must be the very type that was made, such as FakeFillKey for
        // "Delay0", and not one of its interfaces. A name that was not made gives null.
        return std::static_pointer_cast<T>(made[name]);
    }

    // Holds plain names without the factory's prefix, like the keys of made.
    std::set<std::string> failing;
    std::map<std::string, std::vector<std::wstring>> liveInputs;
    double fps = 25.0;
    bool anyPort = false;  // listen where the system says, whatever the configuration asks
    TickSource tick;       // the work loop's tick; the system's when empty
    sGlyphonInitValues glyphonValues;
    sTeletextConfig teletextConfig;
    std::shared_ptr<ITcpListener> listener;
    // Shares ownership, so a fake can still be inspected after the channel has let go of it.
    // Making another one under the same name replaces the entry.
    std::map<std::string, std::shared_ptr<void>> made;

private:
    template <typename T, typename... Args>
    std::shared_ptr<T> Make(const std::string& name, const std::string& call, Args&&... args) {
        // Logged before the failure check, so an attempt that fails leaves its create line too.
        // The prefix goes in front of the whole line: with "B:" it reads "B:create Player1 ...".
        m_env.log.Add(m_prefix + call);
        // A failed creation returns null and does not touch made, so an earlier object of that
        // name stays there.
        if (failing.count(name)) {
            return nullptr;
        }
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        made[name] = object;
        return object;
    }

    sEnvironment& m_env;
    std::string m_prefix;
};

}  // namespace fakes
