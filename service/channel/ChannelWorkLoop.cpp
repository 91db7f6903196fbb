#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "channel/ChannelBox.h"
#include "common/Logging.h"
#include "protocol/CommandContext.h"
#include "protocol/CommandReader.h"

namespace {

constexpr int kReadCapacity = 262144;
constexpr size_t kMaxClients = 100;
constexpr int32_t kStatisticsPeriodMs = 60000;
constexpr int kIdleSleepMs = 10;
// Passes that fail one after the other before the channel gives up serving.
constexpr int kMaxFailedPasses = 100;

// Client ids are unique in the process, across channels.
std::atomic<int32_t> g_nextClientId{0};

bool IsStatusQuery(int type) {
    return type == eCmd_Player_GetStatus || type == eCmd_Recorder_GetStatus || type == eCmd_DSK_GetStatus;
}

}  // namespace

CClient4Player::CClient4Player(std::shared_ptr<ITcpReader> reader, int32_t id)
    : m_pReader(std::move(reader)), m_nId(id) {}

CClient4Player::~CClient4Player() {
    if (m_pReader) {
        m_pReader->Close();
    }
}

void CChannelBox::sStatistic::Add(int32_t value) {
    nMin = std::min(nMin, value);
    nMax = std::max(nMax, value);
    nSum += value;
    ++nCount;
}

void CChannelBox::OnNewClient(std::shared_ptr<ITcpReader> reader) {
    reader->SetTimeout(m_config.client_timeout_in_sec);
    std::lock_guard<std::mutex> lock(m_mtxClients);
    m_lstClients.push_back(std::make_shared<CClient4Player>(std::move(reader), g_nextClientId.fetch_add(1)));
}

void CChannelBox::WorkLoop(CChannelBox* channel) {
    // Nothing may leave the thread: an escaped exception would end the whole service.
    try {
        channel->RunWorkLoop();
    } catch (const std::exception& error) {
        LogPrint(channel->m_pLogger, eLogLevel_Error, "CChannelBox::WorkLoop ERROR - loop ended by: %s\n",
                 error.what());
    }
}

void CChannelBox::GetMainTitleTimes(int64_t& renderTime, int64_t& showTime) {
    renderTime = 0;
    showTime = 0;
    // Without Player1 the secondary player's output is the channel's clock; without either, none.
    const std::shared_ptr<IHBPlayer>& player = m_pIPlayer[0] ? m_pIPlayer[0] : m_pIPlayer[2];
    if (player) {
        player->GetTitleTimes(renderTime, showTime);
    }
}

void CChannelBox::ReadClients(std::vector<char>& buffer, CommandList& pending, int& sleepMs) {
    std::lock_guard<std::mutex> lock(m_mtxClients);
    for (const std::shared_ptr<CClient4Player>& listed : m_lstClients) {
        std::shared_ptr<CClient4Player> client = listed;
        if (!client->m_pReader) {
            continue;
        }
        const int n = client->m_pReader->Read(buffer.data(), kReadCapacity);
        if (n < 0) {
            client->m_pReader->Close();
            client->m_pReader.reset();
        } else if (n > 0) {
            sleepMs = 0;
            buffer[n] = 0;
            sCommandContext context;
            context.pathMedia = m_pathMedia;
            context.pathDsk = m_pathDsk;
            context.pathRec = m_pathRec;
            GetMainTitleTimes(context.nRenderTime, context.nShowTime);
            context.nTimeOffset = m_nNtpFraction;
            context.dFps = m_dFps;
            context.pLogger = m_pLogger;
            context.fnSystemTime = m_components.systemTime;
            try {
                ParseCommands(client->m_nId, buffer.data(), n, pending, context, client->m_framer);
            } catch (const std::system_error& error) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Unexpected error on parse '%s' ERROR=%d, %s\n",
                             buffer.data(), error.code().value(), error.what());
            } catch (const nlohmann::json::exception& error) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Unexpected error on parse JSON '%s' ERROR=%d, %s\n",
                             buffer.data(), error.id, error.what());
            } catch (const std::exception& error) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Unexpected error on parse '%s' ERROR=%d, %s\n",
                             buffer.data(), -1, error.what());
            }
        } else if (!client->m_pReader->IsOpen()) {
            client->m_pReader->Close();
            client->m_pReader.reset();
        }
    }
}

std::shared_ptr<CClient4Player> CChannelBox::FindClient(int32_t id) {
    std::lock_guard<std::mutex> lock(m_mtxClients);
    for (const std::shared_ptr<CClient4Player>& client : m_lstClients) {
        if (client->m_nId == id) {
            return client;
        }
    }
    return nullptr;
}

void CChannelBox::SendAnswers(CommandList& pending) {
    for (auto it = pending.begin(); it != pending.end();) {
        CPlayerCommand& command = **it;
        if (command.m_nStatus < eCmdStatus_Ok) {
            ++it;
            continue;
        }
        if (std::shared_ptr<CClient4Player> client = FindClient(command.m_nClientId)) {
            try {
                const std::string text = CompactDump(command.ToJson());
                if (!IsStatusQuery(command.m_nType)) {
                    LogPrintUtf8(m_pLogger, eLogLevel_Log, "Send to client answer as JSON : '%s'.\n",
                                 text.c_str());
                }
                if (std::shared_ptr<ITcpReader> reader = client->m_pReader) {
                    reader->Send(text.data(), static_cast<int>(text.size()));
                }
            } catch (const std::exception& error) {
                LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::SendAnswers ERROR on answer of '%s': %s\n",
                         command.m_strId.c_str(), error.what());
            }
        }
        it = pending.erase(it);
    }
}

void CChannelBox::MaintainClients(const CommandList& pending) {
    // The clients that still wait for an answer, in first-seen order.
    std::vector<int32_t> waiting;
    for (const std::unique_ptr<CPlayerCommand>& command : pending) {
        if (command->m_nStatus <= eCmdStatus_Accepted &&
            std::find(waiting.begin(), waiting.end(), command->m_nClientId) == waiting.end()) {
            waiting.push_back(command->m_nClientId);
        }
    }
    std::lock_guard<std::mutex> lock(m_mtxClients);
    m_lstClients.remove_if([](const std::shared_ptr<CClient4Player>& client) {
        return !client->m_pReader || !client->m_pReader->IsOpen();
    });
    for (const std::shared_ptr<CClient4Player>& client : m_lstClients) {
        if (std::find(waiting.begin(), waiting.end(), client->m_nId) != waiting.end()) {
            client->m_pReader->Touch();
        }
    }
    if (m_lstClients.size() <= kMaxClients) {
        return;
    }
    const uint32_t now = m_components.tick();
    // Among clients idle equally long, the one that came first goes.
    auto oldest = m_lstClients.end();
    uint32_t oldestIdle = 0;
    for (auto it = m_lstClients.begin(); it != m_lstClients.end(); ++it) {
        const uint32_t idle = (*it)->m_pReader->GetIdleTime(now);
        if (oldest == m_lstClients.end() || idle > oldestIdle) {
            oldestIdle = idle;
            oldest = it;
        }
    }
    (*oldest)->m_pReader->Close();
    (*oldest)->m_pReader.reset();
    m_lstClients.erase(oldest);
    // The count is that of the clients still waiting for answers, which tells whether the
    // eviction could have cost one of them its answer.
    LogPrint(m_pLogger, eLogLevel_Trace, "Remove oldest TCP/IP client, total_cnt=%d.\n",
             static_cast<int>(waiting.size()));
}

struct CChannelBox::sWorkState {
    std::vector<char> buffer = std::vector<char>(kReadCapacity + 1, 0);
    CommandList pending;
    PlayerTasks tasks;
    RecorderStates recorders;
    DskLayerStates dskState;
    sSubtitleRequest subtitle;
    std::array<sStatistic, 5> statistics;
    int32_t passes = 0;
    bool periodStarted = false;
    uint32_t periodStart = 0;
};

void CChannelBox::RunWorkLoop() {
    sWorkState state;
    int failedPasses = 0;
    while (!m_bStop) {
        int sleepMs = kIdleSleepMs;
        try {
            sleepMs = RunPass(state);
            failedPasses = 0;
        } catch (const std::exception& error) {
            ++failedPasses;
            LogPrint(m_pLogger, eLogLevel_Error,
                     "CChannelBox::WorkLoop ERROR - pass %d in a row failed: %s\n", failedPasses,
                     error.what());
        } catch (...) {
            ++failedPasses;
            LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::WorkLoop ERROR - pass %d in a row failed\n",
                     failedPasses);
        }
        // A pass can fail by chance (memory, a component's bad moment); one that keeps failing
        // means the channel cannot serve, and clients must see that rather than silence.
        if (failedPasses >= kMaxFailedPasses) {
            FailChannel();
            return;
        }
        if (sleepMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        }
    }
}

void CChannelBox::FailChannel() {
    LogPrint(m_pLogger, eLogLevel_Error,
             "CChannelBox::WorkLoop ERROR - %d passes in a row failed: channel '%s' stops serving and closes "
             "its port\n",
             kMaxFailedPasses, m_config.name.c_str());
    m_bFailed = true;
    if (m_pIListener) {
        m_pIListener->Stop();
    }
    std::lock_guard<std::mutex> lock(m_mtxClients);
    m_lstClients.clear();
}

int CChannelBox::RunPass(sWorkState& state) {
    const uint32_t t0 = m_components.tick();
    if (!state.periodStarted) {
        state.periodStart = t0;
        state.periodStarted = true;
    }
    int sleepMs = kIdleSleepMs;
    ReadClients(state.buffer, state.pending, sleepMs);
    const uint32_t t1 = m_components.tick();

    bool shortSleep = false;
    if (ProcessCommands(state.tasks, state.recorders, state.dskState, shortSleep, state.pending)) {
        sleepMs = 0;
    } else if (shortSleep && sleepMs > 1) {
        sleepMs = 1;
    }
    const uint32_t t2 = m_components.tick();

    try {
        if (Subtitle::Check(*this, state.subtitle, state.pending)) {
            sleepMs = 0;
        }
    } catch (const std::exception& error) {
        LogPrint(m_pLogger, eLogLevel_Error, "CChannelBox::WorkLoop ERROR in subtitle check: %s\n",
                 error.what());
    }
    const uint32_t t3 = m_components.tick();

    SendAnswers(state.pending);
    const uint32_t t4 = m_components.tick();

    MaintainClients(state.pending);
    const uint32_t t5 = m_components.tick();

    const uint32_t marks[] = {t0, t1, t2, t3, t4, t5};
    for (size_t i = 0; i < state.statistics.size(); ++i) {
        state.statistics[i].Add(static_cast<int32_t>(marks[i + 1] - marks[i]));
    }
    ++state.passes;
    if (static_cast<int32_t>(t5 - state.periodStart) > kStatisticsPeriodMs) {
        state.periodStart = t5;
        std::string text;
        for (size_t i = 0; i < state.statistics.size(); ++i) {
            sStatistic& s = state.statistics[i];
            char part[96];
            std::snprintf(part, sizeof part, "  ms%d=%d[%d..%d]", static_cast<int>(i + 1),
                          s.nCount ? s.nSum / s.nCount : 0, s.nMin, s.nMax);
            text += part;
            s = sStatistic{};
        }
        LogPrint(m_pLogger, eLogLevel_Trace, "---------- STATISTICs[%d]%s-------------\n", state.passes,
                 text.c_str());
        state.passes = 0;
    }
    return sleepMs;
}
