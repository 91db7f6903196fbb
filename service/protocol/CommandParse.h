#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/CommandContext.h"
#include "protocol/PlayerCommand.h"

// One parse operation in progress: what it was given and the common ways it ends (a refusal
// with its log line, or the command with its success line). Every way fills the slot.
class CCommandParse {
public:
    CCommandParse(CommandSlot& slot, int clientId, const std::string& id, const nlohmann::json& params,
                  const sCommandContext& context, const char* commandName);

    const nlohmann::json& Params() const { return m_params; }
    const sCommandContext& Context() const { return m_context; }
    int ClientId() const { return m_nClientId; }
    const std::string& Id() const { return m_strId; }
    const char* Name() const { return m_szName; }

    // A required key is missing: "All follow params must exist: " + list.
    void RefuseMissing(const char* keyList);
    // A value is out of range: "Wrong " + key.
    void RefuseWrong(const std::string& key);
    // Any other refusal; the caller has logged its own line.
    void Refuse(const std::string& message);
    // The command is made; level 0 writes no line.
    void Accept(std::unique_ptr<CPlayerCommand> command, unsigned level);

    // Aligns a requested time to the board's frame grid (see LogExtTime).
    void AlignTime(int64_t& time, const std::string& label) const;

    std::string ParamsText() const { return CompactDump(m_params); }

private:
    CommandSlot& m_slot;
    int m_nClientId;
    const std::string& m_strId;
    const nlohmann::json& m_params;
    const sCommandContext& m_context;
    const char* m_szName;
};

// Texts that name files must not carry a NUL: the name would end there when the file is
// opened, and the folder or extension the command forces would no longer apply.
bool HasNulByte(const std::string& text);
