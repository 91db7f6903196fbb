#pragma once
// The recorder: one live input of the board written into movie files through the media
// library's writer. A capture thread reads each board frame into the capture FIFO, a
// writer thread hands the frames on to the writer; the control calls come from the
// channel's work thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board/CaptureFifo.h"
#include "board/IRecorder.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "reelkit/Interfaces.h"

// Gives a new movie writer holding one reference, or null when the library has none.
using MovieWriterFactory = std::function<IKRMovieWriter*()>;

// What a recorder is made with: the channel's recording settings.
struct sRecorderSettings {
    std::string inputName;  // the title target whose input is recorded
    int recorderNumber = 1;
    uint16_t profileIndex = 0;
    uint16_t stereoCount = 1;
    std::string startTimecode;  // "h:m:s", or empty
    int32_t timeOffsetMs = 0;
    bool useMarker = false;  // the ".wrec" file beside a movie being recorded
    uint16_t fifoMs = 1000;
};

class HBRecorder final : public CHBRecorder {
public:
    // A recorder whose writers come from `writers`; empty when it cannot be made on its input.
    static std::shared_ptr<IRecorder> Create(const sRecorderSettings& settings, MovieWriterFactory writers,
                                             std::shared_ptr<ILogger> channelLogger);

    HBRecorder(const sRecorderSettings& settings, MovieWriterFactory writers);
    ~HBRecorder() override;
    HBRecorder(const HBRecorder&) = delete;
    HBRecorder& operator=(const HBRecorder&) = delete;

    void Close() override;
    int32_t GetFifoFrames() override;
    bool GetTime(int64_t& boardTime, int64_t& timeOfDay) override;
    int64_t GetCurrentTime() override;
    int32_t GetState() override;
    int32_t PrepareFile(std::filesystem::path path, int64_t duration) override;
    int32_t Start(int64_t startTime, int64_t startTimecode) override;
    int32_t Stop(int64_t duration) override;
    int32_t SetDuration(int64_t duration) override;
    int64_t GetDuration(int64_t& droppedDuration) override;
    int64_t GetStopTime() override;
    int64_t GetStartTimecode() override;
    bool DeleteFile() override;
    bool IsCapturing() override;
    std::shared_ptr<IRecorder> Clone() override;

private:
    bool Init(const std::shared_ptr<ILogger>& channelLogger);
    bool FindCapture(const std::shared_ptr<ILogger>& channelLogger);
    void SetState(int32_t state);
    void StopLocal();
    bool InitWREC();
    void CloseWREC();
    void WriteMarkerStamp();
    void AfterCloseCheck(const std::filesystem::path& file);

    // Capture thread.
    void CaptureWork(com::ComPtr<hbsdk::IHBCapture> capture, int64_t start);
    int32_t CaptureWorkLocal(hbsdk::IHBCapture* capture, int64_t start);
    int64_t FindStartFrame(hbsdk::IHBCapture* capture, int64_t start, bool& failed);
    void WaitForWriter();
    // Writer thread.
    void WriterWork(com::ComPtr<IKRMovieWriter> writer, std::filesystem::path file);
    bool WriterWorkLocal(IKRMovieWriter* writer, const std::filesystem::path& file);

    int64_t DurationToFrames(int64_t duration) const;
    int64_t FramesToDuration(int64_t frames) const;
    // A frame's time in 100-ns units, whatever units the board gives it in.
    static int64_t FrameTime(const hbsdk::HBFrameInfo& info);

    std::shared_ptr<ILogger> m_pLogger;
    std::shared_ptr<ILogger> m_pChannelLogger;
    com::ComPtr<hbsdk::IHBCapture> m_pCapture;
    MovieWriterFactory m_writers;
    sRecorderSettings m_settings;
    uint16_t m_nProfileIndex = 0;
    uint16_t m_nStereoCount = 1;
    int64_t m_nTimeOffset = 0;
    bool m_bFixedTimecodeValid = false;
    int64_t m_nFixedTimecode = 0;

    std::mutex m_stateLock;
    int32_t m_nState = 0;
    std::atomic<int64_t> m_nRecordedFrames{0};
    std::atomic<int64_t> m_nFrameLimit{0};
    std::atomic<int64_t> m_nDroppedFrames{0};
    std::atomic<int64_t> m_nStartFrame{0};
    std::atomic<bool> m_bStartFrameKnown{false};  // board frames start at 0
    std::atomic<int64_t> m_nStartTimecode{0};
    std::filesystem::path m_pathCurrent;
    std::filesystem::path m_pathLast;

    std::thread m_captureThread;
    std::thread m_writerThread;
    // The writer thread tells the capture thread that it has ended, and whether it failed.
    std::mutex m_writerEndLock;
    std::condition_variable m_writerEnded;
    bool m_bWriterEnded = true;
    std::atomic<bool> m_bWriterFailed{false};

    com::ComPtr<IKRMovieWriter> m_pIWriter;
    VideoFormat m_videoFormat;
    AudioFormat m_audioFormat;
    int32_t m_nVideoStream = -1;
    int32_t m_nAudioStreams[CaptureFifo::kChannels];
    int32_t m_nAudioStreamCount = 0;
    int32_t m_nFifoDepth = 0;
    int32_t m_nLineStride = 0;
    int64_t m_nVideoFrameSize = 0;
    int64_t m_nAudioBytesPerChannel = 0;
    int64_t m_nSamplesPerFrame = 0;
    CaptureFifo m_fifo;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bCapturing{false};

    bool m_bUseMarker = false;
    std::mutex m_markerLock;
    std::filesystem::path m_pathMarker;
    int m_hMarker = -1;
};
