#pragma once
// The two SCTE-104 messages the sender puts on the programme: the alive request (a
// single-operation message) and the splice request (a multiple-operation message with a
// splice_request_data operation and, with a text, a proprietary operation). Every field is
// a getter or a setter over the message bytes, big-endian; a message is checked once by its
// validate function before any getter is used on bytes from elsewhere.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scte104 {

inline constexpr uint16_t kOpAliveRequest = 0x0003;
inline constexpr uint16_t kOpSpliceRequest = 0x0101;
inline constexpr uint16_t kOpProprietary = 0x010C;
inline constexpr uint16_t kMultipleOperation = 0xFFFF;

inline constexpr size_t kAliveSize = 21;
inline constexpr size_t kSpliceSize = 30;  // one splice operation
inline constexpr size_t kSpliceDataLength = 14;
// The proprietary operation before its text: opID, data_length, proprietary_id, command;
// the text ends with a NUL byte.
inline constexpr size_t kProprietaryHead = 9;
inline constexpr std::string_view kProprietaryId = "QZLM";
inline constexpr size_t kMaxProprietaryText = 4095;
inline constexpr size_t kMaxMessageSize = kSpliceSize + kProprietaryHead + kMaxProprietaryText + 1;

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void SetU16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void SetU32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Both messages: the first field and the size.
inline uint16_t GetOpId(const uint8_t* m) {
    return GetU16(m);
}
inline void SetOpId(uint8_t* m, uint16_t id) {
    SetU16(m, id);
}
inline uint16_t GetMessageSize(const uint8_t* m) {
    return GetU16(m + 2);
}
inline void SetMessageSize(uint8_t* m, uint16_t size) {
    SetU16(m + 2, size);
}

// Single-operation message (the alive request).
namespace single {
inline void SetResult(uint8_t* m, uint16_t result, uint16_t extension) {
    SetU16(m + 4, result);
    SetU16(m + 6, extension);
}
inline uint8_t GetMessageNumber(const uint8_t* m) {
    return m[10];
}
inline void SetHeader(uint8_t* m, uint8_t messageNumber) {
    m[8] = 0;  // protocol_version
    m[9] = 0;  // AS_index
    m[10] = messageNumber;
    SetU16(m + 11, 0);  // DPI_PID_index
}
}  // namespace single

// The alive request's time: seconds and microseconds since 1980-01-06 00:00:00.
namespace alive {
inline uint32_t GetSeconds(const uint8_t* m) {
    return GetU32(m + 13);
}
inline uint32_t GetMicroseconds(const uint8_t* m) {
    return GetU32(m + 17);
}
inline void SetTime(uint8_t* m, uint32_t seconds, uint32_t microseconds) {
    SetU32(m + 13, seconds);
    SetU32(m + 17, microseconds);
}
}  // namespace alive

// Multiple-operation message.
namespace multiple {
inline uint8_t GetMessageNumber(const uint8_t* m) {
    return m[6];
}
inline uint8_t GetNumOps(const uint8_t* m) {
    return m[11];
}
inline void SetHeader(uint8_t* m, uint8_t messageNumber, uint8_t numOps) {
    m[4] = 0;  // protocol_version
    m[5] = 0;  // AS_index
    m[6] = messageNumber;
    SetU16(m + 7, 0);  // DPI_PID_index
    m[9] = 0;          // SCTE35_protocol_version
    m[10] = 0;         // timestamp: time_type 0, no time
    m[11] = numOps;
}
// The first operation starts after the header; an operation is opID, data_length, data.
inline constexpr size_t kFirstOp = 12;
inline uint16_t GetOpId(const uint8_t* op) {
    return GetU16(op);
}
inline uint16_t GetDataLength(const uint8_t* op) {
    return GetU16(op + 2);
}
inline void SetOp(uint8_t* op, uint16_t id, uint16_t dataLength) {
    SetU16(op, id);
    SetU16(op + 2, dataLength);
}
}  // namespace multiple

// splice_request_data, over the operation's data (after opID and data_length).
namespace splice {
inline constexpr uint8_t kStartNormal = 1;
inline constexpr uint8_t kStartImmediate = 2;
inline constexpr uint8_t kEndNormal = 3;
inline constexpr uint8_t kEndImmediate = 4;
inline constexpr uint8_t kCancel = 5;

inline uint8_t GetInsertType(const uint8_t* d) {
    return d[0];
}
inline uint32_t GetEventId(const uint8_t* d) {
    return GetU32(d + 1);
}
inline uint16_t GetUniqueProgramId(const uint8_t* d) {
    return GetU16(d + 5);
}
inline uint16_t GetPreRollTime(const uint8_t* d) {
    return GetU16(d + 7);
}
inline uint16_t GetBreakDuration(const uint8_t* d) {
    return GetU16(d + 9);
}
inline uint8_t GetAvailNum(const uint8_t* d) {
    return d[11];
}
inline uint8_t GetAvailsExpected(const uint8_t* d) {
    return d[12];
}
inline bool GetAutoReturn(const uint8_t* d) {
    return d[13] != 0;
}
inline void Set(uint8_t* d, uint8_t insertType, uint32_t eventId, uint16_t uniqueProgramId,
                uint16_t preRollMs, uint16_t breakTenths, uint8_t availNum, uint8_t availsExpected,
                bool autoReturn) {
    d[0] = insertType;
    SetU32(d + 1, eventId);
    SetU16(d + 5, uniqueProgramId);
    SetU16(d + 7, preRollMs);
    SetU16(d + 9, breakTenths);
    d[11] = availNum;
    d[12] = availsExpected;
    d[13] = autoReturn ? 1 : 0;
}
}  // namespace splice

// True when `size` bytes hold a whole alive request.
bool ValidateAlive(const uint8_t* m, size_t size);
// True when `size` bytes hold a whole splice request: its operations lie inside the message
// and the first is the splice operation.
bool ValidateSplice(const uint8_t* m, size_t size);

// The values of a splice request, as they go on the wire.
struct sSpliceFields {
    uint8_t messageNumber = 0;
    uint8_t insertType = splice::kCancel;
    uint32_t eventId = 0;
    uint16_t uniqueProgramId = 0;
    uint16_t preRollMs = 0;
    uint16_t breakTenths = 0;
    uint8_t availNum = 0;
    uint8_t availsExpected = 0;
    bool autoReturn = false;
    std::string_view proprietaryText;  // empty: no proprietary operation
};

// Write a message into `out` (of `capacity` bytes); the message size, or 0 when it does not fit.
size_t WriteAlive(uint8_t* out, size_t capacity, uint8_t messageNumber, uint32_t seconds,
                  uint32_t microseconds);
size_t WriteSplice(uint8_t* out, size_t capacity, const sSpliceFields& fields);

}  // namespace scte104
