/*
 * Feeds teletext to a playout board, one data field per output frame, written a few frames ahead
 * of air. Init finds the named title targets, learns the frame timing and teletext lines from the
 * board and gives each target a small title region; Start then launches a worker thread that runs
 * until Stop. Other threads reach the worker through a queue of events, stamped with the output
 * frame where they take effect. For each frame the worker takes a due event, works out the
 * programme clock, has the generator fill the field and submits it as custom data beside a
 * zero-filled shot.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "common/TextCase.h"
#include "hbsdk/HBSdk.h"
#include "teletext/ITeletextPlayer.h"
#include "teletext/TeletextDataField.h"
#include "teletext/TeletextMuxer.h"
#include "teletext/TeletextPacket.h"

using com::ComPtr;

namespace {

constexpr size_t kNarrowName = 257;
constexpr int kRegionTries = 5;
// Matches the first shot in CreateRegion: 16 UYVY pixels at 2 bytes each make a 32-byte row, and 2
// rows make 64 bytes.
constexpr size_t kEmptyShotBytes = 64;
constexpr uint32_t kShotBufferBytes = 128 * 128;
constexpr auto kIdleSleep = std::chrono::milliseconds(20);
constexpr int64_t kUnitsPerSecond = 10'000'000;

// Keeps the low byte of each UTF-16 unit, so Latin-1 text survives and a character above 0xFF
// turns into an unrelated one. Init passes a limit of 2 to look at a prefix alone.
std::string NarrowLowBytes(std::u16string_view text, size_t limit) {
    std::string narrow;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        narrow.push_back(static_cast<char>(text[i] & 0xFF));
    }
    return narrow;
}

// The worker reads the generator, the line list, the field mode and the frame lead without a lock.
// This relies on Init setting its share before a thread exists, and on Start and Stop changing
// theirs after joining the old one.
class TTPlayer final : public CTTPlayer {
public:
    ~TTPlayer() override;

    bool Init(const std::string& outputName, const std::string& secondOutputName, int firstRegionLevel,
              const std::shared_ptr<ILogger>& logger);

    void GetOutputFormat(double& frameRate, uint8_t& packetsPerFrame) override;
    void Start(std::shared_ptr<ITTGenerator> generator, int64_t leadTime, int64_t secondTime) override;
    void Stop() override;
    void ScheduleSubtitle(std::unique_ptr<sSubtitleFile>&& record, double startSeconds, int64_t boardTime,
                          bool paused) override;
    void SchedulePause(double seconds, int64_t boardTime, bool paused) override;

private:
    // A null record changes the clock alone and leaves the generator's subtitle in place. The
    // frame is the output frame where the event falls due, and seconds is the programme time at
    // that frame, from which Work counts on.
    struct sEvent {
        std::unique_ptr<sSubtitleFile> record;
        int64_t frame = 0;
        double seconds = 0;
        bool paused = false;
    };

    bool CreateRegion(int index, hbsdk::IKRTitleRegionFactory* factory, int& level);
    void AddEvent(std::unique_ptr<sSubtitleFile> record, double seconds, int64_t boardTime, bool paused);
    void Work();
    // The output's render and show frames, and how far the first region's frames are behind
    // the output's; false when the board does not answer.
    bool ReadFrames(int64_t& renderFrame, int64_t& showFrame, int64_t& regionOffset);
    int Units() const;

    std::shared_ptr<ILogger> m_pLogger;
    std::shared_ptr<ITTGenerator> m_generator;
    std::mutex m_playerMutex;
    ComPtr<hbsdk::IKRTitleTargetTimesEx> m_titleTimes;
    std::array<ComPtr<hbsdk::IKRTitleRegionEx2>, 2> m_regions;
    std::array<ComPtr<hbsdk::IKRTitleRegionCustomData2>, 2> m_customData;
    int32_t m_leadFrames = 6;
    int32_t m_secondOffset = 0;
    int64_t m_leadTime = 2'400'000;
    double m_frameRate = 25.0;
    int64_t m_frameDuration = 400'000;
    std::vector<int32_t> m_lines;
    // 0 sends each line once per frame; 1 and 2 both send it once per field, which doubles the
    // units.
    int32_t m_fieldMode = 0;
    // -1 means that the region offers no "Teletext DVB" type; Work then submits shots to it
    // without custom data.
    std::array<int32_t, 2> m_typeIndex{-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_eventMutex;
    std::deque<sEvent> m_events;
};

TTPlayer::~TTPlayer() {
    Stop();
}

int TTPlayer::Units() const {
    const int lines = static_cast<int>(m_lines.size());
    return m_fieldMode == 0 ? lines : 2 * lines;
}

// Create calls this once, before anyone else has the player; a second run would append the lines
// to m_lines again. A false return can leave some interfaces already stored, and Create then calls
// Stop to release them.
bool TTPlayer::Init(const std::string& outputName, const std::string& secondOutputName, int firstRegionLevel,
                    const std::shared_ptr<ILogger>& logger) {
    m_pLogger = logger ? logger->CreateLogger("Teletext") : nullptr;
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #1 CoCreateInstance(CLSID_HBExtMgr) = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    std::array<ComPtr<hbsdk::IKRTitleRegionFactory>, 2> targets;
    int32_t boardNumber = -1;
    const std::array<const std::string*, 2> names{&outputName, &secondOutputName};
    for (int i = 0; i < 2; ++i) {
        // An empty name means that the target is not wanted. An unmatched first name, or a match
        // that lacks the region factory interface, ends Init at #4, while the same outcome for the
        // second name just leaves that output out.
        if (names[i]->empty()) {
            continue;
        }
        int32_t counter = 0;
        hbsdk::HBObjectDesc desc{};
        while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &desc) == com::S_OK) {
            com::Bstr name;
            hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter,
                                            name.ReleaseAndGetAddressOf());
            if (com::Failed(hr)) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CTTPlayer::Init #2/%d GetObjectFullName() ERROR = 0x%X\n", i,
                         static_cast<unsigned>(hr));
                return false;
            }
            if (!EqualsNoCase(NarrowLowBytes(name.View(), kNarrowName), *names[i])) {
                continue;
            }
            ComPtr<com::IUnknown> object;
            hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                              object.ReleaseAndGetAddressOf());
            if (com::Failed(hr) || !object) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CTTPlayer::Init #3/%d get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n", i,
                         static_cast<unsigned>(hr));
                return false;
            }
            targets[i] = object.As<hbsdk::IKRTitleRegionFactory>();
            if (i == 0) {
                boardNumber = desc.boardNumber;
            }
            break;
        }
    }
    if (!targets[0]) {
        LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #4 ERROR - No title target '%s'\n",
                 outputName.c_str());
        return false;
    }
    m_titleTimes = targets[0].As<hbsdk::IKRTitleTargetTimesEx>();
    if (!m_titleTimes) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::Init #5 QueryInterface(&IKRTitleTargetTimesEx) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    auto titleTarget = targets[0].As<hbsdk::IKRTitleTarget>();
    if (!titleTarget) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::Init #6 QueryInterface(&IKRTitleTarget) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    hbsdk::KRTitleTargetParams params{};
    hr = titleTarget->GetTargetParams(&params);
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones; the next step divides by it.
    if (com::Failed(hr) || !(params.frameRate > 0)) {
        LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #11 GetTargetParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(hr));
        return false;
    }
    m_frameRate = params.frameRate;
    // Rounds to whole 100 ns units: 25 fps gives 400,000, and 30000/1001 fps gives 333,666.67 +
    // 0.499, cut to 333,667.
    m_frameDuration = static_cast<int64_t>(kUnitsPerSecond / m_frameRate + 0.499);
    m_fieldMode = params.secondFieldValue > 0.001 ? 1 : (params.firstFieldValue > 0.001 ? 2 : 0);

    int32_t counter = 0;
    hbsdk::HBObjectDesc desc{};
    while (manager->NextObject(hbsdk::HBObjType_Board, &counter, &desc) == com::S_OK) {
        if (desc.boardNumber != boardNumber) {
            continue;
        }
        com::Bstr name;
        if (com::Failed(
                manager->GetObjectFullName(hbsdk::HBObjType_Board, counter, name.ReleaseAndGetAddressOf())) ||
            NarrowLowBytes(name.View(), 2) != "HB") {
            continue;
        }
        ComPtr<com::IUnknown> object;
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_Board,
                                          object.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !object) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CTTPlayer::Init #12 get_HBObjectByIndex(HBObjType_Board) ERROR = 0x%X\n",
                     static_cast<unsigned>(hr));
            return false;
        }
        auto settings = object.As<hbsdk::IHBBoardDynSettingsSrv>();
        if (!settings) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CTTPlayer::Init #13 QueryInterface(&IHBBoardDynSettingsSrv) ERROR = 0x%X\n",
                     static_cast<unsigned>(com::E_NOINTERFACE));
            return false;
        }
        uint32_t mask = 0;
        hr = settings->GetDynSetting(hbsdk::HBDynSetting_TeletextLines, &mask);
        if (com::Failed(hr)) {
            LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #14 GetDynSetting(%d) ERROR = 0x%X\n",
                     hbsdk::HBDynSetting_TeletextLines, static_cast<unsigned>(hr));
            return false;
        }
        for (int32_t bit = 0; bit < 32; ++bit) {
            if (mask & (1u << bit)) {
                m_lines.push_back(bit);
            }
        }
        break;
    }
    if (m_lines.empty()) {
        LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #15 Board don't support Teletext !!!\n");
        return false;
    }
    // CreateRegion advances this for each layer it tries, so the second region starts one past the
    // layer that the first one got.
    int level = firstRegionLevel;
    for (int i = 0; i < 2; ++i) {
        if (!targets[i]) {
            continue;
        }
        if (!CreateRegion(i, targets[i].Get(), level)) {
            return false;
        }
        int32_t types = 0;
        hr = m_customData[i]->GetCustomDataTypesCount(&types);
        if (com::Failed(hr)) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CTTPlayer::Init #21/%d GetCustomDataTypesCount() ERROR = 0x%X\n", i,
                     static_cast<unsigned>(hr));
            return false;
        }
        for (int32_t type = 0; type < types; ++type) {
            com::Bstr name;
            hr = m_customData[i]->GetCustomDataTypeName(type, name.ReleaseAndGetAddressOf());
            if (com::Failed(hr)) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CTTPlayer::Init #22/%d GetCustomDataTypeName() ERROR = 0x%X\n", i,
                         static_cast<unsigned>(hr));
                return false;
            }
            if (EqualsNoCase(NarrowLowBytes(name.View(), kNarrowName), "Teletext DVB")) {
                m_typeIndex[i] = type;
            }
        }
        // The first output must take teletext custom data. A second one without the type is kept,
        // with its index at -1.
        if (i == 0 && m_typeIndex[0] < 0) {
            LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Init #23/%d Board don't support Teletext !!!\n",
                     i);
            return false;
        }
    }
    return true;
}

// Stores the region and its custom data interface at the very end, so a failed call leaves the
// slot empty. Work relies on both being set or both being null.
bool TTPlayer::CreateRegion(int index, hbsdk::IKRTitleRegionFactory* factory, int& level) {
    ComPtr<com::IUnknown> object;
    com::HRESULT hr = factory->CreateTitleRectRegion(nullptr, 65536, 65536, object.ReleaseAndGetAddressOf());
    if (com::Failed(hr) || !object) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::CreateRegion() #1/%d CreateTitleRectRegion() ERROR = 0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    auto region = object.As<hbsdk::IKRTitleRegionEx2>();
    if (!region) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::CreateRegion() #2/%d QueryInterface(&IKRTitleRegionEx2) ERROR = 0x%X\n", index,
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    hr = com::E_FAIL;
    // Each refusal moves on to the next layer, up to five tries. Starting at 10 with 10 and 11
    // refused, the region ends up on 12 and level leaves as 13.
    for (int attempt = 0; attempt < kRegionTries && com::Failed(hr); ++attempt) {
        hbsdk::KRTitleRegionParams params{};
        params.width = 16;
        params.height = 2;
        params.layer = level++;
        params.level = 255;
        params.active = 1;
        hr = region->SetParams(31, nullptr, &params);
    }
    if (com::Failed(hr)) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::CreateRegion() #3/%d Can't set region params = 0x%X\n", index,
                 static_cast<unsigned>(hr));
        return false;
    }
    auto naming = region.As<hbsdk::IKRTitleRegionName>();
    hr = naming ? naming->SetName(u"Teletext") : com::E_NOINTERFACE;
    if (com::Failed(hr)) {
        LogPrintW(m_pLogger, eLogLevel_Warning,
                  L"CTTPlayer::CreateRegion() #4/%d Can't set region name '%ls' = 0x%X\n", index, L"Teletext",
                  static_cast<unsigned>(hr));
    }
    auto customData = region.As<hbsdk::IKRTitleRegionCustomData2>();
    if (!customData) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "CTTPlayer::CreateRegion() #5/%d QueryInterface(&IKRTitleRegionCustomData2) ERROR = 0x%X\n",
                 index, static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    if (auto mix = region.As<hbsdk::IKRTitleRegionMix>()) {
        mix->SetActive(1);
        mix->SetLevel(0.0);
    }
    static const std::array<uint8_t, kEmptyShotBytes> kEmpty{};
    const hbsdk::KRTitleShot shot{0, hbsdk::HBShotFormat_UYVY, 0, 16, 2, 255, 0};
    region->AddShot(hbsdk::HBShotFormat_UYVY, kEmpty.data(), kEmptyShotBytes, 32, &shot);
    region->Animate(1, 1, 0);
    region->SetRegionOption(1, 0);
    region->SetRegionOption(0, 0);
    m_regions[index] = region;
    m_customData[index] = customData;
    return true;
}

void TTPlayer::GetOutputFormat(double& frameRate, uint8_t& packetsPerFrame) {
    frameRate = m_frameRate;
    // Equals the number of GetFramePackets calls that Work makes per frame. A generator that
    // counts calls to tell frames apart needs this same figure: 2 lines in both fields give 4.
    packetsPerFrame = static_cast<uint8_t>(Units());
}

void TTPlayer::Start(std::shared_ptr<ITTGenerator> generator, int64_t leadTime, int64_t secondTime) {
    // A second start replaces the running thread; the board interfaces stay until Stop.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_generator = std::move(generator);
    m_leadTime = leadTime;
    m_leadFrames = static_cast<int32_t>(std::llround(static_cast<double>(leadTime) / m_frameDuration));
    m_secondOffset =
        static_cast<int32_t>(std::llround(static_cast<double>(secondTime) / m_frameDuration)) - m_leadFrames;
    // Must be cleared before the thread is made, since Work tests it at the top of its loop and
    // would return at once.
    m_stop = false;
    m_thread = std::thread(&TTPlayer::Work, this);
}

void TTPlayer::Stop() {
    // The join comes before the lock and the resets. The worker takes m_playerMutex in its loop,
    // so joining with the mutex held could wait forever, and ReadFrames uses m_titleTimes without
    // a null test. A second call finds no thread and empty pointers.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::lock_guard lock(m_playerMutex);
    for (int i = 0; i < 2; ++i) {
        m_customData[i].Reset();
        m_regions[i].Reset();
    }
    m_titleTimes.Reset();
    m_generator.reset();
}

// Turns a board time into the output frame where the event is due and queues it. When the board
// interfaces are released or GetTimes fails, the event is dropped, and a record it carried is
// destroyed with the parameter.
void TTPlayer::AddEvent(std::unique_ptr<sSubtitleFile> record, double seconds, int64_t boardTime,
                        bool paused) {
    int64_t frame = 0;
    {
        std::lock_guard lock(m_playerMutex);
        int64_t referenceFrame = 0;
        int64_t referenceTime = 0;
        int64_t hostTime = 0;
        int64_t captureTime = 0;
        if (!m_titleTimes ||
            com::Failed(m_titleTimes->GetTimes(&referenceFrame, &referenceTime, &hostTime, &captureTime))) {
            return;
        }
        // A board time of 0 means now. Otherwise the lead is added and half a frame rounds to the
        // nearest: reference frame 1000 at 40,000,000, board time 42,000,000, lead 2,400,000 and
        // 400,000 per frame give (4,400,000 + 200,000) / 400,000 = 11, so frame 1011.
        frame = boardTime == 0
                    ? referenceFrame
                    : referenceFrame +
                          (boardTime + m_leadTime - referenceTime + m_frameDuration / 2) / m_frameDuration;
    }
    // Taken after the board lock is released; the two mutexes are never held together, so they
    // need no order between them.
    std::lock_guard lock(m_eventMutex);
    m_events.push_back(sEvent{std::move(record), frame, seconds, paused});
}

void TTPlayer::ScheduleSubtitle(std::unique_ptr<sSubtitleFile>&& record, double startSeconds,
                                int64_t boardTime, bool paused) {
    AddEvent(std::move(record), startSeconds, boardTime, paused);
}

void TTPlayer::SchedulePause(double seconds, int64_t boardTime, bool paused) {
    AddEvent(nullptr, seconds, boardTime, paused);
}

bool TTPlayer::ReadFrames(int64_t& renderFrame, int64_t& showFrame, int64_t& regionOffset) {
    std::lock_guard lock(m_playerMutex);
    if (com::Failed(m_titleTimes->GetCurrentFrames(&renderFrame, &showFrame))) {
        return false;
    }
    // The region's frames can fall behind the output's: an output that stalls past what it can
    // catch up skips frames its regions never play. Taken once, the distance would place every
    // later frame that far off, each one late before it is written.
    hbsdk::KRTitleRegionParams status{};
    if (com::Failed(m_regions[0]->GetStatus(&status))) {
        return false;
    }
    regionOffset = static_cast<int64_t>(status.currentFrame) - status.playedFrames;
    return true;
}

void TTPlayer::Work() {
    const int units = Units();
    std::vector<uint8_t> field;
    std::vector<int32_t> unitLines;
    for (int32_t line : m_lines) {
        unitLines.push_back(0xE0 + line);
    }
    if (m_fieldMode != 0) {
        for (int32_t line : m_lines) {
            unitLines.push_back(0xC0 + (line & 31));
        }
    }
    PrefillTeletextDataField(field, unitLines);

    std::array<int64_t, 2> shotCounter{};
    std::array<int64_t, 2> offset{};
    {
        std::lock_guard lock(m_playerMutex);
        if (!m_regions[0]) {
            LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Work() #2 Internal error - no region !!!\n");
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!m_regions[i]) {
                continue;
            }
            hbsdk::KRTitleRegionParams status{};
            const com::HRESULT hr = m_regions[i]->GetStatus(&status);
            if (com::Failed(hr)) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "CTTPlayer::Work() #3 Can't obtain region state  ERROr=0x%X/%d.\n",
                         static_cast<unsigned>(hr), i);
                return;
            }
            // Shots are numbered in the region's own played frames, and writing starts three past
            // the last. Adding the offset turns such a number into an output frame: 500 played
            // with the region at 520 gives offset 20, first shot 503 and output frame 523.
            shotCounter[i] = status.playedFrames + 3;
            offset[i] = status.currentFrame - status.playedFrames;
        }
    }
    shotCounter[1] += m_leadFrames;

    bool clockSet = false;
    int64_t clockFrame = 0;
    double clockSeconds = 0;
    bool clockPaused = false;
    std::array<void*, 2> shotBuffer{};
    while (!m_stop) {
        int64_t renderFrame = 0;
        int64_t showFrame = 0;
        if (!ReadFrames(renderFrame, showFrame, offset[0])) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        int64_t frame = shotCounter[0] + offset[0];
        // Works at most the lead ahead of the frame on show: with frame 500 showing and a lead of
        // 6, frame 506 is written and 507 waits.
        if (frame > showFrame + m_leadFrames) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        bool buffersReady = true;
        bool bufferAsked = false;
        {
            // A buffer a region gave on an earlier pass is still ours: only the region that
            // refused is asked again.
            std::lock_guard lock(m_playerMutex);
            for (int i = 0; i < 2; ++i) {
                if (!m_regions[i] || shotBuffer[i]) {
                    continue;
                }
                bufferAsked = true;
                if (m_regions[i]->GetShotBuffer(kShotBufferBytes, &shotBuffer[i]) != com::S_OK ||
                    !shotBuffer[i]) {
                    shotBuffer[i] = nullptr;
                    buffersReady = false;
                }
            }
        }
        if (!buffersReady) {
            // The region's FIFO is full: its frames are still ahead of the output.
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        // Judged once the buffers are in hand, so that a wait for them costs one skip, not one
        // per pass, and on the frames as they stand after the last call for them: each call
        // renders what fell due meanwhile, so the frames read before may already be on air.
        if (bufferAsked) {
            if (!ReadFrames(renderFrame, showFrame, offset[0])) {
                std::this_thread::sleep_for(kIdleSleep);
                continue;
            }
            frame = shotCounter[0] + offset[0];
        }
        // This frame has already been rendered, so the first one still open is used instead. With
        // frame 98 due and 100 rendered, 100 - 98 + 1 = 3 frames are skipped and work goes on at
        // 101. Both counters move by the same amount, which keeps the distance between the two
        // regions.
        if (frame <= renderFrame) {
            const int64_t skipped = renderFrame - frame + 1;
            shotCounter[0] += skipped;
            shotCounter[1] += skipped;
            frame += skipped;
            LogPrint(m_pLogger, eLogLevel_Error, "CTTPlayer::Work() #5 Skip %d frames (local=%d)\n",
                     static_cast<int>(skipped), static_cast<int>(shotCounter[0]));
        }
        {
            std::unique_ptr<sSubtitleFile> record;
            bool taken = false;
            {
                std::lock_guard lock(m_eventMutex);
                // Looks at the oldest event alone and takes at most one per frame, so events apply
                // in order of arrival even if a later one has a lower frame. An overdue event
                // starts the clock at its own frame, not the current one, so lateness does not
                // shift the time.
                if (!m_events.empty() && m_events.front().frame <= frame) {
                    sEvent& event = m_events.front();
                    record = std::move(event.record);
                    clockSet = true;
                    clockFrame = event.frame;
                    clockSeconds = event.seconds;
                    clockPaused = event.paused;
                    m_events.pop_front();
                    taken = true;
                }
            }
            // SetSubtitle runs after m_eventMutex is released, so that scheduling from other
            // threads does not wait for it.
            if (taken && record) {
                m_generator->SetSubtitle(record);
            }
        }
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        int frames = 0;
        int mode = 0;
        // An event at frame 0 or with negative seconds gives no timecode: mode stays 0.
        if (clockSet && clockFrame != 0 && clockSeconds >= 0) {
            // A running clock adds the frames since the event: 50 frames at 25 fps after an event
            // at 3723.48 s give 3725.48 s. A paused clock stands at the event's time. Anything
            // outside 0 to 86,400 falls back to 0.
            double t = clockPaused ? clockSeconds
                                   : static_cast<double>(frame - clockFrame) / m_frameRate + clockSeconds;
            if (t < 0 || t > 86400) {
                t = 0;
            }
            // The 0.001 catches a value just under a whole second: 4.9995 becomes second 5, frame
            // 0. For 3725.48 at 25 fps the result is 1 h, 2 min, 5 s and frame 12, from 12 + 0.499
            // cut down.
            const int whole = static_cast<int>(t + 0.001);
            hours = whole / 3600;
            minutes = (whole % 3600) / 60;
            seconds = whole % 60;
            frames = t - whole < 0 ? 0 : static_cast<int>((t - whole) * m_frameRate + 0.499);
            mode = 2;
        }
        for (int i = 0; i < 2; ++i) {
            if (shotBuffer[i]) {
                std::fill_n(static_cast<uint8_t*>(shotBuffer[i]), kShotBufferBytes, 0);
            }
        }
        // One call per unit, all with the same time; both regions then carry the same field.
        for (int unit = 0; unit < units; ++unit) {
            sTeletextPacketData packet;
            m_generator->GetFramePackets(hours, minutes, seconds, frames, mode, packet);
            WriteTeletextUnit(field, unit, packet);
        }
        for (int i = 0; i < 2; ++i) {
            std::lock_guard lock(m_playerMutex);
            if (m_stop) {
                return;
            }
            if (!m_regions[i]) {
                continue;
            }
            if (m_typeIndex[i] >= 0) {
                m_customData[i]->PutCustomData(m_typeIndex[i], 0, shotCounter[i], field.data(),
                                               static_cast<uint32_t>(field.size()));
            }
            const hbsdk::KRTitleShotInfo shot{0, static_cast<int32_t>(shotCounter[i]), 16, 2};
            m_regions[i]->SubmitShot(0, kShotBufferBytes, &shot);
            // The submitted buffer is the region's again; null makes the next pass ask for a new
            // one.
            shotBuffer[i] = nullptr;
            ++shotCounter[i];
        }
    }
}

}  // namespace

std::shared_ptr<ITeletextPlayer> CTTPlayer::Create(const std::string& outputName,
                                                   const std::string& secondOutputName, int firstRegionLayer,
                                                   std::shared_ptr<ILogger> logger) {
    auto player = std::make_shared<TTPlayer>();
    if (!player->Init(outputName, secondOutputName, firstRegionLayer, logger)) {
        player->Stop();
        return nullptr;
    }
    return player;
}
