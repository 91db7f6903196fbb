#pragma once
// One playout channel: builds its players, overlays, DSK heads, recorders, teletext and SCTE
// components and its TCP listener in a fixed order, runs the work thread that serves the
// automation clients, and takes everything down again in a fixed order.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/ChannelComponents.h"
#include "channel/ChannelConfig.h"
#include "channel/DskLayerState.h"
#include "channel/PlayerTask.h"
#include "channel/RecorderState.h"
#include "channel/SubtitleRequest.h"
#include "protocol/CommandFramer.h"
#include "protocol/PlayerCommand.h"
#include "protocol/TcpListener.h"
#include "protocol/TcpReader.h"

class ILogger;
class ILogOwner;
class CPlayerCommand_TimedMessage;
class CSystemCommand_GetInfo;

// One connected automation client.
class CClient4Player {
public:
    CClient4Player(std::shared_ptr<ITcpReader> reader, int32_t id);
    ~CClient4Player();
    CClient4Player(const CClient4Player&) = delete;
    CClient4Player& operator=(const CClient4Player&) = delete;

    std::shared_ptr<ITcpReader> m_pReader;  // empty once the connection is dropped
    const int32_t m_nId;
    // The unfinished request a read left behind, joined with the next read.
    CCommandFramer m_framer;
};

using PlayerTasks = std::array<sPlayerTask, kPlayerTaskCount>;
using RecorderStates = std::array<sRecorderState, kRecorderCount>;
using DskLayerStates = std::array<sDskLayerState, kDskHeadCount>;

class CChannelBox {
public:
    CChannelBox(int32_t index, const sChannelBoxConfig& config, sChannelComponents components = {});
    // Joins the work thread when Stop was not called.
    ~CChannelBox();
    CChannelBox(const CChannelBox&) = delete;
    CChannelBox& operator=(const CChannelBox&) = delete;

    // Builds every component and starts the work thread; on false the caller stops the channel.
    bool Init(ILogOwner& logOwner, const std::filesystem::path& logsFolder);
    // Stops the work thread and takes every component down; also after a failed Init.
    void Stop();

    // The listener's accept callback.
    void OnNewClient(std::shared_ptr<ITcpReader> reader);
    // True once the work loop gave up after passes that kept failing.
    bool HasFailed() const { return m_bFailed; }

    // One pass of the dispatcher; true when it did work. shortSleep is set when a pass waits for
    // a time close at hand.
    bool ProcessCommands(PlayerTasks& tasks, RecorderStates& recorders, DskLayerStates& dskState,
                         bool& shortSleep, CommandList& pending);

private:
    friend class Subtitle;
    friend class TeletextInserter;

    struct sStatistic {
        int32_t nMin = 2147483647;
        int32_t nMax = -2147483647;
        int32_t nSum = 0;
        int32_t nCount = 0;
        void Add(int32_t value);
    };

    // What the work loop keeps from one pass to the next.
    struct sWorkState;

    static void WorkLoop(CChannelBox* channel);
    void RunWorkLoop();
    // One pass; the milliseconds to sleep after it.
    int RunPass(sWorkState& state);
    // Stops serving: the port is closed and the clients dropped, so they see the channel gone.
    void FailChannel();
    void ReadClients(std::vector<char>& buffer, CommandList& pending, int& sleepMs);
    void SendAnswers(CommandList& pending);
    void MaintainClients(const CommandList& pending);
    std::shared_ptr<CClient4Player> FindClient(int32_t id);
    void GetMainTitleTimes(int64_t& renderTime, int64_t& showTime);

    // Init steps.
    bool InitPlayers(const std::shared_ptr<ILogger>& logger);
    void InitDelayLines(const std::shared_ptr<ILogger>& logger, int64_t& programmeDelay);
    bool InitDsk(const std::shared_ptr<ILogger>& logger, const std::filesystem::path& logsFolder);
    void ReadVideoFormat();
    bool InitRecorders(const std::shared_ptr<ILogger>& logger);
    bool InitSCTESenders(const std::shared_ptr<ILogger>& logger);
    void InitNtpFraction();
    void InitTimeOffsets(int64_t programmeDelay, int64_t& offset, int64_t& offset2);
    bool InitTeletextInserter(int64_t offset, int64_t offset2);

    // Live inputs, system information and timed messages.
    static void DetectLiveInputs(const std::shared_ptr<ILogger>& logger,
                                 const std::shared_ptr<IHBPreview>& preview,
                                 const std::shared_ptr<IHBPlayer>& player1,
                                 const std::shared_ptr<IHBPlayer>& player2);
    void OnGetInfo(CSystemCommand_GetInfo& command, CommandList& pending);
    void CheckCommandTime(CPlayerCommand_TimedMessage& message, CommandList& pending);
    std::string TimedMessageRefusal(const CPlayerCommand_TimedMessage& message) const;
    bool SendTimedMessage(CPlayerCommand_TimedMessage& message);

    // Dispatcher steps.
    void RouteNewCommand(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                         DskLayerStates& dskState, CommandList& pending);
    void RouteDskCommand(CPlayerCommand& command, DskLayerStates& dskState, CommandList& pending);
    void RouteRecorderCommand(CPlayerCommand& command, RecorderStates& recorders, CommandList& pending);
    void RoutePlayerCommand(CPlayerCommand& command, PlayerTasks& tasks, CommandList& pending);
    bool AdvanceCommand(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                        DskLayerStates& dskState, bool& shortSleep, CommandList& pending);
    bool AdvanceCueFile(CPlayerCommand& command, PlayerTasks& tasks);
    void AdvancePlayerHead(int record, PlayerTasks& tasks, bool& shortSleep);
    void CommitStart(int record, PlayerTasks& tasks, int64_t renderTime);
    void StopOtherMainPlayer(int player, PlayerTasks& tasks);
    void AdvancePlaying(int record, PlayerTasks& tasks, int64_t renderTime, int64_t cancelLead);
    void AdvancePaused(int record, PlayerTasks& tasks, int64_t renderTime, int64_t cancelLead);
    void SetPlayerState(int player, int32_t state, unsigned level, const char* format);
    bool SendAlives();

    // Player command handlers.
    void OnCancel(CPlayerCommand& command, PlayerTasks& tasks, RecorderStates& recorders,
                  DskLayerStates& dskState, CommandList& pending);
    void OnCueLive(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner, CommandList& pending);
    void OnCueFile(CPlayerCommand& command, sPlayerTask& task, CommandList& pending);
    void OnPlay(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner, CommandList& pending);
    void OnSetOutParams(CPlayerCommand& command, sPlayerTask& task, CommandList& pending);
    void OnStop(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner, CommandList& pending);
    void OnEject(CPlayerCommand& command, sPlayerTask& task, sPlayerTask* partner, CommandList& pending);
    void OnGetStatus(CPlayerCommand& command, sPlayerTask& task, CommandList& pending);
    void PlayCuedLive(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner, int64_t startTime,
                      int64_t fadeOutLead);
    void PlayCuedFile(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner, int64_t startTime,
                      double speed, int64_t fadeOutLead);
    void PlayBehindOtherHead(CPlayerCommand& command, sPlayerTask& task, sPlayerTask& partner, double speed,
                             int64_t fadeOutLead, int64_t markOutLength);

    // DSK layer handlers.
    void OnDskCue(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskPlay(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskContinue(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskStop(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskEject(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskGetStatus(CPlayerCommand& command, sDskLayerState& state, CommandList& pending);
    void OnDskReset(CPlayerCommand& command, DskLayerStates& dskState, CommandList& pending);
    bool AdvanceDskCommand(CPlayerCommand& command, DskLayerStates& dskState, bool& shortSleep,
                           CommandList& pending);
    void OnDskTest4ZETA(CPlayerCommand& command);
    // The overlay that serves the head's layer, empty for an engine head.
    std::shared_ptr<IFillKey> DskOverlay(int head) const;
    std::shared_ptr<IDskPlayer> DskEngineHead(int head) const;
    // The render and show times of the output the head keys over.
    int64_t DskRenderTime(int head) const;
    int64_t DskShowTime(int head) const;
    // The answer deadline of an accepted play, continue or stop for its action time.
    uint32_t DskActionDeadline(const CPlayerCommand& command, int head, int64_t actionTime);
    bool AdvanceDskOnOverlay(CPlayerCommand& command, int head, sDskLayerState& state, bool drivesHead,
                             bool& shortSleep);
    bool AdvanceDskOnEngine(CPlayerCommand& command, int head, sDskLayerState& state, bool drivesHead,
                            bool& shortSleep);

    // Recorder handlers.
    void OnRecCue(CPlayerCommand& command, sRecorderState& state, CommandList& pending);
    void OnRecStart(CPlayerCommand& command, sRecorderState& state, sRecorderState& other,
                    CommandList& pending);
    void OnRecStop(CPlayerCommand& command, sRecorderState& state, sRecorderState& other,
                   CommandList& pending);
    // Recorder_GetTime, Recorder_SetMode, Recorder_SetDuration and Recorder_GetStatus.
    void OnRecInline(CPlayerCommand& command, int recorder, RecorderStates& recorders, CommandList& pending);
    bool AdvanceRecorderCommand(CPlayerCommand& command, int recorder, RecorderStates& recorders,
                                bool& shortSleep, CommandList& pending);
    bool AdvanceRecorders(RecorderStates& recorders, bool& shortSleep);
    bool AdvanceRecorderStop(CPlayerCommand& command, int recorder, sRecorderState& state, bool& shortSleep);
    // Moves the other recorder's waiting split start to this recorder's planned end.
    void UpdateSplitTime(int recorder, sRecorderState& other, int otherRecorder);
    void WatchRecorder(int recorder, RecorderStates& recorders);
    void ReleaseFinishedDeadlocked();

    std::shared_ptr<ILogger> m_pLogger;
    int32_t m_nIndex;
    sChannelBoxConfig m_config;
    sChannelComponents m_components;
    double m_dFps = 25.0;
    int32_t m_nNtpFraction = 0;
    std::array<std::filesystem::path, 2> m_pathMedia;
    std::array<std::shared_ptr<IHBPlayer>, kPlayerCount> m_pIPlayer;
    std::shared_ptr<IHBPreview> m_pIPreview;
    std::vector<std::shared_ptr<IFillKey>> m_vDelayLines;
    std::vector<std::shared_ptr<IFillKey>> m_vDskOverlay;
    std::vector<std::string> m_vDskTask;
    std::array<std::shared_ptr<IProgramTimedSender>, 2> m_pISCTE;
    std::shared_ptr<ITeletextPlayer> m_pITTPlayer;
    std::shared_ptr<ITTGenerator> m_pITTGenerator;
    std::shared_ptr<ITTInserter> m_pITTInserter;  // keeps the inserter object until destruction
    std::array<std::shared_ptr<IDskPlayer>, kDskHeadCount> m_pIDsk;
    std::array<std::shared_ptr<IRecorder>, kRecorderCount> m_pIRecorder;
    std::list<std::shared_ptr<IRecorder>> m_lstDeadlocked;
    int32_t m_nDskLayerCnt = 0;
    std::filesystem::path m_pathDsk;
    std::filesystem::path m_pathRec;
    int32_t m_nLiveInputCnt = 0;
    int32_t m_nPgmDelayIdx = -1;
    int32_t m_nPgm2DelayIdx = -1;
    std::shared_ptr<ITcpListener> m_pIListener;
    std::array<int32_t, kPlayerCount> m_nPlayerState{};
    int32_t m_nSubtitleState = 0;
    int64_t m_nSubtitleTime = 0;
    int32_t m_nSubtitlePlayer = 3;
    std::mutex m_mtxClients;
    std::list<std::shared_ptr<CClient4Player>> m_lstClients;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFailed{false};
    std::array<int32_t, kPlayerCount> m_nLastState{};
    std::array<int32_t, kPlayerCount> m_nLastSource{-1, -1, -1};
};
