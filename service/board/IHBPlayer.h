#pragma once
// A board player: plays movie files and live inputs on one output through its heads and
// switches them on air at board times (100 ns since 1601 on the board's clock).
//
// Result codes are the channel's command error codes: 0 success, 2 the time is already past,
// 3 too far ahead, 4 invalid media, 6 wrong mark-out, 9 invalid head or input, 11 internal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/IHBPreview.h"

class ILogger;

// What GetHeadState says of a head.
enum eHeadState : int {
    eHead_None = 0,
    eHead_Loading = 1,  // loading or loaded, not yet prepared
    eHead_Prepared = 2,
    eHead_NoFile = 5,
};

// What GetSwitchState says of the player's last switch on air.
enum eSwitchState : int {
    eSwitch_Playing = 2,  // the switched source runs
    eSwitch_Frozen = 3,   // the switched source shows one frame
    eSwitch_Pending = 5,
};

// What GetHeadLoadState says of a head that skips to its start.
enum eHeadLoadState : int {
    eHeadLoad_Loading = 1,
    eHeadLoad_Loaded = 2,
};

class IHBPlayer {
public:
    virtual ~IHBPlayer() = default;
    // Switches off the player's title regions.
    virtual void Close() = 0;
    // Releases every board interface of the player.
    virtual void Uninit() = 0;
    virtual int GetId() = 0;
    virtual int GetOnAirSourceValue() = 0;
    virtual std::vector<std::wstring> GetLiveInputs() = 0;
    virtual void SetLiveInputs(const std::vector<std::wstring>& inputs) = 0;
    virtual void SetPreview(std::shared_ptr<IHBPreview> preview) = 0;
    virtual void GetVideoFormat(int& width, int& height, double& frameRate) = 0;
    virtual int GetLiveInputCount() = 0;
    virtual void GetTitleTimes(int64_t& renderTime, int64_t& showTime) = 0;
    virtual int64_t GetRenderTime() = 0;
    virtual int64_t GetShowTime() = 0;
    // An eSwitchState (eSwitch_Pending while a switch waits); the source on air, 0 for none.
    virtual int GetSwitchState(int& onAirSource) = 0;
    virtual void ResetHead(int head) = 0;
    virtual int PrepareFile(int head, const std::filesystem::path& path1, const std::filesystem::path& path2,
                            int& storageUsed, int64_t markIn, int64_t markOut, bool useMarkOut,
                            int64_t& startTimecode) = 0;
    virtual int CueLive(int head, int liveInput) = 0;
    // An eHeadState.
    virtual int GetHeadState(int head) = 0;
    virtual int SetMarkOut(int head, int64_t markOut) = 0;
    virtual int64_t GetMarkOut(int head) = 0;
    virtual int64_t GetPosition(int head) = 0;
    // Kinds: 0 cut, 1 fade, 2 mix; the out pair fades the old source.
    virtual void SetTransition(int outKind, int64_t outDuration, int inKind, int64_t inDuration) = 0;
    // offAirPlayer: the player whose source goes off air at the switch (may be this one).
    virtual int Show(int head, int64_t time, std::shared_ptr<IHBPlayer> offAirPlayer) = 0;
    virtual int Pause(int head, int64_t time, bool onAir) = 0;
    virtual int SwitchTo(int head, int64_t time) = 0;
    virtual void ShowBlack() = 0;
    virtual bool ShowFlat(int head, uint32_t rgb, int64_t& time) = 0;
    virtual int StartSkip4StartTime(int head, int64_t startTime, int64_t lead) = 0;
    // An eHeadLoadState when the head can start.
    virtual int GetHeadLoadState(int head) = 0;
    virtual int64_t UpdateSkip(int head) = 0;
};

// The board player component. Its state comes with the component; the channel only creates it.
class CHBPlayer : public IHBPlayer {
public:
    // Empty when the player cannot be made or initialised on that output.
    static std::shared_ptr<IHBPlayer> Create(int id, const std::string& playerName,
                                             const std::string& outputName, const std::wstring& regionBase,
                                             int headCount, int firstRegionLayer, uint16_t delay4play_in_sec,
                                             bool show_markout_frame, uint16_t play_fifo_ms,
                                             uint16_t play_prepare_ms, std::shared_ptr<ILogger> logger);

protected:
    CHBPlayer() = default;
};
