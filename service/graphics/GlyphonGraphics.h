#pragma once
// One channel's link to its graphics engine: the loopback listener the engine connects to, the
// loop thread that owns the connection (configuration line, reading and dispatching, scheduling
// the heads' commands one awaited answer at a time, answer time-outs) and the per-head tables.
//
// Locks, outermost first: head list, a head's own lock, then the connection lock or the table
// lock (innermost: nothing else is taken while one of them is held).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/ComPtr.h"
#include "graphics/GlyphonMessages.h"
#include "graphics/IDskPlayer.h"
#include "hbsdk/HBSdk.h"
#include "protocol/SystemClock.h"
#include "protocol/TcpListener.h"

class GlyphonWrapper;

// One command queued for a head or awaiting its answer.
struct sGlyphonCommand {
    int32_t layer_id = 0;  // head id + 1, as on the link
    int32_t id = 0;        // 0 in the awaited table: nothing awaited
    int32_t type = eCmd_Unknown;
    uint32_t tick = 0;  // when it was queued (or made by the loop)
    std::string text;
};

// What a record takes from its surroundings; tests step the tick and let the system choose the
// port.
struct sGlyphonLinkSettings {
    TickSource tick = SystemTickCount;
    // The engine of index i connects to basePort + i; 0 lets the system choose (see GetPort).
    uint16_t basePort = 5565;
};

// Made with std::make_shared: its heads and its listener reach it through weak pointers.
class GlyphonGraphics : public IGlyphonMessageHandler, public std::enable_shared_from_this<GlyphonGraphics> {
public:
    static constexpr int kEngineCount = 4;
    static constexpr uint32_t kAliveMs = 30000;
    static constexpr uint32_t kConnectionIdleSeconds = 3600;
    static constexpr int kReadSize = 4096;

    GlyphonGraphics(int engineIndex, sGlyphonLinkSettings settings = {});
    ~GlyphonGraphics() override;
    GlyphonGraphics(const GlyphonGraphics&) = delete;
    GlyphonGraphics& operator=(const GlyphonGraphics&) = delete;

    // Finds the programme title target and starts listening; false (logged) leaves the record
    // without title times, so that the next head tries again.
    bool Init(const sGlyphonInitValues& values, const std::shared_ptr<ILogger>& channelLogger);
    bool HasTitleTimes() const;
    void InitResetLayersInfo(const std::string& list, int32_t resetCue, int32_t resetPlay);
    // Sizes the tables to the heads registered now and starts the loop.
    void Start(int32_t programmeDelayMs);
    void Exit();
    std::shared_ptr<IDskPlayer> CreateWrapper(int layer, int head);

    // The listener's accept callback.
    void OnConnect(std::shared_ptr<ITcpReader> reader);
    bool SendText(const std::string& text, bool log);
    bool QueueCommand(std::string text, int32_t id, int32_t type, int32_t layerId, bool first);
    void ClearLayers();

    // The port the listener is bound to, 0 without one.
    uint16_t GetPort() const;
    // Waits until the loop has run `turns` whole turns more (bounded; false when the bound was
    // hit or the loop is not running). Tests use it to know that the loop saw a change.
    bool WaitForTurns(uint64_t turns);

    // Engine messages, on the loop thread.
    void ParseReceived(const char* bytes, size_t length, const std::vector<int32_t>& lastIds);
    void OnEngineText(const std::string& text) override;
    void OnAnswer(const CCommandAnswer& answer) override;
    bool OnScriptCommand(const nlohmann::json& command) override;

private:
    friend class GlyphonWrapper;

    struct sHeadTable {
        std::deque<sGlyphonCommand> queue;
        sGlyphonCommand awaited;
        int32_t pendingReset = 0;
        uint32_t resetTick = 0;
        bool error = false;
        bool exitMark = false;
        bool ignored = false;
    };

    // The loop and its parts.
    void Loop(int32_t heads, int32_t programmeDelayMs);
    bool Configure(int32_t heads, int32_t programmeDelayMs);
    void Schedule(std::vector<int32_t>& lastIds, std::vector<uint32_t>& deadlines, uint32_t& lastHeavyTick,
                  int& sleepMs);
    void SendScheduled(std::vector<sGlyphonCommand>& sendList, uint32_t now, std::vector<int32_t>& lastIds,
                       std::vector<uint32_t>& deadlines, uint32_t& lastHeavyTick, int& sleepMs);
    void CheckDeadlines(std::vector<int32_t>& lastIds, const std::vector<uint32_t>& deadlines,
                        uint32_t& lastHeavyTick);
    void ResetAfterWaiting();
    uint32_t QuietHeavyTick(uint32_t now) const;
    int32_t TimeoutSeconds(int32_t type) const;
    // Closes the connection the loop works on (not one that replaced it meanwhile).
    void DropConnection();

    // Answers and engine requests.
    std::optional<std::pair<sGlyphonCommand, std::shared_ptr<GlyphonWrapper>>> TakeAwaitedCommand(int32_t id);
    bool SetLayerError(int32_t headId, const std::string& text);
    bool CheckTimeouts(int32_t headId);
    void ResetByEngine();
    void UpdateLockedLayerStatus(GlyphonWrapper& head, const nlohmann::json& data);
    void ApplyOkAnswer(GlyphonWrapper& head, int32_t type, int32_t awaitedType, int elapsed);

    // Head operations (GlyphonWrapper forwards to these).
    std::shared_ptr<GlyphonWrapper> FindHead(int32_t headId);
    void Unregister(int32_t headId);
    int32_t GetHeadState(const GlyphonWrapper& head);
    int32_t Cue(GlyphonWrapper& head, const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& dskData);
    int32_t Show(GlyphonWrapper& head, int64_t time);
    int32_t Next(GlyphonWrapper& head, int64_t time, const std::string& triggerId);
    int32_t Hide(GlyphonWrapper& head, int64_t time);
    void ExitLayer(GlyphonWrapper& head);
    void ResetLayer(GlyphonWrapper& head);
    bool IsResetPending(int32_t headId);
    bool IsLayerCueing(int32_t headId);
    bool IsAlive() const;
    int64_t GetPlayTime(GlyphonWrapper& head);
    void SetTimeOffset(int64_t offset);
    void ClearErrorFlag(int32_t headId);

    // Times.
    // 100-ns units as whole milliseconds, rounded to the nearest.
    static int RoundedMs(int64_t units);
    int64_t GetNowTime(bool render);
    int64_t ToEngineTime(int64_t time);
    int32_t CheckStartTime(int64_t& time, const char* operation);
    std::string ShortCommand(int32_t id, const char* type, int32_t layerId) const;

    const int m_nEngineIndex;
    const sGlyphonLinkSettings m_settings;
    std::shared_ptr<ILogger> m_pLogger;

    // What the configuration line says.
    std::string m_strLogFolder;
    std::string m_strDirectory;
    std::string m_strBoard1;
    std::string m_strBoard2;
    int32_t m_nSplitOn = 0;
    int32_t m_nSplitZ = 1111;
    std::string m_strPreviewBoard;
    int32_t m_nPreviewLayer = 0;

    // Board.
    mutable std::mutex m_mtxTimes;  // innermost
    com::ComPtr<com::IUnknown> m_pRemoteTitleTarget;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_pTitleTimes;
    double m_dCounterRate = 25.0;

    // Connection.
    std::shared_ptr<ITcpListener> m_pListener;
    std::mutex m_mtxConnection;
    std::shared_ptr<ITcpReader> m_pReader;
    int32_t m_nConnectionState = 0;  // 0 none, 1 new, 2 taken up by the loop
    std::thread m_thread;
    std::atomic<bool> m_bLoopRunning{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<uint32_t> m_nLastReceiveTick;
    std::shared_ptr<ITcpReader> m_pLoopReader;         // loop thread only: the connection it works on
    GlyphonMessageCutter m_cutter;                     // loop thread only
    const std::vector<int32_t>* m_pLastIds = nullptr;  // loop thread only, while parsing

    // Wakes the loop early (stop, queued commands, a new connection) and counts its turns.
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
    bool m_bWake = false;
    uint64_t m_nTurns = 0;
    uint64_t m_nHurryUntil = 0;  // the loop does not sleep before this turn
    std::condition_variable m_cvTurn;

    // Heads.
    std::mutex m_mtxHeads;
    std::list<std::shared_ptr<GlyphonWrapper>> m_lstHeads;

    // Per-head tables.
    std::mutex m_mtxTables;
    std::vector<sHeadTable> m_vTables;

    // Timing, 100-ns units.
    std::atomic<int64_t> m_nTimeBase{0};
    std::atomic<int64_t> m_nTimeOffset{2000000};
    std::atomic<int64_t> m_nEngineDelay{4000000};
    std::atomic<int64_t> m_nPlayOffset{0};
    std::atomic<int64_t> m_nSendDelay{0};
    int64_t m_nMaxStartDelay = 0;

    // Time-outs.
    int32_t m_nCueAnswerTimeoutSec = 0;
    int32_t m_nAnswerTimeoutSec = 0;
    int32_t m_nCueMinGapMs = 0;
    int32_t m_nCueMaxGapMs = 0;

    int32_t m_nResetCue = 1;
    int32_t m_nResetPlay = 1;
};
