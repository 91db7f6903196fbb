/*
 * Lays out a data field once with its fixed bytes and then overwrites the packet bytes one unit at
 * a time, so the prefill must come first.
 */
#include "teletext/TeletextDataField.h"

#include <algorithm>

namespace {
constexpr uint8_t kDataIdentifier = 0x10;
constexpr uint8_t kUnitIdTeletext = 0x02;
constexpr uint8_t kUnitLength = 0x2C;
constexpr uint8_t kStuffing = 0xFF;
constexpr size_t kPayloadBytes = 184;
constexpr size_t kPesHeaderBytes = 45;
}  // namespace

size_t TeletextDataFieldSize(int units) {
    const size_t count = units < 0 ? 0 : static_cast<size_t>(units);
    // 229 is 45 for the header, 1 for the identifier and 183 to round up: 3 units give 367 / 184 =
    // 1 payload, so 184 - 45 = 139 bytes.
    return ((kTeletextUnitBytes * count + 229) / kPayloadBytes) * kPayloadBytes - kPesHeaderBytes;
}

void PrefillTeletextDataField(std::vector<uint8_t>& field, const std::vector<int32_t>& lineBytes) {
    field.assign(TeletextDataFieldSize(static_cast<int>(lineBytes.size())), kStuffing);
    field[0] = kDataIdentifier;
    for (size_t unit = 0; unit < lineBytes.size(); ++unit) {
        uint8_t* at = field.data() + 1 + kTeletextUnitBytes * unit;
        at[0] = kUnitIdTeletext;
        at[1] = kUnitLength;
        at[2] = static_cast<uint8_t>(lineBytes[unit]);
    }
}

void WriteTeletextUnit(std::vector<uint8_t>& field, int unit, const sTeletextPacketData& packet) {
    // Skips the identifier and the unit's three prefilled bytes, 1 + 3 = 4.
    uint8_t* at = field.data() + 4 + kTeletextUnitBytes * static_cast<size_t>(unit);
    std::copy(packet.bytes.begin(), packet.bytes.end(), at);
}
