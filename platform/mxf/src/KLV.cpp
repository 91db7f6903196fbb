/*
 * Encodes and decodes the key and BER length that stand before an MXF value. A length below 0x80
 * can take a single byte; longer forms start with 0x80 plus the number of length bytes, most
 * significant first. AppendKL builds on AppendBER, which asks BERSize for the field width.
 */
#include "mxfl/KLV.h"

#include "mxfl/Exceptions.h"
#include "mxfl/Labels.h"

namespace mxfl {

uint8_t BERSize(uint64_t length, uint8_t field_size) {
    if (field_size != 0)
        return field_size;
    if (length < (uint64_t{1} << 24))
        return 4;
    return 9;
}

void AppendBER(std::vector<uint8_t>& out, uint64_t length, uint8_t field_size) {
    const uint8_t size = BERSize(length, field_size);
    if (size == 1) {
        if (length >= 0x80)
            throw MXFException("length does not fit a short BER form");
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    const int bytes = size - 1;
    // Shifting 64 bits by 64 is undefined, so 8 bytes skip the test; they hold any length.
    if (bytes < 8 && (length >> (bytes * 8)) != 0)
        throw MXFException("length does not fit the BER field");
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(length >> (i * 8)));
}

void AppendKL(std::vector<uint8_t>& out, const UL& key, uint64_t length, uint8_t field_size) {
    out.insert(out.end(), key.b.begin(), key.b.end());
    AppendBER(out, length, field_size);
}

// Returns the bytes consumed, or 0 if more data is needed: 83 00 12 34 gives 4 and length 0x1234.
int DecodeBER(const uint8_t* data, size_t available, uint64_t* length) {
    if (available < 1)
        return 0;
    const uint8_t first = data[0];
    if (first < 0x80) {
        *length = first;
        return 1;
    }
    const int bytes = first & 0x7f;
    if (bytes == 0)
        throw MXFException("indefinite BER length is not allowed");
    if (bytes > 8)
        throw MXFException("BER length of more than 8 bytes");
    if (available < static_cast<size_t>(1 + bytes))
        return 0;
    uint64_t value = 0;
    for (int i = 1; i <= bytes; ++i)
        value = (value << 8) | data[i];
    *length = value;
    return 1 + bytes;
}

bool IsFillKey(const UL& key) {
    // Some writers use the registry version 1 in the fill key, others 2.
    return key.PrefixMatches(keys::kFill, 16);
}

}  // namespace mxfl
