#pragma once
// One movie file played into one background region of a board output: the region (shot
// FIFO, level control, one sound FIFO per language), the reader of the file, and the play
// thread that keeps the region filled ahead of air time. Show, stop and freeze points are
// armed at board frames; a late start is met by a skip that the play thread carries out.
//
// Every wait takes its time from the board: the play thread's idle wait ends when the
// board's clock has moved on, so a board stepped by a test paces it frame by frame.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "reelkit/Interfaces.h"

class ILogger;

// Makes a new movie reader holding one reference, or null.
using MovieReaderSource = std::function<IKRMovieReader*()>;

// The readers of the media library loaded at run time.
MovieReaderSource LibraryReaderSource();

class HBTimeline {
public:
    // Most sound languages a region plays.
    static constexpr int kMaxLanguages = 8;

    explicit HBTimeline(std::shared_ptr<ILogger> logger,
                        MovieReaderSource readerSource = LibraryReaderSource());
    virtual ~HBTimeline();
    HBTimeline(const HBTimeline&) = delete;
    HBTimeline& operator=(const HBTimeline&) = delete;

    // Creates the region on the title target at `regionIndex` or, when that layer is taken,
    // at one of the next nine; the layer used is handed back.
    virtual bool Init(com::IUnknown* titleTarget, const std::wstring& regionName, double fifoSeconds,
                      double prepareSeconds, int& regionIndex);
    virtual void Close();
    virtual void Reset();
    // The receiver of the next picture queued after a load, called once on the play thread.
    virtual void SetFrameCallback(KRTMPlaybackLib::IKRTMFirstFrameCallback* callback);
    virtual int UpdateAnimationState();
    virtual int GetPlayedFrames();
    virtual bool AnimateAlpha(uint8_t level, double value, int64_t start, int64_t duration, int mode);
    virtual bool SetAlpha(uint8_t level, double value);
    virtual bool AddFlat(int colour);
    virtual bool LoadFile(const std::filesystem::path& path, int64_t startPosition, int64_t markOut);
    virtual bool SetMarkOut(int64_t markOut);
    virtual bool InitSkip4StartFrame(int64_t targetFrame, int64_t minimumDelay);
    // 0 no file, 1 loaded, 2 prepared, 5 a skip pending.
    virtual int GetLoadState();
    virtual int64_t GetSkipFrames();
    virtual int64_t GetDuration();
    virtual int64_t GetStartTimecode();
    // 0 no file, 1 loaded, 2 prepared.
    virtual int GetState();
    virtual void Unload();
    virtual bool Play(int64_t frame);
    virtual bool EndAt(int64_t frame);
    virtual bool Stop(int64_t frame);
    virtual int64_t GetPosition();

    // True once the play thread has done everything it can at the board's present time
    // (or runs no more); false when `timeout` of real time passes first. For tests that
    // step the board.
    bool WaitSettled(std::chrono::milliseconds timeout);

    // Frame arithmetic at the output rate: frames to 100 ns rounded to the millisecond,
    // 100 ns to the nearest frame.
    int64_t FramesToTime(int64_t frames) const;
    int64_t TimeToFrames(int64_t time) const;

private:
    struct PlayRun;

    bool InitFile(const std::filesystem::path& path, int64_t startPosition);
    void StopPlayThread();
    void ForgetFile();
    int64_t NextFrame(int64_t frame);
    bool ReadRegionStatus(hbsdk::KRTitleRegionParams& status);

    // The play thread.
    void DoPlayFile(com::ComPtr<IKRMovieReader> reader, int64_t startPosition);
    bool PlayFileLocal(PlayRun& run, int& step);
    bool StartPlay(PlayRun& run, int& step);
    void PerformSkip(PlayRun& run, int& step);
    bool SendAudio(PlayRun& run, int& step, int64_t audioLimit);
    bool SendVideo(PlayRun& run, int& step, int64_t videoLimit);
    com::HRESULT QueuePicture(PlayRun& run, const hbsdk::KRTitleShot& shot, int32_t width, int32_t height,
                              int32_t stride, const uint8_t* data);
    void DeliverFirstPicture(const VideoFrame& frame);
    void ReportFifoFullness(PlayRun& run, int64_t videoLimit);
    void UpdatePreparedTime(PlayRun& run);
    bool CheckGrowing(PlayRun& run, int& step);
    void IdleWait(int64_t roundStart);
    void WakePlayThread();
    int64_t BoardNow();

    std::shared_ptr<ILogger> m_logger;
    MovieReaderSource m_readerSource;
    std::wstring m_regionName;
    int32_t m_rateNum = 25;
    int32_t m_rateDen = 1;
    int32_t m_width = 1920;
    int32_t m_height = 1080;
    int32_t m_aspectX = 16;
    int32_t m_aspectY = 9;
    int32_t m_fifoFrames = 1;
    int32_t m_prepareFrames = 5;
    int32_t m_frameStructure = 2;
    com::ComPtr<hbsdk::IKRTitleRegionEx2> m_region;
    com::ComPtr<hbsdk::IKRTitleRegionMix> m_mix;
    com::ComPtr<hbsdk::IKRTitleRegionAudio> m_audio;
    int32_t m_languageCount = 1;
    uint32_t m_languageIds[kMaxLanguages] = {};
    com::ComPtr<com::IUnknown> m_titleTarget;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_times;
    com::ComPtr<KRTMPlaybackLib::IKRTMFirstFrameCallback> m_frameCallback;

    int32_t m_animationState = 0;
    int64_t m_startFrame = 0;
    int64_t m_stopFrame = 0;
    int32_t m_fileState = 0;
    com::ComPtr<IKRMovieReader> m_reader;
    int64_t m_startPosition = 0;
    int64_t m_markOut = 0;
    int64_t m_duration = 0;
    int64_t m_preparedTime = 0;
    int64_t m_startTimecode = 0;
    std::mutex m_mutex;
    std::string m_fileName;

    std::atomic<bool> m_run{false};
    std::thread m_playThread;
    std::atomic<bool> m_skipRequest{false};
    std::atomic<int64_t> m_skipTarget{0};
    std::atomic<int64_t> m_skipFrames{0};
    std::atomic<bool> m_skipDone{true};

    // The idle wait and what tests see of it.
    static constexpr int64_t kBusy = INT64_MIN;
    std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    bool m_wakeRequested = false;
    bool m_threadActive = false;
    int64_t m_idleSince = kBusy;  // board time at which the idle wait began
};
