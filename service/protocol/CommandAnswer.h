#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/CommandNames.h"

class ILogger;

// An answer read back from a peer that speaks this protocol (the graphics engine).
class CCommandAnswer {
public:
    CCommandAnswer(std::string id, std::string type, std::string status);
    virtual ~CCommandAnswer() = default;

    // The id text as a decimal number, atol-style: 0 when it does not begin with one.
    int GetId() const;
    eCommandType GetType() const;

    std::string m_strId;
    std::string m_strType;
    std::string m_strStatus;
    std::string m_strMessage;
    nlohmann::json m_jsData;  // null unless the answer carried an object
    int m_nElapsed = 0;
};

// Empty when "_id", "type" or "status" is missing or the value is not an object. A required
// member of the wrong type raises nlohmann's type_error to the caller.
std::unique_ptr<CCommandAnswer> ParseCommandAnswer(const nlohmann::json& value,
                                                   const std::shared_ptr<ILogger>& logger);
