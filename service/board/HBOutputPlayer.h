#pragma once
// The board player of one output: a timeline per head, the output's live-input regions,
// and the switching of heads and live inputs on air at board frames with cut, fade and
// mix transitions.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "board/HBTimeline.h"
#include "board/IHBPlayer.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"

class HBOutputPlayer final : public CHBPlayer {
public:
    // As CHBPlayer::Create, the heads' files read by readers from `readerSource`.
    static std::shared_ptr<HBOutputPlayer> Create(int id, const std::string& playerName,
                                                  const std::string& outputName,
                                                  const std::wstring& regionBase, int headCount,
                                                  int firstRegionLayer, uint16_t delay4play_in_sec,
                                                  bool show_markout_frame, uint16_t play_fifo_ms,
                                                  uint16_t play_prepare_ms, std::shared_ptr<ILogger> logger,
                                                  MovieReaderSource readerSource);
    ~HBOutputPlayer() override;

    void Close() override;
    void Uninit() override;
    int GetId() override { return m_id; }
    int GetOnAirSourceValue() override;
    std::vector<std::wstring> GetLiveInputs() override { return m_liveInputs; }
    void SetLiveInputs(const std::vector<std::wstring>& inputs) override;
    void SetPreview(std::shared_ptr<IHBPreview> preview) override { m_preview = std::move(preview); }
    void GetVideoFormat(int& width, int& height, double& frameRate) override;
    int GetLiveInputCount() override { return static_cast<int>(m_liveInputs.size()); }
    void GetTitleTimes(int64_t& renderTime, int64_t& showTime) override;
    int64_t GetRenderTime() override;
    int64_t GetShowTime() override;
    int GetSwitchState(int& onAirSource) override;
    void ResetHead(int head) override;
    int PrepareFile(int head, const std::filesystem::path& path1, const std::filesystem::path& path2,
                    int& storageUsed, int64_t markIn, int64_t markOut, bool useMarkOut,
                    int64_t& startTimecode) override;
    int CueLive(int head, int liveInput) override;
    int GetHeadState(int head) override;
    int SetMarkOut(int head, int64_t markOut) override;
    int64_t GetMarkOut(int head) override;
    int64_t GetPosition(int head) override;
    void SetTransition(int outKind, int64_t outDuration, int inKind, int64_t inDuration) override;
    int Show(int head, int64_t time, std::shared_ptr<IHBPlayer> offAirPlayer) override;
    int Pause(int head, int64_t time, bool onAir) override;
    int SwitchTo(int head, int64_t time) override;
    void ShowBlack() override;
    bool ShowFlat(int head, uint32_t rgb, int64_t& time) override;
    int StartSkip4StartTime(int head, int64_t startTime, int64_t lead) override;
    int GetHeadLoadState(int head) override;
    int64_t UpdateSkip(int head) override;

    // The timeline of a head; null for no such head.
    std::shared_ptr<HBTimeline> Timeline(int head) const;

private:
    struct TitleTimes {
        int64_t referenceFrame = 0;
        int64_t referenceTime = 0;
        int64_t renderFrame = 0;
        int64_t showFrame = 0;
    };

    HBOutputPlayer(int id, MovieReaderSource readerSource);
    bool Init(const std::string& playerName, const std::string& outputName, const std::wstring& regionBase,
              int headCount, int firstRegionLayer, uint16_t delay4play_in_sec, bool show_markout_frame,
              uint16_t play_fifo_ms, uint16_t play_prepare_ms, const std::shared_ptr<ILogger>& owner);
    bool IsHead(int head) const { return head >= 0 && head < static_cast<int>(m_heads.size()); }
    bool ReadTitleTimes(TitleTimes& times);
    int64_t FrameOf(const TitleTimes& times, int64_t time) const;
    int64_t TimeOf(const TitleTimes& times, int64_t frame) const;
    int64_t DurationFrames(int64_t duration) const;
    int64_t AdjustMarkOut(int64_t markOut) const;
    int32_t SourceValue(int source) const;
    void SettlePending(int64_t renderFrame);
    int AnimateLocal(int source, int64_t from, int64_t to, bool show, int mode);
    // Takes a region off air at once (picture and sound); a refusal is logged with its call.
    void HideRegion(const char* caller, const std::wstring& name);
    void LogRefused(const char* caller, const char* call, const std::u16string& region, com::HRESULT hr);
    int StorageFor(const std::filesystem::path (&paths)[2]);

    int32_t m_id;
    MovieReaderSource m_readerSource;
    std::shared_ptr<ILogger> m_logger;
    com::ComPtr<hbsdk::IKRTitleNamedRegions> m_namedRegions;
    com::ComPtr<hbsdk::IKRTitleNamedRegions6> m_namedRegions6;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_titleTimes;
    bool m_showMarkoutFrame = true;
    std::vector<std::shared_ptr<HBTimeline>> m_heads;
    std::vector<std::wstring> m_headRegionNames;
    std::vector<int32_t> m_headRegionIndices;
    std::vector<std::wstring> m_liveInputs;
    std::vector<int32_t> m_liveInputValues;
    std::shared_ptr<IHBPreview> m_preview;
    double m_frameRate = 25.0;
    int32_t m_width = 1920;
    int32_t m_height = 1080;
    int64_t m_frameDuration = 400'000;
    int32_t m_maxPlayDelay = 0;
    int32_t m_outKind = 0;
    int64_t m_outDuration = 0;
    int32_t m_inKind = 0;
    int64_t m_inDuration = 0;
    std::vector<int32_t> m_headSources;
    std::vector<int64_t> m_markIns;
    std::vector<int64_t> m_durations;
    std::vector<int64_t> m_limits;
    std::vector<int64_t> m_baseFrames;
    int32_t m_switchState = 1;
    int32_t m_onAirSource = 0;
    int32_t m_onAirValue = 0;
    std::atomic<int64_t> m_showFrame{0};
    std::atomic<int64_t> m_pauseFrame{0};
    bool m_switchPending = false;
};
