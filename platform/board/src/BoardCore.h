#pragma once
// The state of the virtual board behind its SDK objects: outputs with their regions,
// named live regions and monitor, inputs with their history, the call log and the
// faults. One mutex guards it all; every SDK call takes it through Call().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallHooks.h"
#include "Connectors.h"
#include "PictureCompositor.h"
#include "SoundMixer.h"
#include "hbsdk/HBSdk.h"
#include "hbsdk/VirtualBoard.h"

namespace hbsdk {

// A value moving linearly from what it is at frame `from` to `target` at frame `to`.
// 128-bit intermediate for frame and time arithmetic that must not overflow.
__extension__ using Int128 = __int128;

struct Ramp {
    Ramp() = default;
    Ramp(int64_t rampFrom, int64_t rampTo, double rampTarget)
        : from(rampFrom), to(rampTo), target(rampTarget) {}

    int64_t from = 0;
    int64_t to = 0;
    double target = 0;
    std::optional<double> start;

    // The value at `frame`; sets `done` once the ramp has reached its target.
    double ValueAt(int64_t frame, double current, bool& done);
};

struct LanguageState {
    std::deque<uint8_t> fifo;
    size_t capacity = 0;
    int32_t channels = 2;  // interleaved in the FIFO
    int64_t startFrame = 0;
    SoundFader volume;  // SetVolume and RampVolume, in region frames
    bool mute = false;
    bool registered = false;
};

struct RegionState {
    int32_t id = 0;
    std::u16string name;
    std::u16string creationName;  // the name ReleaseRegion knows it by
    uint32_t flag = 0;
    bool hasLayer = false;
    int32_t layer = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t active = 0;
    int32_t fifoCapacity = 4;
    int32_t shotBytesHint = 0;  // size of one picture of a factory region

    int32_t runState = HBRunState_Idle;
    int64_t nextFrame = 0;  // region frame shown on the next rendered frame while running
    struct Event {
        int32_t show;
        int32_t start;
        int64_t frame;
    };
    std::vector<Event> events;

    std::deque<std::shared_ptr<const ShotData>> queue;
    std::shared_ptr<const ShotData> current;
    int64_t shownFrame = -1;
    std::vector<uint8_t> shotBuffer;  // handed out by GetShotBuffer

    double level = 0;
    std::optional<Ramp> levelRamp;
    int32_t levelRampFrom = 0, levelRampTo = 0;
    double mix = 0;
    std::optional<Ramp> mixRamp;
    int32_t mixActive = 0;
    int32_t mixMode = 0;
    // What the region is heard at: moved with the mix level (SetLevel, AnimateLevel) and by
    // the region's volume set by name (SetRegionVolume, AnimateRegionVolume).
    SoundFader sound;

    std::map<int32_t, LanguageState> languages;
    std::multimap<int64_t, CustomDataView> customData;
    std::map<int32_t, int32_t> options;

    LanguageState& Language(int32_t language, int32_t channels, size_t samplesPerFrame);
};

struct NamedRegionState {
    LiveRegionConfig config;
    int32_t input = -1;  // index of the input shown
    int32_t alpha = 255;
    SoundFader volume;  // in board frames
    int32_t flag = 0;
    std::optional<Ramp> alphaRamp;
    std::optional<int32_t> selectedOption;
};

// Picture buffers used again once nobody holds them: a fresh full-size picture a frame costs its
// zeroing and its page faults, which an unoptimised or sanitized build cannot afford at 1080
// lines. A buffer comes back when its last holder lets it go, through the pool's lock, so the
// board's next write to it follows that holder's last read on whatever thread it read (a
// connector, a capture, a loopback).
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    // A buffer of `bytes` bytes that no one else holds; what it holds is left over.
    std::shared_ptr<std::vector<uint8_t>> Take(size_t bytes);
    // Buffers waiting to be taken again.
    size_t FreeCount();

private:
    void GiveBack(std::vector<uint8_t>* picture);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> m_free;
};

struct OutputState {
    TitleTargetConfig config;
    int64_t nextRender = 0;  // the first frame not rendered yet
    int32_t lastRegionId = 0;
    std::vector<std::shared_ptr<RegionState>> regions;
    std::vector<NamedRegionState> named;
    std::deque<OutputFrameView> monitor;
    // The last frames' pictures, for the loopbacks (composedKeep frames) and for tests.
    std::deque<ComposedFrame> composed;
    size_t composedKeep = 0;
    // The buffers the output composes into.
    std::shared_ptr<PicturePool> pictures = std::make_shared<PicturePool>();
    int64_t skippedFrames = 0;  // left out after clock jumps
    int32_t skippedJumps = 0;
    // The output's mixed sound, kept for its loopbacks and for tests.
    std::unique_ptr<OutputSoundMix> sound;
    // Where the rendered frames go.
    std::unique_ptr<OutputConnector> connector;
};

struct InputState {
    VideoSourceConfig config;
    int32_t number = 0;  // 1-based
    int32_t loopbackOutput = -1;
    std::vector<std::pair<int64_t, int64_t>> missing;  // [first, last] frame ranges never captured
    bool stalled = false;
    int64_t stalledAt = 0;
    int64_t framesRead = 0;
    int64_t framesGone = 0;
    // The media the input shows in place of its pattern.
    std::unique_ptr<InputConnector> connector;
};

class BoardCore : public std::enable_shared_from_this<BoardCore> {
public:
    BoardCore(BoardConfig config, std::shared_ptr<IBoardClock> clock);
    ~BoardCore();

    // Runs one SDK call under the lock: renders what is due, applies faults, logs.
    template <typename Body>
    HRESULT Call(const std::string& object, const char* method, const std::string& arguments, Body body) {
        m_hooks.Run(method);
        std::lock_guard lock(m_mutex);
        RenderDueLocked();
        HRESULT result = 0;
        if (!TakeFault(object, method, result)) {
            result = body();
        }
        Log(object, method, arguments, result);
        return result;
    }

    // Runs one SDK call in two parts: `locked` under the lock (what needs the board's state:
    // rendering what is due, faults, taking a shared picture) and, when it succeeds, `unlocked`
    // without it (copying or converting pictures), so a slow copy or scale on a worker's thread
    // never holds up the clock or the other threads' calls.
    template <typename Locked, typename Unlocked>
    HRESULT CallThenOutsideLock(const std::string& object, const char* method, const std::string& arguments,
                                Locked locked, Unlocked unlocked) {
        m_hooks.Run(method);
        HRESULT result = 0;
        bool faulted = false;
        {
            std::lock_guard lock(m_mutex);
            RenderDueLocked();
            faulted = TakeFault(object, method, result);
            if (!faulted) {
                result = locked();
            }
        }
        // A fault stands in for the whole call, whatever it answers: nothing of the call runs.
        if (!faulted && result == 0) {
            result = unlocked();
        }
        std::lock_guard lock(m_mutex);
        Log(object, method, arguments, result);
        return result;
    }
    // A call that touches no board state at all (a picture conversion).
    template <typename Body>
    HRESULT CallOutsideLock(const std::string& object, const char* method, const std::string& arguments,
                            Body body) {
        return CallThenOutsideLock(
            object, method, arguments, [] { return HRESULT{0}; }, body);
    }

    void Update();
    void StepFrames(int64_t frames);
    void StartTicking();
    void StopTicking();

    // Time grid (no lock needed: configuration is fixed).
    int64_t FrameAt(const FrameRate& rate, int64_t time) const;
    int64_t TimeOf(const FrameRate& rate, int64_t frame) const;
    int64_t Epoch() const { return m_epoch; }
    const BoardConfig& Config() const { return m_config; }
    std::shared_ptr<IBoardClock> Clock() const { return m_clock; }

    // --- for the SDK objects, with the lock held (inside Call) ---
    OutputState& Output(int32_t index) { return m_outputs[index]; }
    InputState& Input(int32_t index) { return m_inputs[index]; }
    size_t OutputCount() const { return m_outputs.size(); }
    size_t InputCount() const { return m_inputs.size(); }
    int32_t FindOutput(const std::string& name) const;
    int32_t FindInput(const std::string& name) const;
    int64_t RenderFrameLocked(int32_t output) const;
    int64_t ShowFrameLocked(int32_t output) const;
    // Samples at 48 kHz of one frame of the output.
    size_t SoundSamplesOfFrame(int32_t output, int64_t frame) const;
    bool IsLayerTaken(int32_t output, int32_t layer, const RegionState* except) const;
    std::shared_ptr<RegionState> AddRegion(int32_t output, std::u16string name);
    void RemoveRegion(int32_t output, const std::u16string& name);
    NamedRegionState* FindNamed(int32_t output, std::u16string_view name);

    // Inputs.
    int64_t NewestInputFrame(int32_t input) const;
    bool IsInputFrameHeld(int32_t input, int64_t frame) const;
    // The first frame held at or after `frame`, or nullopt.
    std::optional<int64_t> HeldFrameFrom(int32_t input, int64_t frame) const;
    int32_t HeldFrameCount(int32_t input) const;
    // The input's picture of `frame` as UYVY, top line first, stride width × 2.
    SharedPicture InputPicture(int32_t input, int64_t frame) const;
    int64_t CaptureTime(int32_t input, int64_t frame) const;
    // The media frame an input with a connector shows as `frame`; null without a connector.
    std::shared_ptr<const ConnectorFrame> InputMedia(int32_t input, int64_t frame) const;
    // The picture of a kept output frame as UYVY, top line first, stride width × 2; empty
    // when the frame is not kept.
    SharedPicture OutputPictureLocked(int32_t output, int64_t frame) const;
    // The sound of an input's frame, interleaved on its channels: its media's, or for a loopback
    // its output's mix; nullopt for an input that makes stamps (they are for capture only).
    std::optional<std::vector<float>> InputSound(int32_t input, int64_t frame) const;
    // The same at samples [first, first + count) of the board's 48 kHz count, for an output that
    // shows the input's frame `frame`: sound is taken by time, however the input's frames fall.
    std::optional<std::vector<float>> InputSoundAt(int32_t input, int64_t frame, int64_t first,
                                                   size_t samples) const;
    // How many samples a loopback's sound follows its output's: the same frames as its pictures.
    int64_t LoopbackDelaySamples(int32_t input, int64_t frame) const;

    // --- for the observation API, each taking the lock ---
    std::vector<OutputFrameView> Monitor(int32_t output);
    std::optional<OutputFrameView> MonitorFrame(int32_t output, int64_t frame);
    MixedSound OutputSound(int32_t output, int64_t firstFrame, int64_t frames);
    std::vector<CallRecord> Calls();
    void ClearCalls();
    int64_t SkippedFrames(int32_t output);
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    CallHooks& Hooks() { return m_hooks; }
    void DropInputFrames(int32_t input, int64_t first, int64_t count);
    void StallInput(int32_t input, bool stalled);
    void SetLoopbackLag(int32_t input, int32_t frames);
    int64_t FramesRead(int32_t input);
    int64_t FramesGone(int32_t input);
    std::optional<int32_t> SelectedOption(int32_t output, const std::string& region);
    int64_t RenderFrame(int32_t output);
    int64_t ShowFrame(int32_t output);
    std::vector<uint8_t> OutputPicture(int32_t output, int64_t frame);

private:
    // Frames a real-time output renders at most to catch up with its clock.
    static constexpr int64_t kMaxCatchUpFrames = 25;
    void ReportClockJump(OutputState& output, int64_t skipped);
    void RenderDueLocked();
    void RenderFrame(OutputState& output, int32_t index, int64_t frame);
    std::shared_ptr<std::vector<uint8_t>> FreePicture(OutputState& output);
    RegionView RenderRegion(OutputState& output, RegionState& region, int64_t frame);
    void MixRegionSound(OutputState& output, RegionState& region, int64_t frame, int64_t local,
                        RegionView& view);
    void MixLiveSound(OutputState& output, NamedRegionState& named, int64_t frame, int64_t inputFrame,
                      NamedRegionView& view);
    // Lays `layers` (lowest first) over black into `picture`.
    void Compose(const OutputState& output, const std::vector<PictureLayer>& layers, uint8_t* picture) const;
    void SendToConnector(OutputState& output, const ComposedFrame& composed, const OutputFrameView& view);
    bool TakeFault(const std::string& object, const char* method, HRESULT& result);
    void Log(const std::string& object, const char* method, const std::string& arguments, HRESULT result);
    void TickLoop();

    BoardConfig m_config;
    std::shared_ptr<IBoardClock> m_clock;
    int64_t m_epoch = 0;

    std::mutex m_mutex;
    std::vector<OutputState> m_outputs;
    std::vector<InputState> m_inputs;

    struct ActiveFault {
        FaultRule rule;
        int32_t seen = 0;
        int32_t failed = 0;
    };
    std::vector<ActiveFault> m_faults;
    CallHooks m_hooks;
    std::deque<CallRecord> m_calls;
    uint64_t m_callSequence = 0;

    std::thread m_ticker;
    std::mutex m_tickMutex;
    std::condition_variable m_tickWake;
    bool m_stopTicking = false;
};

// How much of a region's picture shows, 0..255: its level, and its mix level where the mix
// is active (a region that only carries data is mixed in at nothing).
int32_t PictureLevel(const RegionState& region);

// Samples of `frame` when `sampleRate` samples per second are cut into frames at `rate`
// (the cadence that keeps the sum exact: 1602/1601 at 29.97).
int64_t SamplesOfFrame(int32_t sampleRate, const FrameRate& rate, int64_t frame);

// Joins values into "a, b, c" for the call log.
std::string Utf8(std::u16string_view text);
std::string Utf8(const char16_t* text);
template <typename... Values>
std::string Args(const Values&... values) {
    std::ostringstream out;
    const char* separator = "";
    ((out << separator << values, separator = ", "), ...);
    return out.str();
}

// Pictures.
void FillUyvy(uint8_t* picture, int32_t width, int32_t height, int32_t stride, uint8_t y, uint8_t cb,
              uint8_t cr);
void UyvyToBgraBottomUp(const uint8_t* uyvy, int32_t width, int32_t height, uint8_t* bgra, int32_t stride);
uint32_t HashBytes(const uint8_t* data, size_t size);

}  // namespace hbsdk
