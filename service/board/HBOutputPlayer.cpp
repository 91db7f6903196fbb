/*
 * Plays files and live inputs on one board output by animating the opacity and volume of named
 * title regions at chosen output frames. Each head owns a timeline and a region on its own layer.
 * PrepareFile or CueLive binds a source to a head, then Show, Pause or SwitchTo turns the wanted
 * time into a frame, animates the leaving and coming sources through AnimateLocal, and records
 * what is on air. That record, with the show and pause frames, drives the switch state that
 * callers poll. Mark-ins, durations and limits are kept per head in 100 ns units, while animation
 * works in frames.
 */
#include "board/HBOutputPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "board/TitleTargets.h"
#include "com/Bstr.h"
#include "common/Logging.h"

using com::ComPtr;
using com::HRESULT;
using namespace hbsdk;

namespace {

// Times here count 100 ns units, so a 25 fps frame lasts 400,000 of them.
constexpr int64_t kHnsPerSecond = 10'000'000;
// Source numbers pack kind and index into one int: 101 to 108 are heads 0 to 7, 201 to 208 are
// live inputs 0 to 7. Zero means no source, so neither range may ever include it.
constexpr int kFirstHeadSource = 101;
constexpr int kFirstInputSource = 201;
constexpr int kSourcesOfAKind = 8;
// A file last written this long ago is complete; a younger one may still be recorded.
constexpr auto kCompleteAge = std::chrono::seconds(61);

bool IsHeadSource(int source) {
    return source >= kFirstHeadSource && source < kFirstHeadSource + kSourcesOfAKind;
}
bool IsInputSource(int source) {
    return source >= kFirstInputSource && source < kFirstInputSource + kSourcesOfAKind;
}

// Rounds as the board's frame arithmetic does: + 0.499, then truncation.
int64_t RoundFrames(double value) {
    // For positive values an exact half goes down: 2.5 gives 2, while 2.6 gives 3. Frame and time
    // conversions here share this rule so that they agree with each other.
    return static_cast<int64_t>(value + 0.499);
}

// What StorageFor needs to choose between two copies of a file. The defaults describe a missing
// file, and complete and size are filled only for an existing one.
struct FileFacts {
    bool exists = false;
    bool complete = false;
    uintmax_t size = 0;
};

// Gathers the facts without throwing. An empty path gives the defaults silently, while a file
// system error is logged and also gives the defaults, so an unreadable copy counts as absent. The
// index serves only the log line.
FileFacts InspectFile(const std::shared_ptr<ILogger>& logger, const std::filesystem::path& path, int index) {
    FileFacts facts;
    if (path.empty()) {
        return facts;
    }
    std::error_code error;
    facts.exists = std::filesystem::is_regular_file(path, error);
    if (!error && facts.exists) {
        const auto written = std::filesystem::last_write_time(path, error);
        if (!error) {
            // The age of the last write stands in for a finished recording: written 60 seconds ago
            // is still incomplete, 61 seconds ago is complete.
            facts.complete = std::filesystem::file_time_type::clock::now() - written >= kCompleteAge;
            facts.size = std::filesystem::file_size(path, error);
        }
    }
    if (error) {
        LogPrintUtf8(logger, eLogLevel_Debug,
                     "CHBPlayer::PrepareFile #1/%d Exception with file[%d] '%s', msg='%s'\n", index, index,
                     path.string().c_str(), error.message().c_str());
        // Drops facts read before the error, so that a file whose size could not be read is not
        // left marked as existing.
        return {};
    }
    return facts;
}

}  // namespace

std::shared_ptr<IHBPlayer> CHBPlayer::Create(int id, const std::string& playerName,
                                             const std::string& outputName, const std::wstring& regionBase,
                                             int headCount, int firstRegionLayer, uint16_t delay4play_in_sec,
                                             bool show_markout_frame, uint16_t play_fifo_ms,
                                             uint16_t play_prepare_ms, std::shared_ptr<ILogger> logger) {
    return HBOutputPlayer::Create(id, playerName, outputName, regionBase, headCount, firstRegionLayer,
                                  delay4play_in_sec, show_markout_frame, play_fifo_ms, play_prepare_ms,
                                  std::move(logger), LibraryReaderSource());
}

std::shared_ptr<HBOutputPlayer> HBOutputPlayer::Create(
    int id, const std::string& playerName, const std::string& outputName, const std::wstring& regionBase,
    int headCount, int firstRegionLayer, uint16_t delay4play_in_sec, bool show_markout_frame,
    uint16_t play_fifo_ms, uint16_t play_prepare_ms, std::shared_ptr<ILogger> logger,
    MovieReaderSource readerSource) {
    // The player is built empty and filled by Init. If Init fails halfway, Uninit releases the
    // heads and interfaces gathered so far, and the caller gets null instead of a half-built
    // player.
    std::shared_ptr<HBOutputPlayer> player(new HBOutputPlayer(id, std::move(readerSource)));
    if (!player->Init(playerName, outputName, regionBase, headCount, firstRegionLayer, delay4play_in_sec,
                      show_markout_frame, play_fifo_ms, play_prepare_ms, logger)) {
        player->Uninit();
        return nullptr;
    }
    return player;
}

HBOutputPlayer::HBOutputPlayer(int id, MovieReaderSource readerSource)
    : m_id(id), m_readerSource(std::move(readerSource)) {}

HBOutputPlayer::~HBOutputPlayer() {
    Uninit();
}

// Finds the output's title target, reads its format, then builds one timeline per head. The
// per-head vectors are sized last, from the heads really created, so one head index fits them all.
bool HBOutputPlayer::Init(const std::string& playerName, const std::string& outputName,
                          const std::wstring& regionBase, int headCount, int firstRegionLayer,
                          uint16_t delay4play_in_sec, bool show_markout_frame, uint16_t play_fifo_ms,
                          uint16_t play_prepare_ms, const std::shared_ptr<ILogger>& owner) {
    m_logger = owner ? owner->CreateLogger(playerName + "_Main") : nullptr;
    m_showMarkoutFrame = show_markout_frame;
    if (!FindTitleTarget(m_logger, "CHBPlayer::Init", outputName.c_str(),
                         m_namedRegions.ReleaseAndGetAddressOf())) {
        return false;
    }
    // This interface is optional: without it the volume changes fall back to the older frame-range
    // call. The times interface below is required, because no frame can be computed without it.
    m_namedRegions6 = m_namedRegions.As<IKRTitleNamedRegions6>();
    if (!m_namedRegions6) {
        LogPrint(m_logger, eLogLevel_Warning,
                 "CHBPlayer::Init #11 QueryInterface(&m_pITitleNR6) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
    }
    m_titleTimes = m_namedRegions.As<IKRTitleTargetTimesEx>();
    if (!m_titleTimes) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPlayer::Init #12 QueryInterface(&m_pITitleTime) ERROR = 0x%X\n",
                 static_cast<unsigned>(com::E_NOINTERFACE));
        return false;
    }
    const auto target = m_namedRegions.As<IKRTitleTarget>();
    if (!target) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPlayer::Init #13 QueryInterface(&m_pITitleNR) ERROR\n");
        return false;
    }
    KRTitleTargetParams params{};
    // Written as a negated comparison so that a NaN frame rate is refused too. The rate is a
    // divisor below and in the time conversions, so it must be a usable positive number.
    if (const HRESULT hr = target->GetTargetParams(&params); com::Failed(hr) || !(params.frameRate > 0.5)) {
        LogPrint(m_logger, eLogLevel_Error, "CHBPlayer::Init #14 GetTargetParams() ERROR = 0x%X\n",
                 static_cast<unsigned>(com::Failed(hr) ? hr : com::E_FAIL));
        return false;
    }
    m_width = params.width;
    m_height = params.height;
    m_frameRate = params.frameRate;
    // At 25 fps this gives 400,000 units, at 30 fps 333,333. The late limit next to it is in
    // frames: 2 seconds at 25 fps allow 50.
    m_frameDuration = std::llround(kHnsPerSecond / m_frameRate);
    m_maxPlayDelay = static_cast<int32_t>(std::lround(delay4play_in_sec * m_frameRate));

    // Heads take consecutive layers: with first layer 10 and three heads they get 10, 11 and 12.
    // Show later compares these numbers to decide which picture to fade in a mix.
    int regionIndex = firstRegionLayer;
    for (int n = 1; n <= headCount; ++n) {
        const std::string headName = playerName + "_Head" + std::to_string(n);
        auto timeline =
            std::make_shared<HBTimeline>(owner ? owner->CreateLogger(headName) : nullptr, m_readerSource);
        const std::wstring regionName = regionBase + L"_Head" + std::to_wstring(n);
        if (!timeline->Init(target.Get(), regionName, play_fifo_ms / 1000.0, play_prepare_ms / 1000.0,
                            regionIndex)) {
            LogPrint(m_logger, eLogLevel_Error, "CHBPlayer::Init #22/%d ERROR - can't init HBTimeline\n", n);
            return false;
        }
        // A new head starts fully transparent, so nothing shows before the first switch.
        timeline->SetAlpha(0, 0.0);
        m_heads.push_back(std::move(timeline));
        m_headRegionNames.push_back(regionName);
        m_headRegionIndices.push_back(regionIndex);
        ++regionIndex;
    }
    DiscoverLiveInputs(regionBase, m_namedRegions.Get(), m_liveInputs, m_liveInputValues);
    const size_t heads = m_heads.size();
    // Source 0 marks a head with nothing prepared, and base frame 0 marks one that has not been
    // started by Show.
    m_headSources.assign(heads, 0);
    m_markIns.assign(heads, 0);
    m_durations.assign(heads, 0);
    m_limits.assign(heads, 0);
    m_baseFrames.assign(heads, 0);
    // State 1 means nothing is on air. It is also what ShowBlack returns to, whereas Uninit leaves
    // 0.
    m_switchState = 1;
    m_onAirSource = 0;
    m_onAirValue = 0;
    m_switchPending = false;
    return true;
}

// Clears the flag of the head regions but keeps the heads and interfaces. After Uninit, or before
// a target was found, it does nothing.
void HBOutputPlayer::Close() {
    if (!m_namedRegions) {
        return;
    }
    for (const std::wstring& name : m_headRegionNames) {
        m_namedRegions->SetRegionFlag(WideToBoardText(name).c_str(), 0);
    }
}

// Returns the player to its state before Init. It can run twice, as it does when Create calls it
// after a failed Init and the destructor calls it again.
void HBOutputPlayer::Uninit() {
    // The heads go first: their play threads may still hand a picture to the preview.
    m_heads.clear();
    m_headRegionNames.clear();
    m_headRegionIndices.clear();
    m_liveInputs.clear();
    m_liveInputValues.clear();
    m_headSources.clear();
    m_markIns.clear();
    m_durations.clear();
    m_limits.clear();
    m_baseFrames.clear();
    // The interfaces are released only after the heads, which were initialised with the same title
    // target.
    m_namedRegions6 = nullptr;
    m_titleTimes = nullptr;
    m_namedRegions = nullptr;
    m_switchState = 0;
    m_onAirSource = 0;
    m_onAirValue = 0;
    m_preview.reset();
}

std::shared_ptr<HBTimeline> HBOutputPlayer::Timeline(int head) const {
    return IsHead(head) ? m_heads[head] : nullptr;
}

int HBOutputPlayer::GetOnAirSourceValue() {
    return m_onAirSource != 0 ? m_onAirValue : 0;
}

// Replaces the list found by Init. Values stay aligned with names by index, and a region that
// cannot be read keeps layer 0, which Show then treats as the lowest in a mix.
void HBOutputPlayer::SetLiveInputs(const std::vector<std::wstring>& inputs) {
    m_liveInputs = inputs;
    m_liveInputValues.assign(inputs.size(), 0);
    for (size_t i = 0; i < inputs.size() && m_namedRegions; ++i) {
        KRTitleRegionInfo info{};
        if (com::Succeeded(m_namedRegions->GetRegionInfo(WideToBoardText(inputs[i]).c_str(), &info))) {
            m_liveInputValues[i] = info.layer;
        }
    }
}

void HBOutputPlayer::GetVideoFormat(int& width, int& height, double& frameRate) {
    width = m_width;
    height = m_height;
    frameRate = m_frameRate;
}

// Takes one snapshot of the reference pair (a frame and its time) and of the render and show
// frames. Callers do all the conversions of one operation from the same snapshot; on failure its
// contents must not be used.
bool HBOutputPlayer::ReadTitleTimes(TitleTimes& times) {
    if (!m_titleTimes) {
        return false;
    }
    int64_t hostTime = 0;
    int64_t captureTime = 0;
    return com::Succeeded(m_titleTimes->GetTimes(&times.referenceFrame, &times.referenceTime, &hostTime,
                                                 &captureTime)) &&
           com::Succeeded(m_titleTimes->GetCurrentFrames(&times.renderFrame, &times.showFrame));
}

int64_t HBOutputPlayer::FrameOf(const TitleTimes& times, int64_t time) const {
    // Time 0 means now and maps straight to the reference frame. Otherwise the distance from the
    // reference time is turned into frames: at 25 fps, 2,000,000 units after it is 5 frames later.
    if (time == 0) {
        return times.referenceFrame;
    }
    return times.referenceFrame +
           RoundFrames(static_cast<double>(time - times.referenceTime) * m_frameRate / kHnsPerSecond);
}

// Goes the other way from FrameOf, from the same reference pair: at 25 fps, 5 frames after the
// reference is 2,000,000 units later.
int64_t HBOutputPlayer::TimeOf(const TitleTimes& times, int64_t frame) const {
    return times.referenceTime +
           RoundFrames(static_cast<double>(frame - times.referenceFrame) * kHnsPerSecond / m_frameRate);
}

int64_t HBOutputPlayer::DurationFrames(int64_t duration) const {
    return RoundFrames(static_cast<double>(duration) * m_frameRate / kHnsPerSecond);
}

// Turns a mark-out into the exclusive end of playback. When the mark-out frame itself is to be
// seen, one frame is added: at 25 fps 40,000,000 becomes 40,400,000. Otherwise the value stays,
// but never falls below one frame.
int64_t HBOutputPlayer::AdjustMarkOut(int64_t markOut) const {
    return m_showMarkoutFrame ? markOut + m_frameDuration : std::max(markOut, m_frameDuration);
}

// Gives the region layer of a source, whether head or live input. An unknown source, or an index
// past the known regions, gives 0.
int32_t HBOutputPlayer::SourceValue(int source) const {
    if (IsHeadSource(source) && source - kFirstHeadSource < static_cast<int>(m_headRegionIndices.size())) {
        return m_headRegionIndices[source - kFirstHeadSource];
    }
    if (IsInputSource(source) && source - kFirstInputSource < static_cast<int>(m_liveInputValues.size())) {
        return m_liveInputValues[source - kFirstInputSource];
    }
    return 0;
}

// Ends a pending switch once rendering has reached its frame. A nonzero pause frame takes
// precedence, which is why Show and SwitchTo clear it and Pause sets it. There is no timer: the
// flag changes only when a caller asks for times or state.
void HBOutputPlayer::SettlePending(int64_t renderFrame) {
    if (!m_switchPending) {
        return;
    }
    const int64_t pause = m_pauseFrame;
    if (renderFrame >= (pause != 0 ? pause : m_showFrame.load())) {
        m_switchPending = false;
    }
}

// Unlike GetRenderTime and GetShowTime, this leaves a pending switch alone. Both results are 0
// when the times cannot be read.
void HBOutputPlayer::GetTitleTimes(int64_t& renderTime, int64_t& showTime) {
    TitleTimes times;
    renderTime = 0;
    showTime = 0;
    if (ReadTitleTimes(times)) {
        renderTime = TimeOf(times, times.renderFrame);
        showTime = TimeOf(times, times.showFrame);
    }
}

int64_t HBOutputPlayer::GetRenderTime() {
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 0;
    }
    SettlePending(times.renderFrame);
    return TimeOf(times, times.renderFrame);
}

int64_t HBOutputPlayer::GetShowTime() {
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 0;
    }
    SettlePending(times.renderFrame);
    return TimeOf(times, times.showFrame);
}

// Reports 5 while a switch has not yet reached its frame, then the settled state: 1 for nothing on
// air, 2 for paused, 3 for playing. The on-air source is already the new one while the switch is
// pending.
int HBOutputPlayer::GetSwitchState(int& onAirSource) {
    onAirSource = m_onAirSource;
    if (m_switchPending) {
        TitleTimes times;
        if (ReadTitleTimes(times)) {
            SettlePending(times.renderFrame);
        }
    }
    return m_switchPending ? 5 : m_switchState;
}

void HBOutputPlayer::ResetHead(int head) {
    if (IsHead(head)) {
        m_heads[head]->Reset();
    }
}

// Picks which of two copies to play. A complete first copy wins at once. Otherwise the second is
// taken if it exists and is complete, or the first is absent, or the second is larger: with both
// still growing, 45 MB beats 40 MB. Equal sizes stay with the first.
int HBOutputPlayer::StorageFor(const std::filesystem::path (&paths)[2]) {
    const FileFacts first = InspectFile(m_logger, paths[0], 0);
    if (first.complete) {
        return 0;
    }
    const FileFacts second = InspectFile(m_logger, paths[1], 1);
    if (second.exists && (second.complete || !first.exists || second.size > first.size)) {
        return 1;
    }
    // Also reached when neither copy exists; PrepareFile then finds no regular file and returns 4.
    return 0;
}

// Loads a file into a head and records its range. Returns 9 for a wrong head and 4 when there is
// no file or it will not load. The file check comes before the reset, so a missing file leaves the
// head and the air untouched.
int HBOutputPlayer::PrepareFile(int head, const std::filesystem::path& path1,
                                const std::filesystem::path& path2, int& storageUsed, int64_t markIn,
                                int64_t markOut, bool useMarkOut, int64_t& startTimecode) {
    if (!IsHead(head)) {
        return 9;
    }
    const std::filesystem::path paths[2] = {path1, path2};
    const int storage = StorageFor(paths);
    const std::filesystem::path& chosen = paths[storage];
    std::error_code error;
    const bool isFile = !chosen.empty() && std::filesystem::is_regular_file(chosen, error);
    if (error) {
        LogPrintUtf8(m_logger, eLogLevel_Debug,
                     "CHBPlayer::PrepareFile #2 Exception with file[%d] '%s', msg='%s'\n", storage,
                     chosen.string().c_str(), error.message().c_str());
    }
    if (!isFile) {
        return 4;
    }
    const std::shared_ptr<HBTimeline>& timeline = m_heads[head];
    m_baseFrames[head] = 0;
    timeline->Reset();
    // The head being reloaded is on air, so its region is hidden and muted and the on-air record
    // cleared. A later Show of the same head then counts as a new source and is animated in again.
    if (m_onAirSource == kFirstHeadSource + head) {
        HideRegion("PrepareFile", m_headRegionNames[head]);
        m_switchState = 1;
        m_onAirSource = 0;
        m_onAirValue = 0;
    }
    if (m_preview) {
        m_preview->AttachTimeline(m_id, timeline);
    }
    // Zero tells the timeline that there is no mark-out.
    const int64_t adjustedMarkOut = useMarkOut ? AdjustMarkOut(markOut) : 0;
    if (!timeline->LoadFile(chosen, markIn, adjustedMarkOut)) {
        DebugPrintUtf8("CHBPlayer::PrepareFile #2 timeline->LoadFile(%s) from storage [%d]\n",
                       chosen.string().c_str(), storage);
        LogPrintUtf8(m_logger, eLogLevel_Error,
                     "CHBPlayer::PrepareFile #3 ptimeline->LoadFile(%s) from storage [%d]\n",
                     chosen.string().c_str(), storage);
        return 4;
    }
    m_markIns[head] = markIn;
    startTimecode = timeline->GetStartTimecode();
    m_durations[head] = timeline->GetDuration();
    // The limit is a length counted from the mark-in, not a position in the file. At 25 fps with
    // the mark-out frame shown, mark-in 20,000,000 and mark-out 60,000,000 give 60,400,000 -
    // 20,000,000 = 40,400,000. Zero means no limit.
    m_limits[head] = useMarkOut ? adjustedMarkOut - markIn : 0;
    m_headSources[head] = kFirstHeadSource + head;
    storageUsed = storage;
    return 0;
}

// Binds a live input to a head. The head's own timeline is emptied, because from here on Show
// animates the input's region instead of the head's.
int HBOutputPlayer::CueLive(int head, int liveInput) {
    // Sources have room for eight live inputs; a merged list may name more.
    if (!IsHead(head) || liveInput < 0 || liveInput >= static_cast<int>(m_liveInputs.size()) ||
        liveInput >= kSourcesOfAKind) {
        return 9;
    }
    if (!m_heads[head]) {
        return 11;
    }
    m_heads[head]->Reset();
    m_baseFrames[head] = 0;
    if (m_preview) {
        m_preview->ShowLiveInput(m_id, liveInput);
    }
    m_namedRegions->SetRegionFlag(WideToBoardText(m_liveInputs[liveInput]).c_str(), 0);
    m_headSources[head] = kFirstInputSource + liveInput;
    return 0;
}

// Passes timeline states 1 and 2 through and folds the others into 5. Zero is kept for a head that
// does not exist.
int HBOutputPlayer::GetHeadState(int head) {
    if (!IsHead(head)) {
        return 0;
    }
    switch (m_heads[head]->GetState()) {
        case 1:
            return 1;
        case 2:
            return 2;
        default:
            return 5;
    }
}

int HBOutputPlayer::GetHeadLoadState(int head) {
    if (!IsHead(head)) {
        return 0;
    }
    switch (m_heads[head]->GetLoadState()) {
        case 1:
            return 1;
        case 2:
            // Load state 5 is moved to 6, since 5 is already the answer for every state not listed
            // here.
            return 2;
        case 5:
            return 6;
        default:
            return 5;
    }
}

// Changes the end of a loaded head. Zero removes the limit, and 6 refuses a mark-out that lies
// past the known end or leaves one second or less after the mark-in.
int HBOutputPlayer::SetMarkOut(int head, int64_t markOut) {
    if (!IsHead(head)) {
        return 9;
    }
    const std::shared_ptr<HBTimeline>& timeline = m_heads[head];
    if (markOut == 0) {
        m_limits[head] = 0;
        timeline->SetMarkOut(0);
        return 0;
    }
    // The duration may still have been 0 when the file was prepared, so it is asked for again. If
    // it is still 0, the upper bound is not checked.
    if (m_durations[head] == 0) {
        m_durations[head] = timeline->GetDuration();
    }
    const int64_t adjusted = AdjustMarkOut(markOut);
    // With a mark-in of 20,000,000 the adjusted mark-out must be above 30,000,000. Both bounds are
    // absolute file positions, unlike the limit stored below.
    if ((m_durations[head] != 0 && adjusted > m_durations[head]) ||
        adjusted <= m_markIns[head] + kHnsPerSecond) {
        return 6;
    }
    m_limits[head] = adjusted - m_markIns[head];
    timeline->SetMarkOut(adjusted);
    return 0;
}

// Returns the length from mark-in to mark-out, as stored by PrepareFile or SetMarkOut, and not the
// file position that SetMarkOut was given.
int64_t HBOutputPlayer::GetMarkOut(int head) {
    return IsHead(head) ? m_limits[head] : 0;
}

// Gives the timeline's position, held at the limit while the player is paused or playing. In other
// switch states it is returned as it comes.
int64_t HBOutputPlayer::GetPosition(int head) {
    if (!IsHead(head)) {
        return 0;
    }
    const int64_t position = m_heads[head]->GetPosition();
    if (m_switchState != 2 && m_switchState != 3) {
        return position;
    }
    if (m_durations[head] == 0) {
        m_durations[head] = m_heads[head]->GetDuration();
    }
    // The file may end before the prepared limit, so the limit is lowered to what follows the
    // mark-in. With duration 100,000,000 and mark-in 30,000,000, a limit of 90,000,000 or none
    // becomes 70,000,000.
    const int64_t played = m_durations[head] - m_markIns[head];
    if (m_durations[head] != 0 && (played < m_limits[head] || m_limits[head] == 0)) {
        DebugPrint("CHBPlayer::GetPosition head[%d] limit prepared duration %lld -> %lld.\n", head,
                   static_cast<long long>(m_limits[head]), static_cast<long long>(played));
        m_limits[head] = played;
    }
    if (m_limits[head] != 0 && position >= m_limits[head]) {
        // At the end the position stays on the last visible frame. At 25 fps with a limit of
        // 70,000,000 that is 69,600,000, or the limit itself when the mark-out frame is shown.
        return m_showMarkoutFrame ? m_limits[head] : m_limits[head] - m_frameDuration;
    }
    return position;
}

void HBOutputPlayer::SetTransition(int outKind, int64_t outDuration, int inKind, int64_t inDuration) {
    m_outKind = outKind;
    m_outDuration = outDuration;
    m_inKind = inKind;
    m_inDuration = inDuration;
}

// Fades or cuts one source in or out between two output frames, for a head through its timeline
// and for a live input directly on its region. Source 0 matches neither kind and succeeds without
// doing anything. Failures are logged and give 11.
int HBOutputPlayer::AnimateLocal(int source, int64_t from, int64_t to, bool show, int mode) {
    const char* action = show ? "Show" : "Hide";
    if (IsHeadSource(source)) {
        const int head = source - kFirstHeadSource;
        if (!IsHead(head) || !m_heads[head]) {
            LogPrint(m_logger, eLogLevel_Error, "CHBPlayer[%d]::AnimateLocal(%s Head[%d]) #1 - wrong index\n",
                     m_id, action, head);
            return 11;
        }
        const int64_t base = m_baseFrames[head];
        // The timeline wants the start relative to the frame it was played from: with base 1000,
        // output frame 1006 becomes 6. A head without a base starts at 0.
        const int64_t start = base != 0 ? from - base : 0;
        if (!m_heads[head]->AnimateAlpha(show ? 255 : 0, show ? 1.0 : 0.0, start, to - from, mode)) {
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPlayer[%d]::AnimateLocal(%s Head[%d]) #2 - AnimateAtLocalFrame(%lld + %lld) ERROR\n",
                     m_id, action, head, static_cast<long long>(start), static_cast<long long>(to - from));
            return 11;
        }
        // A head going off air is also stopped, one frame after its fade has ended, so that the
        // fade still has a picture. Live inputs have nothing to stop.
        if (!show && !m_heads[head]->Stop(to + 1)) {
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPlayer[%d]::AnimateLocal(%s Head[%d]) #3 - timeline->Stop(%lld) ERROR\n", m_id,
                     action, head, static_cast<long long>(to + 1));
            return 11;
        }
        return 0;
    }
    if (IsInputSource(source)) {
        const int input = source - kFirstInputSource;
        if (input >= static_cast<int>(m_liveInputs.size())) {
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPlayer[%d]::AnimateLocal(%s Input[%d]) #4 - wrong index = %d\n", m_id, action, input,
                     input);
            return 11;
        }
        const std::u16string name = WideToBoardText(m_liveInputs[input]);
        int64_t first = from;
        int64_t last = to;
        // Mode 2 is the covered side of a mix: the coming picture appears at once at the first
        // frame, the leaving one disappears at once at the last. The fade itself is done by the
        // other source.
        if (mode == 2) {
            first = last = show ? from : to;
        }
        HRESULT hr = m_namedRegions->AnimateRegionAlfa(name.c_str(), show ? 255 : 0, first, last);
        if (com::Failed(hr)) {
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPlayer::AnimateLocal(%s Input[%d]) #5 - AnimateRegionAlfa() ERROR = 0x%X\n", action,
                     input, static_cast<unsigned>(hr));
            return 11;
        }
        // The volume runs over the whole range in mode 2 as well, so the sound crosses over even
        // where the picture cuts. A cut uses a ramp of 0.001 on the newer interface if there is
        // one.
        const double volume = show ? 1.0 : 0.0;
        hr = m_namedRegions6 && from == to
                 ? m_namedRegions6->AnimateRegionVolume(name.c_str(), volume, from, 0.001)
                 : m_namedRegions->AnimateRegionVolume(name.c_str(), volume, from, to);
        if (com::Failed(hr)) {
            LogPrint(m_logger, eLogLevel_Error,
                     "CHBPlayer[%d]::AnimateLocal(%s Input[%d]) #6 - AnimateRegionVolume() ERROR = 0x%X\n",
                     m_id, action, input, static_cast<unsigned>(hr));
            return 11;
        }
    }
    return 0;
}

// Acts at once, with no frame given. The volume is set even when the opacity call was refused, and
// each refusal is logged by itself.
void HBOutputPlayer::HideRegion(const char* caller, const std::wstring& name) {
    const std::u16string region = WideToBoardText(name);
    LogRefused(caller, "SetRegionAlfa", region, m_namedRegions->SetRegionAlfa(region.c_str(), 0));
    LogRefused(caller, "SetRegionVolume", region, m_namedRegions->SetRegionVolume(region.c_str(), 0.0));
}

void HBOutputPlayer::LogRefused(const char* caller, const char* call, const std::u16string& region,
                                com::HRESULT hr) {
    if (com::Failed(hr)) {
        LogPrintUtf8(m_logger, eLogLevel_Error, "CHBPlayer[%d]::%s - %s('%s') ERROR = 0x%X\n", m_id, caller,
                     call, com::Utf16ToUtf8(region).c_str(), static_cast<unsigned>(hr));
    }
}

// Starts a head's source at a given time with the set transitions, taking over from this player or
// from offAirPlayer. Returns 9 for a wrong head, 2 when too late, 3 when too early and 11 for
// other failures. The checks and the start of the timeline come before any animation, so a refusal
// leaves the picture on air.
int HBOutputPlayer::Show(int head, int64_t time, std::shared_ptr<IHBPlayer> offAirPlayer) {
    if (!IsHead(head)) {
        return 9;
    }
    if (!m_heads[head]) {
        return 11;
    }
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 11;
    }
    const int64_t start = FrameOf(times, time);
    const int64_t current = times.renderFrame;
    const int64_t inFrames = DurationFrames(m_inDuration);
    const int64_t outFrames = DurationFrames(m_outDuration);
    int64_t hideFrom = start;
    int64_t hideTo = start;
    int64_t showTo = start;
    // Kind 2 is a mix, in which both sources animate over the same frames. With start 1000 and 10
    // frames in, both run from 1000 to 1010, and the out duration is not used.
    if (m_inKind == 2) {
        hideTo = showTo = start + inFrames;
    } else {
        // Otherwise the two follow each other: a fade-out ends at the start frame and a fade-in
        // begins there. With 5 frames out and 10 in, the old source fades from 995 to 1000 and the
        // new one from 1000 to 1010. Other kinds are cuts at the start frame.
        hideFrom = m_outKind == 1 ? start - outFrames : start;
        showTo = m_inKind == 1 ? start + inFrames : start;
    }
    const int64_t delay = start - current;
    if (delay < -m_maxPlayDelay) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPlayer::Show #1 start_delay=%d > max_play_delay=%d frames !!!\n",
                 static_cast<int>(-delay), m_maxPlayDelay);
        return 2;
    }
    // More than ten seconds ahead is refused: at 25 fps a delay of 250 frames passes and 251 does
    // not.
    if (delay >= 4 && delay > static_cast<int64_t>(10 * m_frameRate)) {
        return 3;
    }
    int64_t showFrom = start;
    if (delay <= 3) {
        // The animation needs four frames of lead. With rendering at 1000 and a start of 998 the
        // delay is -2, the shift 6, and the source appears at 1004.
        const int64_t shift = 4 - delay;
        LogPrint(
            m_logger, eLogLevel_Warning,
            "CHBPlayer::Show #2 start_delay=%d < 4 frames ! Will play with offset in future %d frames !!!\n",
            static_cast<int>(delay), static_cast<int>(shift));
        hideFrom += shift;
        hideTo += shift;
        showTo += shift;
        showFrom = start + shift;
    }
    const int source = m_headSources[head];
    if (IsHeadSource(source)) {
        const int state = m_heads[head]->GetState();
        // A file must be preparing or prepared. Once played, a head has to go through PrepareFile
        // again, or be resumed with SwitchTo.
        if (state != 1 && state != 2) {
            LogPrint(m_logger, eLogLevel_Error, "CHBPlayer::Show #3 state(%d) is not preparing/prepared)\n",
                     state);
            return 11;
        }
        // The timeline gets the unshifted start, and the same frame becomes the base. A late show
        // therefore animates at a local frame equal to the shift, instead of pretending that the
        // file started later.
        if (!m_heads[head]->Play(start)) {
            LogPrint(m_logger, eLogLevel_Error, "CHBPlayer::Show #4 ERROR timeline->Play()\n");
            return 11;
        }
        m_baseFrames[head] = start;
    }

    // Only a player of this class exposes the on-air source and animation needed here. Null,
    // another class or this same player means that the switch stays inside this player.
    auto* other = dynamic_cast<HBOutputPlayer*>(offAirPlayer.get());
    const bool otherPlayer = other && other != this;
    const int32_t coming = SourceValue(source);
    int hideMode = 0;
    int showMode = 0;
    if (m_inKind == 2) {
        const int32_t leaving = otherPlayer ? other->GetOnAirSourceValue() : m_onAirValue;
        // In a mix only the source on the higher layer is faded. Coming on 12 over 10, the new one
        // fades in while the old stays full until the end. Coming on 10 under 12, the new one is
        // full at once and the old fades away above it.
        if (coming > leaving) {
            showMode = 1;
            hideMode = 2;
        } else {
            hideMode = 1;
            showMode = 2;
        }
    }
    // The other player's source leaves with the same frames and mode as an own source would, and
    // its on-air record is cleared so that it no longer reports this source.
    if (otherPlayer && other->m_onAirSource != 0) {
        other->AnimateLocal(other->m_onAirSource, hideFrom, hideTo, false, hideMode);
        other->m_onAirSource = 0;
        other->m_onAirValue = 0;
        AnimateLocal(source, showFrom, showTo, true, showMode);
    } else if (source != m_onAirSource) {
        // A source that is already on air is not animated again; it is neither hidden nor faded
        // in.
        if (m_onAirSource != 0) {
            AnimateLocal(m_onAirSource, hideFrom, hideTo, false, hideMode);
        }
        AnimateLocal(source, showFrom, showTo, true, showMode);
    }
    if (m_preview) {
        m_preview->AfterStart(m_id, TimeOf(times, showFrom));
    }
    m_switchState = 3;
    m_onAirSource = source;
    m_onAirValue = coming;
    m_showFrame = start;
    m_pauseFrame = 0;
    m_switchPending = true;
    return 0;
}

// Freezes a head at a frame. With onAir set, its source is also cut to air at that frame. Without
// it, a head that is on air keeps its picture and only loses its sound.
int HBOutputPlayer::Pause(int head, int64_t time, bool onAir) {
    if (!IsHead(head)) {
        return 9;
    }
    if (!m_heads[head]) {
        return 11;
    }
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 11;
    }
    // At least two frames ahead of rendering, so a past or immediate time is moved forward: with
    // rendering at 1000 the earliest pause is 1002.
    const int64_t frame = std::max(FrameOf(times, time), times.renderFrame + 2);
    const int source = m_headSources[head];
    if (IsHeadSource(source)) {
        const int state = m_heads[head]->UpdateAnimationState();
        if (state == 1) {
            m_heads[head]->EndAt(frame);
        } else if (state == 3) {
            m_heads[head]->EndAt(frame + 1);
        }
    }
    if (onAir && source != m_onAirSource) {
        if (m_onAirSource != 0) {
            AnimateLocal(m_onAirSource, frame, frame, false, 0);
        }
        AnimateLocal(source, frame, frame, true, 0);
        m_onAirSource = source;
        m_onAirValue = SourceValue(source);
    } else if (!onAir && source == m_onAirSource && IsHeadSource(source)) {
        const std::u16string region = WideToBoardText(m_headRegionNames[head]);
        const com::HRESULT hr = m_namedRegions6
                                    ? m_namedRegions6->AnimateRegionVolume(region.c_str(), 0.0, frame, 0.001)
                                    : m_namedRegions->AnimateRegionVolume(region.c_str(), 0.0, frame, frame);
        LogRefused("Pause", "AnimateRegionVolume", region, hr);
    }
    // The player counts as paused only when the paused source is the one on air. Source 0 is
    // excluded because it would match an empty on-air record.
    if (source != 0 && source == m_onAirSource) {
        m_switchState = 2;
    }
    // The pause frame now decides when the pending state ends; Show and SwitchTo put it back to 0.
    m_showFrame = 0;
    m_pauseFrame = frame;
    m_switchPending = true;
    return 0;
}

// Cuts to a head's source without transitions or the limits on lateness that Show applies. A
// timeline in states 5 to 7 is played again from the switch frame, and others are left as they
// are.
int HBOutputPlayer::SwitchTo(int head, int64_t time) {
    if (!IsHead(head)) {
        return 9;
    }
    if (!m_heads[head]) {
        return 11;
    }
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 11;
    }
    const int64_t frame = std::max(FrameOf(times, time), times.renderFrame + 2);
    const int source = m_headSources[head];
    if (IsHeadSource(source)) {
        const int state = m_heads[head]->UpdateAnimationState();
        if (state >= 5 && state <= 7) {
            m_heads[head]->Play(frame);
        }
    }
    if (source != m_onAirSource) {
        if (m_onAirSource != 0) {
            AnimateLocal(m_onAirSource, frame, frame, false, 0);
        }
        AnimateLocal(source, frame, frame, true, 0);
    }
    m_onAirSource = source;
    m_onAirValue = SourceValue(source);
    m_switchState = 3;
    m_showFrame = frame;
    m_pauseFrame = 0;
    m_switchPending = true;
    return 0;
}

// Hides and mutes every live input and head region, whatever the record says is on air, and then
// empties the heads. The record and both switch frames are cleared too, so no pending switch
// survives.
void HBOutputPlayer::ShowBlack() {
    if (m_namedRegions) {
        auto hide = [&](const std::wstring& name) { HideRegion("ShowBlack", name); };
        std::for_each(m_liveInputs.begin(), m_liveInputs.end(), hide);
        std::for_each(m_headRegionNames.begin(), m_headRegionNames.end(), hide);
    }
    for (size_t head = 0; head < m_heads.size(); ++head) {
        m_heads[head]->Reset();
        m_baseFrames[head] = 0;
    }
    if (m_preview) {
        m_preview->AfterStartDefault(m_id);
    }
    m_switchState = 1;
    m_onAirSource = 0;
    m_onAirValue = 0;
    m_showFrame = 0;
    m_pauseFrame = 0;
    m_switchPending = false;
}

// Puts a plain colour into a head and cuts to it five frames after the current render frame. The
// time handed back is that of this frame, for the caller to line up with.
bool HBOutputPlayer::ShowFlat(int head, uint32_t rgb, int64_t& time) {
    if (!IsHead(head) || !m_heads[head]->AddFlat(static_cast<int>(rgb))) {
        return false;
    }
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return false;
    }
    const int64_t frame = times.renderFrame + 5;
    time = TimeOf(times, frame);
    m_heads[head]->EndAt(frame);
    return AnimateLocal(kFirstHeadSource + head, frame, frame, true, 0) == 0;
}

// Prepares a head to join a programme that should have begun at startTime, by giving the timeline
// the output frame on which its first picture would have fallen. The file must still be preparing
// or prepared.
int HBOutputPlayer::StartSkip4StartTime(int head, int64_t startTime, int64_t lead) {
    if (!IsHead(head)) {
        return 9;
    }
    const std::shared_ptr<HBTimeline>& timeline = m_heads[head];
    const int state = timeline->GetState();
    if (state != 1 && state != 2) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPlayer::StartSkip4StartTime #1 wrong timeline[%d] state = %d.\n", head, state);
        return 11;
    }
    TitleTimes times;
    if (!ReadTitleTimes(times)) {
        return 11;
    }
    int64_t lateness = times.referenceTime - startTime;
    int64_t minimumDelay = lead;
    // Never skips past the end: at least the last frame within the limit remains, with a lead of
    // one frame. At 25 fps with a limit of 20,000,000, being 30,000,000 late is cut to 19,600,000.
    if (m_limits[head] != 0 && lateness > m_limits[head] - m_frameDuration) {
        lateness = m_limits[head] - m_frameDuration;
        minimumDelay = m_frameDuration;
    }
    // The lateness in frames is counted back from now: 30,000,000 units at 25 fps put the target
    // 75 frames before the reference frame.
    const int64_t target =
        times.referenceFrame - RoundFrames(static_cast<double>(lateness) * m_frameRate / kHnsPerSecond);
    if (!timeline->InitSkip4StartFrame(target, minimumDelay)) {
        LogPrint(m_logger, eLogLevel_Error,
                 "CHBPlayer::StartSkip4StartTime #3 error on timeline[%d]->InitSkip4StartFrame()\n", head);
        return 11;
    }
    return 0;
}

// Moves the head's range to where the skip really landed. The mark-in grows and the limit shrinks
// by the same amount, so the end stays put: 25 frames at 25 fps turn mark-in 20,000,000 and limit
// 50,000,000 into 30,000,000 and 40,000,000.
int64_t HBOutputPlayer::UpdateSkip(int head) {
    if (!IsHead(head)) {
        return 0;
    }
    const int64_t skipped =
        std::llround(static_cast<double>(m_heads[head]->GetSkipFrames()) * kHnsPerSecond / m_frameRate);
    m_markIns[head] += skipped;
    m_limits[head] = std::max<int64_t>(0, m_limits[head] - skipped);
    return skipped;
}
