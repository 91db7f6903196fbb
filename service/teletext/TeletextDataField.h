#pragma once
// The EN 300 472 teletext data field a frame carries: the data identifier, one 46-byte data
// unit per teletext line, and stuffing so that with a 45-byte PES header it fills whole
// 184-byte transport packet payloads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "teletext/TeletextPacket.h"

constexpr size_t kTeletextUnitBytes = 46;

size_t TeletextDataFieldSize(int units);
// Writes the identifier, each unit's id, length and line byte (from `lineBytes`), and stuffing.
void PrefillTeletextDataField(std::vector<uint8_t>& field, const std::vector<int32_t>& lineBytes);
void WriteTeletextUnit(std::vector<uint8_t>& field, int unit, const sTeletextPacketData& packet);
