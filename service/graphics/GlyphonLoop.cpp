// The link's loop thread: takes up new connections, reads what the engine sends, and hands the
// heads' commands to the engine so that each head has at most one answer outstanding, loads and
// resets are spaced out, and unanswered commands time out.

#include <algorithm>
#include <chrono>

#include "common/Logging.h"
#include "graphics/GlyphonGraphics.h"
#include "graphics/GlyphonWrapper.h"

namespace {

// A turn starts with the longest pause, and a reason to come back sooner lowers it, so the
// shortest one wins: with an awaited answer and a held-back load the turn sleeps 5 ms, not 10.
constexpr int kIdleSleepMs = 100;
constexpr int kAwaitingSleepMs = 10;
constexpr int kHeldBackSleepMs = 5;
constexpr uint32_t kLongTurnMs = 33;
// The age given to the last heavy command when none is outstanding and no gap is configured.
constexpr uint32_t kNoGapAgeMs = 99999;

bool IsHeavy(int32_t type) {
    return type == eCmd_DSK_Cue || type == eCmd_DSK_Eject || type == eCmd_ExitLayer;
}

}  // namespace

// Gives a tick that lies one full gap in the past, so that a load after a quiet spell need not
// wait. With a maximum gap of 2000 ms and now at 10000 it gives 8000, and Schedule then sees a gap
// of 2000. The unsigned subtraction may wrap; the later difference still comes out right.
uint32_t GlyphonGraphics::QuietHeavyTick(uint32_t now) const {
    return now - (m_nCueMaxGapMs > 0 ? static_cast<uint32_t>(m_nCueMaxGapMs) : kNoGapAgeMs);
}

// In whole seconds; 0 switches the timeout off in CheckDeadlines.
int32_t GlyphonGraphics::TimeoutSeconds(int32_t type) const {
    return type == eCmd_DSK_Cue ? m_nCueAnswerTimeoutSec : m_nAnswerTimeoutSec;
}

// The head_id is 1 whatever the head; the heads are told apart by layer_id, which callers pass as
// head id plus 1.
std::string GlyphonGraphics::ShortCommand(int32_t id, const char* type, int32_t layerId) const {
    return BuildGlyphonCommand(id, type, {{"head_id", 1}, {"layer_id", layerId}});
}

// One turn takes up a changed connection, configures it, reads once, schedules commands and
// sleeps. lastIds and deadlines are indexed by head id and are local to this thread, so they need
// no lock.
void GlyphonGraphics::Loop(int32_t heads, int32_t programmeDelayMs) {
    enum class ePhase { Idle, Configuring, Connected };
    std::vector<int32_t> lastIds(heads, 0);
    std::vector<uint32_t> deadlines(heads, 0);
    std::shared_ptr<ITcpReader>& reader = m_pLoopReader;
    ePhase phase = ePhase::Idle;
    uint32_t lastHeavyTick = QuietHeavyTick(m_settings.tick());
    std::vector<char> buffer(kReadSize + 1);
    while (!m_bStop) {
        const uint32_t turnStart = m_settings.tick();
        int sleepMs = kIdleSleepMs;
        {
            std::lock_guard lock(m_mtxConnection);
            // State 1 has a connection taken up even when the reader pointer is unchanged. The
            // cutter is cleared because half a message from the old link would otherwise be joined
            // to the first bytes of the new one.
            if (m_pReader != reader || m_nConnectionState == 1) {
                reader = m_pReader;
                m_nConnectionState = reader ? 2 : 0;
                phase = reader ? ePhase::Configuring : ePhase::Idle;
                m_cutter.Clear();
            }
        }
        if (phase == ePhase::Configuring) {
            phase = Configure(heads, programmeDelayMs) ? ePhase::Connected : ePhase::Idle;
            if (phase == ePhase::Connected) {
                lastHeavyTick = QuietHeavyTick(m_settings.tick());
            }
        }
        if (phase == ePhase::Connected) {
            const int length = reader->Read(buffer.data(), kReadSize);
            if (length > 0) {
                m_nLastReceiveTick = m_settings.tick();
                sleepMs = 0;
                buffer[length] = '\0';
                ParseReceived(buffer.data(), static_cast<size_t>(length), lastIds);
            } else if (length < 0) {
                // The engine closed the link or it stayed idle too long: heads report empty and
                // refuse new commands until the engine is back, instead of queueing for a socket
                // that is gone.
                DropConnection();
            }
            bool current = false;
            {
                // The connection may have been dropped or replaced during this turn. Commands must
                // not go out on a new link before its configuration line, so such a turn schedules
                // nothing and the next one configures first.
                std::lock_guard lock(m_mtxConnection);
                current = m_pReader == reader;
            }
            if (current) {
                Schedule(lastIds, deadlines, lastHeavyTick, sleepMs);
            }
        }
        const uint32_t took = m_settings.tick() - turnStart;
        // A tick that stepped back gives a huge unsigned difference, for example 990 - 1000 =
        // 4294967286, and is not reported as a long turn.
        if (took > kLongTurnMs && took < 0x80000000u) {
            LogPrint(m_pLogger, eLogLevel_Warning,
                     "WorkWithClients::Loop - Make one loop during LONG time = %d ms !!\n",
                     static_cast<int>(took));
        }
        std::unique_lock lock(m_mtxWake);
        ++m_nTurns;
        m_cvTurn.notify_all();
        // While the turn count is below m_nHurryUntil the loop runs on without sleeping. The wait
        // tests its condition under m_mtxWake before it sleeps, so a wake set during the turn is
        // not lost.
        if (sleepMs > 0 && m_nTurns >= m_nHurryUntil) {
            m_cvWake.wait_for(lock, std::chrono::milliseconds(sleepMs),
                              [this] { return m_bWake || m_bStop || m_nTurns < m_nHurryUntil; });
        }
        m_bWake = false;
    }
}

bool GlyphonGraphics::Configure(int32_t heads, int32_t programmeDelayMs) {
    sGlyphonConfiguration configuration;
    configuration.board1 = m_strBoard1;
    configuration.board2 = m_strBoard2;
    configuration.splitOn = m_nSplitOn;
    configuration.splitZ = m_nSplitZ;
    configuration.previewBoard = m_strPreviewBoard;
    configuration.previewLayer = m_nPreviewLayer;
    configuration.directory = m_strDirectory;
    configuration.renderNumber = heads;
    configuration.logFolder = m_strLogFolder;
    configuration.delayMs = programmeDelayMs;
    const std::optional<std::string> line = BuildConfigurationLine(configuration);
    if (!line) {
        // A cut line would be broken JSON, and an engine without its setup cannot render: the
        // connection is refused, so that the heads say the engine is not there.
        LogPrint(
            m_pLogger, eLogLevel_Error,
            "ERROR - Glyphon configuration line longer than %d bytes (output names or folders too long) => "
            "close connection\n",
            static_cast<int>(kMaxConfigurationLine));
        DropConnection();
        return false;
    }
    if (!SendText(*line, true)) {
        return false;
    }
    std::lock_guard lock(m_mtxTables);
    // An answer awaited from the old connection can no longer come, and Schedule would pass over a
    // head still waiting for it. Queues and pending resets are kept here.
    for (sHeadTable& table : m_vTables) {
        table.awaited = sGlyphonCommand{};
    }
    return true;
}

// Picks at most one command for each head under m_mtxTables, then lets the lock go, sends them,
// checks the timeouts and resets marked heads. Those later steps take m_mtxTables themselves, so
// they must stay outside the block.
void GlyphonGraphics::Schedule(std::vector<int32_t>& lastIds, std::vector<uint32_t>& deadlines,
                               uint32_t& lastHeavyTick, int& sleepMs) {
    const uint32_t now = m_settings.tick();
    std::vector<sGlyphonCommand> sendList;
    std::vector<int32_t> resetList;
    {
        std::lock_guard lock(m_mtxTables);
        const size_t count = std::min(m_vTables.size(), lastIds.size());
        int heavy = 0;
        bool awaiting = false;
        for (size_t h = 0; h < count; ++h) {
            const sGlyphonCommand& awaited = m_vTables[h].awaited;
            if (awaited.id != 0) {
                awaiting = true;
                heavy += IsHeavy(awaited.type) ? 1 : 0;
            }
        }
        // With no heavy command outstanding the next load may go at once; the gap matters while
        // one is still unanswered.
        if (heavy == 0) {
            lastHeavyTick = QuietHeavyTick(now);
        }
        if (awaiting) {
            sleepMs = std::min(sleepMs, kAwaitingSleepMs);
        }

        // Loads and resets waiting to go; the youngest is the one let through.
        std::vector<bool> candidate(count, false);
        // 64 bits keep candidates * gap from overflowing. A head with both a waiting load and a
        // pending reset counts twice.
        uint64_t candidates = 0;
        size_t preferred = count;
        uint32_t preferredAge = 0;
        auto consider = [&](size_t h, uint32_t age) {
            candidate[h] = true;
            ++candidates;
            if (preferred == count || age < preferredAge) {
                preferred = h;
                preferredAge = age;
            }
        };
        for (size_t h = 0; h < count; ++h) {
            const sHeadTable& table = m_vTables[h];
            if (table.awaited.id == 0 && !table.queue.empty() && table.queue.front().type == eCmd_DSK_Cue) {
                consider(h, now - table.queue.front().tick);
            }
            if (table.pendingReset != 0) {
                consider(h, now - table.resetTick);
            }
        }
        std::vector<bool> heldBack(count, false);
        if (candidates > 0) {
            sleepMs = std::min(sleepMs, kHeldBackSleepMs);
            if (m_nCueMaxGapMs > 0) {
                const uint32_t gap = now - lastHeavyTick;
                // The more are waiting, the shorter the gap, down to the minimum. With a minimum
                // of 200 ms and a maximum of 1000 ms, one candidate waits for a gap of 1000, four
                // for 250, and ten for 200, where the minimum takes over. Once the gate opens, the
                // preferred head goes and the other candidates stay held for this turn.
                const bool holdAll = gap < static_cast<uint32_t>(m_nCueMinGapMs) ||
                                     candidates * gap < static_cast<uint64_t>(m_nCueMaxGapMs);
                for (size_t h = 0; h < count; ++h) {
                    heldBack[h] = candidate[h] && (holdAll || h != preferred);
                }
            }
        }

        for (size_t h = 0; h < count; ++h) {
            sHeadTable& table = m_vTables[h];
            // This keeps each head to one outstanding command; a pending reset too waits here
            // until awaited has been cleared.
            if (heldBack[h] || table.awaited.id != 0) {
                continue;
            }
            const int32_t headId = static_cast<int32_t>(h);
            // A reset goes before the queue and throws it away, so nothing queued earlier reaches
            // the layer after it.
            if (table.pendingReset != 0) {
                table.pendingReset = 0;
                LogPrint(m_pLogger, eLogLevel_Log, "Reset layer[%d] => remove %d commands.\n", headId,
                         static_cast<int>(table.queue.size()));
                table.queue.clear();
                table.awaited = sGlyphonCommand{};
                const char* type = "DSK_Eject";
                int32_t code = eCmd_DSK_Eject;
                if (table.exitMark) {
                    table.exitMark = false;
                    LogPrint(m_pLogger, eLogLevel_Log, "Reset layer[%d] by ExitLayer.\n", headId);
                    type = "ExitLayer";
                    code = eCmd_ExitLayer;
                }
                const int32_t id = NewGlyphonCommandId();
                sendList.push_back({headId + 1, id, code, now, ShortCommand(id, type, headId + 1)});
                resetList.push_back(headId);
            } else if (!table.queue.empty()) {
                sendList.push_back(std::move(table.queue.front()));
                table.queue.pop_front();
            } else {
                continue;
            }
            // Awaited from here on, so that a head never looks idle between its queue and the
            // socket (IsCueing would flicker).
            table.awaited = sendList.back();
        }
    }

    // Done after the table lock is released: Cue, ExitLayer and ResetLayer take the head's lock
    // first and m_mtxTables inside it, so taking them the other way round here could deadlock.
    for (int32_t headId : resetList) {
        if (std::shared_ptr<GlyphonWrapper> head = FindHead(headId)) {
            std::lock_guard headLock(head->m_mtx);
            head->m_nState = eDskEngine_ResetPending;
        }
        ClearErrorFlag(headId);
    }
    // Sending comes before the timeout check because it sets the deadlines. The other way round, a
    // head just marked as awaiting would be judged by the deadline of its previous command.
    SendScheduled(sendList, now, lastIds, deadlines, lastHeavyTick, sleepMs);
    CheckDeadlines(lastIds, deadlines, lastHeavyTick);
    ResetAfterWaiting();
}

void GlyphonGraphics::SendScheduled(std::vector<sGlyphonCommand>& sendList, uint32_t now,
                                    std::vector<int32_t>& lastIds, std::vector<uint32_t>& deadlines,
                                    uint32_t& lastHeavyTick, int& sleepMs) {
    for (sGlyphonCommand& command : sendList) {
        SendText(command.text, command.type != eCmd_DSK_GetStatus);
        const size_t h = static_cast<size_t>(command.layer_id - 1);
        if (h >= lastIds.size()) {
            continue;
        }
        // The time runs from the command's own tick, less 10 ms, so waiting in the queue uses it
        // up. With tick 1000 and a 5 s timeout the deadline is 5990; for a command sent at 7000
        // that is already past, and it becomes 7010. Signed differences keep the comparison right
        // when the tick wraps.
        uint32_t deadline = command.tick + static_cast<uint32_t>(TimeoutSeconds(command.type)) * 1000u - 10u;
        if (static_cast<int32_t>(deadline - (now + 10u)) < 0) {
            deadline = now + 10u;
        }
        deadlines[h] = deadline;
        lastIds[h] = command.id;
        if (command.type == eCmd_DSK_Cue || command.type == eCmd_DSK_Eject) {
            lastHeavyTick = now;
        }
        sleepMs = std::min(sleepMs, kAwaitingSleepMs);
        std::lock_guard lock(m_mtxTables);
        if (h < m_vTables.size()) {
            m_vTables[h].error = false;
        }
    }
}

void GlyphonGraphics::CheckDeadlines(std::vector<int32_t>& lastIds, const std::vector<uint32_t>& deadlines,
                                     uint32_t& lastHeavyTick) {
    const uint32_t now = m_settings.tick();
    for (size_t h = 0; h < lastIds.size(); ++h) {
        int32_t type = eCmd_Unknown;
        {
            std::lock_guard lock(m_mtxTables);
            if (h >= m_vTables.size() || m_vTables[h].awaited.id == 0) {
                continue;
            }
            type = m_vTables[h].awaited.type;
        }
        if (TimeoutSeconds(type) == 0 || static_cast<int32_t>(now - deadlines[h]) < 0) {
            continue;
        }
        const int32_t headId = static_cast<int32_t>(h);
        CheckTimeouts(headId);
        {
            std::lock_guard lock(m_mtxTables);
            m_vTables[h].exitMark = false;
        }
        // The engine is told to leave the layer, without waiting for it to confirm.
        const int32_t id = NewGlyphonCommandId();
        SendText(ShortCommand(id, "ExitLayer", headId + 1), true);
        lastIds[h] = id;
        lastHeavyTick = now;
    }
}

// Turns an exitMark into a reset once the head has nothing pending, awaited or queued and its
// state is Empty or Stopped. Reset sets pendingReset, and a later scheduling turn sends it as
// ExitLayer because the mark is still set.
void GlyphonGraphics::ResetAfterWaiting() {
    std::vector<int32_t> noted;
    {
        std::lock_guard lock(m_mtxTables);
        for (size_t h = 0; h < m_vTables.size(); ++h) {
            const sHeadTable& table = m_vTables[h];
            if (table.exitMark && table.pendingReset == 0 && table.awaited.id == 0 && table.queue.empty()) {
                noted.push_back(static_cast<int32_t>(h));
            }
        }
    }
    if (noted.empty()) {
        return;
    }
    // The shared pointers keep a head alive if it is unregistered meanwhile. Reset takes the
    // head's lock and m_mtxTables, so it is called after both locks used here are released.
    std::vector<std::shared_ptr<GlyphonWrapper>> heads;
    {
        std::lock_guard lock(m_mtxHeads);
        for (const std::shared_ptr<GlyphonWrapper>& head : m_lstHeads) {
            const int32_t state = head->m_nState;
            if (std::find(noted.begin(), noted.end(), head->m_nId) != noted.end() &&
                (state == eDskEngine_Empty || state == eDskEngine_Stopped)) {
                heads.push_back(head);
            }
        }
    }
    for (const std::shared_ptr<GlyphonWrapper>& head : heads) {
        head->Reset();
        LogPrint(m_pLogger, eLogLevel_Log,
                 "WorkWithClients::Loop - Reset layer[%d] after waiting state changing (state=%d).\n",
                 head->m_nId, static_cast<int>(head->m_nState));
    }
}
