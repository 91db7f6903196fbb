/*
 * Puts a movie file, or a flat colour, on one region of a board title and switches, fades and
 * times it by board frames. Init goes first: it makes the region and sets the frame rate that the
 * time conversions and the movie reader work with. LoadFile then opens a reader and starts a play
 * thread in DoPlayFile, while Play, Stop and EndAt arm the region for a frame and
 * UpdateAnimationState later finds out whether that frame has come. m_mutex guards the file and
 * animation state, and m_waitMutex guards the play thread's wake and idle marks. Where both are
 * held, m_mutex is taken first, and the play thread is joined with neither held.
 */
#include "board/HBTimeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "board/MovieLibrary.h"
#include "board/TitleTargets.h"
#include "com/Bstr.h"
#include "common/Logging.h"

using com::ComPtr;
using com::HRESULT;
using namespace hbsdk;

namespace {

// File times and positions are in 100-ns units, so one second is this many and one millisecond is
// 10'000.
constexpr int64_t kHnsPerSecond = 10'000'000;
// Init tries this many region indexes in a row, beginning with the caller's.
constexpr int kRegionAttempts = 10;
// Widest line AddFlat builds. At two bytes a pixel its buffer stays within 8192 bytes.
constexpr int kFlatLinePixels = 4096;

// A long time multiplied by a rate such as 60000 can pass 64 bits, so the conversions multiply in
// 128 bits and narrow only the quotient. The __extension__ mark keeps pedantic builds from warning
// about the type.
__extension__ using Int128 = __int128;

uint8_t ClampByte(double value) {
    return static_cast<uint8_t>(std::clamp(static_cast<int>(value + 0.5), 0, 255));
}

}  // namespace

// Each call of the returned function asks the library for a fresh reader, whose reference InitFile
// takes over.
MovieReaderSource LibraryReaderSource() {
    return [] { return CreateMovieReader(L""); };
}

HBTimeline::HBTimeline(std::shared_ptr<ILogger> logger, MovieReaderSource readerSource)
    : m_logger(std::move(logger)), m_readerSource(std::move(readerSource)) {}

// The play thread has to be joined before the region goes and before the members are destroyed,
// because destroying a joinable std::thread ends the process. Close stops the thread again, which
// does nothing the second time.
HBTimeline::~HBTimeline() {
    Unload();
    Close();
}

// Rounds to the nearest whole millisecond before going to 100-ns units. At 29970/1000, frame 1 is
// 33.37 ms and gives 330'000, not 333'667.
int64_t HBTimeline::FramesToTime(int64_t frames) const {
    const Int128 ms = (static_cast<Int128>(frames) * m_rateDen * 1000 + m_rateNum / 2) / m_rateNum;
    return static_cast<int64_t>(ms * 10'000);
}

// Rounds to the nearest frame, with an exact half going down, because just under half a second's
// worth of units is added. At 25000/1000, 400'000 gives 1 and 200'000 gives 0. The millisecond
// rounding in FramesToTime is undone here: 330'000 at 29970/1000 gives 1 again.
int64_t HBTimeline::TimeToFrames(int64_t time) const {
    const Int128 scaled = static_cast<Int128>(time) * m_rateNum + static_cast<Int128>(m_rateDen) * 4'999'999;
    return static_cast<int64_t>(scaled / (static_cast<Int128>(m_rateDen) * kHnsPerSecond));
}

// Each stage runs only while hr still holds success, and step names the stage in the error log.
// regionIndex goes in as the first index to try and comes back as the one the board accepted.
bool HBTimeline::Init(com::IUnknown* titleTarget, const std::wstring& regionName, double fifoSeconds,
                      double prepareSeconds, int& regionIndex) {
    int step = 1;
    HRESULT hr = com::S_OK;
    try {
        m_regionName = regionName;
        const ComPtr<com::IUnknown> target(titleTarget);
        const auto background = target.As<IKRTitleSurfaceBackground>();
        const auto rateSource = target.As<IKRTitleFrameRate>();
        if (!background || !rateSource) {
            hr = com::E_NOINTERFACE;
        }
        if (com::Succeeded(hr)) {
            step = 2;
            hr = background->GetHardFrameParams(&m_width, &m_height, &m_aspectX, &m_aspectY,
                                                &m_frameStructure);
        }
        double rate = 0;
        if (com::Succeeded(hr)) {
            step = 3;
            hr = rateSource->GetFrameRate(&rate);
            // A rate of zero would divide every frame conversion by zero.
            if (com::Succeeded(hr) && !(rate > 0.5)) {
                // The negated comparison also turns away a NaN rate, which a plain test for rate
                // <= 0.5 would let through.
                hr = com::E_FAIL;
            }
        }
        if (com::Succeeded(hr)) {
            // The rate is kept as a fraction over 1000 so that frame sums stay in integers: 29.97
            // becomes 29970/1000.
            m_rateNum = static_cast<int32_t>(std::lround(rate * 1000));
            m_rateDen = 1000;
            // The FIFO holds at least 4 frames and the prepared part lies between 3 and the FIFO
            // depth. With 0.1 s of FIFO at 25 fps, 2.5 rounds to 3 and is raised to 4; a prepare
            // time of one second, 25 frames, is then cut to 4.
            m_fifoFrames = std::max(4, static_cast<int32_t>(std::lround(fifoSeconds * rate)));
            m_prepareFrames = static_cast<int32_t>(std::lround(prepareSeconds * rate));
            m_prepareFrames = std::max(3, std::min(m_prepareFrames, m_fifoFrames));
            step = 4;
            const std::u16string name = WideToBoardText(regionName);
            ComPtr<com::IUnknown> region;
            // An index the board refuses is passed over for the next one. Starting from 5 with two
            // refusals, the region is made at 7 and regionIndex becomes 7. If all attempts fail,
            // regionIndex keeps its value and the last result is the one reported.
            for (int attempt = 0; attempt < kRegionAttempts; ++attempt) {
                hr = background->CreateTitleBackgroundRegion(name.c_str(), regionIndex + attempt, 0,
                                                             m_fifoFrames, region.ReleaseAndGetAddressOf());
                if (com::Succeeded(hr) && region) {
                    regionIndex += attempt;
                    break;
                }
            }
            // A call that succeeds without giving a region still counts as a failure.
            if (com::Succeeded(hr) && !region) {
                hr = com::E_FAIL;
            }
            if (com::Succeeded(hr)) {
                step = 5;
                // All three interfaces belong to the same region, and later methods use them
                // together, so one missing interface fails the whole Init.
                m_region = region.As<IKRTitleRegionEx2>();
                m_mix = region.As<IKRTitleRegionMix>();
                m_audio = region.As<IKRTitleRegionAudio>();
                if (!m_region || !m_mix || !m_audio) {
                    hr = com::E_FAIL;
                }
            }
        }
        if (com::Succeeded(hr)) {
            step = 6;
            int32_t languages = 0;
            hr = m_audio->GetLanguageCount(&languages);
            if (com::Succeeded(hr)) {
                // With several languages, id 0 is left out and ids 1 upwards are used: a board
                // reporting 8 gives 7 languages with ids 1 to 7. A board reporting one or none
                // gets a single entry with id 0.
                if (languages > 1) {
                    m_languageCount = languages - 1;
                    if (m_languageCount > kMaxLanguages) {
                        LogPrint(m_logger, eLogLevel_Error,
                                 "HBTimeline::Init() WARNING - board has %d languages > %d !!!\n",
                                 languages - 1, kMaxLanguages);
                        m_languageCount = kMaxLanguages;
                    }
                    for (int i = 0; i < m_languageCount; ++i) {
                        m_languageIds[i] = static_cast<uint32_t>(i + 1);
                    }
                } else {
                    m_languageCount = 1;
                    m_languageIds[0] = 0;
                }
                // Sound is buffered for about one second even when the video FIFO is shorter: at
                // 25 fps a 0.4 s FIFO has 10 frames of video but 25 of sound. From one second up,
                // both have the same depth.
                const int32_t soundFrames =
                    fifoSeconds < 1.0 ? static_cast<int32_t>(std::lround(rate)) : m_fifoFrames;
                for (int i = 0; i < m_languageCount && com::Succeeded(hr); ++i) {
                    // Gives each language its own number in the log, so 13 means the third one was
                    // refused.
                    step = 11 + i;
                    hr = m_audio->SetBufferFrames(static_cast<int32_t>(m_languageIds[i]), soundFrames);
                }
            }
        }
        if (com::Succeeded(hr)) {
            // The region starts at level zero, the same mix state that Reset brings back.
            m_mix->SetLevel(0.0);
            m_mix->SetActive(0);
            m_mix->SetMode(0);
            m_titleTarget = target;
            // This interface is optional. Without it Init still succeeds and BoardNow answers 0.
            m_times = target.As<IKRTitleTargetTimesEx>();
            step = 9;
            return true;
        }
    } catch (const std::exception&) {
        LogPrint(m_logger, eLogLevel_Error, "\n!!!!! C++ Exception in HBTimeline::Init() on step=%d !!!!!\n",
                 step);
        return false;
    }
    LogPrint(m_logger, eLogLevel_Error, "HBTimeline::Init() ERROR on step=%d,  hres=0x%X/%d !!!!!\n", step,
             static_cast<unsigned>(hr), static_cast<int>(hr));
    return false;
}

// The thread goes first, as it may still be feeding the region. The region's release by name needs
// m_titleTarget, so the pointers are dropped last. A second call finds no region and passes over
// that part.
void HBTimeline::Close() {
    StopPlayThread();
    if (m_region) {
        if (const auto naming = m_region.As<IKRTitleRegionName>()) {
            com::Bstr name;
            if (com::Succeeded(naming->GetName(name.ReleaseAndGetAddressOf())) && !name.View().empty()) {
                // Copied because the region's name is cleared on the next line, while
                // ReleaseRegion still needs the old one.
                const std::u16string oldName(name.View());
                naming->SetName(u"");
                if (const auto regions = m_titleTarget.As<IKRTitleTargetRegions>()) {
                    regions->ReleaseRegion(oldName.c_str(), 1);
                }
            }
        }
    }
    m_regionName.clear();
    {
        std::lock_guard lock(m_mutex);
        m_frameCallback = nullptr;
    }
    m_region = nullptr;
    m_mix = nullptr;
    m_audio = nullptr;
    m_times = nullptr;
    m_titleTarget = nullptr;
}

// Drops the file and returns the region to its starting state but keeps it, so LoadFile can follow
// without another Init. The animation is stopped before the flush. Without a region only the file
// and the counters are reset.
void HBTimeline::Reset() {
    Unload();
    if (m_region && m_mix) {
        m_region->Animate(0, 0, 0);
        {
            std::lock_guard lock(m_mutex);
            m_frameCallback = nullptr;
        }
        m_region->Flush();
        const KRTitleRegionParams cleared{};
        m_region->SetParams(HBRegionParam_Active, nullptr, &cleared);
        m_mix->SetLevel(0.0);
        m_mix->SetActive(0);
        m_mix->SetMode(0);
    }
    std::lock_guard lock(m_mutex);
    // State 1 is at rest, the same state a completed Stop ends in.
    m_animationState = 1;
    m_startFrame = 0;
    m_stopFrame = 0;
    m_preparedTime = 0;
}

// Null removes the callback. Setting the one already held changes nothing.
void HBTimeline::SetFrameCallback(KRTMPlaybackLib::IKRTMFirstFrameCallback* callback) {
    std::lock_guard lock(m_mutex);
    if (m_frameCallback.Get() != callback) {
        m_frameCallback = ComPtr<KRTMPlaybackLib::IKRTMFirstFrameCallback>(callback);
    }
}

bool HBTimeline::ReadRegionStatus(KRTitleRegionParams& status) {
    // Cleared before the call so that no field of an earlier read survives. AnimateAlpha, SetAlpha
    // and NextFrame go on with this record even when the read fails.
    status = {};
    return m_region && com::Succeeded(m_region->GetStatus(&status));
}

// The state moves on only when this is called. Play arms 2, which becomes 3 at the start frame;
// Stop arms 4, which becomes 1 at the stop frame; EndAt arms 5 or 6, and both become 7. After Play
// at frame 100, a call at 99 still gives 2 and one at 100 gives 3. Without a region the answer is
// 0.
int HBTimeline::UpdateAnimationState() {
    if (!m_region) {
        return 0;
    }
    int32_t state = 0;
    int64_t start = 0;
    int64_t stop = 0;
    {
        // The values are copied out so that the board is asked without holding the lock.
        std::lock_guard lock(m_mutex);
        state = m_animationState;
        start = m_startFrame;
        stop = m_stopFrame;
    }
    // The other states wait for no frame, so they need no question to the board.
    if (state != 2 && state != 4 && state != 5 && state != 6) {
        return state;
    }
    KRTitleRegionParams status;
    if (!ReadRegionStatus(status)) {
        return state;
    }
    const int64_t current = status.currentFrame;
    std::lock_guard lock(m_mutex);
    // The state may have been armed again while the board was asked.
    if (m_animationState == state) {
        // Compared with >= because calls can come several frames apart and miss the exact one.
        if ((state == 2 || state == 5) && current >= start) {
            m_animationState = state == 2 ? 3 : 7;
        } else if ((state == 4 || state == 6) && current >= stop) {
            m_animationState = state == 4 ? 1 : 7;
        }
    }
    return m_animationState;
}

int HBTimeline::GetPlayedFrames() {
    KRTitleRegionParams status;
    return ReadRegionStatus(status) ? status.playedFrames : 0;
}

// A positive start is a played-frame number; zero or less counts from now. With 100 frames played,
// start -5 and duration 10 ramp from 105 to 115. Start 95 with duration 10 has partly passed and
// ramps from 100 to 105, keeping its end. Start 50 with duration 10 is wholly past, so the level
// is set at once.
bool HBTimeline::AnimateAlpha(uint8_t level, double value, int64_t start, int64_t duration, int mode) {
    if (!m_region || !m_mix || duration < 0) {
        return false;
    }
    KRTitleRegionParams status;
    ReadRegionStatus(status);
    const int64_t played = status.playedFrames;
    int64_t from = 0;
    int64_t to = 0;
    if (start > 0) {
        from = std::max(start, played);
        to = std::max(start + duration, from);
    } else {
        from = played - start;
        to = duration >= 1 ? from + duration : from;
    }
    // Starts from the status just read, so the fields not changed below go back to the board as
    // they were.
    KRTitleRegionParams record = status;
    record.level = level;
    if (to > played) {
        // The floor of 1 ms covers a zero duration with a start still ahead, where from and to are
        // equal.
        const double seconds =
            std::max(0.001, static_cast<double>(to - from) * m_rateDen / static_cast<double>(m_rateNum));
        const HRESULT mixResult = m_mix->AnimateLevel(from, value, seconds);
        record.fromFrame = static_cast<int32_t>(from);
        record.toFrame = static_cast<int32_t>(to);
        if (mode == 2) {
            // The picture switches at one end of the ramp; only the mix keeps its length.
            if (level > 128) {
                // For a ramp from 105 to 115, level 255 switches at 105 and level 0 at 115, so the
                // picture is up for the whole sound fade either way.
                record.toFrame = record.fromFrame;
            } else {
                record.fromFrame = record.toFrame;
            }
        }
        const HRESULT levelResult = m_region->SetParams(HBRegionParam_AnimateLevel, nullptr, &record);
        return com::Succeeded(mixResult) && com::Succeeded(levelResult);
    }
    const HRESULT levelResult = m_region->SetParams(HBRegionParam_Level, nullptr, &record);
    // Even an immediate change of the mix goes through the ramp call, with a length of 1 ms.
    const HRESULT mixResult = m_mix->AnimateLevel(0, value, 0.001);
    return com::Succeeded(levelResult) && com::Succeeded(mixResult);
}

// The immediate form of AnimateAlpha: the level goes into the region's current status record and
// the mix follows in 1 ms.
bool HBTimeline::SetAlpha(uint8_t level, double value) {
    if (!m_region || !m_mix) {
        return false;
    }
    KRTitleRegionParams record;
    ReadRegionStatus(record);
    record.level = level;
    const HRESULT levelResult = m_region->SetParams(HBRegionParam_Level, nullptr, &record);
    const HRESULT mixResult = m_mix->AnimateLevel(0, value, 0.001);
    return com::Succeeded(levelResult) && com::Succeeded(mixResult);
}

// The colour is 0xRRGGBB. Only one line of pixels is built, although the shot is m_height lines
// high. Returns false when the region reports no room, and the caller may try again later.
bool HBTimeline::AddFlat(int colour) {
    if (!m_region) {
        return false;
    }
    int32_t room = 0;
    if (com::Failed(m_region->HasRoom(2, &room)) || room != 1) {
        return false;
    }
    const double r = (colour >> 16) & 0xFF;
    const double g = (colour >> 8) & 0xFF;
    const double b = colour & 0xFF;
    // These are the BT.601 weights for studio range, where luma runs from 16 to 235: white gives Y
    // 235 with Cb and Cr 128, and black gives 16, 128, 128.
    const uint8_t y = ClampByte(0.257 * r + 0.504 * g + 0.098 * b + 16);
    const uint8_t cb = ClampByte(128 - 0.148 * r - 0.291 * g + 0.439 * b);
    const uint8_t cr = ClampByte(0.439 * r + 128 - 0.368 * g - 0.071 * b);
    const int32_t width = std::min(m_width, kFlatLinePixels);
    std::vector<uint8_t> line(static_cast<size_t>(width) * 2);
    // In UYVY two neighbouring pixels share one Cb and one Cr, so each step writes four bytes for
    // two pixels. The i + 3 bound keeps the last write inside the line.
    for (size_t i = 0; i + 3 < line.size(); i += 4) {
        line[i] = cb;
        line[i + 1] = y;
        line[i + 2] = cr;
        line[i + 3] = y;
    }
    const KRTitleShot shot{0, HBShotFormat_UYVY, 0, width, m_height, 255, 0};
    const HRESULT hr =
        m_region->AddShot(HBShotFormat_UYVY, line.data(), static_cast<uint32_t>(line.size()), 0, &shot);
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error,
                 "HBTimeline::AddFlat - ERROR on m_pIRegionV->AddShot(), hr=0x%X/%d. !!!\n",
                 static_cast<unsigned>(hr), static_cast<int>(hr));
        return false;
    }
    return true;
}

// Replaces whatever file was loaded. After a failure no file is loaded and GetState gives 0.
bool HBTimeline::LoadFile(const std::filesystem::path& path, int64_t startPosition, int64_t markOut) {
    int step = 1;
    try {
        // The old thread must be joined before InitFile assigns a new one, since assigning over a
        // joinable std::thread ends the process.
        StopPlayThread();
        ForgetFile();
        step = 2;
        {
            // Stored before InitFile starts the play thread, so the new thread cannot find the
            // previous file's range.
            std::lock_guard lock(m_mutex);
            m_startPosition = startPosition;
            m_markOut = markOut;
        }
        step = 3;
        if (!InitFile(path, startPosition)) {
            ForgetFile();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogPrint(m_logger, eLogLevel_Error,
                 "\n!!!!! C++ Exception in HBTimeline::LoadFile on step=%d, what='%s' !!!!!\n", step,
                 e.what());
    } catch (...) {
        LogPrint(m_logger, eLogLevel_Error,
                 "\n!!!!! C++ Exception in HBTimeline::LoadFile on step=%d !!!!!\n", step);
    }
    ForgetFile();
    return false;
}

// Opens and questions the reader on locals without the lock, then publishes the result and starts
// the thread in one locked step. A file that fails to open therefore never shows up in the
// getters.
bool HBTimeline::InitFile(const std::filesystem::path& path, int64_t startPosition) {
    int step = 1;
    // Adopt takes over the reference the source hands out instead of adding another. An empty
    // source gives null and ends here.
    ComPtr<IKRMovieReader> reader =
        ComPtr<IKRMovieReader>::Adopt(m_readerSource ? m_readerSource() : nullptr);
    if (!reader) {
        return false;
    }
    const std::string fileName = path.string();
    try {
        step = 2;
        MovieOpenParams params;
        // The reader is asked for the board's own frame rate and for 100-ns times, to match the
        // units used here.
        params.targetFrameRate = {m_rateNum, m_rateDen};
        params.timeBase = kHnsPerSecond;
        params.channelsPerGroup = 2;
        params.demuxerKind = 1;
        bool opened = false;
        {
            kr::ThrowError err;
            opened = reader->Init(kr::MakeView(fileName), params, err);
        }
        if (!opened) {
            LogPrintUtf8(m_logger, eLogLevel_Error,
                         "HBTimeline::InitFile ERROR on step %d with file '%s' : %s\n", step,
                         fileName.c_str(), "the reader refused the file");
            return false;
        }
        step = 3;
        MovieInfo info;
        {
            kr::ThrowError err;
            info = reader->GetInfo(err);
        }
        // A file still being written has no final length, so it is given 0, as is one that reports
        // no length.
        const int64_t duration = !info.growing && info.duration >= 1 ? info.duration : 0;
        step = 4;
        int64_t startTimecode = 0;
        void* second = nullptr;
        // This second interface is optional; without it the start timecode stays 0. QueryInterface
        // returns a counted pointer, hence the Adopt.
        if (reader->QueryInterface(IID_IKRMovieReader2, &second) >= 0 && second) {
            const auto reader2 = ComPtr<IKRMovieReader2>::Adopt(static_cast<IKRMovieReader2*>(second));
            const Timecode timecode = reader2->GetStartTimecode();
            double seconds = timecode.hours * 3600.0 + timecode.minutes * 60.0 + timecode.seconds;
            // A base of zero would divide by zero, so the frames are then left out. With base 25,
            // 01:00:10:12 is 3610.48 s and gives 36'104'800'000.
            if (timecode.base != 0) {
                seconds += static_cast<double>(timecode.frames) / timecode.base;
            }
            startTimecode = static_cast<int64_t>(seconds * kHnsPerSecond + 0.499);
            LogPrint(m_logger, eLogLevel_Log, "HBTimeline::InitFile - Movie_Start_TimeCode=%.1f sec\n",
                     seconds);
        }
        step = 5;
        // Held until the thread has been started, so a play thread that takes this lock sees the
        // complete new state.
        std::lock_guard lock(m_mutex);
        m_reader = reader;
        m_fileName = fileName;
        m_duration = duration;
        m_startTimecode = startTimecode;
        m_run = true;
        m_fileState = 1;
        {
            std::lock_guard waitLock(m_waitMutex);
            // Set before the thread exists; otherwise WaitSettled could take a thread that has not
            // begun for one that has ended.
            m_threadActive = true;
            m_idleSince = kBusy;
        }
        // The thread gets its own counted copy of the reader, so the reader lives as long as the
        // thread uses it.
        m_playThread = std::thread(&HBTimeline::DoPlayFile, this, reader, startPosition);
        return true;
    } catch (const kr::Exception& e) {
        LogPrintUtf8(m_logger, eLogLevel_Error, "HBTimeline::InitFile ERROR on step %d with file '%s' : %s\n",
                     step, fileName.c_str(), e.what());
        return false;
    }
}

bool HBTimeline::SetMarkOut(int64_t markOut) {
    {
        std::lock_guard lock(m_mutex);
        m_markOut = markOut;
    }
    // A later mark-out lets the play thread queue more at once.
    WakePlayThread();
    return true;
}

// Needs a loaded file in state 1 or 2. The delay is turned into frames, so 2'000'000 at 25 fps
// becomes 5. The request is handed to the play thread, and GetLoadState answers 5 until m_skipDone
// is set again.
bool HBTimeline::InitSkip4StartFrame(int64_t targetFrame, int64_t minimumDelay) {
    {
        std::lock_guard lock(m_mutex);
        if (m_fileState != 1 && m_fileState != 2) {
            return false;
        }
        m_skipDone = false;
        m_skipFrames = TimeToFrames(minimumDelay);
        m_skipTarget = targetFrame;
        m_skipRequest = true;
    }
    WakePlayThread();
    return true;
}

// Gives 0 without a usable file, 5 while a skip is pending, and otherwise the file state.
int HBTimeline::GetLoadState() {
    std::lock_guard lock(m_mutex);
    if (m_fileState != 1 && m_fileState != 2) {
        return 0;
    }
    return m_skipDone ? m_fileState : 5;
}

int64_t HBTimeline::GetSkipFrames() {
    return m_skipFrames;
}

int64_t HBTimeline::GetDuration() {
    std::lock_guard lock(m_mutex);
    return m_duration;
}

int64_t HBTimeline::GetStartTimecode() {
    std::lock_guard lock(m_mutex);
    return m_startTimecode;
}

int HBTimeline::GetState() {
    std::lock_guard lock(m_mutex);
    return m_fileState;
}

void HBTimeline::StopPlayThread() {
    // Cleared before the wake, so that the woken thread finds it false and does not go back to
    // waiting.
    m_run = false;
    WakePlayThread();
    if (m_playThread.joinable()) {
        // A thread cannot join itself, so a call from the play thread is only logged and leaves
        // the skip fields alone.
        if (m_playThread.get_id() == std::this_thread::get_id()) {
            LogPrint(m_logger, eLogLevel_Error, "HBTimeline::Unload ERROR - called from the play thread\n");
            return;
        }
        m_playThread.join();
    }
    // A skip the thread did not finish is dropped and marked done, so that it cannot hold the next
    // file at load state 5.
    m_skipRequest = false;
    m_skipTarget = 0;
    m_skipFrames = 0;
    m_skipDone = true;
}

// Called once the play thread has been stopped. The duration and start timecode keep their values
// until another file is opened.
void HBTimeline::ForgetFile() {
    std::lock_guard lock(m_mutex);
    m_fileState = 0;
    m_reader = nullptr;
    m_fileName.clear();
}

void HBTimeline::Unload() {
    StopPlayThread();
    ForgetFile();
}

// Turns a requested frame into one still ahead. With the board at 100, -5 means five frames on and
// gives 105, 150 stays 150, and 0 or 80 gives 101.
int64_t HBTimeline::NextFrame(int64_t frame) {
    KRTitleRegionParams status;
    ReadRegionStatus(status);
    const int64_t current = status.currentFrame;
    if (frame < 0) {
        return current - frame;
    }
    return frame > current ? frame : current + 1;
}

// A region already running is only logged, and the new start is still sent. The state is armed
// after the board accepts, so a refused call leaves it as it was.
bool HBTimeline::Play(int64_t frame) {
    if (!m_region) {
        return false;
    }
    int32_t runState = HBRunState_Idle;
    if (com::Succeeded(m_region->GetRunState(&runState)) && runState == HBRunState_Running) {
        LogPrint(m_logger, eLogLevel_Warning, "HBTimeline::Play() - current state is running !!!\n");
    }
    const int64_t start = NextFrame(frame);
    if (com::Failed(m_region->Animate(1, 1, start))) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_animationState = 2;
    m_startFrame = start;
    return true;
}

bool HBTimeline::Stop(int64_t frame) {
    if (!m_region) {
        return false;
    }
    const int64_t stop = NextFrame(frame);
    if (com::Failed(m_region->Animate(0, 0, stop))) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_animationState = 4;
    m_stopFrame = stop;
    return true;
}

// Arms for the end state 7 from either side. A region that is playing, or has a start or stop
// pending, takes state 6 and waits on m_stopFrame; from other states it takes 5 and waits on
// m_startFrame.
bool HBTimeline::EndAt(int64_t frame) {
    if (!m_region) {
        return false;
    }
    const int64_t at = NextFrame(frame);
    if (com::Failed(m_region->Animate(1, 0, at))) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    if (m_animationState == 2 || m_animationState == 3 || m_animationState == 4 || m_animationState == 6) {
        m_animationState = 6;
        m_stopFrame = at;
    } else {
        m_animationState = 5;
        m_startFrame = at;
    }
    return true;
}

// The position never runs ahead of what has been prepared: 50 frames played at 25 fps are
// 20'000'000, but with 18'000'000 prepared the answer is 18'000'000.
int64_t HBTimeline::GetPosition() {
    if (!m_region) {
        return 0;
    }
    const int64_t played = FramesToTime(GetPlayedFrames());
    std::lock_guard lock(m_mutex);
    return std::min(played, m_preparedTime);
}

// Gives 0 when the board has no time to offer.
int64_t HBTimeline::BoardNow() {
    int64_t frame = 0;
    int64_t boardTime = 0;
    int64_t hostTime = 0;
    int64_t captureTime = 0;
    if (m_times && com::Succeeded(m_times->GetTimes(&frame, &boardTime, &hostTime, &captureTime))) {
        return boardTime;
    }
    return 0;
}

void HBTimeline::WakePlayThread() {
    {
        std::lock_guard lock(m_waitMutex);
        // The flag keeps a wake from being lost when the thread is not waiting at that moment.
        // Clearing the idle mark with it stops WaitSettled from accepting an idle period that
        // began before the request.
        m_wakeRequested = true;
        m_idleSince = kBusy;
    }
    m_waitChanged.notify_all();
}

// True once the play thread has ended, or is idle with a mark no older than the board's present
// time. False when the timeout runs out first; the condition is checked at least once even with a
// timeout of zero.
bool HBTimeline::WaitSettled(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_waitMutex);
    while (true) {
        if (!m_threadActive) {
            return true;
        }
        if (m_idleSince != kBusy && !m_wakeRequested) {
            const int64_t since = m_idleSince;
            // The board is asked without the lock so that the play thread is not held up
            // meanwhile.
            lock.unlock();
            const int64_t now = BoardNow();
            lock.lock();
            // The mark must still be the one read before unlocking. A wake in the gap sets it to
            // kBusy, and the loop goes round again.
            if (m_idleSince == since && since >= now) {
                return true;
            }
        }
        // Waits in slices of 2 ms because board time moves on without any notification. The end of
        // a slice only leads to another check; the call gives up when the full deadline has
        // passed.
        if (m_waitChanged.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}
