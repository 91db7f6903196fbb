// What the engine's messages do to the heads: its plain texts, its answers and status reports,
// its script commands and its request to reset the layers; and the answer time-outs.

#include <cstdlib>

#include "common/Logging.h"
#include "common/TextCase.h"
#include "graphics/GlyphonGraphics.h"
#include "graphics/GlyphonWrapper.h"

void GlyphonGraphics::OnEngineText(const std::string& text) {
    const sEngineText parsed = ClassifyEngineText(text);
    switch (parsed.kind) {
        case sEngineText::kVersion:
            if (!parsed.valid) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error,
                             "Glyphon use wrong protocol version '%s' => close connection\n", text.c_str());
                DropConnection();
                ClearLayers();
            }
            return;
        case sEngineText::kCheckAlive:
            SendText("IsAlive", false);
            return;
        case sEngineText::kTimeBase:
            if (parsed.valid) {
                const int64_t old = m_nTimeBase.exchange(parsed.value);
                DebugPrint("SetHnsTimeBase from %lld to %lld (diff=%lld)\n", static_cast<long long>(old),
                           static_cast<long long>(parsed.value), static_cast<long long>(parsed.value - old));
                return;
            }
            break;
        case sEngineText::kDelay:
            if (parsed.valid) {
                const int64_t old = m_nEngineDelay.exchange(parsed.value);
                const int64_t offset = m_nTimeOffset;
                const int64_t play = m_nPlayOffset;
                const int64_t sendDelay = play + offset - parsed.value;
                m_nSendDelay = sendDelay;
                DebugPrint("AAA: SetSendDelay for DSK %dms (diff=%d),  total=%dms  %lld-%lld+%lld\n",
                           RoundedMs(parsed.value), RoundedMs(parsed.value - old), RoundedMs(sendDelay),
                           static_cast<long long>(offset), static_cast<long long>(parsed.value),
                           static_cast<long long>(play));
                return;
            }
            break;
        case sEngineText::kUnknown:
            LogPrintUtf8(m_pLogger, eLogLevel_Warning, "Glyphon send wrong answer '%s'\n", text.c_str());
            return;
    }
    LogPrintUtf8(m_pLogger, eLogLevel_Warning, "Glyphon send wrong command '%s'\n", text.c_str());
}

void GlyphonGraphics::OnAnswer(const CCommandAnswer& answer) {
    const int32_t id = answer.GetId();
    const int32_t type = answer.GetType();
    const char* typeText = answer.m_strType.c_str();
    const char* idText = answer.m_strId.c_str();
    if (EqualsNoCase(answer.m_strStatus, "Error")) {
        const char* message = answer.m_strMessage.c_str();
        if (auto taken = TakeAwaitedCommand(id)) {
            auto& [command, head] = *taken;
            {
                std::lock_guard headLock(head->m_mtx);
                head->m_strLastError = answer.m_strMessage;
                head->m_nState = eDskEngine_Empty;
                std::lock_guard lock(m_mtxTables);
                if (static_cast<size_t>(head->m_nId) < m_vTables.size()) {
                    m_vTables[head->m_nId].error = true;
                }
            }
            const int32_t headId = head->m_nId;
            if (type != command.type) {
                LogPrint(m_pLogger, eLogLevel_Error,
                         "Internal error - last command type %d <> short ERROR answer type %d\n",
                         command.type, type);
            } else if (type == eCmd_DSK_Cue) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] error on Load, err_msg='%s'\n", headId,
                             message);
            } else if (type == eCmd_DSK_Play || type == eCmd_DSK_Continue || type == eCmd_DSK_Stop) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] error on command '%s', err_msg='%s'\n",
                             headId, typeText, message);
            } else if (type == eCmd_DSK_Eject || type == eCmd_ExitLayer) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] finish Eject with error message '%s'\n",
                             headId, message);
            } else if (type == eCmd_DSK_GetStatus) {
                LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] error without command, err_msg='%s'\n",
                             headId, message);
            } else {
                LogPrint(m_pLogger, eLogLevel_Error, "Layer[%d] ERROR - unknown short answer type %d !!!\n",
                         headId, type);
            }
            return;
        }
        if (answer.m_jsData.is_object()) {
            const auto layer = answer.m_jsData.find("layer_id");
            if (layer != answer.m_jsData.end() && layer->is_number_integer()) {
                const int64_t layerId = layer->get<int64_t>();
                if (layerId >= 1 && layerId <= INT32_MAX &&
                    SetLayerError(static_cast<int32_t>(layerId - 1), answer.m_strMessage)) {
                    LogPrintUtf8(m_pLogger, eLogLevel_Error,
                                 "Unexpected answer message for layer[%d] type='%s' id='%s' \n",
                                 static_cast<int>(layerId - 1), typeText, idText);
                }
                return;
            }
        }
        if (id != 0 && m_pLastIds) {
            for (size_t h = 0; h < m_pLastIds->size(); ++h) {
                if ((*m_pLastIds)[h] != id) {
                    continue;
                }
                if (SetLayerError(static_cast<int32_t>(h), answer.m_strMessage)) {
                    LogPrintUtf8(m_pLogger, eLogLevel_Error,
                                 "Layer[%d] goes to ERROR, last command type='%s' id='%s'\n",
                                 static_cast<int>(h), typeText, idText);
                }
                return;
            }
        }
        LogPrintUtf8(m_pLogger, eLogLevel_Error,
                     "Can't find caller info for short ERROR answer '%s' with id='%s'\n", typeText, idText);
        return;
    }
    if (!EqualsNoCase(answer.m_strStatus, "Ok")) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error, "Unknown answer result '%s' !!!\n",
                     answer.m_strStatus.c_str());
        return;
    }
    if (!answer.m_jsData.is_object()) {
        return;
    }
    auto taken = TakeAwaitedCommand(id);
    if (!taken) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error, "Can't find caller info for answer '%s' with id='%s'\n",
                     typeText, idText);
        return;
    }
    auto& [command, head] = *taken;
    if (type == eCmd_DSK_GetStatus) {
        {
            std::lock_guard lock(m_mtxTables);
            // A newer command of the head changes it anyway.
            if (static_cast<size_t>(head->m_nId) < m_vTables.size() &&
                !m_vTables[head->m_nId].queue.empty()) {
                return;
            }
        }
        std::lock_guard headLock(head->m_mtx);
        if (IsResetPending(head->m_nId)) {
            return;
        }
        UpdateLockedLayerStatus(*head, answer.m_jsData);
        return;
    }
    std::lock_guard headLock(head->m_mtx);
    ApplyOkAnswer(*head, type, command.type, answer.m_nElapsed);
}

void GlyphonGraphics::ApplyOkAnswer(GlyphonWrapper& head, int32_t type, int32_t awaitedType, int elapsed) {
    const int32_t headId = head.m_nId;
    if (type != awaitedType) {
        LogPrint(m_pLogger, eLogLevel_Error, "Internal error - last command type %d <> answer type %d\n",
                 awaitedType, type);
        return;
    }
    auto move = [&](int32_t from, int32_t to, const char* line) {
        const int32_t current = head.m_nState;
        if (current != from) {
            LogPrint(m_pLogger, eLogLevel_Error,
                     "UpdateLockedLayerState::Warning Layer[%d] error answer: cur_state=%d <> %d=old_state "
                     "=> skip "
                     "answer from Glyphon\n",
                     headId, current, from);
            return;
        }
        head.m_nState = to;
        head.m_strLastError.clear();
        LogPrint(m_pLogger, eLogLevel_Trace, line, headId, elapsed);
    };
    switch (type) {
        case eCmd_DSK_Cue:
            move(eDskEngine_CueSent, eDskEngine_Loaded, "Layer[%d] was loaded in %d ms\n");
            return;
        case eCmd_DSK_Play:
            move(eDskEngine_PlaySent, eDskEngine_Playing, "Layer[%d] was started in %d ms\n");
            return;
        case eCmd_DSK_Stop:
            move(eDskEngine_StopSent, eDskEngine_Stopped, "Layer[%d] was stopped in %d ms\n");
            return;
        case eCmd_DSK_Continue:
            LogPrint(m_pLogger, eLogLevel_Trace, "Layer[%d] finish event in %d ms\n", headId, elapsed);
            return;
        case eCmd_DSK_Eject:
        case eCmd_ExitLayer:
            // A load queued meanwhile keeps the head loading.
            if (head.m_nState != eDskEngine_CueSent) {
                head.m_nState = eDskEngine_Empty;
            }
            head.m_strLastError.clear();
            LogPrint(m_pLogger, eLogLevel_Trace, "Layer[%d] finish Eject in %d ms\n", headId, elapsed);
            return;
        default:
            LogPrint(m_pLogger, eLogLevel_Error, "Layer[%d] ERROR - unknown answer type %d !!!\n", headId,
                     type);
            return;
    }
}

void GlyphonGraphics::UpdateLockedLayerStatus(GlyphonWrapper& head, const nlohmann::json& data) {
    const int32_t state = head.m_nState;
    if (state == eDskEngine_Empty) {
        return;
    }
    const auto status = data.find("status");
    if (status == data.end() || !status->is_string()) {
        LogPrint(m_pLogger, eLogLevel_Error,
                 "UpdateLockedLayerStatus::ERROR - wrang Glyphon answer on DSK_GetStatus (no field 'status') "
                 "!!!\n");
        return;
    }
    const std::string text = status->get<std::string>();
    if (EqualsNoCase(text, "Error")) {
        const auto message = data.find("message");
        const std::string error =
            message != data.end() && message->is_string() ? message->get<std::string>() : "";
        LogPrintUtf8(m_pLogger, eLogLevel_Error,
                     "Layer[%d] generate error : change state from %d to '%s' with message '%s'\n",
                     head.m_nId, state, text.c_str(), error.c_str());
        head.m_strLastError = error;
        head.m_nState = eDskEngine_Empty;
        std::lock_guard lock(m_mtxTables);
        if (static_cast<size_t>(head.m_nId) < m_vTables.size()) {
            m_vTables[head.m_nId].error = true;
        }
    } else if (EqualsNoCase(text, "Idle")) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] himself ejected : change state from %d to '%s'\n",
                     head.m_nId, state, text.c_str());
        head.m_nState = eDskEngine_Empty;
        head.m_strLastError.clear();
    } else if ((state == eDskEngine_Playing || state == eDskEngine_StopSent) && !EqualsNoCase(text, "Play")) {
        LogPrintUtf8(m_pLogger, eLogLevel_Error, "Layer[%d] himself stopped : change state from %d to '%s'\n",
                     head.m_nId, state, text.c_str());
        head.m_nState = eDskEngine_Stopped;
    }
}

std::optional<std::pair<sGlyphonCommand, std::shared_ptr<GlyphonWrapper>>>
GlyphonGraphics::TakeAwaitedCommand(int32_t id) {
    sGlyphonCommand command;
    {
        std::lock_guard lock(m_mtxTables);
        bool found = false;
        for (sHeadTable& table : m_vTables) {
            if (table.awaited.id != 0 && table.awaited.id == id) {
                command = std::move(table.awaited);
                table.awaited = sGlyphonCommand{};
                found = true;
                break;
            }
        }
        if (!found) {
            return std::nullopt;
        }
    }
    std::shared_ptr<GlyphonWrapper> head = FindHead(command.layer_id - 1);
    if (!head) {
        LogPrint(m_pLogger, eLogLevel_Error, "Internal error - there is no layer with index = %d\n",
                 command.layer_id - 1);
        return std::nullopt;
    }
    return std::make_pair(std::move(command), std::move(head));
}

bool GlyphonGraphics::SetLayerError(int32_t headId, const std::string& text) {
    std::shared_ptr<GlyphonWrapper> head = FindHead(headId);
    if (!head) {
        return false;
    }
    std::lock_guard headLock(head->m_mtx);
    head->m_strLastError = text;
    head->m_nState = eDskEngine_Empty;
    std::lock_guard lock(m_mtxTables);
    if (static_cast<size_t>(headId) < m_vTables.size()) {
        m_vTables[headId].error = true;
    }
    return true;
}

bool GlyphonGraphics::CheckTimeouts(int32_t headId) {
    sGlyphonCommand command;
    {
        std::lock_guard lock(m_mtxTables);
        if (static_cast<size_t>(headId) >= m_vTables.size()) {
            return false;
        }
        command = std::move(m_vTables[headId].awaited);
        m_vTables[headId].awaited = sGlyphonCommand{};
    }
    if (!SetLayerError(headId, "Glyphon answer timeout")) {
        return false;
    }
    LogPrint(m_pLogger, eLogLevel_Error, "Layer[%d] timeout for answer on command #%d '%s'\n", headId,
             command.id, CommandTypeName(command.type).c_str());
    return true;
}

bool GlyphonGraphics::OnScriptCommand(const nlohmann::json& command) {
    const auto name = command.find("command");
    if (name == command.end() || !name->is_string()) {
        return false;
    }
    const std::string type = name->get<std::string>();
    if (EqualsNoCase(type, "Reset")) {
        ResetByEngine();
        return true;
    }
    const auto params = command.find("params");
    if (params == command.end() || !params->is_object()) {
        return false;
    }
    const auto layer = params->find("layer_id");
    if (layer == params->end()) {
        return false;
    }
    int64_t layerId = 0;
    if (layer->is_number_integer()) {
        layerId = layer->get<int64_t>();
    } else if (layer->is_string()) {
        layerId = std::strtoll(layer->get_ref<const std::string&>().c_str(), nullptr, 10);
    } else {
        return false;
    }
    size_t heads = 0;
    {
        std::lock_guard lock(m_mtxTables);
        heads = m_vTables.size();
    }
    if (layerId < 1 || static_cast<uint64_t>(layerId) > heads) {
        return false;
    }
    const int32_t id = NewGlyphonCommandId();
    return QueueCommand(BuildGlyphonCommand(id, type, *params), id, CommandTypeFromName(type),
                        static_cast<int32_t>(layerId), true);
}

void GlyphonGraphics::ResetByEngine() {
    std::string text = "Will Reset later:";
    std::vector<std::shared_ptr<GlyphonWrapper>> now;
    {
        std::lock_guard lock(m_mtxHeads);
        for (const std::shared_ptr<GlyphonWrapper>& head : m_lstHeads) {
            const int32_t headId = head->m_nId;
            {
                std::lock_guard tables(m_mtxTables);
                if (static_cast<size_t>(headId) < m_vTables.size() && m_vTables[headId].ignored) {
                    continue;
                }
            }
            int32_t decision = 0;
            switch (static_cast<int32_t>(head->m_nState)) {
                case eDskEngine_Empty:
                case eDskEngine_ResetPending:
                    decision = 2;
                    break;
                case eDskEngine_PlaySent:
                case eDskEngine_Playing:
                case eDskEngine_StopSent:
                    decision = m_nResetPlay;
                    break;
                default:
                    decision = m_nResetCue;
                    break;
            }
            if (decision == 2) {
                now.push_back(head);
            } else if (decision == 1) {
                std::lock_guard tables(m_mtxTables);
                if (static_cast<size_t>(headId) < m_vTables.size()) {
                    m_vTables[headId].exitMark = true;
                }
                text += " " + std::to_string(headId + 1);
            }
        }
    }
    text += "\nReset now:";
    for (const std::shared_ptr<GlyphonWrapper>& head : now) {
        {
            std::lock_guard tables(m_mtxTables);
            if (static_cast<size_t>(head->m_nId) < m_vTables.size()) {
                m_vTables[head->m_nId].exitMark = true;
            }
        }
        head->Reset();
        text += " " + std::to_string(head->m_nId + 1);
    }
    DebugPrint("%s\n", text.c_str());
    LogPrint(m_pLogger, eLogLevel_Log, "%s\n", text.c_str());
}
