#pragma once
// Fill-and-key layers and delay lines: a live input (or a fill input keyed by a key input)
// shown on an output through a title region a few frames deep, so that every input frame
// appears a fixed delay after its capture. A worker thread moves the frames and the sound;
// showing, hiding and the audio route come from the channel's work thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/IFillKey.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"

class HBFillKey final : public CHBFillKey {
public:
    static constexpr int kMaxTracks = 8;
    enum eAudioRoute : int32_t { eRoute_Normal = 0, eRoute_StereoOnly = 1 };

    HBFillKey(int id, uint16_t delayMs);
    ~HBFillKey() override;
    HBFillKey(const HBFillKey&) = delete;
    HBFillKey& operator=(const HBFillKey&) = delete;

    bool Init(const std::string& fillName, const std::string& keyName, const std::string& outputName,
              int regionLayer, int trackLimit, uint16_t maxStartDelaySec,
              const std::shared_ptr<ILogger>& channelLogger);

    void Stop() override;
    int GetId() override { return m_nId; }
    void SetTimeOffset(int64_t offset) override { m_nTimeOffset = offset; }
    int64_t GetRenderTime() override { return GetTitleTime(0); }
    int64_t GetShowTime() override { return GetTitleTime(1); }
    void SetShowTransition(int kind, int64_t duration) override;
    void SetHideTransition(int kind, int64_t duration) override;
    int Show(int64_t time, double audioLevel) override;
    int Hide(int64_t time) override;
    bool IsShown() override;
    bool SetAudioRoute(const std::string& routeName, int64_t time) override;
    int32_t GetFrameDuration() override { return m_nFrameDuration; }

    // The name of an object by its id: logger, region and log prefix.
    static const char* NameOf(int id);
    // The alpha a key picture's luma gives: black keys out, white keys in.
    static uint8_t KeyAlpha(uint8_t luma);

private:
    struct sTrack {
        int32_t firstChannel = 0;
        int32_t channels = 2;
        uint32_t mask = 3;
        int32_t language = 0;
    };
    struct sTrackState {
        int64_t next = 0;
        uint32_t mask = 3;           // the channels read from the capture
        int32_t firstChannel = 0;    // the capture channel of the track's first place
        int32_t layoutChannels = 2;  // the places of the track's language, each frame laid out on them
        int64_t resetBase = 0;
        int64_t total = 0;
        bool resetNeeded = true;
        bool muted = false;
        int32_t skipped = 0;
        double bytesPerFrame = 0;
        bool resync = false;
        int32_t driftWhole = 0;
        int32_t driftTenth = 0;
    };
    struct sRouteChange {
        int32_t route;
        int64_t time;
    };

    int64_t GetTitleTime(int which);
    int ShowLocal(int64_t time, double level, bool show);
    int32_t TakeAudioRoute(int64_t inputFrame);
    bool FindCaptures(hbsdk::IHBExtMgr* manager, const std::string& fillName, const std::string& keyName,
                      const hbsdk::HBObjectDesc* fillTarget, const std::shared_ptr<ILogger>& channelLogger);
    com::HRESULT CreateRgn4UYVY(com::IUnknown* target, int layer, int& step);
    com::HRESULT CreateRgn4FillKey(com::IUnknown* target, int layer, int& step);
    com::HRESULT InitAudioAndLocals(com::IUnknown* target, int trackLimit, int& step);
    int64_t Frames(int64_t duration) const;

    // Worker thread.
    void Work();
    bool StartWork(int64_t& base, int64_t& next, std::vector<sTrackState>& tracks);
    bool CopyTrackAudio(int64_t upTo, int64_t base, sTrackState& track, int32_t language);
    uint32_t LayOutTrackSound(const sTrackState& track, int64_t frame, uint32_t bytesRead);
    int64_t SamplesOfFrame(int64_t frame) const;
    bool PutPlainFrame(int64_t& next, int64_t base, int32_t& skipped);
    bool PutFillKeyFrame(int64_t& next, int64_t base, int32_t& skipped);
    bool PutScaledFrame(int64_t& next, int64_t base, int32_t& skipped);
    int64_t CaptureTimeOf(const hbsdk::HBFrameInfo& info) const;

    const int m_nId;
    const uint16_t m_nDelay;
    std::atomic<int64_t> m_nTimeOffset{0};
    std::shared_ptr<ILogger> m_pLogger;
    com::ComPtr<hbsdk::IHBCapture> m_pFill;
    com::ComPtr<hbsdk::IHBCapture> m_pKey;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_pTitleTimes;
    com::ComPtr<hbsdk::IKRTitleRegionEx2> m_pVideoRegion;
    com::ComPtr<hbsdk::IKRTitleRegionAudio> m_pAudioRegion;
    com::ComPtr<hbsdk::IStretchImage> m_pStretcher;
    com::ComPtr<hbsdk::IVideoDeinterlacer> m_pDeinterlacer;
    int32_t m_nMaxStartDelay = 25;
    double m_dFrameRate = 25.0;
    int32_t m_nDelayFrames = 10;
    std::vector<uint8_t> m_workBuffer;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nVideoMode = 0;
    int32_t m_nSourceWidth = 0;
    int32_t m_nSourceHeight = 0;
    int32_t m_nDeinterlaceCode = 5;
    int32_t m_nOutputFieldCode = 5;
    int32_t m_nFrameDuration = 400'000;
    std::vector<float> m_audioBuffer;  // one frame of sound as the capture gives it
    std::vector<float> m_trackSound;   // one frame of a track's sound on its language's layout
    int32_t m_nInputChannels = 32;     // channels the fill capture gives, at most the 32 a mask holds
    int32_t m_nSampleRate = 48'000;
    int32_t m_nSamplesPerFrame = 1920;
    int32_t m_nTrackCount = 0;
    sTrack m_tracks[kMaxTracks];
    std::mutex m_routeLock;
    int32_t m_nAudioRoute = eRoute_Normal;
    std::list<sRouteChange> m_routes;
    int32_t m_nShowKind = 0;
    int64_t m_nShowDuration = 0;
    int32_t m_nHideKind = 0;
    int64_t m_nHideDuration = 0;
    std::thread m_worker;
    std::atomic<bool> m_bStop{false};
};
