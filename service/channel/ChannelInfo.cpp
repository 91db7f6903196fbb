#include <algorithm>
#include <cwctype>

#include "channel/ChannelBox.h"
#include "channel/CommandErrors.h"
#include "common/Logging.h"
#include "common/TextConversion.h"
#include "common/TimeUnits.h"
#include "protocol/SystemCommands.h"
#include "protocol/TimedCommands.h"

namespace {

constexpr int64_t kMaxLead = 3000000000LL;  // a timed message may wait 300 s

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

bool StartsWithNoCase(const std::wstring& name, const std::wstring& prefix) {
    return name.size() >= prefix.size() && EqualNoCase(name.substr(0, prefix.size()), prefix);
}

}  // namespace

void CChannelBox::DetectLiveInputs(const std::shared_ptr<ILogger>& logger,
                                   const std::shared_ptr<IHBPreview>& preview,
                                   const std::shared_ptr<IHBPlayer>& player1,
                                   const std::shared_ptr<IHBPlayer>& player2) {
    std::vector<std::vector<std::wstring>> lists;
    if (preview) {
        lists.push_back(preview->GetLiveInputs());
    }
    for (const std::shared_ptr<IHBPlayer>& player : {player1, player2}) {
        if (player) {
            lists.push_back(player->GetLiveInputs());
        }
    }
    if (lists.size() < 2) {
        return;
    }
    // Boards name their inputs "Live ..." or "Line ..."; other regions are no inputs then.
    auto anyStartsWith = [&](const wchar_t* prefix) {
        return std::any_of(lists.begin(), lists.end(), [&](const std::vector<std::wstring>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const std::wstring& name) { return StartsWithNoCase(name, prefix); });
        });
    };
    const wchar_t* prefix = anyStartsWith(L"live") ? L"live" : anyStartsWith(L"line") ? L"line" : L"";
    std::vector<std::wstring> common;
    for (const std::wstring& candidate : lists.front()) {
        if (!StartsWithNoCase(candidate, prefix)) {
            continue;
        }
        const bool inEvery =
            std::all_of(lists.begin() + 1, lists.end(), [&](const std::vector<std::wstring>& list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const std::wstring& name) { return EqualNoCase(name, candidate); });
            });
        if (inEvery) {
            common.push_back(candidate);
        }
    }
    std::sort(common.begin(), common.end());
    if (!common.empty()) {
        DebugPrint("----- Detected %d live inputs: -----\n", static_cast<int>(common.size()));
        for (size_t i = 0; i < common.size(); ++i) {
            DebugPrintUtf8("    LIVE_INPUT[%d]='%s'\n", static_cast<int>(i), WideToUtf8(common[i]).c_str());
        }
    } else {
        LogPrint(logger, eLogLevel_Warning, "----- No one live input !!! -----\n");
    }
    if (preview) {
        preview->SetLiveInputs(common);
    }
    for (const std::shared_ptr<IHBPlayer>& player : {player1, player2}) {
        if (player) {
            player->SetLiveInputs(common);
        }
    }
}

void CChannelBox::OnGetInfo(CSystemCommand_GetInfo& command, CommandList&) {
    static constexpr const char* kPortNames[kPlayerCount] = {"Player1", "Player2", "PlayerS"};
    static constexpr int kHeadCounts[kPlayerCount] = {1, 1, 2};
    for (int p = 0; p < kPlayerCount; ++p) {
        if (m_pIPlayer[p]) {
            command.m_jsPlaybackPorts.push_back(
                {{"port_id", kPortNames[p]}, {"heads_count", kHeadCounts[p]}});
        }
    }
    // The two recorder objects form one recording port with two heads.
    command.m_jsRecordingPorts.push_back({{"port_id", "Rec1"}, {"heads_count", 2}});
    command.m_nDskCount = m_nDskLayerCnt;
    command.m_nSourceCount = m_nLiveInputCnt;
    command.m_nStatus = eCmdStatus_Ok;
}

// A message that cannot be carried out on this channel whatever its time: a client hears why at
// once, not "Ok" or an error minutes later when its time comes.
std::string CChannelBox::TimedMessageRefusal(const CPlayerCommand_TimedMessage& message) const {
    switch (message.m_nType) {
        case eCmd_Audio_SetAC3Profile:
            return kAC3ProfileUnsupported;
        case eCmd_Audio_SetRouteProfile:
            if (m_nPgmDelayIdx == -1 && m_nPgm2DelayIdx == -1) {
                return "No programme delay line to route the audio (PGM_delay_ms not set)";
            }
            return {};
        default:
            return {};
    }
}

void CChannelBox::CheckCommandTime(CPlayerCommand_TimedMessage& message, CommandList& pending) {
    if (const std::string refusal = TimedMessageRefusal(message); !refusal.empty()) {
        message.SetError(refusal);
        LogPrint(m_pLogger, eLogLevel_Error, "Command %s refused: %s\n", TimedCommandName(message.m_nType),
                 refusal.c_str());
        return;
    }
    const int64_t now = m_pISCTE[0]->GetRenderTime();
    const int64_t time = message.m_nTime;
    const int64_t allowedDelay = static_cast<int64_t>(m_config.delay4play_in_sec) * kHnsPerSecond;
    if (now > time + allowedDelay) {
        Refuse(message, eCmdErr_TimeFinished);
        LogPrint(m_pLogger, eLogLevel_Error, "Command %s is too late : delay=%dms > %dsec\n",
                 TimedCommandName(message.m_nType), static_cast<int>(HnsToMs(now - time)),
                 static_cast<int>(m_config.delay4play_in_sec));
        return;
    }
    if (time > now + kMaxLead) {
        Refuse(message, eCmdErr_TimeInFuture);
        LogPrint(m_pLogger, eLogLevel_Error, "Command %s is too early: delay %dsec\n",
                 TimedCommandName(message.m_nType), static_cast<int>((time - now) / kHnsPerSecond));
        return;
    }
    message.m_nState = eTimedMessage_Waiting;
    message.m_nStatus = eCmdStatus_Accepted;
    // The newest message for a time replaces the waiting one. Only accepted ones wait: a new one
    // behind this in the list replaces this in turn, and an ended one keeps its answer.
    for (const std::unique_ptr<CPlayerCommand>& other : pending) {
        if (other.get() == &message || other->m_nType != message.m_nType ||
            other->m_nStatus != eCmdStatus_Accepted || other->m_strId == message.m_strId) {
            continue;
        }
        auto& waiting = static_cast<CPlayerCommand_TimedMessage&>(*other);
        if (waiting.m_nTime == time) {
            waiting.m_nStatus = eCmdStatus_Cancelled;
            message.m_nState = waiting.m_nState;
        }
    }
}

bool CChannelBox::SendTimedMessage(CPlayerCommand_TimedMessage& message) {
    const int64_t time = message.m_nTime;
    // The second programme gets the message too, before the first whose answer counts.
    auto onSenders = [&](auto&& send) {
        if (m_pISCTE[1]) {
            send(*m_pISCTE[1]);
        }
        return send(*m_pISCTE[0]);
    };
    switch (message.m_nType) {
        case eCmd_SCTE_SetMessage: {
            const sSpliceRecord& splice = static_cast<CPlayerCommand_SCTESetMessage&>(message).m_splice;
            return onSenders([&](IProgramTimedSender& s) { return s.SpliceRequest(splice, time); });
        }
        case eCmd_Audio_SetNormProfile: {
            const std::string& name = static_cast<CPlayerCommand_AudioProfile&>(message).m_strProfileName;
            return onSenders([&](IProgramTimedSender& s) { return s.SetNormProfile(name, time); });
        }
        case eCmd_Audio_SetAC3Profile: {
            const std::string& name = static_cast<CPlayerCommand_AudioProfile&>(message).m_strProfileName;
            return onSenders([&](IProgramTimedSender& s) { return s.SetAC3Profile(name, time); });
        }
        case eCmd_Audio_SetRouteProfile: {
            const std::string& name = static_cast<CPlayerCommand_AudioProfile&>(message).m_strProfileName;
            bool ok = true;
            for (int32_t index : {m_nPgmDelayIdx, m_nPgm2DelayIdx}) {
                if (index != -1) {
                    ok = m_vDelayLines[index]->SetAudioRoute(name, time) && ok;
                }
            }
            return ok;
        }
        default:
            return false;
    }
}
