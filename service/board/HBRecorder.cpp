#include "board/HBRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "board/MovieLibrary.h"
#include "board/RecorderProfiles.h"
#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "common/TextConversion.h"
#include "hbsdk/BoardClock.h"

using com::ComPtr;
using hbsdk::HBFrameInfo;
using hbsdk::IHBCapture;

namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;
constexpr int32_t kReadFormat = 2;  // the board's own layout: UYVY pictures, 32-bit float sound
constexpr auto kStartPoll = std::chrono::milliseconds(20);
constexpr auto kFramePoll = std::chrono::milliseconds(10);
// Refreshes of the marker stamp: a little over a second apart.
constexpr auto kStampInterval = std::chrono::nanoseconds(1'001'000'000);
constexpr int64_t kMarkerFreshSeconds = 10;
constexpr size_t kNarrowTargetName = 256;

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The board's rate as a fraction: whole rates over 1, the 1000/1001 family over 1001.
Rational RateOf(double fps) {
    if (!(fps > 0.0) || fps > 1000.0) {
        return {25, 1};
    }
    const double whole = std::round(fps);
    if (std::fabs(fps - whole) < 0.001) {
        return {static_cast<int32_t>(whole), 1};
    }
    const double ntsc = std::round(fps * 1.001);
    if (std::fabs(fps * 1.001 - ntsc) < 0.001) {
        return {static_cast<int32_t>(ntsc) * 1000, 1001};
    }
    return {static_cast<int32_t>(std::lround(fps * 1000.0)), 1000};
}

// Local time of day of a board time, in 100-ns units since local midnight.
int64_t LocalTimeOfDay(int64_t boardTime) {
    const int64_t sinceUnix = boardTime - hbsdk::kFileTimeOfUnixEpoch;
    const time_t seconds = static_cast<time_t>(sinceUnix / kUnitsPerSecond);
    const int64_t ms = (sinceUnix / 10'000) % 1000;
    struct tm local {};
    if (!localtime_r(&seconds, &local)) {
        return 0;
    }
    return ((static_cast<int64_t>(local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec) * kUnitsPerSecond +
           ms * 10'000;
}

std::string PathText(const std::filesystem::path& path) {
    return path.string();
}

}  // namespace

std::shared_ptr<IRecorder> CHBRecorder::Create(const std::string& inputName, int recorderNumber,
                                               uint16_t profileIndex, uint16_t rec_stereo_cnt,
                                               const std::string& rec_start_timecode,
                                               int32_t rec_time_offset_ms, bool use_wrec,
                                               uint16_t rec_fifo_ms, std::shared_ptr<ILogger> logger) {
    const sRecorderSettings settings{inputName,          recorderNumber,     profileIndex, rec_stereo_cnt,
                                     rec_start_timecode, rec_time_offset_ms, use_wrec,     rec_fifo_ms};
    return HBRecorder::Create(
        settings, [] { return CreateMovieWriter({}); }, std::move(logger));
}

std::shared_ptr<IRecorder> HBRecorder::Create(const sRecorderSettings& settings, MovieWriterFactory writers,
                                              std::shared_ptr<ILogger> channelLogger) {
    auto recorder = std::make_shared<HBRecorder>(settings, std::move(writers));
    if (!recorder->Init(channelLogger)) {
        recorder->Close();
        return nullptr;
    }
    return recorder;
}

HBRecorder::HBRecorder(const sRecorderSettings& settings, MovieWriterFactory writers)
    : m_writers(std::move(writers)), m_settings(settings) {
    m_videoFormat.rateNum = 25;
    m_videoFormat.rateDen = 1;
    std::fill(std::begin(m_nAudioStreams), std::end(m_nAudioStreams), -1);
}

HBRecorder::~HBRecorder() {
    Close();
}

bool HBRecorder::Init(const std::shared_ptr<ILogger>& channelLogger) {
    m_pChannelLogger = channelLogger;
    char name[32];
    std::snprintf(name, sizeof name, "HBRecorder%d", m_settings.recorderNumber);
    m_pLogger = channelLogger ? channelLogger->CreateLogger(name) : nullptr;
    m_nTimeOffset = static_cast<int64_t>(m_settings.timeOffsetMs) * 10'000;
    m_nProfileIndex = std::min<uint16_t>(m_settings.profileIndex, kRecorderProfiles.size() - 1);
    m_nStereoCount = std::max<uint16_t>(m_settings.stereoCount, 1);
    LogPrint(m_pLogger, eLogLevel_Log, "CHBRecorder::Init recorder with profile[%d] '%s'\n", m_nProfileIndex,
             std::string(RecorderProfileAt(m_nProfileIndex).name).c_str());
    if (!FindCapture(channelLogger)) {
        return false;
    }
    ComPtr<hbsdk::IHBCaptureVideoModeInfoEx> modeInfo = m_pCapture.As<hbsdk::IHBCaptureVideoModeInfoEx>();
    if (!modeInfo) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBRecorder::Init #8 ERROR - No interface IHBCaptureVideoModeInfoEx !!!\n");
        return false;
    }
    hbsdk::HBVideoModeInfoEx mode{};
    const com::HRESULT hr = modeInfo->GetVideoModeInfoEx(&mode);
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::Init #9 GetVideoModeInfoEx() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    const hbsdk::HBVideoModeDesc& desc = mode.valid ? mode.mode[0] : mode.mode[1];
    const Rational rate = RateOf(desc.frameRate);
    m_videoFormat.width = desc.width;
    m_videoFormat.height = desc.height;
    m_videoFormat.aspectNum = desc.aspectX;
    m_videoFormat.aspectDen = desc.aspectY;
    m_videoFormat.rateNum = rate.num;
    m_videoFormat.rateDen = rate.den;
    m_nFifoDepth = static_cast<int32_t>(
        (static_cast<int64_t>(rate.num) * m_settings.fifoMs + static_cast<int64_t>(rate.den) * 499) /
        (static_cast<int64_t>(rate.den) * 1000));
    // The library must be there before the channel counts on recording.
    IKRMovieWriter* proof = m_writers ? m_writers() : nullptr;
    if (!proof) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::Init #11 ERROR - No library KRMovieWriter !!!\n");
        return false;
    }
    proof->Release();
    m_bFixedTimecodeValid = false;
    if (!m_settings.startTimecode.empty()) {
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        if (std::sscanf(m_settings.startTimecode.c_str(), "%d:%d:%d", &hours, &minutes, &seconds) == 3) {
            m_nFixedTimecode =
                (static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60 + seconds) *
                kUnitsPerSecond;
            m_bFixedTimecodeValid = true;
        }
    }
    m_bUseMarker = m_settings.useMarker;
    SetState(1);
    return true;
}

bool HBRecorder::FindCapture(const std::shared_ptr<ILogger>& channelLogger) {
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(channelLogger, eLogLevel_Error,
                 "CHBRecorder::Init #1 CoCreateInstance(CLSID_HBExtMgr) ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    const char* input = m_settings.inputName.c_str();
    int32_t counter = 0;
    hbsdk::HBObjectDesc target{};
    bool found = false;
    while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &target) == com::S_OK) {
        com::Bstr fullName;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter,
                                        fullName.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || fullName.Length() == 0) {
            LogPrint(channelLogger, eLogLevel_Error,
                     "CHBRecorder::Init #2 GetObjectFullName() ERROR = 0x%X\n", static_cast<unsigned>(hr));
            return false;
        }
        if (EqualsNoCase(NarrowLowBytes(fullName.View(), kNarrowTargetName), m_settings.inputName)) {
            found = true;
            break;
        }
    }
    if (!found || target.locationFirst < 0 || target.locationSecond < 0) {
        LogPrint(channelLogger, eLogLevel_Error, "CHBRecorder::Init #5 ERROR - No title target '%s'\n",
                 input);
        return false;
    }
    counter = 0;
    hbsdk::HBObjectDesc source{};
    while (manager->NextObject(hbsdk::HBObjType_VideoSrc, &counter, &source) == com::S_OK) {
        if (source.locationFirst != target.locationFirst || source.locationSecond != target.locationSecond) {
            continue;
        }
        ComPtr<com::IUnknown> object;
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_VideoSrc,
                                          object.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !object) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBRecorder::Init #6 get_HBObjectByIndex(HBObjType_VideoSrc) ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        m_pCapture = object.As<IHBCapture>();
        break;
    }
    if (!m_pCapture) {
        LogPrint(channelLogger, eLogLevel_Error, "CHBRecorder::Init #7 ERROR - No capture object for '%s'\n",
                 input);
        return false;
    }
    return true;
}

void HBRecorder::SetState(int32_t state) {
    std::lock_guard lock(m_stateLock);
    m_nState = state;
}

int32_t HBRecorder::GetState() {
    std::lock_guard lock(m_stateLock);
    return m_nState;
}

int64_t HBRecorder::DurationToFrames(int64_t duration) const {
    if (duration <= 0) {
        return 0;
    }
    const uint64_t num = static_cast<uint32_t>(m_videoFormat.rateNum);
    const uint64_t den = static_cast<uint32_t>(m_videoFormat.rateDen);
    const uint64_t ms = (static_cast<uint64_t>(duration) + 4999) / 10'000;
    return static_cast<int64_t>((ms * num + den * 499) / (den * 1000));
}

int64_t HBRecorder::FramesToDuration(int64_t frames) const {
    if (frames < 0) {
        return -FramesToDuration(-frames);
    }
    const int64_t num = m_videoFormat.rateNum;
    const int64_t den = m_videoFormat.rateDen;
    return ((frames * den * 1000 + num / 2 - 1) / num) * 10'000;
}

int64_t HBRecorder::FrameTime(const HBFrameInfo& info) {
    if (info.timeUnits == 0 || info.timeUnits == kUnitsPerSecond) {
        return info.time;
    }
    return static_cast<int64_t>(static_cast<long double>(info.time) * kUnitsPerSecond / info.timeUnits);
}

int32_t HBRecorder::PrepareFile(std::filesystem::path path, int64_t duration) {
    if (!m_pCapture) {
        return 10;
    }
    SetState(2);
    StopLocal();
    // A capture that ended during the stop stored its own result: this is a preparation again.
    SetState(2);
    m_nRecordedFrames = 0;
    m_nFrameLimit = 0;
    m_nStartFrame = 0;
    m_bStartFrameKnown = false;
    m_nStartTimecode = 0;
    const auto begin = Clock::now();
    ComPtr<IKRMovieWriter> writer = ComPtr<IKRMovieWriter>::Adopt(m_writers ? m_writers() : nullptr);
    if (!writer) {
        return 11;
    }
    const int writerMs = ElapsedMs(begin);
    m_pathCurrent = path;
    {
        std::lock_guard lock(m_markerLock);
        m_pathMarker = path;
        m_pathMarker += ".wrec";
    }
    const sRecorderProfile& profile = RecorderProfileAt(m_nProfileIndex);
    int step = 1;
    int createMs = 0;
    int videoMs = 0;
    int audioMs = 0;
    try {
        auto stepBegin = Clock::now();
        {
            kr::ThrowError error;
            writer->Create(kr::MakeView(PathText(path)), kr::MakeView(std::string_view("write_index=0")),
                           kr::MakeView(profile.options),
                           kr::MakeView(std::string_view("author=Tarnwell-Vrd")), error);
        }
        // A preparation that fails before the file exists leaves no file to cancel.
        m_pathLast = path;
        createMs = ElapsedMs(stepBegin);
        stepBegin = Clock::now();
        step = 2;
        ComPtr<hbsdk::IHBCaptureVideoModeInfoEx> modeInfo = m_pCapture.As<hbsdk::IHBCaptureVideoModeInfoEx>();
        if (!modeInfo) {
            return 11;
        }
        step = 3;
        hbsdk::HBVideoModeInfoEx mode{};
        if (com::Failed(modeInfo->GetVideoModeInfoEx(&mode)) || !mode.valid) {
            return 11;
        }
        const hbsdk::HBVideoModeDesc& desc = mode.mode[0];
        const Rational rate = RateOf(desc.frameRate);
        m_videoFormat.width = desc.width;
        m_videoFormat.height = desc.height;
        m_videoFormat.aspectNum = desc.aspectX;
        m_videoFormat.aspectDen = desc.aspectY;
        m_videoFormat.rateNum = rate.num;
        m_videoFormat.rateDen = rate.den;
        m_videoFormat.pixelFormat = 0;
        m_videoFormat.fieldOrder = desc.progressive ? kFieldOrderProgressive : kFieldOrderTopFirst;
        m_videoFormat.colorRange = 0;
        m_videoFormat.colorPrimaries = 2;
        m_videoFormat.colorTransfer = 2;
        m_videoFormat.colorMatrix = 2;
        m_videoFormat.chromaLocation = 0;
        step = 4;
        {
            kr::ThrowError error;
            m_nVideoStream = writer->CreateStreamVideo(m_videoFormat, kr::MakeView(profile.codec), -1,
                                                       kr::MakeView(profile.codecOptions),
                                                       kr::MakeView(std::string_view("")), error);
        }
        videoMs = ElapsedMs(stepBegin);
        stepBegin = Clock::now();
        int32_t channels = 0;
        int32_t sampleRate = 0;
        if (com::Failed(m_pCapture->GetAudioInfo(&channels, &sampleRate))) {
            return 11;
        }
        m_nAudioStreamCount = std::max(0, std::min<int32_t>(channels, 2 * m_nStereoCount));
        if (m_nAudioStreamCount > CaptureFifo::kChannels) {
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "CHBRecorder::PrepareFile WARNING - %d sound channels asked, %d recorded\n",
                     m_nAudioStreamCount, CaptureFifo::kChannels);
            m_nAudioStreamCount = CaptureFifo::kChannels;
        }
        m_audioFormat = AudioFormat{1, sampleRate, 4, kSampleFormatFloat};
        step = 6;
        std::fill(std::begin(m_nAudioStreams), std::end(m_nAudioStreams), -1);
        for (int32_t i = 0; i < m_nAudioStreamCount; ++i) {
            kr::ThrowError error;
            m_nAudioStreams[i] =
                writer->CreateStreamAudio(m_audioFormat, kr::MakeView(std::string_view("")),
                                          kr::MakeView(std::string_view("bit_rate=160'000;aac_ltp=1")),
                                          kr::MakeView(std::string_view("")), error);
        }
        audioMs = ElapsedMs(stepBegin);
    } catch (const kr::Exception& exception) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::PrepareFile Exception on step %d: %s\n", step,
                 exception.what());
        return 11;
    }
    DebugPrint("PrepareFile times: %d %d %d %d\n", writerMs, createMs, videoMs, audioMs);
    m_nSamplesPerFrame =
        static_cast<int64_t>(m_videoFormat.rateDen) * m_audioFormat.sampleRate / m_videoFormat.rateNum;
    const int64_t frameSize = static_cast<int64_t>(m_videoFormat.width) * m_videoFormat.height * 2;
    if (!m_fifo.Prepare(m_nFifoDepth, frameSize, m_nSamplesPerFrame + 10)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBRecorder::PrepareFile ERROR on step 7: no memory for %d frames\n", m_nFifoDepth);
        return 11;
    }
    m_fifo.Reset();
    m_nLineStride = m_videoFormat.width * 2;
    m_nVideoFrameSize = frameSize;
    m_nAudioBytesPerChannel = (m_nSamplesPerFrame + 10) * 4;
    m_nFrameLimit = DurationToFrames(duration);
    std::lock_guard lock(m_stateLock);
    m_pIWriter = std::move(writer);
    m_nState = 3;
    return 0;
}

int32_t HBRecorder::Start(int64_t startTime, int64_t startTimecode) {
    // Only a prepared file starts: a second start would begin a file already written.
    {
        std::lock_guard lock(m_stateLock);
        if (!m_pIWriter || m_nState != 3) {
            return 10;
        }
        m_nState = 4;
    }
    if (m_bUseMarker && !InitWREC()) {
        SetState(8);
        return 8;
    }
    if (m_bFixedTimecodeValid) {
        startTimecode = m_nFixedTimecode;
    }
    m_nStartTimecode = startTimecode;
    auto stepBegin = Clock::now();
    try {
        kr::ThrowError error;
        m_pIWriter->SetStartTimeCodeSec(
            static_cast<double>(static_cast<uint64_t>(startTimecode)) / 10'000'000.0, error);
    } catch (const kr::Exception& exception) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::Start Exception on SetStartTimeCodeSec() : %s\n",
                 exception.what());
        SetState(8);
        return 11;
    }
    const int timecodeMs = ElapsedMs(stepBegin);
    stepBegin = Clock::now();
    try {
        kr::ThrowError error;
        m_pIWriter->BeginWrite(error);
    } catch (const kr::Exception& exception) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::Start Exception on BeginWrite() : %s\n",
                 exception.what());
        SetState(8);
        return 11;
    }
    const int beginMs = ElapsedMs(stepBegin);
    stepBegin = Clock::now();
    {
        std::lock_guard lock(m_stateLock);
        m_nState = 4;
        m_bRunning = true;
        m_bCapturing = true;
    }
    {
        std::lock_guard lock(m_writerEndLock);
        m_bWriterEnded = false;
    }
    m_bWriterFailed = false;
    // The capture thread waits for the writer thread's end, so both must run or neither.
    try {
        m_captureThread = std::thread(&HBRecorder::CaptureWork, this, m_pCapture, startTime - m_nTimeOffset);
        m_writerThread = std::thread(&HBRecorder::WriterWork, this, m_pIWriter, m_pathCurrent);
    } catch (const std::system_error& error) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::Start ERROR - can't start a thread: %s\n",
                 error.what());
        m_bRunning = false;
        {
            std::lock_guard lock(m_writerEndLock);
            m_bWriterEnded = true;
        }
        m_writerEnded.notify_all();
        if (m_captureThread.joinable()) {
            m_captureThread.join();
        }
        SetState(8);
        return 11;
    }
    DebugPrint("StartFile times: %d %d %d   startTime=%s, offset=%lldms\n", timecodeMs, beginMs,
               ElapsedMs(stepBegin), FileTimeToText(static_cast<uint64_t>(startTime)).c_str(),
               static_cast<long long>(m_nTimeOffset / 10'000));
    return 0;
}

int32_t HBRecorder::Stop(int64_t duration) {
    const int64_t limit = duration > 0 ? DurationToFrames(duration) : m_nRecordedFrames.load();
    m_nFrameLimit = limit;
    std::lock_guard lock(m_stateLock);
    if (m_bRunning) {
        m_nState = 6;
        if (limit == 0) {
            // Nothing captured yet: the capture thread stops waiting for its first frame.
            m_bRunning = false;
        }
    } else if (m_nState > 1) {
        m_nState = 7;
    }
    return 0;
}

int32_t HBRecorder::SetDuration(int64_t duration) {
    m_nFrameLimit = DurationToFrames(duration);
    return 0;
}

int64_t HBRecorder::GetDuration(int64_t& droppedDuration) {
    droppedDuration = FramesToDuration(m_nDroppedFrames.load());
    return FramesToDuration(m_nRecordedFrames.load());
}

int64_t HBRecorder::GetStopTime() {
    const int64_t startFrame = m_nStartFrame.load();
    const int64_t limit = m_nFrameLimit.load();
    if (!m_bStartFrameKnown || limit == 0 || !m_pCapture) {
        return 0;
    }
    int64_t frame = 0;
    int64_t time = 0;
    if (com::Failed(m_pCapture->HBGetVideoTime(&frame, &time))) {
        return 0;
    }
    return time + m_nTimeOffset + FramesToDuration(startFrame + limit - frame);
}

int64_t HBRecorder::GetStartTimecode() {
    return m_nStartTimecode.load();
}

bool HBRecorder::IsCapturing() {
    return m_bCapturing.load();
}

int32_t HBRecorder::GetFifoFrames() {
    constexpr int32_t kLeast = 3;
    if (!m_pCapture) {
        return kLeast;
    }
    int32_t buffered = 0;
    int64_t newest = 0;
    HBFrameInfo oldest{};
    if (com::Failed(m_pCapture->GetBufferState(&buffered, &newest)) ||
        m_pCapture->GetFrameInfo(newest - buffered, &oldest) != com::S_OK) {
        return kLeast;
    }
    return static_cast<int32_t>(std::max<int64_t>(newest - oldest.frame - 5, kLeast));
}

bool HBRecorder::GetTime(int64_t& boardTime, int64_t& timeOfDay) {
    boardTime = 0;
    timeOfDay = 0;
    if (!m_pCapture) {
        return false;
    }
    int64_t frame = 0;
    int64_t time = 0;
    HBFrameInfo info{};
    if (com::Failed(m_pCapture->HBGetVideoTime(&frame, &time)) ||
        m_pCapture->GetFrameInfo(frame, &info) != com::S_OK) {
        return false;
    }
    boardTime = FrameTime(info) + m_nTimeOffset;
    timeOfDay = LocalTimeOfDay(boardTime);
    return true;
}

int64_t HBRecorder::GetCurrentTime() {
    int64_t frame = 0;
    int64_t time = 0;
    if (!m_pCapture || com::Failed(m_pCapture->HBGetVideoTime(&frame, &time))) {
        return 0;
    }
    return time + m_nTimeOffset;
}

bool HBRecorder::DeleteFile() {
    if (m_pathLast.empty()) {
        return false;
    }
    const std::filesystem::path path = std::exchange(m_pathLast, {});
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) {
        return false;
    }
    LogPrint(m_pLogger, eLogLevel_Log, "CHBRecorder::DeleteFile : %s\n", PathText(path).c_str());
    return true;
}

std::shared_ptr<IRecorder> HBRecorder::Clone() {
    auto clone = std::make_shared<HBRecorder>(m_settings, m_writers);
    clone->m_pLogger = m_pLogger;
    clone->m_pChannelLogger = m_pChannelLogger;
    clone->m_pCapture = m_pCapture;
    clone->m_nProfileIndex = m_nProfileIndex;
    clone->m_nStereoCount = m_nStereoCount;
    clone->m_nTimeOffset = m_nTimeOffset;
    clone->m_bFixedTimecodeValid = m_bFixedTimecodeValid;
    clone->m_nFixedTimecode = m_nFixedTimecode;
    clone->m_bUseMarker = m_bUseMarker;
    clone->m_videoFormat = m_videoFormat;
    clone->m_audioFormat = m_audioFormat;
    clone->m_nFifoDepth = m_nFifoDepth;
    clone->SetState(1);
    // The hung recording winds down; its owner releases it once its capture has ended.
    m_bRunning = false;
    return clone;
}

void HBRecorder::Close() {
    StopLocal();
    std::lock_guard lock(m_stateLock);
    m_pCapture = nullptr;
    m_nState = 0;
}

void HBRecorder::StopLocal() {
    m_bRunning = false;
    if (m_captureThread.joinable()) {
        m_captureThread.join();
    }
    if (m_writerThread.joinable()) {
        m_writerThread.join();
    }
    // The writer thread has usually completed the file already; completing again does nothing.
    ComPtr<IKRMovieWriter> writer;
    {
        std::lock_guard lock(m_stateLock);
        writer = std::move(m_pIWriter);
    }
    if (writer) {
        try {
            {
                kr::ThrowError error;
                writer->CompleteWrite(error);
            }
            AfterCloseCheck(m_pathCurrent);
        } catch (const kr::Exception& exception) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBRecorder::StopLocal Exception on m_pIWriter->CompleteWrite() : %s\n",
                     exception.what());
        }
        writer = nullptr;
    }
    CloseWREC();
    m_nVideoStream = -1;
    std::fill(std::begin(m_nAudioStreams), std::end(m_nAudioStreams), -1);
    m_pathCurrent.clear();
}

void HBRecorder::AfterCloseCheck(const std::filesystem::path& file) {
    if (file.empty()) {
        return;
    }
    std::error_code error;
    if (std::filesystem::file_size(file, error) == 0 && !error) {
        std::filesystem::remove(file, error);
        DebugPrintUtf8("CHBRecorder::AfterCloseCheck() remove empty movie '%s'\n", PathText(file).c_str());
    }
    std::filesystem::path index = file;
    index += ".idx";
    std::filesystem::remove(index, error);
}

bool HBRecorder::InitWREC() {
    std::lock_guard lock(m_markerLock);
    if (m_pathMarker.empty()) {
        return false;
    }
    const std::wstring name = Utf8ToWide(PathText(m_pathMarker));
    if (m_hMarker < 0) {
        m_hMarker = ::open(m_pathMarker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_hMarker < 0) {
            LogPrintW(m_pLogger, eLogLevel_Error,
                      L"CHBRecorder::InitWREC ERROR - can't open file %ls, err=%d\n", name.c_str(), errno);
            return false;
        }
    }
    // A stamp another recorder refreshed within the last seconds means the movie is being recorded.
    struct stat status {};
    if (::fstat(m_hMarker, &status) != 0 || status.st_size <= 9) {
        return true;
    }
    std::array<char, 4097> text{};
    const ssize_t got = ::pread(m_hMarker, text.data(), text.size() - 1, 0);
    if (got <= 0) {
        return true;
    }
    struct tm stamp {};
    if (std::sscanf(text.data(), "%04d-%02d-%02d %02d:%02d:%02d", &stamp.tm_year, &stamp.tm_mon,
                    &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec) != 6) {
        return true;
    }
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    stamp.tm_isdst = -1;
    const int64_t stampSeconds = static_cast<int64_t>(std::mktime(&stamp));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (stampSeconds + kMarkerFreshSeconds < now) {
        LogPrintW(m_pLogger, eLogLevel_Log, L"CHBRecorder::InitWREC - detect OLD file %ls => reuse it now\n",
                  name.c_str());
        return true;
    }
    if (stampSeconds > now + kMarkerFreshSeconds) {
        LogPrintW(m_pLogger, eLogLevel_Log,
                  L"CHBRecorder::InitWREC - detect file %ls with wrong time => reuse it now\n", name.c_str());
        return true;
    }
    LogPrintW(m_pLogger, eLogLevel_Error,
              L"CHBRecorder::InitWREC ERROR - file %ls was modified %d seconds before !!!\n", name.c_str(),
              static_cast<int>(now - stampSeconds));
    return false;
}

void HBRecorder::CloseWREC() {
    std::lock_guard lock(m_markerLock);
    if (m_hMarker >= 0) {
        ::close(m_hMarker);
        m_hMarker = -1;
    }
    if (!m_pathMarker.empty()) {
        std::error_code error;
        std::filesystem::remove(m_pathMarker, error);
        if (error) {
            DebugPrint("CHBRecorder::CloseWREC() exception on delete WREC file '%s', err='%s'\n",
                       PathText(m_pathMarker).c_str(), error.message().c_str());
        }
    }
    m_pathMarker.clear();
}

void HBRecorder::WriteMarkerStamp() {
    std::lock_guard lock(m_markerLock);
    if (m_hMarker < 0) {
        return;
    }
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (::pwrite(m_hMarker, text, static_cast<size_t>(length), 0) != length || ::fdatasync(m_hMarker) != 0) {
        DebugPrint("CHBRecorder::WriteMarkerStamp ERROR - can't write '%s', err=%d\n",
                   PathText(m_pathMarker).c_str(), errno);
    }
}

// ---------------------------------------------------------------------------------------------
// Capture thread

void HBRecorder::CaptureWork(ComPtr<IHBCapture> capture, int64_t start) {
    int32_t result = 8;
    try {
        result = CaptureWorkLocal(capture.Get(), start);
    } catch (...) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::CaptureWork Exception !!!\n");
        m_fifo.EndCapture(m_nRecordedFrames.load());
        WaitForWriter();
        result = 8;
    }
    capture = nullptr;
    std::lock_guard lock(m_stateLock);
    m_nState = result;
    m_bRunning = false;
    m_bCapturing = false;
}

int64_t HBRecorder::FindStartFrame(IHBCapture* capture, int64_t start, bool& failed) {
    failed = false;
    auto lastStamp = Clock::now();
    int64_t frame = 0;
    int64_t bestError = 0;
    // Wait until the board has a frame later than the start.
    for (;;) {
        if (!m_bRunning) {
            return 0;
        }
        int64_t time = 0;
        const com::HRESULT hr = capture->HBGetVideoTime(&frame, &time);
        if (com::Failed(hr)) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBRecorder::CaptureWorkLocal ERROR on HBGetVideoTime() = 0x%X/%d.\n",
                     static_cast<unsigned>(hr), hr);
            failed = true;
            return 0;
        }
        if (static_cast<uint64_t>(time) > static_cast<uint64_t>(start)) {
            bestError = time - start;
            DebugPrint(
                "CHBRecorder::Start CaptureWorkLocal ready to start at frame %lld with time_error=%lldms  "
                "frame_time=%s\n",
                static_cast<long long>(frame), static_cast<long long>(bestError / 10'000),
                FileTimeToText(static_cast<uint64_t>(time)).c_str());
            break;
        }
        std::this_thread::sleep_for(kStartPoll);
        if (m_bUseMarker && Clock::now() - lastStamp >= kStampInterval) {
            WriteMarkerStamp();
            lastStamp = Clock::now();
        }
    }
    // Back through the history to the frame nearest the start; of two as near, the earlier.
    while (m_bRunning) {
        HBFrameInfo info{};
        if (capture->CheckFrame(frame - 2) != com::S_OK ||
            capture->GetFrameInfo(frame - 1, &info) != com::S_OK) {
            break;
        }
        const int64_t distance = std::llabs(FrameTime(info) - start);
        if (distance > bestError) {
            break;
        }
        bestError = distance;
        --frame;
        DebugPrint(
            "CHBRecorder::Start CaptureWorkLocal step before at frame %lld with time_error=%lldms  "
            "frame_time=%s\n",
            static_cast<long long>(frame), static_cast<long long>((FrameTime(info) - start) / 10'000),
            FileTimeToText(static_cast<uint64_t>(FrameTime(info))).c_str());
    }
    return frame;
}

int32_t HBRecorder::CaptureWorkLocal(IHBCapture* capture, int64_t start) {
    m_nRecordedFrames = 0;
    m_nDroppedFrames = 0;
    auto lastStamp = Clock::now();
    if (m_bUseMarker) {
        WriteMarkerStamp();
    }
    bool failed = false;
    const int64_t startFrame = FindStartFrame(capture, start, failed);
    int32_t result = failed ? 8 : 7;
    m_nStartFrame = startFrame;
    if (!failed && m_bRunning) {
        m_bStartFrameKnown = true;
    }
    if (!failed) {
        std::lock_guard lock(m_stateLock);
        if (m_bRunning) {
            m_nState = 5;
        }
    }
    int64_t captured = 0;
    int64_t skipped = 0;
    DebugPrint("CHBRecorder::CaptureWorkLocal with fifo size = %d.\n", m_fifo.SlotCount());
    while (!failed && m_bRunning) {
        const int64_t limit = m_nFrameLimit.load();
        if (limit != 0 && captured + skipped >= limit) {
            break;
        }
        // A writer that gave up takes nothing more: the recording ends here.
        if (m_bWriterFailed) {
            break;
        }
        const int32_t slot = m_fifo.FreeSlot();
        int64_t frame = startFrame + captured + skipped;
        HBFrameInfo info{};
        const com::HRESULT hr = slot < 0 ? com::S_FALSE : capture->GetFrameInfo(frame, &info);
        if (com::Failed(hr)) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBRecorder::CaptureWorkLocal ERROR on GetFrameInfo(%d), hres=0x%X/%d.\n",
                     static_cast<int>(captured), static_cast<unsigned>(hr), hr);
            result = 8;
            break;
        }
        if (hr == com::S_OK) {
            if (info.frame > frame) {
                const int64_t gone = info.frame - frame;
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CHBRecorder::CaptureWorkLocal drop %ld frames at frame %ld+%ld (limit=%ld).\n",
                         static_cast<long>(gone), static_cast<long>(captured), static_cast<long>(skipped),
                         static_cast<long>(limit));
                frame = info.frame;
                skipped += gone;
                m_nDroppedFrames = skipped;
                // The frames gone may reach past the limit: the recording ends where it was planned to.
                if (limit != 0 && captured + skipped >= limit) {
                    break;
                }
            }
            for (int32_t i = 0; i < m_nAudioStreamCount; ++i) {
                int64_t soundFrame = frame;
                uint32_t bytes = 0;
                const com::HRESULT sound = capture->HBReadSoundData(
                    m_fifo.Audio(slot, i), static_cast<uint32_t>(m_nAudioBytesPerChannel), &soundFrame,
                    &bytes, kReadFormat, 1u << i);
                if (com::Failed(sound)) {
                    LogPrint(
                        m_pLogger, eLogLevel_Error,
                        "CHBRecorder::CaptureWorkLocal ERROR on HBReadSoundData(%d, ch[%d]), hres=0x%X/%d.\n",
                        static_cast<int>(captured), i, static_cast<unsigned>(sound), sound);
                    result = 8;
                    // The channels not read carry silence of a frame's length, so sound and
                    // picture stay in step in the file.
                    for (int32_t rest = i; rest < m_nAudioStreamCount; ++rest) {
                        std::memset(m_fifo.Audio(slot, rest), 0, static_cast<size_t>(m_nSamplesPerFrame) * 4);
                        m_fifo.AudioBytes(slot, rest) = static_cast<int32_t>(m_nSamplesPerFrame * 4);
                    }
                    break;
                }
                m_fifo.AudioBytes(slot, i) = static_cast<int32_t>(bytes);
            }
            int64_t readFrame = 0;
            const com::HRESULT picture = capture->HBReadVideoFrameDataExI(
                m_fifo.Video(slot), static_cast<uint32_t>(m_nVideoFrameSize), m_nLineStride, 0, 0,
                m_videoFormat.width, m_videoFormat.height, frame, &readFrame, kReadFormat);
            if (com::Failed(picture)) {
                LogPrint(
                    m_pLogger, eLogLevel_Error,
                    "CHBRecorder::CaptureWorkLocal ERROR on HBReadVideoFrameDataExI(%d), hres=0x%X/%d.\n",
                    static_cast<int>(captured), static_cast<unsigned>(picture), picture);
                result = 8;
                break;
            }
            m_fifo.CommitFilled();
            ++captured;
            m_nRecordedFrames = captured;
        } else {
            std::this_thread::sleep_for(kFramePoll);
        }
        if (m_bUseMarker && Clock::now() - lastStamp >= kStampInterval) {
            WriteMarkerStamp();
            lastStamp = Clock::now();
        }
    }
    // Every frame captured is written before the result counts; a writer that failed fails the recording.
    m_fifo.EndCapture(captured);
    WaitForWriter();
    return m_bWriterFailed ? 8 : result;
}

void HBRecorder::WaitForWriter() {
    std::unique_lock lock(m_writerEndLock);
    m_writerEnded.wait(lock, [this] { return m_bWriterEnded; });
}

// ---------------------------------------------------------------------------------------------
// Writer thread

void HBRecorder::WriterWork(ComPtr<IKRMovieWriter> writer, std::filesystem::path file) {
    bool written = false;
    try {
        written = WriterWorkLocal(writer.Get(), file);
    } catch (...) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::WriterWork Exception !!!\n");
    }
    writer = nullptr;
    CloseWREC();
    if (!written) {
        m_bWriterFailed = true;
        SetState(8);
    }
    {
        std::lock_guard lock(m_writerEndLock);
        m_bWriterEnded = true;
    }
    m_writerEnded.notify_all();
}

bool HBRecorder::WriterWorkLocal(IKRMovieWriter* writer, const std::filesystem::path& file) {
    VideoFrame video;
    video.strides[0] = m_nLineStride;
    video.format = m_videoFormat;
    video.frameNumber = 0;
    video.status = 2;
    AudioFrame audio;
    audio.format = m_audioFormat;
    audio.status = 2;
    int64_t written = 0;
    bool error = false;
    // A stop, a close or a hand-over to a fresh recorder only ends the capture: every frame it
    // put into the FIFO was counted as recorded, so the file gets all of them before it is completed.
    while (!m_fifo.IsWritingDone(written)) {
        const int32_t slot = m_fifo.FilledSlot();
        if (slot < 0) {
            std::this_thread::sleep_for(kFramePoll);
            continue;
        }
        // Sound of a frame goes before its picture.
        for (int32_t i = 0; i < m_nAudioStreamCount; ++i) {
            const int32_t bytes = m_fifo.AudioBytes(slot, i);
            audio.planes[0] = m_fifo.Audio(slot, i);
            audio.planeSizes[0] = bytes;
            audio.samples = bytes / 4;
            try {
                kr::ThrowError failure;
                writer->WriteFrameAudio(m_nAudioStreams[i], audio, failure);
            } catch (const kr::Exception& exception) {
                LogPrint(
                    m_pLogger, eLogLevel_Error,
                    "CHBRecorder::WriterWorkLocal Exception on WriteFrameAudio(%lld) Aindex[%d/%d]=%d : %s\n",
                    static_cast<long long>(written), i, m_nAudioStreamCount, m_nAudioStreams[i],
                    exception.what());
                error = true;
                break;
            }
        }
        video.planes[0] = m_fifo.Video(slot);
        video.frameNumber = written;
        try {
            kr::ThrowError failure;
            writer->WriteFrameVideo(m_nVideoStream, video, failure);
        } catch (const kr::Exception& exception) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBRecorder::WriterWorkLocal Exception on WriteFrameVideo(%lld) : %s\n",
                     static_cast<long long>(written), exception.what());
            error = true;
            break;
        }
        m_fifo.ReleaseWritten();
        ++written;
    }
    const auto begin = Clock::now();
    try {
        {
            kr::ThrowError failure;
            writer->CompleteWrite(failure);
        }
        LogPrint(m_pLogger, eLogLevel_Log,
                 "CHBRecorder::WriterWorkLocal finish file %s in %d ms at frame %lld\n",
                 error ? "WITH ERROR" : "without errors", ElapsedMs(begin), static_cast<long long>(written));
    } catch (const kr::Exception& exception) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBRecorder::WriterWorkLocal Exception on CompleteWrite : %s\n",
                 exception.what());
        error = true;
    }
    AfterCloseCheck(file);
    return !error;
}
