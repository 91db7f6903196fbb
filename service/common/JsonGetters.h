#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Tolerant readers of one optional member of a JSON object. A member that is absent (or a
// value that is not an object) leaves the target untouched and gives false; a present member
// gives force || "the target changed". Numbers may also arrive as decimal texts. A member of a
// type the target cannot take raises nlohmann's type_error 302.
bool UpdateJsonInt(const nlohmann::json& value, const char* key, int32_t& target, bool force);
bool UpdateJsonUInt(const nlohmann::json& value, const char* key, uint32_t& target, bool force);
bool UpdateJsonUInt16(const nlohmann::json& value, const char* key, uint16_t& target, bool force);
bool UpdateJsonByte(const nlohmann::json& value, const char* key, uint8_t& target, bool force);
bool UpdateJsonUInt64(const nlohmann::json& value, const char* key, uint64_t& target, bool force);
// Times, marks and durations are kept signed (-1 has a meaning); the bits are those of the unsigned read.
bool UpdateJsonUInt64(const nlohmann::json& value, const char* key, int64_t& target, bool force);
bool UpdateJsonDouble(const nlohmann::json& value, const char* key, double& target, bool force);
bool UpdateJsonBool(const nlohmann::json& value, const char* key, bool& target, bool force);
bool UpdateJsonString(const nlohmann::json& value, const char* key, std::string& target, bool force);
// A dotted IPv4 text into host order with the first octet in the high byte; never raises.
bool UpdateJsonIPv4(const nlohmann::json& value, const char* key, uint32_t& target, bool force);

// The C library's atol as the protocol's clients know it: a 32-bit long, leading blanks and a
// sign, digits up to the first other character, 0 without digits; out-of-range texts saturate.
int32_t TextToInt32(const std::string& text);
// The same for a signed 64-bit number.
int64_t TextToInt64(const std::string& text);
