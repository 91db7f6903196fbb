/*
 * Plays a live board input on a title target after a fixed delay, as plain pictures, scaled
 * pictures or a fill with a key for its alpha, together with its sound. Init finds the input and
 * output objects, creates a region that buffers the delay, lays out the audio tracks and, as its
 * last step, starts the worker thread. The worker reads input frames and hands them to the region
 * under the number input frame minus base; it corrects base when the measured delay drifts. Show
 * and Hide run on the caller's thread and change just the region's level and volumes, while audio
 * route changes reach the worker through a locked list.
 */
#include "board/HBFillKey.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "common/TextConversion.h"

using com::ComPtr;
using hbsdk::IHBCapture;

namespace {

// Times are counted in units of 100 ns, so a millisecond is 10,000 of them.
constexpr double kUnitsPerSecond = 10'000'000.0;
// Both region creators try this many consecutive layers, from the requested one upwards, before
// they give up.
constexpr int kLayerTries = 10;
constexpr size_t kNarrowName = 256;
constexpr int32_t kReadUyvy = 2;
constexpr int32_t kReadBgraBottomUp = 0;
constexpr int32_t kObjTypeVideoMixSrc = 2;
// Short against a frame (40 ms at 25 frames a second), so waiting for the input adds little to the
// delay.
constexpr auto kIdlePoll = std::chrono::milliseconds(5);

// Transition kinds as SetShowTransition and SetHideTransition store them. ShowLocal alone
// interprets them, and only for an action with a set time; an action at once is a plain switch.
enum eTransition : int32_t { eCut = 0, eFade = 1, eMix = 2 };

// The nice value of the calling thread, or nullopt when it cannot be read.
std::optional<int> ThreadNice() {
    // getpriority can answer -1 as a valid nice value, so only errno, cleared beforehand, tells an
    // error from a result.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    return errno == 0 ? std::optional<int>(nice) : std::nullopt;
}

// Raises the calling thread as far as the process may: the top of the normal class (nice -20)
// when it has the right, else the lowest nice value its limit grants. Real-time classes are left
// alone, as a worker that spun there would starve the whole machine. Answers the errno of the
// refusal, 0 when the thread runs higher than before.
int RaiseThreadPriority(int& nice) {
    // Read before the first attempt, so that the fallback below can tell whether the granted value
    // is an improvement at all.
    const std::optional<int> before = ThreadNice();
    const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, thread, -20) == 0) {
        nice = -20;
        return 0;
    }
    // Saved at once, because the calls that follow may overwrite errno and the caller is to report
    // why nice -20 was refused.
    const int refusal = errno;
    rlimit limit{};
    if (before && ::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // RLIMIT_NICE stores the ceiling as 20 minus the nice value: a limit of 30 allows nice
        // -10, a limit of 0 gives 20 and therefore no gain. Capping at 40 keeps the result from
        // going below -20.
        const int allowed = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
        if (allowed < *before && ::setpriority(PRIO_PROCESS, thread, allowed) == 0) {
            nice = allowed;
            return 0;
        }
    }
    // Zero means success to the caller, so a refusal without an errno is reported as EPERM. `nice`
    // is left untouched on this path.
    return refusal != 0 ? refusal : EPERM;
}

// 5 for a top field first, 6 for a bottom field first, 0 for progressive pictures.
int32_t FieldCode(double firstFieldValue, double secondFieldValue) {
    // The second value is tested first, so 5 is answered whenever it is above zero, whatever the
    // first one holds. The small threshold keeps floating point noise around zero from counting as
    // interlaced.
    if (secondFieldValue > 0.001) {
        return 5;
    }
    return firstFieldValue > 0.001 ? 6 : 0;
}

// Six and eight channels get a bit for each channel; any other count reads a stereo pair. A track
// of four channels thus gets sound on its first two places and LayOutTrackSound fills the other
// two with silence.
uint32_t MaskOf(int32_t channels) {
    switch (channels) {
        case 6:
            return 63;
        case 8:
            return 255;
        default:
            return 3;
    }
}

// The capture's channel mask of a track from channel `first` on. The mask has 32 bits: the
// channels of a track from the 33rd on cannot be read (a track wholly beyond gets no channels);
// the worker plays them silent.
uint32_t TrackMask(int32_t channels, int32_t first) {
    if (first < 0 || first >= 32) {
        return 0;
    }
    // Widened before the shift and cut afterwards, so bits beyond the 32nd just drop out: eight
    // channels from channel 28 on give 0xF0000000, that is four channels read.
    return static_cast<uint32_t>(static_cast<uint64_t>(MaskOf(channels)) << first);
}

// The channels of a capture of `channels` channels, as a mask.
uint32_t InputMask(int32_t channels) {
    // A shift by 32 is undefined for a 32-bit value, hence the separate case. Six channels give
    // 63, and zero or a negative count gives an empty mask.
    return channels >= 32 ? ~0u : (1u << std::max(channels, 0)) - 1;
}

// Minimum, maximum and average of a value over a statistics interval.
struct sStatistic {
    // The extremes start reversed, so the first value added becomes both minimum and maximum.
    // Assigning {} starts a new interval.
    int64_t min = INT64_MAX;
    int64_t max = INT64_MIN;
    int64_t sum = 0;
    int64_t count = 0;

    void Add(int64_t value) {
        min = std::min(min, value);
        max = std::max(max, value);
        sum += value;
        ++count;
    }
    // "+2.5[1..4]": the average to a tenth, then the range.
    std::string Text() const {
        // Half the count is added to round the tenths: the values 1, 2, 3 and 4 sum to 10, (100 +
        // 2) / 4 is 25, printed as +2.5. An empty interval gives 0 instead of a division by zero.
        const int64_t tenths = count == 0 ? 0 : (sum * 10 + count / 2) / count;
        char text[96];
        // The sign is printed apart from the digits, because an average such as -0.3 has a whole
        // part of 0, which would lose it.
        std::snprintf(text, sizeof text, "%c%lld.%d[%lld..%lld]", tenths < 0 ? '-' : '+',
                      static_cast<long long>(std::llabs(tenths) / 10),
                      static_cast<int>(std::llabs(tenths) % 10), static_cast<long long>(count == 0 ? 0 : min),
                      static_cast<long long>(count == 0 ? 0 : max));
        return text;
    }
};

// Number of delay measurements gathered before the worker writes one statistics line; at one a
// frame and 25 frames a second that is about ten seconds.
constexpr int kStatisticsInterval = 250;
// A channel without trouble still gets a logged statistics line once this much time has passed
// since the last one; the lines between go to the debug output.
constexpr auto kQuietLogging = std::chrono::seconds(60);
// Difference between wall clock and steady clock within one turn of the worker from which a clock
// change is reported. Both run on while the worker sleeps or blocks, so a slow turn alone does not
// trigger it.
constexpr auto kClockJump = std::chrono::milliseconds(100);

std::string TimeOfDayText(std::chrono::system_clock::time_point time) {
    const time_t seconds = std::chrono::system_clock::to_time_t(time);
    // localtime_r fills a struct of the caller's, so the workers of several layers can format
    // times at once without sharing a static buffer.
    struct tm local {};
    localtime_r(&seconds, &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

}  // namespace

// The name labels the layer's logger, its region on the board and its log lines. An id outside 0
// to 4 gets the general name instead of reading past the table.
const char* HBFillKey::NameOf(int id) {
    static constexpr const char* kNames[] = {"Main2PGM", "Main2CLN", "Main2PGM-SD", "FillKey1", "FillKey2"};
    return id >= 0 && id < 5 ? kNames[id] : "FillKey";
}

std::shared_ptr<IFillKey> CHBFillKey::CreateDelay(int id, const std::string& inputName, uint16_t delayMs,
                                                  const std::string& outputName, int regionLayer,
                                                  int trackLimit, std::shared_ptr<ILogger> logger) {
    // The empty key name passed to Init selects the unkeyed path, and with it a maximum start
    // delay of 0. If Init fails, the half-built layer is stopped and dropped, so the caller gets
    // either a running layer or nullptr.
    auto layer = std::make_shared<HBFillKey>(id, delayMs);
    if (!layer->Init(inputName, {}, outputName, regionLayer, trackLimit, 0, logger)) {
        layer->Stop();
        return nullptr;
    }
    return layer;
}

std::shared_ptr<IFillKey> CHBFillKey::CreateFillKey(int id, const std::string& fillName,
                                                    const std::string& keyName, uint16_t delayMs,
                                                    const std::string& outputName, int regionLayer,
                                                    uint16_t delay4play_in_sec,
                                                    std::shared_ptr<ILogger> logger) {
    // The zero before the start delay is the track limit and means no limit: a keyed layer carries
    // as many tracks as the target has languages, up to kMaxTracks.
    auto layer = std::make_shared<HBFillKey>(id, delayMs);
    if (!layer->Init(fillName, keyName, outputName, regionLayer, 0, delay4play_in_sec, logger)) {
        layer->Stop();
        return nullptr;
    }
    return layer;
}

// Stretches video-range luma, 16 to 235, over the full alpha range. Values outside are clamped
// first, which keeps the result within a byte.
uint8_t HBFillKey::KeyAlpha(uint8_t luma) {
    if (luma <= 16) {
        return 0;
    }
    if (luma >= 235) {
        return 255;
    }
    // This is (luma - 16) * 255 / 219 rounded to nearest: 3971 is 16 * 255 less 109, half of the
    // divisor. Luma 17 gives 364 / 219 = 1, luma 126 gives 28159 / 219 = 128 and luma 234 gives
    // 254, so both ends join the clamped values without a jump.
    return static_cast<uint8_t>((luma * 255 - 3971) / 219);
}

HBFillKey::HBFillKey(int id, uint16_t delayMs) : m_nId(id), m_nDelay(delayMs) {}

HBFillKey::~HBFillKey() {
    Stop();
}

// Returns false at the first step that fails, with a numbered log line. No thread runs at that
// point, so the creation functions only have to release what was found so far.
bool HBFillKey::Init(const std::string& fillName, const std::string& keyName, const std::string& outputName,
                     int regionLayer, int trackLimit, uint16_t maxStartDelaySec,
                     const std::shared_ptr<ILogger>& channelLogger) {
    m_pLogger = channelLogger ? channelLogger->CreateLogger(NameOf(m_nId)) : nullptr;
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(channelLogger, eLogLevel_Error,
                 "CHBFillKey::Init #1 CoCreateInstance(CLSID_HBExtMgr) ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    int32_t counter = 0;
    hbsdk::HBObjectDesc desc{};
    // Remembers the title target that bears the fill's name. When the fill is itself an output,
    // its capture object is found by the board location kept here and not by name.
    hbsdk::HBObjectDesc fillTarget{};
    bool fillIsTarget = false;
    ComPtr<com::IUnknown> output;
    while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &desc) == com::S_OK) {
        com::Bstr fullName;
        // NextObject has already moved the counter on. The full name is asked for with the counter
        // as it stands, the object itself with one less; the two calls must keep this difference.
        hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter,
                                        fullName.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || fullName.Length() == 0) {
            LogPrint(channelLogger, eLogLevel_Error, "CHBFillKey::Init #2 GetObjectFullName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        const std::string name = NarrowLowBytes(fullName.View(), kNarrowName);
        // The first match wins for both names. The loop still runs to the end, because the fill
        // and the output can stand in either order or be the same target.
        if (!fillIsTarget && EqualsNoCase(name, fillName)) {
            fillIsTarget = true;
            fillTarget = desc;
        }
        if (!output && EqualsNoCase(name, outputName)) {
            hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                              output.ReleaseAndGetAddressOf());
            if (com::Failed(hr) || !output) {
                LogPrint(channelLogger, eLogLevel_Error,
                         "CHBFillKey::Init #3 get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n",
                         static_cast<unsigned>(hr));
                return false;
            }
        }
    }
    // A name that was not found and a target without a background surface end in the same message,
    // since neither can carry the region.
    if (!output || !output.As<hbsdk::IKRTitleSurfaceBackground>()) {
        LogPrint(channelLogger, eLogLevel_Error, "CHBFillKey::Init #4 ERROR - No title target '%s'\n",
                 outputName.c_str());
        return false;
    }
    if (!FindCaptures(manager.Get(), fillName, keyName, fillIsTarget ? &fillTarget : nullptr,
                      channelLogger)) {
        return false;
    }
    ComPtr<hbsdk::IKRTitleTarget> target = output.As<hbsdk::IKRTitleTarget>();
    if (!target) {
        LogPrint(channelLogger, eLogLevel_Error,
                 "CHBFillKey::Init #12 ERROR - QueryInterface(IKRTitleTarget)\n");
        return false;
    }
    hbsdk::KRTitleTargetParams params{};
    hr = target->GetTargetParams(&params);
    if (com::Failed(hr)) {
        LogPrint(channelLogger, eLogLevel_Error, "CHBFillKey::Init #13 GetTargetParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    m_nWidth = params.width;
    m_nHeight = params.height;
    // A target that reports no rate leaves the member's earlier value in place, which keeps the
    // divisions below from dividing by zero.
    if (params.frameRate > 0.0) {
        m_dFrameRate = params.frameRate;
    }
    // Rounded to nearest: 25 frames a second give 400,000 units, 30000/1001 give 333,667.
    m_nFrameDuration = static_cast<int32_t>(kUnitsPerSecond / m_dFrameRate + 0.499);
    // The delay rounded to frames plus five spare ones, which leave the worker room to run ahead
    // of or behind the display. 1000 ms at 25 frames a second give 25 + 5.499, cut to 30 frames.
    m_nDelayFrames = static_cast<int32_t>(m_nDelay * 0.001 * m_dFrameRate + 5.499);
    // How many frames late a Show or Hide may come and still be carried out. It is 0 for an
    // unkeyed layer; ten seconds at 25 frames a second give 250.
    m_nMaxStartDelay = keyName.empty() ? 0 : static_cast<int32_t>(maxStartDelaySec * m_dFrameRate + 0.499);
    int step = 0;
    if (keyName.empty()) {
        hr = CreateRgn4UYVY(output.Get(), regionLayer, step);
        if (com::Failed(hr)) {
            LogPrint(channelLogger, eLogLevel_Error,
                     "CHBFillKey::Init #15 CreateRgn4UYVY ERROR=0x%X on step=%d.\n",
                     static_cast<unsigned>(hr), step);
            return false;
        }
        int32_t width = 0;
        int32_t height = 0;
        double rate = 0;
        double first = 0;
        double second = 0;
        hr = m_pFill->HBGetVideoParams(&width, &height, &rate, &first, &second);
        if (com::Failed(hr)) {
            LogPrint(channelLogger, eLogLevel_Error, "CHBFillKey::Init #16 HBGetVideoParams() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        // CreateRgn4UYVY has replaced the width and height with those of the hardware frame, so
        // the input is compared with what is really put out. A different size switches to the
        // scaling mode, which has to happen before InitAudioAndLocals sizes the work buffer by
        // mode.
        if (width != m_nWidth || height != m_nHeight) {
            m_nVideoMode = 2;
            m_nSourceWidth = width;
            m_nSourceHeight = height;
            m_nOutputFieldCode = FieldCode(params.firstFieldValue, params.secondFieldValue);
            m_nDeinterlaceCode = FieldCode(first, second);
        }
    } else {
        // Fill and key are read at the output's size in this mode, and PutFillKeyFrame does no
        // scaling.
        hr = CreateRgn4FillKey(output.Get(), regionLayer, step);
        if (com::Failed(hr)) {
            LogPrint(channelLogger, eLogLevel_Error,
                     "CHBFillKey::Init #17 CreateRgn4FillKey ERROR=0x%X on step=%d.\n",
                     static_cast<unsigned>(hr), step);
            return false;
        }
    }
    hr = InitAudioAndLocals(output.Get(), trackLimit, step);
    if (com::Failed(hr)) {
        LogPrint(channelLogger, eLogLevel_Error,
                 "CHBFillKey::Init #18 InitAudioAndLocals ERROR=0x%X on step=%d.\n",
                 static_cast<unsigned>(hr), step);
        return false;
    }
    // Cleared before the thread starts, as the worker's loops end as soon as they see it set. The
    // thread is started last because it uses the regions, tracks and buffers prepared above
    // without any lock.
    m_bStop = false;
    m_worker = std::thread(&HBFillKey::Work, this);
    return true;
}

bool HBFillKey::FindCaptures(hbsdk::IHBExtMgr* manager, const std::string& fillName,
                             const std::string& keyName, const hbsdk::HBObjectDesc* fillTarget,
                             const std::shared_ptr<ILogger>& channelLogger) {
    // The fill is an output of the board: its capture is the video source at the same pair of
    // locations. A negative location cannot be matched, so such a target falls back to the search
    // by name.
    if (fillTarget && fillTarget->locationFirst >= 0 && fillTarget->locationSecond >= 0) {
        int32_t counter = 0;
        hbsdk::HBObjectDesc desc{};
        while (manager->NextObject(hbsdk::HBObjType_VideoSrc, &counter, &desc) == com::S_OK) {
            if (desc.locationFirst != fillTarget->locationFirst ||
                desc.locationSecond != fillTarget->locationSecond) {
                continue;
            }
            ComPtr<com::IUnknown> object;
            const com::HRESULT hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_VideoSrc,
                                                                 object.ReleaseAndGetAddressOf());
            if (com::Failed(hr) || !object) {
                LogPrint(channelLogger, eLogLevel_Error,
                         "CHBFillKey::Init #10 get_HBObjectByIndex(HBObjType_VideoMixSrc) ERROR = 0x%X\n",
                         static_cast<unsigned>(hr));
                return false;
            }
            m_pFill = object.As<IHBCapture>();
            break;
        }
        if (!m_pFill) {
            LogPrint(channelLogger, eLogLevel_Error,
                     "CHBFillKey::Init #11 ERROR - No capture object for '%s'\n", fillName.c_str());
            return false;
        }
    } else {
        // Mix sources are searched before plain video sources, so a name found among both kinds
        // resolves to the mix source.
        for (const int32_t type : {kObjTypeVideoMixSrc, hbsdk::HBObjType_VideoSrc}) {
            int32_t counter = 0;
            hbsdk::HBObjectDesc desc{};
            while (manager->NextObject(type, &counter, &desc) == com::S_OK) {
                com::Bstr fullName;
                com::HRESULT hr =
                    manager->GetObjectFullName(type, counter, fullName.ReleaseAndGetAddressOf());
                if (com::Failed(hr)) {
                    LogPrint(channelLogger, eLogLevel_Error,
                             "CHBFillKey::Init #6 GetObjectFullName() ERROR = 0x%X\n",
                             static_cast<unsigned>(hr));
                    return false;
                }
                const std::string name = NarrowLowBytes(fullName.View(), kNarrowName);
                // An interface already found is not replaced by a later object of the same name.
                // An object matching both names is taken as the fill, and the key then waits for a
                // further match.
                const bool isFill = !m_pFill && EqualsNoCase(name, fillName);
                const bool isKey = !keyName.empty() && !m_pKey && EqualsNoCase(name, keyName);
                if (!isFill && !isKey) {
                    continue;
                }
                ComPtr<com::IUnknown> object;
                hr = manager->get_HBObjectByIndex(counter - 1, type, object.ReleaseAndGetAddressOf());
                if (com::Failed(hr) || !object) {
                    LogPrint(
                        m_pLogger, eLogLevel_Error,
                        isFill
                            ? "CHBFillKey::Init #7 get_HBObjectByIndex(HBObjType_Video?Src) ERROR = 0x%X\n"
                            : "CHBFillKey::Init #8 get_HBObjectByIndex(HBObjType_Video?Src) ERROR = 0x%X\n",
                        static_cast<unsigned>(hr));
                    return false;
                }
                (isFill ? m_pFill : m_pKey) = object.As<IHBCapture>();
            }
        }
        if (!m_pFill) {
            LogPrint(channelLogger, eLogLevel_Error,
                     "CHBFillKey::Init #9 ERROR - No capture object for '%s'\n", fillName.c_str());
            return false;
        }
    }
    // A layer keyed by an input the board does not have would show its fill unkeyed, or worse.
    if (!keyName.empty() && !m_pKey) {
        LogPrint(channelLogger, eLogLevel_Error, "CHBFillKey::Init #11 ERROR - No capture object for '%s'\n",
                 keyName.c_str());
        return false;
    }
    return true;
}

// Creates the region for UYVY pictures, used by the plain and the scaling mode. `step` is set
// before each stage, so that the caller can log where a failure happened.
com::HRESULT HBFillKey::CreateRgn4UYVY(com::IUnknown* target, int layer, int& step) {
    m_nVideoMode = 0;
    step = 11;
    ComPtr<hbsdk::IKRTitleSurfaceBackground> surface =
        ComPtr<com::IUnknown>(target).As<hbsdk::IKRTitleSurfaceBackground>();
    if (!surface) {
        return com::E_NOINTERFACE;
    }
    step = 12;
    int32_t aspectX = 0;
    int32_t aspectY = 0;
    int32_t structure = 0;
    com::HRESULT hr = surface->GetHardFrameParams(&m_nWidth, &m_nHeight, &aspectX, &aspectY, &structure);
    if (com::Failed(hr)) {
        return hr;
    }
    step = 14;
    const std::u16string name = com::Utf8ToUtf16(NameOf(m_nId));
    ComPtr<com::IUnknown> region;
    // A layer may be refused, for instance because it is taken, so the next higher ones are tried:
    // a request for layer 3 tries 3 to 12. The result of the last attempt decides after the loop.
    for (int attempt = 0; attempt < kLayerTries; ++attempt) {
        hr = surface->CreateTitleBackgroundRegion(name.c_str(), layer + attempt, 0, m_nDelayFrames,
                                                  region.ReleaseAndGetAddressOf());
        if (com::Succeeded(hr) && region) {
            break;
        }
    }
    if (com::Failed(hr) || !region) {
        // A call that succeeds without giving an object would otherwise be returned as success, so
        // it is turned into E_FAIL.
        return com::Failed(hr) ? hr : com::E_FAIL;
    }
    step = 15;
    m_pVideoRegion = region.As<hbsdk::IKRTitleRegionEx2>();
    m_pAudioRegion = region.As<hbsdk::IKRTitleRegionAudio>();
    // Picture and sound go through two interfaces of the same region object, and the layer needs
    // both.
    return m_pVideoRegion && m_pAudioRegion ? com::S_OK : com::E_NOINTERFACE;
}

// Creates a region that carries alpha. Unlike the UYVY variant it is made without size, layer or
// name, so these are set in later steps.
com::HRESULT HBFillKey::CreateRgn4FillKey(com::IUnknown* target, int layer, int& step) {
    m_nVideoMode = 1;
    step = 21;
    ComPtr<com::IUnknown> output(target);
    ComPtr<hbsdk::IKRTitleRegionFactory> factory = output.As<hbsdk::IKRTitleRegionFactory>();
    if (!output.As<hbsdk::IKRTitleTarget>() || !factory) {
        return com::E_NOINTERFACE;
    }
    step = 22;
    ComPtr<com::IUnknown> region;
    com::HRESULT hr = factory->CreateTitleRegion(
        static_cast<int64_t>(m_nDelayFrames) * m_nWidth * m_nHeight * 4, region.ReleaseAndGetAddressOf());
    if (com::Failed(hr) || !region) {
        return com::Failed(hr) ? hr : com::E_FAIL;
    }
    step = 23;
    m_pVideoRegion = region.As<hbsdk::IKRTitleRegionEx2>();
    m_pAudioRegion = region.As<hbsdk::IKRTitleRegionAudio>();
    if (!m_pVideoRegion || !m_pAudioRegion) {
        return com::E_NOINTERFACE;
    }
    for (int attempt = 0; attempt < kLayerTries; ++attempt) {
        hbsdk::KRTitleRegionParams params{};
        params.width = m_nWidth;
        params.height = m_nHeight;
        // Size and layer are given in one call, so each attempt sends the whole set again with
        // just the layer raised.
        params.layer = layer + attempt;
        params.active = 1;
        hr = m_pVideoRegion->SetParams(31, nullptr, &params);
        if (com::Succeeded(hr)) {
            break;
        }
    }
    if (com::Failed(hr)) {
        return hr;
    }
    step = 24;
    ComPtr<hbsdk::IKRTitleRegionName> naming = region.As<hbsdk::IKRTitleRegionName>();
    if (!naming) {
        return com::E_NOINTERFACE;
    }
    return naming->SetName(com::Utf8ToUtf16(NameOf(m_nId)).c_str());
}

// Lays the target's sound languages onto the input's channels and sizes the worker's buffers. It
// must run after the region exists and the video mode is final, since it uses both.
com::HRESULT HBFillKey::InitAudioAndLocals(com::IUnknown* target, int trackLimit, int& step) {
    step = 31;
    ComPtr<hbsdk::IKRTitleTargetAudio> audio = ComPtr<com::IUnknown>(target).As<hbsdk::IKRTitleTargetAudio>();
    if (!audio) {
        return com::E_NOINTERFACE;
    }
    step = 32;
    hbsdk::KRTitleAudioLanguageDesc language{};
    com::HRESULT hr = audio->GetLanguageDesc(0, &language);
    if (com::Failed(hr)) {
        return hr;
    }
    // The audio side's own rate, when given, replaces the one taken from the video parameters;
    // later conversions between time and frames use it.
    if (language.frameRate > 0.0) {
        m_dFrameRate = language.frameRate;
    }
    // Rounded up with a few samples to spare, as frames can differ in length: 48,000 Hz at 25
    // frames a second give 1924 places for 1920 samples.
    m_nSamplesPerFrame = static_cast<int32_t>(language.sampleRate / m_dFrameRate + 4.999);
    step = 33;
    int32_t languages = 0;
    hr = audio->GetLanguageCount(&languages);
    if (com::Failed(hr)) {
        return hr;
    }
    // A track's places beyond what the input carries are played silent, so its other channels
    // keep their places; which ones is said here, once.
    int32_t inputChannels = 0;
    int32_t inputRate = 0;
    // If the input cannot tell its channel count, 32 is assumed, so InputMask takes nothing away
    // from the tracks. The clamp matches the width of the mask.
    m_nInputChannels = com::Succeeded(m_pFill->GetAudioInfo(&inputChannels, &inputRate))
                           ? std::clamp(inputChannels, 0, 32)
                           : 32;
    m_nTrackCount = 0;
    // With several languages, language 0 is no track of its own; the tracks start at language 1
    // and take consecutive input channels. ShowLocal sets the volume of language 0 along with
    // theirs.
    if (languages > 1) {
        int32_t first = 0;
        for (int32_t j = 1; j < languages && m_nTrackCount < kMaxTracks; ++j) {
            hbsdk::KRTitleAudioLanguageDesc desc{};
            // A language whose description cannot be read, or that names no channels, counts as
            // stereo, so the tracks after it still start at a definite channel.
            int32_t channels = com::Succeeded(audio->GetLanguageDesc(j, &desc)) ? desc.channels : 2;
            if (channels < 1) {
                channels = 2;
            }
            sTrack& track = m_tracks[m_nTrackCount++];
            track.firstChannel = first;
            track.channels = channels;
            // Languages of 2, 6 and 2 channels start at channels 0, 2 and 8 and get the masks 0x3,
            // 0xFC and 0x300.
            track.mask = TrackMask(channels, first);
            // Counts the channels that both the track asks for and the input carries. With an
            // input of 8 channels, the track at channel 8 reads none, and the message names
            // channels 9..10, counted from 1.
            const int32_t read = std::popcount(track.mask & InputMask(m_nInputChannels));
            if (read < channels) {
                LogPrint(
                    m_pLogger, eLogLevel_Warning,
                    "CHBFillKey::Init #33 WARNING - language %d of %d channels: channels %d..%d not read "
                    "from the input (%d channels), played silent\n",
                    j, channels, first + read + 1, first + channels, m_nInputChannels);
            }
            track.language = j;
            first += channels;
        }
    } else {
        // A single language is played as one stereo track from the first two input channels.
        m_tracks[0] = sTrack{0, 2, 3, 0};
        m_nTrackCount = 1;
    }
    // Tracks beyond the limit are dropped from the end, and a limit of 0 keeps them all. The
    // buffers and languages set up below then cover just the remaining ones.
    if (trackLimit > 0 && trackLimit < m_nTrackCount) {
        m_nTrackCount = trackLimit;
    }
    step = 34;
    ComPtr<hbsdk::IKRTitleRegionAudioLanguages> regionLanguages =
        m_pAudioRegion.As<hbsdk::IKRTitleRegionAudioLanguages>();
    if (!regionLanguages) {
        return com::E_NOINTERFACE;
    }
    step = 35;
    for (int32_t i = 0; i < m_nTrackCount; ++i) {
        // The sound gets a buffer as long as the picture's, since both are held back by the same
        // delay.
        m_pAudioRegion->SetBufferFrames(m_tracks[i].language, m_nDelayFrames);
        regionLanguages->AddLanguage(m_tracks[i].language);
    }
    step = 36;
    for (int32_t i = 0; i < m_nTrackCount; ++i) {
        // The sound starts at volume zero without being muted; Show later raises the volume to the
        // level it is given.
        m_pAudioRegion->SetVolume(m_tracks[i].language, 0.0);
        m_pAudioRegion->SetMute(m_tracks[i].language, 0);
        m_pAudioRegion->ResetLanguage(m_tracks[i].language, 0);
    }
    if (m_nVideoMode == 1) {
        step = 41;
        // Room for one key picture in UYVY, two bytes a pixel, at the output's size.
        m_workBuffer.assign(static_cast<size_t>(m_nWidth) * m_nHeight * 2, 0);
    } else if (m_nVideoMode == 2) {
        step = 42;
        // Room for the source picture followed by one at the output's size, both in UYVY.
        // PutScaledFrame splits the buffer at the same offset, so the two must be changed
        // together.
        m_workBuffer.assign((static_cast<size_t>(m_nSourceWidth) * m_nSourceHeight +
                             static_cast<size_t>(m_nWidth) * m_nHeight) *
                                2,
                            0);
    }
    step = 43;
    // A read gives at most a track's own channels, so both buffers hold a frame of the widest track.
    int32_t places = 1;
    for (int32_t i = 0; i < m_nTrackCount; ++i) {
        // The buffers are shared by the tracks, which the worker handles one after another.
        places = std::max(places, m_tracks[i].channels);
    }
    m_audioBuffer.assign(static_cast<size_t>(m_nSamplesPerFrame) * places, 0.0f);
    m_trackSound.assign(static_cast<size_t>(m_nSamplesPerFrame) * places, 0.0f);
    step = 44;
    m_pTitleTimes = ComPtr<com::IUnknown>(target).As<hbsdk::IKRTitleTargetTimesEx>();
    if (!m_pTitleTimes) {
        return com::E_FAIL;
    }
    step = 99;
    return com::S_OK;
}

// The worker is joined before anything is released, because it uses these interfaces and buffers
// without a lock. A second call finds no thread to join and clears what is already empty, so the
// destructor can call it after an explicit stop.
void HBFillKey::Stop() {
    m_bStop = true;
    if (m_worker.joinable()) {
        m_worker.join();  // from the worker itself this raises the deadlock error
    }
    m_pFill = nullptr;
    m_pKey = nullptr;
    m_pVideoRegion = nullptr;
    m_pAudioRegion = nullptr;
    m_workBuffer.clear();
    m_audioBuffer.clear();
    m_trackSound.clear();
}

// Converts a duration in 100 ns units to the nearest frame count, with an exact half going down:
// at 25 frames a second 400,000 gives 1 and 200,000 gives 0. floor keeps negative durations right
// as well: -400,000 gives -0.501 and thus -1, where a plain cast would cut it to 0.
int64_t HBFillKey::Frames(int64_t duration) const {
    return static_cast<int64_t>(
        std::floor(static_cast<double>(duration) * m_dFrameRate / kUnitsPerSecond + 0.499));
}

// Answers the title time of the frame being rendered for 0, or of the one being shown for any
// other value. Zero stands for a time that could not be read.
int64_t HBFillKey::GetTitleTime(int which) {
    if (!m_pTitleTimes) {
        return 0;
    }
    int64_t reference = 0;
    int64_t time = 0;
    int64_t host = 0;
    int64_t capture = 0;
    int64_t render = 0;
    int64_t show = 0;
    if (com::Failed(m_pTitleTimes->GetTimes(&reference, &time, &host, &capture)) ||
        com::Failed(m_pTitleTimes->GetCurrentFrames(&render, &show))) {
        return 0;
    }
    const int64_t frame = which == 0 ? render : show;
    // The board gives one frame together with its time; other frames are reckoned from that pair.
    // A frame 50 after the reference at 25 frames a second lies 20,000,000 units later.
    return time + static_cast<int64_t>(std::floor(
                      static_cast<double>(frame - reference) * kUnitsPerSecond / m_dFrameRate + 0.499));
}

// Only stored here and used by the next ShowLocal; a transition already handed to the region is
// not changed.
void HBFillKey::SetShowTransition(int kind, int64_t duration) {
    m_nShowKind = kind;
    m_nShowDuration = duration;
}

void HBFillKey::SetHideTransition(int kind, int64_t duration) {
    m_nHideKind = kind;
    m_nHideDuration = duration;
}

int HBFillKey::Show(int64_t time, double audioLevel) {
    // A time of 0 means at once, so the offset is not added to it; otherwise it would turn into a
    // scheduled time.
    return ShowLocal(time == 0 ? 0 : time + m_nTimeOffset, audioLevel, true);
}

int HBFillKey::Hide(int64_t time) {
    return ShowLocal(time == 0 ? 0 : time + m_nTimeOffset, 0.0, false);
}

// Works out start and end of the transition in output frames, shifts or refuses them if they come
// too late or too early, and passes them on in the region's own frame numbers. Answers 0 when
// carried out, 11 when the layer has no interfaces, 2 when the action is too late and 3 when it is
// too far ahead.
int HBFillKey::ShowLocal(int64_t time, double level, bool show) {
    if (!m_pTitleTimes || !m_pVideoRegion || !m_pAudioRegion) {
        return 11;
    }
    int64_t reference = 0;
    int64_t referenceTime = 0;
    int64_t host = 0;
    int64_t capture = 0;
    int64_t render = 0;
    int64_t shown = 0;
    m_pTitleTimes->GetTimes(&reference, &referenceTime, &host, &capture);
    m_pTitleTimes->GetCurrentFrames(&render, &shown);
    // The wanted time is turned into an output frame by its distance from the reference: two
    // seconds after a reference frame 1000 is frame 1050 at 25 frames a second.
    const int64_t action = time == 0 ? 0 : reference + Frames(time - referenceTime);
    int64_t start = 0;
    int64_t end = 0;
    double ramp = 0;
    const int32_t alpha = show ? 255 : 0;
    // For an action at once start and end stay 0, which passes over the checks against the render
    // position and selects the direct branch at the end.
    if (time != 0) {
        start = action;
        end = action;
        if (show) {
            if (m_nShowKind != eCut) {
                end = action + Frames(m_nShowDuration);
                ramp = static_cast<double>(m_nShowDuration) / kUnitsPerSecond;
            }
        } else {
            ramp = static_cast<double>(m_nShowDuration) / kUnitsPerSecond;
            // A layer shown with a mix goes out after the action frame, while a fade is moved
            // ahead of it so that the layer is gone on that frame: with ten frames and action
            // frame 1000, the fade starts at 990.
            if (m_nShowKind == eMix) {
                end = action + Frames(m_nShowDuration);
            } else if (m_nHideKind == eFade) {
                start = action - Frames(m_nHideDuration);
            }
        }
    }
    if (start > 0) {
        // Measured against the frame being rendered and not the one on display, because frames
        // already rendered can no longer be changed.
        const int64_t ahead = start - render;
        if (ahead < -m_nMaxStartDelay) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBFillKey::ShowLocal #1 start_delay=%d > max_play_delay=%d frames !!!\n",
                     static_cast<int>(-ahead), m_nMaxStartDelay);
            return 2;
        }
        if (ahead < 4) {
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "CHBFillKey::ShowLocal #2 start_delay=%d < 4 frames ! Will play with offset in future "
                     "%d frames !!!\n",
                     static_cast<int>(ahead), static_cast<int>(4 - ahead));
            // Start and end move by the same amount, so the transition keeps its length and begins
            // four frames after the render position. A start one frame ahead is moved by 3, one
            // that is 100 frames late by 104.
            start += 4 - ahead;
            end += 4 - ahead;
        } else if (ahead > static_cast<int64_t>(m_dFrameRate * 10)) {
            // More than ten seconds ahead is refused and nothing is kept for later; the caller has
            // to ask again nearer the time.
            return 3;
        }
    }
    hbsdk::KRTitleRegionParams status{};
    m_pVideoRegion->GetStatus(&status);
    hbsdk::KRTitleRegionParams params{};
    params.level = alpha;
    // The region counts frames on its own scale, and currentFrame and playedFrames name the same
    // moment on both. Output frame 1010, with 1000 current and 200 played, becomes region frame
    // 210. A zero start means the frame playing now.
    params.fromFrame = static_cast<int32_t>(start == 0 ? status.playedFrames
                                                       : start - status.currentFrame + status.playedFrames);
    params.toFrame = static_cast<int32_t>(end == 0 ? status.playedFrames
                                                   : end - status.currentFrame + status.playedFrames);
    const bool languageZeroToo = m_nTrackCount > 0 && m_tracks[0].language != 0;
    // An end that still lies ahead is handed over as an animation with volume ramps. Otherwise, as
    // for an action at once, level and volume are switched directly.
    if (params.toFrame > status.playedFrames) {
        m_pVideoRegion->SetParams(hbsdk::HBRegionParam_AnimateLevel, nullptr, &params);
        if (languageZeroToo) {
            m_pAudioRegion->RampVolume(0, level, params.fromFrame, ramp);
        }
        for (int32_t i = 0; i < m_nTrackCount; ++i) {
            m_pAudioRegion->RampVolume(m_tracks[i].language, level, params.fromFrame, ramp);
        }
    } else {
        m_pVideoRegion->SetParams(hbsdk::HBRegionParam_Level, nullptr, &params);
        if (languageZeroToo) {
            m_pAudioRegion->SetVolume(0, level);
        }
        for (int32_t i = 0; i < m_nTrackCount; ++i) {
            m_pAudioRegion->SetVolume(m_tracks[i].language, level);
        }
    }
    return 0;
}

bool HBFillKey::IsShown() {
    // The level runs from 0 to 255, so a layer in the middle of a fade counts as shown once it is
    // past half. A missing region or a failed status query answers false.
    hbsdk::KRTitleRegionParams status{};
    return m_pVideoRegion && com::Succeeded(m_pVideoRegion->GetStatus(&status)) && status.level > 128;
}

// Plans a change of audio route for a capture time; the worker picks it up in TakeAudioRoute. Any
// name that does not begin with "stereo" means the normal route, so the call does not fail on an
// unknown name.
bool HBFillKey::SetAudioRoute(const std::string& routeName, int64_t time) {
    const bool stereo = StartsWithNoCase(routeName, "stereo");
    const int32_t route = stereo ? eRoute_StereoOnly : eRoute_Normal;
    std::lock_guard lock(m_routeLock);
    for (sRouteChange& change : m_routes) {
        if (change.time == time) {
            // A second request for the same time replaces the first, so there is one change for a
            // given moment.
            change.route = route;
            return true;
        }
    }
    m_routes.push_back({route, time});
    // Kept in order of time, because the worker looks at the front entry only.
    m_routes.sort([](const sRouteChange& a, const sRouteChange& b) { return a.time < b.time; });
    return true;
}

// Answers the route for this input frame and takes at most one planned change off the list, so two
// that are due together are applied on consecutive turns of the worker.
int32_t HBFillKey::TakeAudioRoute(int64_t inputFrame) {
    std::lock_guard lock(m_routeLock);
    if (m_routes.empty()) {
        return m_nAudioRoute;
    }
    hbsdk::HBFrameInfo info{};
    // The change waits while its time lies 10 ms (100,000 units) or more after the frame's
    // capture. If the frame's time cannot be read, the change is applied now instead of being held
    // back indefinitely.
    if (com::Succeeded(m_pFill->GetFrameInfo(inputFrame, &info)) &&
        m_routes.front().time >= CaptureTimeOf(info) + 100'000) {
        return m_nAudioRoute;
    }
    m_nAudioRoute = m_routes.front().route;
    m_routes.pop_front();
    DebugPrint("Change Audio Route to %s at frame %lld\n",
               m_nAudioRoute == eRoute_StereoOnly ? "STEREO_ONLY" : "NORMAL",
               static_cast<long long>(inputFrame));
    return m_nAudioRoute;
}

// Brings a capture time to 100 ns units, the scale of the title times it is compared with. Zero
// units count as already being on that scale; a time of 90,000 at 90,000 units a second becomes
// 10,000,000.
int64_t HBFillKey::CaptureTimeOf(const hbsdk::HBFrameInfo& info) const {
    if (info.timeUnits == 0 || info.timeUnits == 10'000'000) {
        return info.time;
    }
    return static_cast<int64_t>(
        static_cast<double>(info.time) / static_cast<double>(info.timeUnits) * kUnitsPerSecond + 0.499);
}

// ---------------------------------------------------------------------------------------------
// Worker thread

bool HBFillKey::StartWork(int64_t& base, int64_t& next, std::vector<sTrackState>& tracks) {
    if (m_nVideoMode == 2) {
        com::HRESULT hr =
            com::CoCreateInstance(hbsdk::CLSID_HBImageScaler, nullptr, com::CLSCTX_ALL,
                                  hbsdk::IStretchImage::iid, m_pStretcher.ReleaseAndGetVoidAddress());
        if (com::Failed(hr) || !m_pStretcher) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBFillKey::Work START - Can't create IStretchImage ERROR=0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        // Only an interlaced input needs the deinterlacer. PutScaledFrame takes its absence as the
        // sign for a progressive one.
        if (m_nDeinterlaceCode != 0) {
            hr = com::CoCreateInstance(hbsdk::CLSID_HBVideoDeinterlacer, nullptr, com::CLSCTX_ALL,
                                       hbsdk::IVideoDeinterlacer::iid,
                                       m_pDeinterlacer.ReleaseAndGetVoidAddress());
            if (com::Failed(hr) || !m_pDeinterlacer) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CHBFillKey::Work START - Can't create IVideoDeinterlacer ERROR=0x%X\n",
                         static_cast<unsigned>(hr));
                return false;
            }
            hr = m_pDeinterlacer->Initialize(1);
            if (com::Failed(hr)) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CHBFillKey::Work START - Can't initialize IVideoDeinterlacer ERROR=0x%X\n",
                         static_cast<unsigned>(hr));
                return false;
            }
            const size_t sourceBytes = static_cast<size_t>(m_nSourceWidth) * m_nSourceHeight * 2;
            // Filling UYVY with 0x80 gives mid grey. Two such pictures are pushed because the
            // deinterlacer works with earlier ones, so the first real picture already finds
            // predecessors.
            std::fill_n(m_workBuffer.begin(), sourceBytes, 0x80);
            for (int attempt = 0; attempt < 2; ++attempt) {
                hr = m_pDeinterlacer->PushPicture(m_workBuffer.data(), m_nSourceWidth, m_nSourceHeight,
                                                  m_nSourceWidth * 2, m_nDeinterlaceCode);
                if (com::Failed(hr)) {
                    LogPrint(m_pLogger, eLogLevel_Error,
                             "CHBFillKey::Work START - Can't prepare with frame[%d] IVideoDeinterlacer "
                             "ERROR=0x%X\n",
                             attempt, static_cast<unsigned>(hr));
                    return false;
                }
            }
        }
    }
    int64_t current = 0;
    int64_t currentTime = 0;
    hbsdk::HBFrameInfo info{};
    // The input may not deliver yet, so this polls until its current frame can be described.
    // Checking the stop flag in each round lets Stop join the worker even if no signal ever comes.
    while (!m_bStop) {
        if (com::Succeeded(m_pFill->HBGetVideoTime(&current, &currentTime)) &&
            m_pFill->GetFrameInfo(current, &info) == com::S_OK) {
            break;
        }
        std::this_thread::sleep_for(kIdlePoll);
    }
    if (m_bStop) {
        return false;
    }
    int64_t reference = 0;
    int64_t referenceTime = 0;
    int64_t host = 0;
    int64_t referenceCapture = 0;
    m_pTitleTimes->GetTimes(&reference, &referenceTime, &host, &referenceCapture);
    // The output frame on which this input frame is shown: its capture time plus the delay.
    const int64_t targetDelay = static_cast<int64_t>(m_nDelay) * 10'000;
    // With a reference frame 1000, a delay of 1000 ms and an input frame captured 40 ms after the
    // reference capture time, 10,400,000 units make 26 frames, so the target is output frame 1026.
    const int64_t outputFrame = reference + Frames(targetDelay - referenceCapture + CaptureTimeOf(info));
    m_pVideoRegion->Animate(1, 1, outputFrame);
    // Region frames are input frames minus base, so this first input frame is region frame 0.
    // Later corrections of the delay change base and leave the input numbering alone.
    base = info.frame;
    next = info.frame;
    tracks.assign(static_cast<size_t>(m_nTrackCount), sTrackState{});
    for (sTrackState& track : tracks) {
        track.next = info.frame;
        // Forces CopyTrackAudio to align the language with the region at the first sound it reads.
        track.resetNeeded = true;
    }
    int64_t render = 0;
    int64_t show = 0;
    m_pTitleTimes->GetCurrentFrames(&render, &show);
    // A target frame that has already been rendered is only reported. The worker starts
    // nevertheless, and its measurement of the delay corrects base later.
    if (render < outputFrame) {
        LogPrint(m_pLogger, eLogLevel_Log, "CHBFillKey::Work START OK - FIFO[%s] with delay %d/%d frames.\n",
                 NameOf(m_nId), static_cast<int>(outputFrame - render), static_cast<int>(outputFrame - show));
    } else {
        LogPrint(m_pLogger, eLogLevel_Warning,
                 "CHBFillKey::Work START ERROR - need start at %d but now is %d/%d!!!\n",
                 static_cast<int>(outputFrame), static_cast<int>(render), static_cast<int>(show));
    }
    DebugPrint("%s START at frame In=%lld & Out=%lld !!!!!!!!!!!!!!!!!!!!!\n", NameOf(m_nId),
               static_cast<long long>(info.frame), static_cast<long long>(outputFrame));
    int nice = 0;
    if (const int refusal = RaiseThreadPriority(nice); refusal != 0) {
        // Without the right to raise it the worker runs at normal priority and may lose frames
        // on a loaded machine; the statistics lines then show the skips.
        LogPrint(
            m_pLogger, eLogLevel_Warning,
            "CHBFillKey::Work FIFO[%s] can't raise the thread priority (%s), it runs at normal priority\n",
            NameOf(m_nId), std::strerror(refusal));
    } else {
        DebugPrint("%s thread priority raised to nice %d\n", NameOf(m_nId), nice);
    }
    return true;
}

// Each turn moves sound and picture on to the region and then measures the delay. The calls that
// read or submit a frame advance their own positions, so a failed one is tried again for the same
// frame in the next turn.
void HBFillKey::Work() {
    int64_t base = 0;
    int64_t next = 0;
    std::vector<sTrackState> tracks;
    if (!StartWork(base, next, tracks)) {
        return;
    }
    const int64_t targetDelay = static_cast<int64_t>(m_nDelay) * 10'000;
    // Two thirds of a frame, about 26.7 ms at 25 frames a second. A smaller deviation could not be
    // corrected well in whole frames.
    const int64_t tolerance = static_cast<int64_t>(kUnitsPerSecond / m_dFrameRate + 0.499) * 2 / 3;
    int32_t videoSkipped = 0;
    int64_t delaySum = 0;
    int64_t delayCount = 0;
    sStatistic fullness;
    sStatistic delayFrames;
    sStatistic renderLead;
    auto lastLogged = std::chrono::steady_clock::now();
    auto lastSteady = std::chrono::steady_clock::now();
    auto lastSystem = std::chrono::system_clock::now();
    while (!m_bStop) {
        // A wall clock that jumps makes the board's times jump with it.
        const auto steadyNow = std::chrono::steady_clock::now();
        const auto systemNow = std::chrono::system_clock::now();
        const auto steadyElapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - lastSteady);
        const auto systemElapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(systemNow - lastSystem);
        if (std::chrono::abs(systemElapsed - steadyElapsed) > kClockJump) {
            LogPrint(
                m_pLogger, eLogLevel_Warning, "SystemTime changed from %s to %s (%lldms) during %lldms !!!\n",
                TimeOfDayText(lastSystem).c_str(), TimeOfDayText(systemNow).c_str(),
                static_cast<long long>(systemElapsed.count()), static_cast<long long>(steadyElapsed.count()));
        }
        lastSteady = steadyNow;
        lastSystem = systemNow;
        int32_t buffered = 0;
        int64_t newest = 0;
        // Waits until the input has gone past the frame wanted next, so that this frame is
        // complete when it is read.
        if (com::Failed(m_pFill->GetBufferState(&buffered, &newest)) || newest <= next) {
            std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        // The position furthest behind among picture and tracks, noted before any skip below moves
        // them, feeds the fullness statistic.
        int64_t oldest = next;
        for (const sTrackState& track : tracks) {
            oldest = std::min(oldest, track.next);
        }
        // Fallen behind by more than the region holds: on to two frames before the newest.
        if (newest > next + m_nDelayFrames - 2) {
            // With 30 delay frames, next at 100 and newest at 129, the worker goes on at 127 and
            // counts 27 frames as skipped.
            videoSkipped += static_cast<int32_t>(newest - next - 2);
            next = newest - 2;
        }
        // Taken once a turn for the next picture frame and applied to every track, so the tracks
        // change route together.
        const int32_t route = TakeAudioRoute(next);
        for (size_t i = 0; i < tracks.size(); ++i) {
            sTrackState& track = tracks[i];
            if (newest > track.next + m_nDelayFrames - 2) {
                track.skipped += static_cast<int32_t>(newest - track.next - 2);
                track.next = newest - 2;
                // After the jump the sound no longer follows on from what the region holds, so the
                // language has to be placed anew.
                track.resetNeeded = true;
            }
            // Stereo only: the second track plays the first one's channels, the others are silent.
            // Each keeps the layout of its own language.
            const sTrack& source = route == eRoute_StereoOnly && i == 1 ? m_tracks[0] : m_tracks[i];
            track.muted = route == eRoute_StereoOnly && i >= 2;
            // Only channels the input carries are asked for, so the count of mask bits is also the
            // number of channels interleaved in the data read.
            track.mask = source.mask & InputMask(m_nInputChannels);
            track.firstChannel = source.firstChannel;
            track.layoutChannels = m_tracks[i].channels;
            // A fractional number on purpose, as at 30000/1001 frames a second a frame does not
            // hold a whole number of samples. Two channels at 48,000 Hz and 25 frames a second
            // give 15,360 bytes.
            track.bytesPerFrame =
                track.layoutChannels * static_cast<double>(m_nSampleRate) * 4 / m_dFrameRate;
            // Sound is copied up to the same frame the picture is about to use. A track that is
            // already past it returns at once.
            CopyTrackAudio(next, base, track, m_tracks[i].language);
            if (track.resync) {
                LogPrint(m_pLogger, eLogLevel_Warning,
                         "CHBFillKey::Work FIFO[%s] resync audio - diff %d.%d frames > 1.5 frames !!!\n",
                         NameOf(m_nId), track.driftWhole, track.driftTenth);
            }
        }
        // The functions move `next` and the skip count through their references. Their answer is
        // not needed here, since an unchanged `next` repeats the attempt.
        switch (m_nVideoMode) {
            case 0:
                PutPlainFrame(next, base, videoSkipped);
                break;
            case 1:
                PutFillKeyFrame(next, base, videoSkipped);
                break;
            default:
                PutScaledFrame(next, base, videoSkipped);
                break;
        }
        // The delay between the capture of the newest frame and its display.
        hbsdk::KRTitleRegionParams status{};
        int64_t frame = 0;
        int64_t frameTime = 0;
        hbsdk::HBFrameInfo info{};
        int64_t reference = 0;
        int64_t referenceTime = 0;
        int64_t host = 0;
        int64_t referenceCapture = 0;
        if (com::Failed(m_pVideoRegion->GetStatus(&status)) ||
            com::Failed(m_pFill->HBGetVideoTime(&frame, &frameTime)) ||
            m_pFill->GetFrameInfo(frame, &info) != com::S_OK ||
            com::Failed(m_pTitleTimes->GetTimes(&reference, &referenceTime, &host, &referenceCapture))) {
            // Without a full set of values no delay can be worked out; the frames of this turn are
            // already handed over, and just the measurement is left out.
            continue;
        }
        // The output frame on which the newest input frame will appear: its region number plus the
        // distance between the output's and the region's count. With 1000 current, 200 played and
        // region frame 225, that is output frame 1025.
        const int64_t shownAt = status.currentFrame - status.playedFrames + info.frame - base;
        // Display time less capture time, both taken relative to the board's reference pair, in
        // 100 ns units.
        const int64_t measured =
            static_cast<int64_t>(static_cast<double>(shownAt - reference) * kUnitsPerSecond / m_dFrameRate +
                                 0.499) +
            referenceCapture - CaptureTimeOf(info);
        delaySum += measured;
        ++delayCount;
        // How many region frames lie between the one playing and the position furthest behind. A
        // value below 1 means the buffer was about to run dry and makes the statistics line a
        // logged one.
        fullness.Add(oldest - base - status.playedFrames);
        delayFrames.Add(shownAt - info.frame);
        renderLead.Add(status.currentFrame - reference);
        // Ten measurements are averaged, so a single late reading does not move the picture.
        if (delayCount == 10) {
            const int64_t average = (delaySum + delayCount / 2) / delayCount;
            if (average > targetDelay + tolerance) {
                const int64_t frames = Frames(average - targetDelay);
                LogPrint(m_pLogger, eLogLevel_Warning,
                         "CHBFillKey::Work FIFO[%s] detect wrang delay %dms > %dms !!! Correct base time "
                         "+%lld frames.\n",
                         NameOf(m_nId), static_cast<int>(std::lround(average / 10'000.0)),
                         static_cast<int>(std::lround(targetDelay / 10'000.0)),
                         static_cast<long long>(frames));
                // A larger base gives later frames smaller region numbers, so they are shown
                // sooner. At 25 frames a second, a delay 80 ms too long adds 2. CopyTrackAudio
                // sees the same shift as drift of the sound and, beyond 1.5 frames, places the
                // language anew.
                base += frames;
            } else if (average < targetDelay - tolerance) {
                const int64_t frames = Frames(targetDelay - average);
                LogPrint(m_pLogger, eLogLevel_Warning,
                         "CHBFillKey::Work FIFO[%s] detect wrang delay %dms < %dms !!! Correct base time "
                         "-%lld frames.\n",
                         NameOf(m_nId), static_cast<int>(std::lround(average / 10'000.0)),
                         static_cast<int>(std::lround(targetDelay / 10'000.0)),
                         static_cast<long long>(frames));
                // The opposite case: a smaller base raises the region numbers, and the frames that
                // follow are shown later.
                base -= frames;
            }
            // Starts the next group of ten, so measurements made with the old base do not count
            // towards the next correction.
            delaySum = 0;
            delayCount = 0;
        }
        if (fullness.count >= kStatisticsInterval) {
            std::string trackSkips;
            int64_t skippedTotal = videoSkipped;
            for (sTrackState& track : tracks) {
                trackSkips += std::to_string(track.skipped) + ",";
                skippedTotal += track.skipped;
                track.skipped = 0;
            }
            // Quiet means no skip, a buffer that always held at least one frame, and a logged line
            // within the last minute. Anything else is logged as a warning.
            const bool quiet = skippedTotal == 0 && fullness.min >= 1 &&
                               std::chrono::steady_clock::now() - lastLogged <= kQuietLogging;
            if (quiet) {
                DebugPrint("......... %s fullness[%d]=%s skip=V:%d+A:%s  Delay=%s  Render=%s.....\n",
                           NameOf(m_nId), m_nDelayFrames, fullness.Text().c_str(), videoSkipped,
                           trackSkips.c_str(), delayFrames.Text().c_str(), renderLead.Text().c_str());
            } else {
                LogPrint(m_pLogger, eLogLevel_Warning,
                         ".........FIFO[%s] fullness[%d]=%s skip=V:%d+A:%s  Delay=%s  Render=%s........\n",
                         NameOf(m_nId), m_nDelayFrames, fullness.Text().c_str(), videoSkipped,
                         trackSkips.c_str(), delayFrames.Text().c_str(), renderLead.Text().c_str());
                lastLogged = std::chrono::steady_clock::now();
            }
            fullness = {};
            delayFrames = {};
            renderLead = {};
            videoSkipped = 0;
        }
    }
    // Released here on the worker's own thread, which also created them in StartWork.
    m_pStretcher = nullptr;
    m_pDeinterlacer = nullptr;
}

// Copies a track's sound frame by frame until `upTo` is included, realigning the language after a
// gap or when its byte count has drifted. False means that a read or a hand-over failed; the track
// then stays on that frame.
bool HBFillKey::CopyTrackAudio(int64_t upTo, int64_t base, sTrackState& track, int32_t language) {
    // The caller reads this flag after the call, so one left from an earlier call must not remain.
    track.resync = false;
    if (upTo < track.next) {
        return true;
    }
    const auto bufferBytes = static_cast<uint32_t>(m_audioBuffer.size() * sizeof(float));
    int64_t frame = track.next;
    uint32_t bytes = 0;
    // `frame` goes in as the frame wanted and comes back as the one read, which can be a later
    // one.
    com::HRESULT hr =
        m_pFill->HBReadSoundData(m_audioBuffer.data(), bufferBytes, &frame, &bytes, kReadUyvy, track.mask);
    for (;;) {
        if (com::Failed(hr)) {
            return false;
        }
        if (hr != com::S_OK || frame < track.next) {
            return true;  // not captured yet
        }
        // A returned frame later than the wanted one leaves a gap, which calls for a reset just
        // like a pending request does.
        bool reset = track.resetNeeded || frame != track.next;
        if (!reset) {
            // Bytes that should have been delivered since the last reset less those that were.
            // Last reset at region frame 10, now at 60: 50 frames of 15,360 bytes are 768,000; if
            // 737,280 were delivered, the drift is 30,720 bytes or two frames.
            const double drift = static_cast<double>(frame - track.resetBase - base) * track.bytesPerFrame -
                                 static_cast<double>(track.total);
            // One and a half frames of tolerance let uneven frame lengths and a one-frame
            // correction of base pass without an audible break.
            if (std::fabs(drift) > 1.5 * track.bytesPerFrame) {
                track.resync = true;
                const auto tenths =
                    static_cast<int32_t>(std::floor(drift * 10 / track.bytesPerFrame + 0.499));
                track.driftWhole = tenths / 10;
                track.driftTenth = std::abs(tenths) % 10;
                reset = true;
            }
        }
        if (reset) {
            track.resetNeeded = false;
            // From here the language's sound starts at this region frame, so the byte count and
            // its starting point must begin anew together; otherwise the next drift would be
            // measured from the old place.
            m_pAudioRegion->ResetLanguage(language, frame - base);
            track.total = 0;
            track.resetBase = frame - base;
            DebugPrint("... %s ResetAudio[%d] at frame %d/%lld ...\n", NameOf(m_nId), language,
                       static_cast<int>(frame - base), static_cast<long long>(track.next));
            if (track.next != 0 && frame > track.next) {
                track.skipped += static_cast<int32_t>(frame - track.next);
            }
            track.next = frame;
        }
        // From here `bytes` is the size in the language's own layout, the measure that
        // bytesPerFrame and the running total also use.
        bytes = LayOutTrackSound(track, frame, bytes);
        if (bytes > 0) {
            // Preset to the full size for silence, which reports no count; sound may report fewer
            // bytes, and the total then holds what was really taken.
            uint32_t written = bytes;
            const com::HRESULT added =
                track.muted ? m_pAudioRegion->AddSilence(language, bytes)
                            : m_pAudioRegion->AddSound(language, bytes, m_trackSound.data(), &written);
            if (added != com::S_OK) {
                return false;
            }
            track.total += written;
        }
        // Moved on only after the region accepted the sound, so a refused frame is read again next
        // time.
        track.next = frame + 1;
        if (upTo < track.next) {
            return true;
        }
        frame = track.next;
        bytes = 0;
        hr = m_pFill->HBReadSoundData(m_audioBuffer.data(), bufferBytes, &frame, &bytes, kReadUyvy,
                                      track.mask);
    }
}

// The sound read for a frame (the mask's channels in order) laid out on the track's places: each
// channel read in its place, silence where nothing could be read (beyond the input's channels or
// the mask's 32), so that the language's layout and the frame's length hold whatever the input
// carries. Answers the bytes laid out in the track buffer.
uint32_t HBFillKey::LayOutTrackSound(const sTrackState& track, int64_t frame, uint32_t bytesRead) {
    const int32_t read = std::popcount(track.mask);
    const int32_t places = track.layoutChannels;
    if (places < 1) {
        return 0;
    }
    // The sample count follows from the bytes and the channels read: 15,360 bytes of two channels
    // are 1920 samples. With no channel read there are no bytes to go by, so the length comes from
    // the frame number.
    const size_t readSamples = read > 0 ? bytesRead / (sizeof(float) * static_cast<size_t>(read))
                                        : static_cast<size_t>(SamplesOfFrame(frame));
    // Limits the count to what the track buffer can hold in this layout.
    const size_t samples = std::min(readSamples, m_trackSound.size() / static_cast<size_t>(places));
    const float* in = m_audioBuffer.data();
    float* out = m_trackSound.data();
    for (size_t sample = 0; sample < samples; ++sample, in += read) {
        int32_t taken = 0;
        for (int32_t place = 0; place < places; ++place) {
            // A track of six places from channel 2 on, with a four-channel input, has mask 0xC:
            // places 0 and 1 take the two values read, the other four become zero. `taken` counts
            // just the channels present, as the input data has no gaps for the others.
            const int32_t channel = track.firstChannel + place;
            // The check against 32 comes first, since a shift by the mask's width or more is
            // undefined.
            const bool wasRead = channel < 32 && ((track.mask >> channel) & 1u) != 0;
            *out++ = wasRead ? in[taken++] : 0.0f;
        }
    }
    return static_cast<uint32_t>(samples * static_cast<size_t>(places) * sizeof(float));
}

// The samples of an input frame at the region's rate, for a track of which nothing can be read.
// Counted from the start of time, so that the frames' lengths add up with the pictures.
int64_t HBFillKey::SamplesOfFrame(int64_t frame) const {
    const auto firstSample = [this](int64_t at) {
        return static_cast<int64_t>(std::floor(static_cast<double>(at) * m_nSampleRate / m_dFrameRate));
    };
    // Differences of rounded-down positions spread the fractions: at 48,000 Hz and 30000/1001
    // frames a second a frame has 1601.6 samples, so frame 0 gets 1601 and frame 1 gets 1602, and
    // no error builds up.
    return firstSample(frame + 1) - firstSample(frame);
}

// Reads the input straight into the region's own buffer, without a copy between. If there is no
// buffer or no new frame, nothing is submitted and `next` stays where it is.
bool HBFillKey::PutPlainFrame(int64_t& next, int64_t base, int32_t& skipped) {
    void* buffer = nullptr;
    const uint32_t size = static_cast<uint32_t>(m_nWidth) * m_nHeight * 2;
    if (m_pVideoRegion->GetShotBuffer(size, &buffer) != com::S_OK || !buffer) {
        return false;
    }
    int64_t frame = next;
    if (m_pFill->ReadVideoFrame(&frame, buffer, m_nWidth * 2, kReadUyvy) != com::S_OK || frame < next) {
        return false;
    }
    const hbsdk::KRTitleShotInfo shot{hbsdk::HBShotFormat_UYVY, static_cast<int32_t>(frame - base), m_nWidth,
                                      m_nHeight};
    if (com::Failed(m_pVideoRegion->SubmitShot(0, size, &shot))) {
        return false;
    }
    // The input may answer with a later frame than the one wanted; the frames between are lost and
    // counted here.
    skipped += static_cast<int32_t>(frame - next);
    next = frame + 1;
    return true;
}

// Joins two inputs into one BGRA picture: the fill is read into the region's buffer, the key into
// the work buffer, and the key's brightness becomes the alpha. Both must have reached the wanted
// frame before anything is submitted.
bool HBFillKey::PutFillKeyFrame(int64_t& next, int64_t base, int32_t& skipped) {
    void* buffer = nullptr;
    const uint32_t size = static_cast<uint32_t>(m_nWidth) * m_nHeight * 4;
    if (m_pVideoRegion->GetShotBuffer(size, &buffer) != com::S_OK || !buffer) {
        return false;
    }
    int64_t fill = next;
    const com::HRESULT fillRead = m_pFill->ReadVideoFrame(&fill, buffer, m_nWidth * 4, kReadBgraBottomUp);
    if (fillRead != com::S_OK) {
        return false;
    }
    if (fill < next) {
        // The fill has no new frame yet. That is not an error, so the answer is true with `next`
        // unchanged.
        return true;
    }
    int64_t key = next;
    const com::HRESULT keyRead = m_pKey->ReadVideoFrame(&key, m_workBuffer.data(), m_nWidth * 2, kReadUyvy);
    if (keyRead != com::S_OK) {
        return false;
    }
    if (key < next) {
        return true;
    }
    // The fill lies bottom line first, the key top line first.
    auto* pixels = static_cast<uint8_t*>(buffer);
    for (int32_t line = 0; line < m_nHeight; ++line) {
        const uint8_t* keyLine =
            m_workBuffer.data() + static_cast<size_t>(m_nHeight - 1 - line) * m_nWidth * 2;
        uint8_t* out = pixels + static_cast<size_t>(line) * m_nWidth * 4;
        for (int32_t x = 0; x < m_nWidth; ++x) {
            // In UYVY every second byte is luma, at 2 * x + 1 for pixel x; in BGRA the alpha is
            // the fourth byte. The colour difference bytes of the key are ignored.
            out[4 * x + 3] = KeyAlpha(keyLine[2 * x + 1]);
        }
    }
    // Fill and key can come back with different frame numbers. The later one counts for the pair,
    // so the next turn does not ask for a frame that one of them has already passed.
    const int64_t frame = std::max(fill, key);
    const hbsdk::KRTitleShotInfo shot{hbsdk::HBShotFormat_BGRA, static_cast<int32_t>(frame - base), m_nWidth,
                                      m_nHeight};
    if (com::Failed(m_pVideoRegion->SubmitShot(0, size, &shot))) {
        return false;
    }
    skipped += static_cast<int32_t>(frame - next);
    next = frame + 1;
    return true;
}

// Brings an input of another size to the output's format. Progressive input is stretched in one
// step; interlaced input is split into fields, each scaled to a full picture, and the output is
// then woven from alternate lines of the two.
bool HBFillKey::PutScaledFrame(int64_t& next, int64_t base, int32_t& skipped) {
    void* buffer = nullptr;
    const uint32_t size = static_cast<uint32_t>(m_nWidth) * 2 * m_nHeight;
    if (m_pVideoRegion->GetShotBuffer(size, &buffer) != com::S_OK || !buffer) {
        return false;
    }
    uint8_t* source = m_workBuffer.data();
    // The second part of the work buffer, right behind the source picture, as InitAudioAndLocals
    // laid it out.
    uint8_t* scaled = source + static_cast<size_t>(m_nSourceWidth) * m_nSourceHeight * 2;
    int64_t frame = next;
    if (m_pFill->ReadVideoFrame(&frame, source, m_nSourceWidth * 2, kReadUyvy) != com::S_OK) {
        return false;
    }
    if (frame < next) {
        return true;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const int32_t lineBytes = m_nWidth * 2;
    if (!m_pDeinterlacer) {
        // A progressive input is scaled as it is.
        if (com::Failed(m_pStretcher->Stretch(out, source, m_nWidth, m_nHeight, m_nSourceWidth,
                                              m_nSourceHeight, lineBytes, m_nSourceWidth * 2, 0))) {
            return false;
        }
    } else {
        // The picture goes to the deinterlacer first, which frees the source area to receive the
        // field pictures below.
        if (com::Failed(m_pDeinterlacer->PushPicture(source, m_nSourceWidth, m_nSourceHeight,
                                                     m_nSourceWidth * 2, m_nDeinterlaceCode))) {
            return false;
        }
        // Each field scaled on its own, its lines laid into the output's field of the same parity.
        for (int32_t field = 0; field < 2; ++field) {
            if (com::Failed(m_pDeinterlacer->GetFieldPicture(field, source, m_nSourceWidth * 2)) ||
                com::Failed(m_pStretcher->Stretch(scaled, source, m_nWidth, m_nHeight, m_nSourceWidth,
                                                  m_nSourceHeight, lineBytes, m_nSourceWidth * 2, 0))) {
                return false;
            }
            // Picks the output lines this field fills. For code 5 field 0 takes the even lines,
            // counted from 0, and field 1 starts one line lower; for any other code it is the
            // other way round.
            const size_t shift =
                ((field == 0) != (m_nOutputFieldCode == 5)) ? static_cast<size_t>(lineBytes) : 0;
            // Source and target sizes are equal and both line steps doubled, so this copies every
            // second line: for 1080 lines, 540 from each field. The same shift on both sides keeps
            // each line at its own height.
            if (com::Failed(m_pStretcher->Stretch(out + shift, scaled + shift, m_nWidth, m_nHeight / 2,
                                                  m_nWidth, m_nHeight / 2, lineBytes * 2, lineBytes * 2,
                                                  0))) {
                return false;
            }
        }
    }
    // The deinterlacer gives the picture pushed before the last one.
    const int32_t regionFrame = static_cast<int32_t>(frame - base - (m_pDeinterlacer ? 1 : 0));
    const hbsdk::KRTitleShotInfo shot{hbsdk::HBShotFormat_UYVY, regionFrame, m_nWidth, m_nHeight};
    if (com::Failed(m_pVideoRegion->SubmitShot(0, size, &shot))) {
        return false;
    }
    // Counts by the input's frame number, not the region's, which lies one lower when
    // deinterlacing.
    skipped += static_cast<int32_t>(frame - next);
    next = frame + 1;
    return true;
}
