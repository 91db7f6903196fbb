#pragma once
// The preview output: shows the first picture of the file just cued on a main player, or
// the live input just cued, and turns black at the frame on which that cue goes on air.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/IHBPreview.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"

class HBPreviewOutput final : public CHBPreview, public KRTMPlaybackLib::IKRTMFirstFrameCallback {
public:
    static std::shared_ptr<HBPreviewOutput> Create(const std::string& outputName,
                                                   const std::wstring& regionBase, int firstRegionLayer,
                                                   std::shared_ptr<ILogger> logger);
    ~HBPreviewOutput() override;

    void Close() override;
    void SetTimeOffset(int64_t offset) override;
    std::vector<std::wstring> GetLiveInputs() override;
    void SetLiveInputs(const std::vector<std::wstring>& inputs) override;
    void BeforePrepareMovie(int playerId, IUnknown* playback) override;
    void AttachTimeline(int playerId, std::shared_ptr<HBTimeline> timeline) override;
    void ShowLiveInput(int playerId, int inputIndex) override;
    void AfterStart(int playerId, int64_t time) override;
    void AfterStartDefault(int playerId) override;

    // The first-frame callback. It counts no references: the preview lives as long as its
    // shared pointers, and the players drop their timelines before the preview.
    com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    com::HRESULT SetImage(const void* data, uint32_t bytes, int32_t stride, int32_t width, int32_t height,
                          int32_t pixelFormat) override;

    // The player whose cue the preview shows; 3 for none.
    int AttachedPlayer();

private:
    HBPreviewOutput() = default;
    bool Init(const std::string& outputName, const std::wstring& regionBase, int firstRegionLayer,
              const std::shared_ptr<ILogger>& owner);
    com::HRESULT QueueBlack(int32_t frame);
    com::HRESULT SetLevel(uint32_t flags, int32_t level, int32_t from, int32_t to);
    void HideShownInput(bool animated, int64_t frame);
    // A sound call the board refused is logged: the preview would carry sound it should not, or none.
    void LogRefusedSound(const char* caller, const std::u16string& region, com::HRESULT hr);

    std::shared_ptr<ILogger> m_logger;
    int64_t m_timeOffset = 0;
    std::mutex m_mutex;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_titleTimes;
    com::ComPtr<hbsdk::IKRTitleNamedRegions> m_namedRegions;
    com::ComPtr<hbsdk::IKRTitleRegionEx2> m_region;
    com::ComPtr<hbsdk::IStretchImage> m_scaler;
    double m_aspect = 16.0 / 9.0;
    int32_t m_width = 1920;
    int32_t m_height = 1080;
    double m_frameRate = 25.0;
    std::vector<std::wstring> m_liveInputs;
    std::wstring m_shownLiveInput;
    int32_t m_attachedPlayer = 3;
    std::vector<uint8_t> m_blackLine;
};
