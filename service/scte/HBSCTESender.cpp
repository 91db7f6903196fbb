/*
 * Puts SCTE 104 messages and audio profile lines into a board output as custom data on small title
 * regions. Init has to succeed first: it finds the output by name, creates one region per kind of
 * data and records the type indexes. The sending methods read the board's counters with
 * ReadFrames, choose a frame and store their data through PutData or PutText. CheckOffset measures
 * with a white picture how far the output lags, and the resulting m_nFrameOffset shifts later
 * splices, profiles and render times. m_lock guards the regions, offsets and counters; after Close
 * the sending methods return false.
 */
#include "scte/HBSCTESender.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "board/IHBPlayer.h"
#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "common/TextConversion.h"
#include "protocol/TimedCommands.h"
#include "scte/NormProfile.h"
#include "scte/Scte104Message.h"

using com::ComPtr;

namespace {

// Board times count 100-ns units, so one second is ten million of them and one frame at 25 frames
// per second is 400,000.
constexpr double kUnitsPerSecond = 10'000'000.0;
// 1980-01-06 00:00:00 on the board's 100-ns scale since 1601.
constexpr int64_t kAliveEpoch = 119'604'384'000'000'000LL;
constexpr size_t kNarrowName = 256;
constexpr int kRegionTries = 5;
// One empty picture of 16 x 2 pixels at 2 bytes per pixel: 16 x 2 x 2 = 64, with 32 bytes per
// line. It has to change together with the shot size in AddEmptyShot.
constexpr size_t kEmptyShotBytes = 64;
// The largest 16-bit value: 65,535 ms of pre-roll, or 6,553.5 s of break when counted in tenths.
constexpr uint16_t kMaxField = 0xFFFF;
// Bytes of a profile file read: the longest line and a little more, to tell an over-long one.
constexpr size_t kProfileReadBytes = kMaxNormProfileLine + 2;

// The offset measurement: how long it waits for the white picture, how it polls, and the
// pauses after which it gives up even when the board's clock stands still.
constexpr int64_t kMeasureWindow = 10'000'000;
constexpr std::chrono::milliseconds kSettlePause{100};
constexpr std::chrono::milliseconds kCapturePoll{10};
// At 10 ms each, these pauses add up to about 3 s, well beyond the 1 s window measured on the
// board's own clock.
constexpr int kMaxCapturePolls = 300;
constexpr uint32_t kWhite = 0xFFFFFFFF;

// A 4:2:2 unit (chroma byte, luma byte) of a white picture.
bool IsWhiteUnit(uint8_t chroma, uint8_t luma) {
    // Neutral chroma is 128, so 10 steps either way are accepted; luma from 230 up takes in
    // nominal video white at 235 with some loss on the way.
    return luma >= 230 && chroma >= 118 && chroma <= 138;
}

// Rounded down after adding 0.499, also below zero.
int64_t RoundHalfDown(double value) {
    // An exact half goes down: 2.5 gives 2 and 2.6 gives 3. Below zero, -0.4 gives 0 and -0.6
    // gives -1.
    return static_cast<int64_t>(std::floor(value + 0.499));
}

// A target and a video source are of one board when their location pairs are equal.
bool SameBoardPlace(const hbsdk::HBObjectDesc& target, const hbsdk::HBObjectDesc& source) {
    // A target with a negative location matches no source, so two objects without a known place
    // are not taken for a pair.
    return target.locationFirst >= 0 && target.locationSecond >= 0 &&
           source.boardNumber == target.boardNumber && source.locationFirst == target.locationFirst &&
           source.locationSecond == target.locationSecond;
}

// The parser delivers 0 to 3 only; any other number is sent as a cancel.
uint8_t WireInsertType(int type) {
    switch (type) {
        case 0:
            return scte104::splice::kStartNormal;
        case 1:
            return scte104::splice::kEndNormal;
        case 2:
            return scte104::splice::kStartImmediate;
        case 3:
            return scte104::splice::kEndImmediate;
        default:
            return scte104::splice::kCancel;
    }
}

// A name picks a profile file inside the folder, never one elsewhere.
bool IsPlainProfileName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    const std::filesystem::path path(name);
    // Joining a folder with an absolute path drops the folder, so such a name has to be refused
    // before the file is opened. Relative subfolders are allowed: "day/news" passes, "../news"
    // does not.
    if (path.is_absolute()) {
        return false;
    }
    return std::none_of(path.begin(), path.end(),
                        [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

std::shared_ptr<IProgramTimedSender> CHBSCTESender::Create(const std::string& outputName,
                                                           const std::filesystem::path& normProfileFolder,
                                                           int firstRegionLayer,
                                                           uint16_t alive_timeout_in_sec,
                                                           std::shared_ptr<ILogger> logger) {
    auto sender = std::make_shared<HBSCTESender>();
    // A failed Init may already have stored regions, so Close releases them before the caller gets
    // null.
    if (!sender->Init(outputName, normProfileFolder, firstRegionLayer, alive_timeout_in_sec, logger)) {
        sender->Close();
        return nullptr;
    }
    return sender;
}

// The wait is a replaceable function, so CheckOffset can run without real sleeping once
// SetPollWait has supplied another one.
HBSCTESender::HBSCTESender()
    : m_pollWait([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

HBSCTESender::~HBSCTESender() {
    Close();
}

// Finds the title target, its matching capture input, the frame rate, the two regions and the
// custom data types, in that order. A failed step returns false and leaves what was stored so far
// for Close; a missing capture input, a missing profile type and an unset region name are
// tolerated.
bool HBSCTESender::Init(const std::string& outputName, const std::filesystem::path& normProfileFolder,
                        int firstRegionLayer, uint16_t aliveTimeoutSec,
                        const std::shared_ptr<ILogger>& channelLogger) {
    m_normProfileFolder = normProfileFolder;
    m_pLogger = channelLogger ? channelLogger->CreateLogger("SCTE") : nullptr;
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::Init #1 CoCreateInstance(CLSID_HBExtMgr) = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    int32_t counter = 0;
    hbsdk::HBObjectDesc target{};
    ComPtr<hbsdk::IKRTitleRegionFactory> factory;
    // The search ends at the first name that matches without regard to case. A name that cannot be
    // read fails the whole Init instead of being skipped.
    while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &target) == com::S_OK) {
        com::Bstr name;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter, name.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || name.Length() == 0) {
            LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::Init #2 GetObjectFullName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        if (!EqualsNoCase(NarrowLowBytes(name.View(), kNarrowName), outputName)) {
            continue;
        }
        ComPtr<com::IUnknown> object;
        // After NextObject the counter is passed as it stands to GetObjectFullName but less one to
        // get_HBObjectByIndex; FindCapture follows the same rule.
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                          object.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !object) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBSCTESender::Init #3 get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        factory = object.As<hbsdk::IKRTitleRegionFactory>();
        // Leaving the loop here keeps the matching description in target, which the capture search
        // below compares against.
        break;
    }
    if (!factory) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::Init #4 ERROR - No title target '%s'\n",
                 outputName.c_str());
        return false;
    }
    m_pTitleTimes = factory.As<hbsdk::IKRTitleTargetTimesEx>();
    if (!m_pTitleTimes) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::Init #5 QueryInterface(&IKRTitleTargetTimesEx) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    ComPtr<hbsdk::IKRTitleTarget> titleTarget = factory.As<hbsdk::IKRTitleTarget>();
    if (!titleTarget) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::Init #6 QueryInterface(&IKRTitleTarget) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    // The input of the same board that sees what this output shows.
    counter = 0;
    hbsdk::HBObjectDesc source{};
    // Finding no source is not an error here: m_captureName stays empty, messages can still be
    // sent, and only CheckOffset fails later.
    while (manager->NextObject(hbsdk::HBObjType_VideoSrc, &counter, &source) == com::S_OK) {
        if (!SameBoardPlace(target, source)) {
            continue;
        }
        com::Bstr name;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_VideoSrc, counter, name.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || name.Length() == 0) {
            LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::Init #3 GetObjectFullName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        m_captureName = NarrowLowBytes(name.View(), kNarrowName);
        break;
    }
    hbsdk::KRTitleTargetParams params{};
    hr = titleTarget->GetTargetParams(&params);
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::Init #8 GetTargetParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    // A rate of zero or less is ignored and the earlier value kept, because DurationOf divides by
    // m_dFrameRate.
    if (params.frameRate > 0.0) {
        m_dFrameRate = params.frameRate;
    }
    // CreateRegion advances this variable by reference. Starting at 10, with each region accepted
    // at its first try, the SCTE region gets layer 10 and the profile region 11.
    int layer = firstRegionLayer;
    if (!CreateRegion(kScteRegion, factory.Get(), layer, "SCTE104") ||
        !CreateRegion(kProfileRegion, factory.Get(), layer, "SoundLevelerConfig")) {
        return false;
    }
    int32_t types = 0;
    hr = m_pCustomData[kScteRegion]->GetCustomDataTypesCount(&types);
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::Init #11 GetCustomDataTypesCount() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    // Types are known by name here and by index afterwards. Both indexes are taken from the SCTE
    // region's list, and the profile index is then used on the other region.
    for (int32_t i = 0; i < types; ++i) {
        com::Bstr name;
        hr = m_pCustomData[kScteRegion]->GetCustomDataTypeName(i, name.ReleaseAndGetAddressOf());
        if (com::Failed(hr)) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBSCTESender::Init #12 GetCustomDataTypeName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        const std::string typeName = NarrowLowBytes(name.View(), kNarrowName);
        if (EqualsNoCase(typeName, "SCTE104")) {
            m_nScteType = i;
        } else if (EqualsNoCase(typeName, "SoundLevelerConfig")) {
            m_nProfileType = i;
        }
    }
    // Without the SCTE type the sender has no purpose and Init fails. Without the profile type it
    // goes on, and SetNormProfile returns false.
    if (m_nScteType < 0) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::Init #13 Board don't support SCTE events !!!\n");
        return false;
    }
    if (m_nProfileType < 0) {
        LogPrint(m_pLogger, eLogLevel_Warning,
                 "CHBSCTESender::Init #14 Board don't support SoundLevelerConfig !!!\n");
    }
    // The interval is kept in whole frames, cut down: 10 s at 25 frames per second are 250 frames,
    // and at 29.97 they are 299. A timeout of 0 switches the alive messages off.
    m_nAliveInterval = static_cast<int64_t>(aliveTimeoutSec * m_dFrameRate);
    m_nLastSentFrame = 0;
    return true;
}

bool HBSCTESender::CreateRegion(int index, hbsdk::IKRTitleRegionFactory* factory, int& layer,
                                const char* typeName) {
    ComPtr<com::IUnknown> object;
    com::HRESULT hr = factory->CreateTitleRectRegion(nullptr, 65536, 65536, object.ReleaseAndGetAddressOf());
    if (com::Failed(hr) || !object) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::CreateRegion(%d) #1 CreateTitleRectRegion() ERROR = 0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    ComPtr<hbsdk::IKRTitleRegionEx2> region = object.As<hbsdk::IKRTitleRegionEx2>();
    if (!region) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::CreateRegion(%d) #2 QueryInterface(&IKRTitleRegionEx2) ERROR = 0x%X\n",
                 index, static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    // The layer is shared by both regions: each try takes the next one.
    hr = com::E_FAIL;
    // hr starts as a failure so that the loop runs at least once; it ends at the first accepted
    // layer or after five refusals.
    for (int attempt = 0; attempt < kRegionTries && com::Failed(hr); ++attempt) {
        hbsdk::KRTitleRegionParams params{};
        params.width = 16;
        params.height = 2;
        params.layer = layer++;
        params.level = 255;
        params.active = 1;
        hr = region->SetParams(31, nullptr, &params);
    }
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::CreateRegion(%d) #3 Can't set region params = 0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    const std::u16string name = com::Utf8ToUtf16(typeName);
    // The name is a convenience: a region that cannot be named is still used, with a warning.
    ComPtr<hbsdk::IKRTitleRegionName> naming = region.As<hbsdk::IKRTitleRegionName>();
    hr = naming ? naming->SetName(name.c_str()) : com::E_NOINTERFACE;
    if (com::Failed(hr)) {
        LogPrintW(m_pLogger, eLogLevel_Warning,
                  L"CHBSCTESender::CreateRegion(%d) #4 Can't set region name '%s' = 0x%X\n", index,
                  std::wstring(typeName, typeName + std::char_traits<char>::length(typeName)).c_str(),
                  static_cast<unsigned>(hr));
    }
    ComPtr<hbsdk::IKRTitleRegionCustomData2> customData = region.As<hbsdk::IKRTitleRegionCustomData2>();
    if (!customData) {
        LogPrint(
            m_pLogger, eLogLevel_Error,
            "CHBSCTESender::CreateRegion(%d) #5 QueryInterface(&IKRTitleRegionCustomData2) ERROR = 0x%X\n",
            index, static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    // Stored before the first shot is added, because AddEmptyShot reaches the region through
    // m_pRegion.
    m_pRegion[index] = region;
    m_pCustomData[index] = customData;
    // Switched on and running, so that every frame carries what was put for it.
    AddEmptyShot(index, 0);
    // Mixing is optional: a region without this interface is still animated and counts as created.
    if (ComPtr<hbsdk::IKRTitleRegionMix> mix = region.As<hbsdk::IKRTitleRegionMix>()) {
        mix->SetActive(1);
        mix->SetLevel(0.0);
    }
    region->Animate(1, 1, 0);
    region->SetRegionOption(1, 0);
    region->SetRegionOption(0, 0);
    return true;
}

bool HBSCTESender::AddEmptyShot(int index, int64_t frame) {
    static const std::array<uint8_t, kEmptyShotBytes> kEmpty{};
    const hbsdk::KRTitleShot shot{0, hbsdk::HBShotFormat_UYVY, static_cast<int32_t>(frame), 16, 2, 255, 0};
    return com::Succeeded(
        m_pRegion[index]->AddShot(hbsdk::HBShotFormat_UYVY, kEmpty.data(), kEmptyShotBytes, 32, &shot));
}

// Success needs both steps: the custom data for the frame and then an empty picture for that same
// frame. A negative type means Init did not find it, and nothing is sent.
bool HBSCTESender::PutData(int index, int32_t type, int64_t frame, const uint8_t* data, size_t size) {
    if (type < 0) {
        return false;
    }
    const com::HRESULT hr =
        m_pCustomData[index]->PutCustomData(type, 0, frame, data, static_cast<uint32_t>(size));
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "Can't put custom data [%d] into title fifo, err=0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    return AddEmptyShot(index, frame);
}

// Works like PutData for a line of text. No length is passed along, so the text ends at its first
// zero character.
bool HBSCTESender::PutText(int index, int32_t type, int64_t frame, const std::u16string& text) {
    if (type < 0) {
        return false;
    }
    const com::HRESULT hr = m_pCustomData[index]->PutCustomText(type, 0, frame, text.c_str());
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "Can't put custom text [%d] into title fifo, err=0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    return AddEmptyShot(index, frame);
}

// Supplies two frame counts that must not be mixed: played is the base for the frame numbers given
// to the region's queue, while current is compared with referenceFrame to work out times. The
// caller holds m_lock and has checked the pointers; after a false return the outputs must not be
// used.
bool HBSCTESender::ReadFrames(int index, int64_t& played, int64_t& current, int64_t& referenceFrame,
                              int64_t& referenceTime) {
    hbsdk::KRTitleRegionParams status{};
    int64_t hostTime = 0;
    int64_t captureTime = 0;
    if (com::Failed(m_pRegion[index]->GetStatus(&status)) ||
        com::Failed(m_pTitleTimes->GetTimes(&referenceFrame, &referenceTime, &hostTime, &captureTime))) {
        return false;
    }
    played = status.playedFrames;
    current = status.currentFrame;
    return true;
}

// Rounded down after adding 0.499, also for times before the reference: cutting toward zero
// would put a past time one frame late.
int64_t HBSCTESender::FramesOf(int64_t duration) const {
    // At 25 frames per second, 1,000,000 units are 2.5 frames and give 2, while -1,000,000 units
    // give -3.
    return static_cast<int64_t>(
        std::floor(static_cast<double>(duration) * m_dFrameRate / kUnitsPerSecond + 0.499));
}

// Converts the whole count in one go, so rounding costs less than one unit instead of adding up
// frame by frame. At 25 frames per second, 3 frames give 1,200,000.
int64_t HBSCTESender::DurationOf(int64_t frames) const {
    return static_cast<int64_t>(
        std::floor(static_cast<double>(frames) * kUnitsPerSecond / m_dFrameRate + 0.499));
}

uint8_t HBSCTESender::NextMessageNumber() {
    // Alive and splice messages share this counter, which runs from 255 on to 0. A number is used
    // up even when the message cannot be stored afterwards.
    return static_cast<uint8_t>(++m_nMessageCounter & 0xFF);
}

// Meant to be called repeatedly: it returns false both when no message is due yet and when
// something failed, and true only when one was stored.
bool HBSCTESender::SendAlive() {
    std::lock_guard lock(m_lock);
    if (m_nAliveInterval <= 0 || !m_pRegion[kScteRegion] || !m_pTitleTimes || m_nScteType < 0) {
        return false;
    }
    int64_t played = 0;
    int64_t current = 0;
    int64_t referenceFrame = 0;
    int64_t referenceTime = 0;
    if (!ReadFrames(kScteRegion, played, current, referenceFrame, referenceTime)) {
        return false;
    }
    const int64_t frame = played + 3;
    // With an interval of 250 and the last message at frame 1000, the next goes out at frame 1251,
    // which is when played reaches 1248. A splice moves the same mark, so alive messages fill the
    // gaps between splices.
    if (frame <= m_nLastSentFrame + m_nAliveInterval) {
        return false;
    }
    // The time of the output frame that carries the message: a board frame, as the
    // reference frame is.
    const int64_t time = referenceTime + DurationOf(current + 3 - referenceFrame);
    // A clock before the epoch is held at zero, as a negative value would turn into a huge
    // unsigned second count.
    const int64_t sinceEpoch = std::max<int64_t>(time - kAliveEpoch, 0);
    std::array<uint8_t, scte104::kAliveSize> message{};
    // The time is split into whole seconds and the microseconds left over: 12,345,678 units become
    // 1 s and 234,567 microseconds.
    scte104::WriteAlive(message.data(), message.size(), NextMessageNumber(),
                        static_cast<uint32_t>(sinceEpoch / 10'000'000),
                        static_cast<uint32_t>((sinceEpoch / 10) % 1'000'000));
    if (!PutData(kScteRegion, m_nScteType, frame, message.data(), message.size())) {
        return false;
    }
    // Moved only after the message was stored, so a failed attempt is tried again on the next
    // call.
    m_nLastSentFrame = frame;
    DebugPrint("Send SCTE_Alive\n");
    return true;
}

bool HBSCTESender::SpliceRequest(const sSpliceRecord& splice, int64_t boardTime) {
    std::lock_guard lock(m_lock);
    if (!m_pRegion[kScteRegion] || !m_pTitleTimes || m_nScteType < 0) {
        return false;
    }
    int64_t played = 0;
    int64_t current = 0;
    int64_t referenceFrame = 0;
    int64_t referenceTime = 0;
    if (!ReadFrames(kScteRegion, played, current, referenceFrame, referenceTime)) {
        return false;
    }
    const int64_t frame = played + 2;
    const int64_t now = current + 2;
    // Frames between the earliest one that can be used and the wanted one. At 25 frames per
    // second, with reference frame 1000, a board time 2 s after the reference, offset 3 and
    // current 1010, this is 50 + 3 - 1012 + 1000 = 41.
    int64_t ahead = FramesOf(boardTime - referenceTime) + m_nFrameOffset - now + referenceFrame;
    // A late message goes out at once with its pre-roll shortened, so that the splice point stays.
    int64_t preRollMs = static_cast<int64_t>((splice.nPrerollTime + 5'000) / 10'000);
    if (ahead < 0) {
        // Turns the missed frames into milliseconds: 5 frames late at 25 per second are 2,000,000
        // units or 200 ms, so a pre-roll of 4000 ms is sent as 3800.
        const int64_t lateMs =
            (static_cast<int64_t>(0.499 - static_cast<double>(ahead) * kUnitsPerSecond / m_dFrameRate) +
             5'000) /
            10'000;
        // A delay equal to the pre-roll is still accepted and sends a pre-roll of 0. Beyond that
        // the splice point has already passed and the request is refused.
        if (preRollMs < lateMs) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "SCTE message delayed too much - can't shift it later: preroll=%dms, delay=%dms\n",
                     static_cast<int>(preRollMs), static_cast<int>(lateMs));
            return false;
        }
        preRollMs -= lateMs;
        ahead = 0;
    }
    // The wire fields are 16 bits: a longer pre-roll or break is sent as the longest there is.
    int64_t breakTenths = static_cast<int64_t>((splice.nBreakDuration + 500'000) / 1'000'000);
    // Breaks are counted in tenths of a second: 300,000,000 units, or 30 s, give 300. The clamp
    // keeps the casts below from wrapping to a short value.
    if (preRollMs > kMaxField || breakTenths > kMaxField) {
        LogPrint(m_pLogger, eLogLevel_Warning,
                 "SCTE message: preroll=%lldms or break=%lld/10s beyond 16 bits, sent as %u\n",
                 static_cast<long long>(preRollMs), static_cast<long long>(breakTenths), kMaxField);
        preRollMs = std::min<int64_t>(preRollMs, kMaxField);
        breakTenths = std::min<int64_t>(breakTenths, kMaxField);
    }
    scte104::sSpliceFields fields;
    fields.insertType = WireInsertType(splice.nSpliceInsertType);
    fields.eventId = splice.nSpliceEventId;
    fields.uniqueProgramId = static_cast<uint16_t>(splice.nUniqueProgramId);
    fields.preRollMs = static_cast<uint16_t>(preRollMs);
    fields.breakTenths = static_cast<uint16_t>(breakTenths);
    fields.availNum = static_cast<uint8_t>(splice.nAvailNum);
    fields.availsExpected = static_cast<uint8_t>(splice.nAvailsExpected);
    fields.autoReturn = splice.bAutoReturn;
    // This is a view into the caller's record, not a copy; it stays valid because the message is
    // written before this method returns. substr cuts an over-long text and accepts an empty one.
    fields.proprietaryText =
        std::string_view(splice.strProprietaryData).substr(0, scte104::kMaxProprietaryText);
    std::array<uint8_t, scte104::kMaxMessageSize> message{};
    // Taken only now, so a splice refused for being late uses up no message number.
    fields.messageNumber = NextMessageNumber();
    const size_t size = scte104::WriteSplice(message.data(), message.size(), fields);
    if (size == 0 || !PutData(kScteRegion, m_nScteType, frame + ahead, message.data(), size)) {
        return false;
    }
    // May lie in the future when the splice is booked ahead; SendAlive then counts its interval
    // from that frame.
    m_nLastSentFrame = frame + ahead;
    LogPrint(m_pLogger, eLogLevel_Log, "Send SCTE_SpliceRequest\n");
    return true;
}

bool HBSCTESender::SetNormProfile(const std::string& profileName, int64_t boardTime) {
    const std::filesystem::path path = m_normProfileFolder / (profileName + ".KR128");
    std::error_code error;
    // The name is tested before the file system is asked. The error_code overload makes a failed
    // lookup count as a missing file instead of throwing.
    if (!IsPlainProfileName(profileName) || !std::filesystem::is_regular_file(path, error)) {
        LogPrint(m_pLogger, eLogLevel_Error, "SetNormProfile(%s) ERROR - there is no the profile file !!!\n",
                 path.c_str());
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        LogPrint(m_pLogger, eLogLevel_Error, "SetNormProfile(%s) ERROR - can't open profile file, err=%d\n",
                 path.c_str(), errno);
        return false;
    }
    std::string bytes(kProfileReadBytes, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer leaves the stream in a failed state, but gcount still tells
    // how many bytes arrived; without the resize the parser would also see the padding zeros.
    bytes.resize(static_cast<size_t>(file.gcount()));
    std::u16string line;
    std::string reason;
    if (!ParseNormProfile(bytes, line, reason)) {
        LogPrint(m_pLogger, eLogLevel_Error, "SetNormProfile(%s) ERROR - %s\n", path.c_str(), reason.c_str());
        return false;
    }
    // Locked only after the file has been read and parsed, so slow storage does not hold up the
    // alive and splice messages.
    std::lock_guard lock(m_lock);
    if (!m_pRegion[kProfileRegion] || !m_pTitleTimes || m_nProfileType < 0) {
        return false;
    }
    int64_t played = 0;
    int64_t current = 0;
    int64_t referenceFrame = 0;
    int64_t referenceTime = 0;
    if (!ReadFrames(kProfileRegion, played, current, referenceFrame, referenceTime)) {
        return false;
    }
    const int64_t frame = played + 3;
    int64_t ahead = FramesOf(boardTime - referenceTime) + m_nFrameOffset + referenceFrame - (current + 3);
    // A late profile is applied late, not refused. With ahead at -4 the log reports 4 frames and
    // the text goes to frame + 1, which is played + 4.
    if (ahead < 1) {
        LogPrint(m_pLogger, eLogLevel_Warning, "SetNormProfile delayed - shift it later on %d frames\n",
                 static_cast<int>(-ahead));
        ahead = 1;
    }
    // m_nLastSentFrame is left alone, because a profile goes to the other region and does not
    // replace an alive message.
    if (!PutText(kProfileRegion, m_nProfileType, ahead + frame, line)) {
        return false;
    }
    LogPrint(m_pLogger, eLogLevel_Log, "Send SetNormProfile('%s')\n", profileName.c_str());
    return true;
}

bool HBSCTESender::SetAC3Profile(const std::string&, int64_t) {
    LogPrint(m_pLogger, eLogLevel_Error, "SetAC3Profile() ERROR - not supported yet !!!\n");
    return false;
}

int64_t HBSCTESender::GetRenderTime() {
    return OutputTime(true);
}

int64_t HBSCTESender::GetShowTime() {
    return OutputTime(false);
}

// Turns a frame counter into board time by its distance from the reference frame. It returns 0
// when the output is closed or its counters cannot be read, so callers have to treat 0 as no time.
int64_t HBSCTESender::OutputTime(bool render) {
    std::lock_guard lock(m_lock);
    int64_t referenceFrame = 0;
    int64_t referenceTime = 0;
    int64_t hostTime = 0;
    int64_t captureTime = 0;
    int64_t renderFrame = 0;
    int64_t showFrame = 0;
    if (!m_pTitleTimes ||
        com::Failed(m_pTitleTimes->GetTimes(&referenceFrame, &referenceTime, &hostTime, &captureTime)) ||
        com::Failed(m_pTitleTimes->GetCurrentFrames(&renderFrame, &showFrame))) {
        return 0;
    }
    // The frame being rendered is counted back by the frames the output lags the counter.
    const int64_t frame = render ? renderFrame - m_nFrameOffset : showFrame;
    // With reference frame 1000, render frame 1010 and offset 3, the distance is 7 frames, or
    // 2,800,000 units at 25 per second. The offset subtracted here is added when splices and
    // profiles are scheduled.
    return referenceTime + DurationOf(frame - referenceFrame);
}

// The offset is kept in whole frames, and the caller gets back the time really in force: at 25
// frames per second, 900,000 units are 2.25 frames, which become 2 and return 800,000.
int64_t HBSCTESender::SetTimeOffset(int64_t offset) {
    std::lock_guard lock(m_lock);
    m_nFrameOffset = static_cast<int32_t>(FramesOf(offset));
    m_nTimeOffset = DurationOf(m_nFrameOffset);
    return m_nTimeOffset;
}

int64_t HBSCTESender::GetTimeOffset() {
    std::lock_guard lock(m_lock);
    return m_nTimeOffset;
}

// Takes no lock, so it must not be called while CheckOffset is running.
void HBSCTESender::SetPollWait(PollWait wait) {
    m_pollWait = std::move(wait);
}

// Shows a white picture through the player and times its arrival at the capture input. The call
// blocks while it polls, but takes m_lock only to store the result, so messages can be sent
// meanwhile.
bool HBSCTESender::CheckOffset(std::shared_ptr<IHBPlayer> player) {
    if (!player) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::CheckOffset ERROR - no player\n");
        return false;
    }
    player->ResetHead(0);
    ComPtr<hbsdk::IHBCapture> capture = FindCapture();
    if (!capture) {
        return false;
    }
    int32_t width = 0;
    int32_t height = 0;
    double captureRate = 0;
    double firstField = 0;
    double secondField = 0;
    com::HRESULT hr = capture->HBGetVideoParams(&width, &height, &captureRate, &firstField, &secondField);
    // Parameters that were read but make no sense are treated as a failure. Writing the test as
    // !(captureRate > 0) also catches NaN; the rate is a divisor later on.
    if (com::Succeeded(hr) && (width <= 0 || height <= 0 || !(captureRate > 0))) {
        hr = com::E_UNEXPECTED;
    }
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::CheckOffset #5 HBGetVideoParams() = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    m_pollWait(kSettlePause);
    int64_t shownAt = 0;
    if (!player->ShowFlat(0, kWhite, shownAt)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::CheckOffset ERROR - can't show the white picture\n");
        return false;
    }
    return MeasureOffset(capture.Get(), shownAt, width, height, captureRate);
}

// Looks the input up again by the name Init stored, instead of holding the capture object open
// between measurements. With an empty name the search is skipped and null is returned.
ComPtr<hbsdk::IHBCapture> HBSCTESender::FindCapture() {
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CHBSCTESender::CheckOffset #1 CoCreateInstance(CLSID_HBExtMgr) = 0x%X\n",
                 static_cast<unsigned>(hr));
        return nullptr;
    }
    int32_t counter = 0;
    hbsdk::HBObjectDesc source{};
    while (!m_captureName.empty() &&
           manager->NextObject(hbsdk::HBObjType_VideoSrc, &counter, &source) == com::S_OK) {
        com::Bstr name;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_VideoSrc, counter, name.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || name.Length() == 0) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBSCTESender::CheckOffset #2 GetObjectFullName() ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return nullptr;
        }
        if (!EqualsNoCase(NarrowLowBytes(name.View(), kNarrowName), m_captureName)) {
            continue;
        }
        ComPtr<com::IUnknown> object;
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_VideoSrc,
                                          object.ReleaseAndGetAddressOf());
        // Both failures share one check: when the call itself succeeded but the object cannot
        // capture, the log shows E_NOINTERFACE instead of a success code.
        ComPtr<hbsdk::IHBCapture> capture = object ? object.As<hbsdk::IHBCapture>() : nullptr;
        if (com::Failed(hr) || !capture) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBSCTESender::CheckOffset #3 get_HBObjectByIndex(HBObjType_VideoSrc) ERROR = 0x%X\n",
                     static_cast<unsigned>(com::Failed(hr) ? hr : com::E_NOINTERFACE));
            return nullptr;
        }
        return capture;
    }
    LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::CheckOffset #4 ERROR - No capture object'%s'\n",
             m_captureName.c_str());
    return nullptr;
}

bool HBSCTESender::MeasureOffset(hbsdk::IHBCapture* capture, int64_t shownAt, int32_t width, int32_t height,
                                 double captureRate) {
    const int64_t captureFrame = RoundHalfDown(kUnitsPerSecond / captureRate);
    // One field is half the lines at one unit per pixel: 1920 x 1080 gives 1,036,800 units, or
    // 2,073,600 bytes. The buffer below holds twice that, enough for a full frame.
    const size_t units = static_cast<size_t>(width) * static_cast<size_t>(height) / 2;
    std::vector<uint8_t> field(static_cast<size_t>(width) * static_cast<size_t>(height) * 2, 0);
    int64_t newest = 0;
    int64_t captureTime = 0;
    com::HRESULT hr = capture->HBGetVideoTime(&newest, &captureTime);
    // The search starts at the newest captured frame and from there examines the frames one by
    // one, so the first white one is found even when several arrive between two polls.
    int64_t frame = newest;
    int64_t lastTime = captureTime;
    // A board whose clock stands still never reaches the end of the window: the pauses bound it.
    int polls = 0;
    while (com::Succeeded(hr) && lastTime < shownAt + kMeasureWindow && polls <= kMaxCapturePolls) {
        hr = capture->HBGetVideoTime(&newest, &captureTime);
        if (com::Failed(hr)) {
            break;
        }
        // Set before the read, so that board time can end the loop even when no new frame arrives.
        lastTime = captureTime;
        // A frame not captured yet counts as S_FALSE, which is no failure; it leads to the pause
        // below and another try at the same frame number.
        const com::HRESULT read =
            newest < frame ? com::S_FALSE : capture->HBReadVideoFieldData(frame, field.data(), width * 2);
        if (com::Failed(read)) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CHBSCTESender::CheckOffset #11 HBReadVideoFieldData() = 0x%X\n",
                     static_cast<unsigned>(read));
            return false;
        }
        if (read != com::S_OK) {
            ++polls;
            m_pollWait(kCapturePoll);
            continue;
        }
        // captureTime belongs to the newest frame, so an older one is dated back: with newest 105
        // and frame 103 at 25 per second, 800,000 units are taken off.
        const int64_t frameTime = captureTime - captureFrame * (newest - frame);
        lastTime = frameTime;
        size_t white = 0;
        for (size_t unit = 0; unit < units; ++unit) {
            white += IsWhiteUnit(field[2 * unit], field[2 * unit + 1]) ? 1 : 0;
        }
        const size_t others = units - white;
        DebugPrint("------- IsWhite: %d / %d  frame=%lld, time=%s  -------\n", static_cast<int>(white),
                   static_cast<int>(others), static_cast<long long>(frame),
                   FileTimeToText(static_cast<uint64_t>(frameTime)).c_str());
        // White has to cover more than ten elevenths of the field, about 91 percent, which leaves
        // room for edges and noise.
        if (white > 10 * others) {
            const double lag = static_cast<double>(frameTime - shownAt) * captureRate / kUnitsPerSecond;
            std::lock_guard lock(m_lock);
            // frame - newest is 0 or negative and takes off the frames captured since. A lag of
            // 1,200,000 units at 25 per second is 3 frames; with frame 103 and newest 105 the
            // offset becomes 1.
            m_nFrameOffset = static_cast<int32_t>(RoundHalfDown(lag) + frame - newest);
            m_nTimeOffset = RoundHalfDown(m_nFrameOffset * kUnitsPerSecond / captureRate);
            DebugPrint("\nCheckOffset OK : m_nFrameOffset=%d = %d + %.3f\n\n", m_nFrameOffset,
                       static_cast<int>(frame - newest), lag);
            return true;
        }
        ++frame;
    }
    // Reached by a failed time query before the loop as well as inside it. The stored offsets then
    // stay as they were.
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error, "CHBSCTESender::CheckOffset #10 HBGetVideoTime() = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    DebugPrint("\nCheckOffset ERROR !!!\n\n");
    std::lock_guard lock(m_lock);
    // No white picture was seen: the frame offset in force is kept, and only its time is worked
    // out again at the capture rate.
    m_nTimeOffset = RoundHalfDown(m_nFrameOffset * kUnitsPerSecond / captureRate);
    return false;
}

// Can run more than once, as it does when Create closes a failed sender and the destructor
// follows. The other methods test these pointers under the same lock, so a call already in
// progress finishes before they are released.
void HBSCTESender::Close() {
    std::lock_guard lock(m_lock);
    for (int i = 0; i < 2; ++i) {
        m_pCustomData[i] = nullptr;
        m_pRegion[i] = nullptr;
    }
    m_pTitleTimes = nullptr;
}
