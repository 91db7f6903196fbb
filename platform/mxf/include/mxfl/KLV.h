// KLV coding: BER lengths and the key-length header of a triplet.
#pragma once

#include <cstdint>
#include <vector>

#include "mxfl/Types.h"

namespace mxfl {

// The RIP is written with a 4-byte BER length (0x83 + 3 bytes) so its overall length is fixed.
constexpr uint8_t kRIPLengthFieldSize = 4;

// Appends a BER length; `field_size` 0 picks the shortest long form (at least 4 bytes, as is usual in
// MXF), 1 the short form (length < 128), 2..9 a long form of that many bytes.
void AppendBER(std::vector<uint8_t>& out, uint64_t length, uint8_t field_size = 0);
// The size of a BER length as AppendBER writes it.
uint8_t BERSize(uint64_t length, uint8_t field_size = 0);
void AppendKL(std::vector<uint8_t>& out, const UL& key, uint64_t length, uint8_t field_size = 0);

// Decodes a BER length from bytes; answers the bytes used, 0 when the bytes end first, and throws
// MXFException for the indefinite form or a length of more than 8 bytes.
int DecodeBER(const uint8_t* data, size_t available, uint64_t* length);

// Whether a key is a KLV fill item (any registry version).
bool IsFillKey(const UL& key);

}  // namespace mxfl
