#pragma once
// The virtual board: a software board that the service plays to and records from
// through the SDK interfaces, and that tests step frame by frame and observe.
//
// Each output runs on the board clock: the board renders frame R = show frame +
// renderLead; every region of the output moves on one region frame per rendered frame
// while it runs, showing the shots, level, sound and custom data due on it. What each
// rendered frame carried is kept in a monitor. Its picture is composed as a vision mixer
// does: every visible region and live region laid over black in layer order at its level,
// keyed pictures (BGRA) through their alpha. Inputs make pictures and sound stamped with
// their source and frame number, or show an output's composed picture (loopback).
//
// Sound: each output mixes, frame by frame, every running region's languages (language i on
// pair i; language 0 on the first) and every live region's input into its channels. A region is
// heard at its sound fader times its language's volume: the mix level (SetLevel,
// AnimateLevel) and the volume set by name (SetRegionVolume, AnimateRegionVolume) both move the
// fader, the last call holding from its frame, so a head is heard exactly while it is shown at
// level 1.0 and silent once hidden, muted or frozen. Faders ramp sample by sample over the frames
// given. A loopback input carries its output's mix sample for sample `lag` frames later, the
// same frames as its pictures. README.md has the whole of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/ClassRegistry.h"
#include "com/Result.h"
#include "hbsdk/BoardClock.h"
#include "hbsdk/BoardConfig.h"

namespace hbsdk {

// The 16 bytes an input writes at the start of its pictures' first line.
struct VideoStamp {
    static constexpr uint32_t kMagic = 0x31534256;  // "VBS1"
    uint32_t magic;
    int32_t source;  // the input's number (1-based, in configuration order)
    int64_t frame;
};
static_assert(sizeof(VideoStamp) == 16);

// The sample an input makes for `channel` of `frame`: exact in float.
float StampedSample(int64_t frame, int32_t channel);

struct ShotView {
    int32_t format = 0;
    int32_t frame = 0;  // the region frame the shot was given for
    int32_t width = 0;
    int32_t height = 0;
    std::optional<VideoStamp> stamp;  // when the picture carries one
    uint32_t hash = 0;                // of the shot's first bytes, to tell pictures apart
};

struct SoundView {
    int32_t language = 0;
    uint32_t bytes = 0;     // taken from the language's FIFO for this frame
    uint32_t missing = 0;   // bytes the FIFO lacked
    float firstSample = 0;  // the first sample taken
    double volume = 1.0;    // the gain on the frame's first sample
};

struct CustomDataView {
    int32_t type = 0;
    std::string typeName;
    std::vector<uint8_t> data;
    std::u16string text;
    bool isText = false;
};

struct RegionView {
    int32_t id = 0;  // the region's number on the board
    std::string name;
    int32_t layer = 0;
    int32_t runState = 0;      // HBRunState_*
    int64_t regionFrame = -1;  // the region frame shown (-1: none yet)
    double level = 0;          // 0..255
    double mixLevel = 0;       // the mix level
    std::optional<ShotView> shot;
    int32_t queuedShots = 0;  // left in the FIFO after this frame
    std::vector<SoundView> sound;
    std::vector<CustomDataView> customData;
};

struct NamedRegionView {
    std::string name;
    std::string input;
    int32_t alpha = 0;
    double volume = 0;
    int32_t flag = 0;
    int64_t inputFrame = 0;  // the input frame it shows
};

// An output's mixed sound over some rendered frames: 48 kHz float samples interleaved on the
// output's channels (the languages' channels in order), as it went to air.
struct MixedSound {
    int32_t channels = 0;
    int64_t firstFrame = 0;
    std::vector<size_t> frameStarts;  // the sample (not float) each frame starts at
    std::vector<float> samples;

    size_t SampleCount() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// What one rendered frame of an output showed and carried.
struct OutputFrameView {
    int64_t frame = 0;
    std::vector<RegionView> regions;  // by layer, lowest first
    std::vector<NamedRegionView> namedRegions;

    const RegionView* Region(const std::string& name) const;
    const NamedRegionView* Named(const std::string& name) const;
};

struct CallRecord {
    uint64_t sequence = 0;
    std::string object;  // "ExtMgr", a target or source name, "Main/region:NAME#3", ...
    std::string method;
    std::string arguments;
    com::HRESULT result = 0;
};

// Makes matching calls fail: the first `skip` matching calls pass, the next `count`
// (negative: all) return `result` without effect.
struct FaultRule {
    std::string object;  // a part of the object's log name; empty: any
    std::string method;
    int32_t skip = 0;
    int32_t count = 1;
    com::HRESULT result = com::E_FAIL;
};

// What a test may ask of a board beyond its configuration. The service's board
// (InstalledBoard) is made without any: nothing in its environment can turn these on.
struct BoardTestOptions {
    // Every thread but the one that made the board held this long at each of its calls
    // (BeforeCalls), to run a suite with its workers behind. Zero: none held.
    std::chrono::milliseconds holdOtherThreads{0};
};

class BoardCore;

class VirtualBoard {
public:
    VirtualBoard(BoardConfig config, std::shared_ptr<IBoardClock> clock,
                 const BoardTestOptions& options = {});
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // Serves CLSID_HBExtMgr, CLSID_HBImageScaler and CLSID_HBVideoDeinterlacer from
    // this board while the returned registrations live.
    std::vector<com::ClassRegistration> Register();

    // With a real-time clock: renders on a thread of its own until destruction.
    void StartTicking();

    // With a stepped clock: moves time on by `frames` frames of the first output and
    // renders up to the new time.
    void StepFrames(int64_t frames);
    // Renders whatever the clock says is due (every call of the SDK does this too).
    void Update();

    const BoardConfig& Config() const;
    std::shared_ptr<IBoardClock> Clock() const;

    // The render and show frames of an output now.
    int64_t RenderFrame(const std::string& target) const;
    int64_t ShowFrame(const std::string& target) const;
    // The board time of a frame of an output.
    int64_t FrameTime(const std::string& target, int64_t frame) const;

    // Monitor: the rendered frames kept, oldest first, and one of them.
    std::vector<OutputFrameView> Monitor(const std::string& target) const;
    // Frames a real-time output left out to catch up after its clock jumped (a stall).
    int64_t SkippedFrames(const std::string& target) const;
    std::optional<OutputFrameView> MonitorFrame(const std::string& target, int64_t frame) const;
    // The picture a rendered frame of an output showed: UYVY, top line first, stride width × 2,
    // every visible layer blended in. Empty once the frame is older than the board keeps
    // (pictureFrames, or what its loopbacks need).
    std::vector<uint8_t> Picture(const std::string& target, int64_t frame) const;
    // The mixed sound of rendered frames first .. first + count - 1 (silence for frames no
    // longer kept: as many as the monitor keeps).
    MixedSound OutputSound(const std::string& target, int64_t firstFrame, int64_t frames) const;

    // Call log.
    std::vector<CallRecord> Calls() const;
    std::vector<CallRecord> Calls(const std::string& method) const;
    void ClearCalls();

    // Faults.
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    // Runs `action` on the caller's thread before each call of `method` (empty: every call) that
    // another thread than this one makes, before the call takes the board's lock: a worker held a
    // few milliseconds at its calls falls behind at every step. An empty action removes it.
    void BeforeCalls(const std::string& method, std::function<void()> action);
    // Makes input frames first .. first + count - 1 missing.
    void DropInputFrames(const std::string& source, int64_t first, int64_t count);
    // Stops (true) or restarts an input; frames of a stall are never captured.
    void StallInput(const std::string& source, bool stalled);
    void SetLoopbackLag(const std::string& source, int32_t frames);

    // Input counters: frames read by callers, frames asked for that were gone.
    int64_t FramesRead(const std::string& source) const;
    int64_t FramesGone(const std::string& source) const;

    // What an output's connector did with the frames rendered so far; Drain waits until
    // every frame handed to it is written or dropped. Zero for an output without one.
    struct ConnectorCounts {
        int64_t written = 0;
        int64_t dropped = 0;
    };
    ConnectorCounts DrainConnector(const std::string& target);
    // Waits until an input's connector has `frames` decoded frames ready (at most its queue's
    // size) or its media has ended; answers the frames ready (0 without a connector).
    size_t WaitForInputMedia(const std::string& source, size_t frames);

    // Live-region options selected with SelectOption, by region name.
    std::optional<int32_t> SelectedOption(const std::string& target, const std::string& region) const;

    BoardCore& Core() { return *m_core; }

private:
    std::shared_ptr<BoardCore> m_core;
};

// The board the service runs on: board.json of `settingsFolder` (or the built-in
// default), the real-time clock, its classes registered, ticking.
class InstalledBoard {
public:
    explicit InstalledBoard(const std::filesystem::path& settingsFolder);
    VirtualBoard& Board() { return *m_board; }

private:
    std::unique_ptr<VirtualBoard> m_board;
    std::vector<com::ClassRegistration> m_registrations;
};

}  // namespace hbsdk
