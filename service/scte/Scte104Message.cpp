#include "scte/Scte104Message.h"

#include <cstring>

namespace scte104 {

bool ValidateAlive(const uint8_t* m, size_t size) {
    return m && size >= kAliveSize && GetOpId(m) == kOpAliveRequest && GetMessageSize(m) == kAliveSize;
}

bool ValidateSplice(const uint8_t* m, size_t size) {
    if (!m || size < kSpliceSize || GetOpId(m) != kMultipleOperation || GetMessageSize(m) > size ||
        GetMessageSize(m) < kSpliceSize) {
        return false;
    }
    const size_t end = GetMessageSize(m);
    size_t offset = multiple::kFirstOp;
    for (uint8_t op = 0; op < multiple::GetNumOps(m); ++op) {
        if (offset + 4 > end) {
            return false;
        }
        const uint8_t* operation = m + offset;
        if (op == 0 && (multiple::GetOpId(operation) != kOpSpliceRequest ||
                        multiple::GetDataLength(operation) != kSpliceDataLength)) {
            return false;
        }
        offset += 4 + multiple::GetDataLength(operation);
        if (offset > end) {
            return false;
        }
    }
    return multiple::GetNumOps(m) >= 1 && offset == end;
}

size_t WriteAlive(uint8_t* out, size_t capacity, uint8_t messageNumber, uint32_t seconds,
                  uint32_t microseconds) {
    if (capacity < kAliveSize) {
        return 0;
    }
    SetOpId(out, kOpAliveRequest);
    SetMessageSize(out, kAliveSize);
    single::SetResult(out, 0xFFFF, 0xFFFF);
    single::SetHeader(out, messageNumber);
    alive::SetTime(out, seconds, microseconds);
    return kAliveSize;
}

size_t WriteSplice(uint8_t* out, size_t capacity, const sSpliceFields& fields) {
    const size_t textLength = fields.proprietaryText.size();
    if (textLength > kMaxProprietaryText) {
        return 0;
    }
    const size_t size = textLength == 0 ? kSpliceSize : kSpliceSize + kProprietaryHead + textLength + 1;
    if (capacity < size) {
        return 0;
    }
    SetOpId(out, kMultipleOperation);
    SetMessageSize(out, static_cast<uint16_t>(size));
    multiple::SetHeader(out, fields.messageNumber, textLength == 0 ? 1 : 2);
    uint8_t* op = out + multiple::kFirstOp;
    multiple::SetOp(op, kOpSpliceRequest, kSpliceDataLength);
    splice::Set(op + 4, fields.insertType, fields.eventId, fields.uniqueProgramId, fields.preRollMs,
                fields.breakTenths, fields.availNum, fields.availsExpected, fields.autoReturn);
    if (textLength != 0) {
        op = out + kSpliceSize;
        multiple::SetOp(op, kOpProprietary, static_cast<uint16_t>(textLength + 6));
        std::memcpy(op + 4, kProprietaryId.data(), kProprietaryId.size());
        op[8] = 1;  // proprietary_command
        std::memcpy(op + 9, fields.proprietaryText.data(), textLength);
        op[9 + textLength] = 0;
    }
    return size;
}

}  // namespace scte104
