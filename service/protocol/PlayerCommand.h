#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/CommandNames.h"

// The base of every command: one request of one client, from parsing through dispatching to
// its answer.
class CPlayerCommand {
public:
    CPlayerCommand(int clientId, eCommandType type, std::string id, int target);
    virtual ~CPlayerCommand() = default;
    CPlayerCommand(const CPlayerCommand&) = delete;
    CPlayerCommand& operator=(const CPlayerCommand&) = delete;

    // The answer as a JSON object.
    virtual nlohmann::json ToJson() const;

    // Marks the command failed with the text its answer carries.
    void SetError(const std::string& message);

    int m_nClientId;
    int64_t m_nSerial;    // unique in the process, rising in the order commands are made
    int m_nProgress = 0;  // free for the handlers
    int m_nStatus = eCmdStatus_New;
    std::string m_strMessage;
    eCommandType m_nType;
    std::string m_strId;  // the request's "_id"
    int m_nTarget;        // player 0 to 3, kNoPlayer, or a recorder index

protected:
    // "_id", "type" and "status" (with "message" when the status is Error).
    nlohmann::json BaseAnswer() const;

private:
    static std::atomic<int64_t> s_nNextSerial;
};

using CommandSlot = std::unique_ptr<CPlayerCommand>;
using CommandList = std::list<std::unique_ptr<CPlayerCommand>>;

// A request the channel cannot carry out: answered at once with its message and the type text
// as the client sent it.
class CPlayerCommand_Unknown : public CPlayerCommand {
public:
    CPlayerCommand_Unknown(int clientId, std::string id, std::string receivedType, std::string errorText);
    nlohmann::json ToJson() const override;

    std::string m_strReceivedType;
    std::string m_strErrorText;
};

// The wire form of answers and the form of JSON in log lines: no indentation, keys sorted,
// non-ASCII as it stands. Text that is not UTF-8 (a file name from disk, say) is replaced
// rather than allowed to throw on the work thread.
std::string CompactDump(const nlohmann::json& value);

// Board times (since 1601) as the clients count them (since 1970); 0 stays 0.
int64_t BoardTimeToClient(int64_t boardTime);
