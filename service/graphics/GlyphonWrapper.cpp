/*
 * Carries out the operations on a head. The wrapper passes a call on to the engine if that still
 * exists; the engine checks the state, updates the head's record under its m_mtx, builds a JSON
 * command and queues it for the loop thread, so a result of 0 means queued, not done. Cue, Show,
 * Next and Hide follow one another, each refused in states that do not fit. Where the head's lock
 * and m_mtxTables are both held, the head's is taken first. Start times are checked against the
 * board clock and translated into engine time before they are sent.
 */
#include "graphics/GlyphonWrapper.h"

#include <algorithm>
#include <cmath>

#include "common/Logging.h"
#include "graphics/GlyphonGraphics.h"

namespace {

// 12 is returned when the engine is gone or the command could not be queued, 10 for a wrong state
// or path, 2 for a start too far in the past.
constexpr int32_t kNotConnected = 12;
constexpr int32_t kUnexpected = 10;
constexpr int32_t kTimePassed = 2;
// Less than this ahead, a start is moved this far into the future so the engine can make it.
constexpr int64_t kMinLead = 1000000;

// Times are in units of 100 ns, 10000 to the millisecond; the division drops the fraction toward
// zero.
int Ms(int64_t units) {
    return static_cast<int>(units / 10000);
}


}  // namespace

// The engine's list holds the heads by shared pointer, so a strong pointer back would keep both
// alive for good. Calls that need the engine lock the weak one, which also holds the engine until
// the call is over.
GlyphonWrapper::GlyphonWrapper(int32_t headId, std::weak_ptr<GlyphonGraphics> engine)
    : m_nId(headId), m_pEngine(std::move(engine)) {}

// The offset belongs to the engine, so setting it through one head moves the times of all of them.
void GlyphonWrapper::SetTimeOffset(int64_t offset) {
    if (auto engine = m_pEngine.lock()) {
        engine->SetTimeOffset(offset);
    }
}

void GlyphonWrapper::Unregister() {
    if (auto engine = m_pEngine.lock()) {
        engine->Unregister(m_nId);
    }
}

int32_t GlyphonWrapper::GetState() {
    auto engine = m_pEngine.lock();
    return engine ? engine->GetHeadState(*this) : eDskEngine_Empty;
}

std::string GlyphonWrapper::GetLastError() {
    std::lock_guard lock(m_mtx);
    return m_strLastError;
}

bool GlyphonWrapper::IsCueing() {
    auto engine = m_pEngine.lock();
    return engine && engine->IsLayerCueing(m_nId);
}

bool GlyphonWrapper::IsAlive() {
    auto engine = m_pEngine.lock();
    return engine && engine->IsAlive();
}

void GlyphonWrapper::Reset() {
    if (auto engine = m_pEngine.lock()) {
        engine->ResetLayer(*this);
    }
}

int32_t GlyphonWrapper::Cue(const std::filesystem::path& graphicsPath,
                            const std::vector<std::pair<std::string, std::string>>& dskData) {
    auto engine = m_pEngine.lock();
    return engine ? engine->Cue(*this, graphicsPath.string(), dskData) : kNotConnected;
}

int64_t GlyphonWrapper::GetPlayTime() {
    auto engine = m_pEngine.lock();
    return engine ? engine->GetPlayTime(*this) : 0;
}

void GlyphonWrapper::ExitLayer() {
    if (auto engine = m_pEngine.lock()) {
        engine->ExitLayer(*this);
    }
}

void GlyphonWrapper::SetShowTransition(int32_t kind, int64_t duration) {
    std::lock_guard lock(m_mtx);
    m_nShowTransition = kind;
    m_nShowTransitionDuration = duration;
}

void GlyphonWrapper::SetHideTransition(int32_t kind, int64_t duration) {
    std::lock_guard lock(m_mtx);
    m_nHideTransition = kind;
    m_nHideTransitionDuration = duration;
}

int32_t GlyphonWrapper::Show(int64_t boardTime) {
    auto engine = m_pEngine.lock();
    return engine ? engine->Show(*this, boardTime) : kNotConnected;
}

int32_t GlyphonWrapper::Next(int64_t boardTime, const std::string& triggerId) {
    auto engine = m_pEngine.lock();
    return engine ? engine->Next(*this, boardTime, triggerId) : kNotConnected;
}

int32_t GlyphonWrapper::Hide(int64_t boardTime) {
    auto engine = m_pEngine.lock();
    return engine ? engine->Hide(*this, boardTime) : kNotConnected;
}

// Goes straight to SendText, past the queue, so it has no id and no answer is awaited for it.
bool GlyphonWrapper::Test4ZETA(int32_t number) {
    auto engine = m_pEngine.lock();
    return engine && engine->SendText("Test4ZETA=" + std::to_string(number), true);
}

// The record's side of the head operations.

std::shared_ptr<GlyphonWrapper> GlyphonGraphics::FindHead(int32_t headId) {
    std::lock_guard lock(m_mtxHeads);
    for (const std::shared_ptr<GlyphonWrapper>& head : m_lstHeads) {
        if (head->m_nId == headId) {
            return head;
        }
    }
    return nullptr;
}

void GlyphonGraphics::Unregister(int32_t headId) {
    std::lock_guard lock(m_mtxHeads);
    m_lstHeads.remove_if(
        [headId](const std::shared_ptr<GlyphonWrapper>& head) { return head->m_nId == headId; });
}

// A link that is not up outweighs the rest, then come a pending reset, an error and last the
// head's own state. The two locks are taken one after the other, not nested. A negative head id
// becomes a huge index and reads as Empty.
int32_t GlyphonGraphics::GetHeadState(const GlyphonWrapper& head) {
    {
        std::lock_guard lock(m_mtxConnection);
        if (m_nConnectionState != 2 || !m_bLoopRunning) {
            return eDskEngine_Empty;
        }
    }
    std::lock_guard lock(m_mtxTables);
    if (static_cast<size_t>(head.m_nId) >= m_vTables.size()) {
        return eDskEngine_Empty;
    }
    const sHeadTable& table = m_vTables[head.m_nId];
    if (table.pendingReset != 0) {
        return eDskEngine_ResetPending;
    }
    return table.error ? eDskEngine_Empty : head.m_nState.load();
}

void GlyphonGraphics::ClearErrorFlag(int32_t headId) {
    std::lock_guard lock(m_mtxTables);
    if (static_cast<size_t>(headId) < m_vTables.size()) {
        m_vTables[headId].error = false;
    }
}

bool GlyphonGraphics::IsResetPending(int32_t headId) {
    std::lock_guard lock(m_mtxTables);
    return static_cast<size_t>(headId) < m_vTables.size() && m_vTables[headId].pendingReset != 0;
}

bool GlyphonGraphics::IsLayerCueing(int32_t headId) {
    std::lock_guard lock(m_mtxTables);
    if (static_cast<size_t>(headId) >= m_vTables.size()) {
        return false;
    }
    const sHeadTable& table = m_vTables[headId];
    return table.awaited.type == eCmd_DSK_Cue ||
           std::any_of(table.queue.begin(), table.queue.end(),
                       [](const sGlyphonCommand& command) { return command.type == eCmd_DSK_Cue; });
}

// Bytes of whatever kind count as life, since Loop stamps the tick on each read with data. The
// unsigned difference holds when the tick wraps.
bool GlyphonGraphics::IsAlive() const {
    return m_settings.tick() - m_nLastReceiveTick.load() < kAliveMs;
}

int32_t GlyphonGraphics::Cue(GlyphonWrapper& head, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& dskData) {
    if (IsResetPending(head.m_nId)) {
        return kUnexpected;
    }
    // The engine finds graphics below the folder it was given, so the path goes without it.
    if (path.size() < m_strDirectory.size()) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error,
                     "Layer[%d] Cue - path '%s' is not inside the graphics folder '%s'\n", head.m_nId,
                     path.c_str(), m_strDirectory.c_str());
        return kUnexpected;
    }
    // A mismatch is logged and the cue goes on, because the cut below is by length: with the
    // folder C:/gfx/ the first 7 characters go, and C:/gfx/news/a.json is sent as news/a.json.
    if (path.compare(0, m_strDirectory.size(), m_strDirectory) != 0) {
        LogPrintUtf8(m_pLogger, eLogLevel_Warning,
                     "Layer[%d] Cue - path '%s' does not begin with the graphics folder '%s'\n", head.m_nId,
                     path.c_str(), m_strDirectory.c_str());
    }
    const int32_t id = NewGlyphonCommandId();
    {
        std::lock_guard lock(head.m_mtx);
        ClearErrorFlag(head.m_nId);
        head.m_strLastError.clear();
        // Set before queueing, so that CueSent cannot overwrite what the loop thread makes of the
        // answer.
        head.m_nState = eDskEngine_CueSent;
        head.m_nStartTime = 0;
        head.m_nStopTime = 0;
    }
    // Starting from array() makes a cue without data send [] and not null.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& [name, value] : dskData) {
        data.push_back({{"name", name}, {"value", value}});
    }
    const int32_t layerId = head.m_nId + 1;
    const nlohmann::json params = {{"layer_id", layerId},
                                   {"head_id", 1},
                                   {"graphics_id", path.substr(m_strDirectory.size())},
                                   {"dsk_data", std::move(data)}};
    if (QueueCommand(BuildGlyphonCommand(id, "DSK_Cue", params), id, eCmd_DSK_Cue, layerId, false)) {
        return 0;
    }
    std::lock_guard lock(head.m_mtx);
    head.m_nState = eDskEngine_Empty;
    return kNotConnected;
}

int32_t GlyphonGraphics::Show(GlyphonWrapper& head, int64_t time) {
    if (IsResetPending(head.m_nId) || head.m_nState != eDskEngine_Loaded) {
        return kUnexpected;
    }
    // May move time forward, so it must come before the start time is stored and the command is
    // built; both then use the same moment.
    const int32_t checked = CheckStartTime(time, "Dsk::Show");
    if (checked != 0) {
        return checked;
    }
    const int32_t id = NewGlyphonCommandId();
    {
        std::lock_guard lock(head.m_mtx);
        head.m_nStartTime = time;
        head.m_nStopTime = 0;
    }
    const int32_t layerId = head.m_nId + 1;
    const nlohmann::json params = {{"layer_id", layerId},
                                   {"head_id", 1},
                                   {"time", static_cast<uint64_t>(m_nSendDelay + ToEngineTime(time))},
                                   {"transition_type", "Cut"},
                                   {"transition_duration", 0}};
    if (!QueueCommand(BuildGlyphonCommand(id, "DSK_Play", params), id, eCmd_DSK_Play, layerId, false)) {
        return kNotConnected;
    }
    std::lock_guard lock(head.m_mtx);
    head.m_nState = eDskEngine_PlaySent;
    return 0;
}

// Leaves the head's record alone: the state stays Playing and the play time runs on.
int32_t GlyphonGraphics::Next(GlyphonWrapper& head, int64_t time, const std::string& triggerId) {
    if (IsResetPending(head.m_nId) || head.m_nState != eDskEngine_Playing) {
        return kUnexpected;
    }
    const int32_t checked = CheckStartTime(time, "Dsk::Next");
    if (checked != 0) {
        return checked;
    }
    const int32_t id = NewGlyphonCommandId();
    const int32_t layerId = head.m_nId + 1;
    const nlohmann::json params = {{"layer_id", layerId},
                                   {"head_id", 1},
                                   {"time", static_cast<uint64_t>(m_nSendDelay + ToEngineTime(time))},
                                   {"trigger_id", triggerId}};
    return QueueCommand(BuildGlyphonCommand(id, "DSK_Continue", params), id, eCmd_DSK_Continue, layerId,
                        false)
               ? 0
               : kNotConnected;
}

int32_t GlyphonGraphics::Hide(GlyphonWrapper& head, int64_t time) {
    const int32_t state = head.m_nState;
    if (IsResetPending(head.m_nId) || state == eDskEngine_Empty || state == eDskEngine_CueSent) {
        return kUnexpected;
    }
    const int32_t checked = CheckStartTime(time, "Dsk::Hide");
    if (checked != 0) {
        return checked;
    }
    const int32_t id = NewGlyphonCommandId();
    {
        std::lock_guard lock(head.m_mtx);
        // GetPlayTime stops counting at this time, even before the engine confirms the stop.
        head.m_nStopTime = time;
    }
    const int32_t layerId = head.m_nId + 1;
    const nlohmann::json params = {{"layer_id", layerId},
                                   {"head_id", 1},
                                   {"time", static_cast<uint64_t>(m_nSendDelay + ToEngineTime(time))}};
    if (!QueueCommand(BuildGlyphonCommand(id, "DSK_Stop", params), id, eCmd_DSK_Stop, layerId, false)) {
        return kNotConnected;
    }
    std::lock_guard lock(head.m_mtx);
    head.m_nState = eDskEngine_StopSent;
    return 0;
}

// Waits its turn behind the commands already queued, where ResetLayer has them dropped. The head's
// state says ResetPending but the table's pendingReset is not set, so this alone does not make
// IsResetPending true.
void GlyphonGraphics::ExitLayer(GlyphonWrapper& head) {
    const int32_t id = NewGlyphonCommandId();
    {
        std::lock_guard lock(head.m_mtx);
        head.m_strLastError.clear();
        head.m_nState = eDskEngine_ResetPending;
        head.m_nStartTime = 0;
        head.m_nStopTime = 0;
        ClearErrorFlag(head.m_nId);
    }
    const int32_t layerId = head.m_nId + 1;
    QueueCommand(ShortCommand(id, "ExitLayer", layerId), id, eCmd_ExitLayer, layerId, false);
}

// Marks the reset and leaves the sending to Schedule. A second call before the first is taken up
// replaces it, with a newer tick, so one reset is sent.
void GlyphonGraphics::ResetLayer(GlyphonWrapper& head) {
    {
        std::lock_guard lock(head.m_mtx);
        head.m_nState = eDskEngine_ResetPending;
        head.m_nStartTime = 0;
        head.m_nStopTime = 0;
        ClearErrorFlag(head.m_nId);
    }
    const uint32_t now = m_settings.tick();
    {
        std::lock_guard lock(m_mtxTables);
        if (static_cast<size_t>(head.m_nId) < m_vTables.size()) {
            m_vTables[head.m_nId].resetTick = now;
            m_vTables[head.m_nId].pendingReset = NewGlyphonCommandId();
        }
    }
    // The table is written before the wake, so the woken turn finds the reset. Setting m_bWake
    // under m_mtxWake keeps the notice from falling between the loop's test and its sleep.
    std::lock_guard lock(m_mtxWake);
    m_bWake = true;
    m_cvWake.notify_all();
}

// With start 10000000, stop 60000000 and now 80000000 it gives 50000000, which is 5 s. GetNowTime
// takes m_mtxTimes inside the head's lock, so code holding m_mtxTimes must not take a head's lock.
int64_t GlyphonGraphics::GetPlayTime(GlyphonWrapper& head) {
    std::lock_guard lock(head.m_mtx);
    const int32_t state = head.m_nState;
    const int64_t start = head.m_nStartTime;
    if ((state != eDskEngine_Playing && state != eDskEngine_StopSent) || start == 0) {
        return 0;
    }
    int64_t now = GetNowTime(false);
    if (now < start) {
        return 0;
    }
    const int64_t stop = head.m_nStopTime;
    if (stop != 0 && stop < now) {
        now = stop;
    }
    return now - start;
}

void GlyphonGraphics::SetTimeOffset(int64_t offset) {
    const int64_t old = m_nTimeOffset;
    if (offset == old) {
        return;
    }
    // A play offset of 0, an offset of 400000 and an engine delay of 100000 give 300000, which is
    // 30 ms.
    const int64_t sendDelay = m_nPlayOffset + offset - m_nEngineDelay;
    m_nSendDelay = sendDelay;
    m_nTimeOffset = offset;
    DebugPrint("BBB: SetTimeOffset %dms (diff=%d),  total=%dms\n", RoundedMs(offset), RoundedMs(offset - old),
               RoundedMs(sendDelay));
}

int GlyphonGraphics::RoundedMs(int64_t units) {
    // Halves go toward zero.
    const int64_t whole = units / 10000;
    // 15000 gives 1, 15001 gives 2 and -15001 gives -2.
    const int64_t rest = units % 10000;
    return static_cast<int>(rest > 5000 ? whole + 1 : (rest < -5000 ? whole - 1 : whole));
}

int64_t GlyphonGraphics::GetNowTime(bool render) {
    std::lock_guard lock(m_mtxTimes);
    // 0 also stands for a clock that cannot be read: GetPlayTime then reports 0 for a positive
    // start, and CheckStartTime measures its gap from 0.
    if (!m_pTitleTimes) {
        return 0;
    }
    int64_t frame = 0, board = 0, host = 0, capture = 0;
    int64_t renderFrame = 0, showFrame = 0;
    if (com::Failed(m_pTitleTimes->GetTimes(&frame, &board, &host, &capture)) ||
        com::Failed(m_pTitleTimes->GetCurrentFrames(&renderFrame, &showFrame))) {
        return 0;
    }
    const int64_t current = render ? renderFrame : showFrame;
    // Counts since the reference, divided by the counts per second, in 100 ns units: 5 counts at a
    // rate of 50 make 1000000, or 100 ms. Adding 0.499 before the cut rounds a positive value to
    // the nearest unit.
    const auto sinceReference =
        static_cast<int64_t>(static_cast<double>(current - frame) * 10000000.0 / m_dCounterRate + 0.499);
    return sinceReference + m_nSendDelay + board;
}

int64_t GlyphonGraphics::ToEngineTime(int64_t time) {
    std::lock_guard lock(m_mtxTimes);
    int64_t frame = 0, board = 0, host = 0, capture = 0;
    if (!m_pTitleTimes || com::Failed(m_pTitleTimes->GetTimes(&frame, &board, &host, &capture))) {
        return time;
    }
    // Carries the distance from the board's reference over to the capture clock and adds the time
    // base: 50000000 + 1000 - 40000000 + 30000000 = 40001000. Without a readable clock the time
    // goes back unchanged.
    return time + m_nTimeBase - board + capture;
}

// With now at 50000000, a start at 50400000 is 40 ms ahead and becomes 51000000. A start in the
// past by no more than m_nMaxStartDelay is left as it is; one further back gives 2. time is a
// reference, so the caller goes on with the moved value.
int32_t GlyphonGraphics::CheckStartTime(int64_t& time, const char* operation) {
    const int64_t now = GetNowTime(true);
    const int64_t gap = time - now;
    if (gap < -m_nMaxStartDelay) {
        LogPrint(m_pLogger, eLogLevel_Error, "%s #1 start_delay=%dms > max_delay=%dms !!!\n", operation,
                 Ms(-gap), Ms(m_nMaxStartDelay));
        return kTimePassed;
    }
    if (gap >= 0 && gap < kMinLead) {
        LogPrint(m_pLogger, eLogLevel_Warning,
                 "%s #2 time_gap=%dms < 100ms ! Correct start time 100ms in future !!!\n", operation,
                 Ms(gap));
        time = now + kMinLead;
        return 0;
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "%s #5 OK with time_gap=%dms\n", operation, Ms(gap));
    return 0;
}
