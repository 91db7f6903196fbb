// Big-endian field accessors over byte pointers: every MXF number is stored this way.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mxfl {

// Integers are put together and split by shifts, most significant byte first, so results don't
// depend on host byte order or pointer alignment. ByteWriter encodes through the Put functions
// into a small local array, then appends that to its one vector. No accessor checks bounds: the
// caller guarantees the 2, 4 or 8 bytes.
inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t* p) {
    // Widening to unsigned comes first, since a byte of 0x80 or more promoted to int would shift
    // into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t GetU64(const uint8_t* p) {
    return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4);
}
inline int32_t GetI32(const uint8_t* p) {
    // Two's complement: FF FF FF FE gives -2.
    return static_cast<int32_t>(GetU32(p));
}
inline int64_t GetI64(const uint8_t* p) {
    return static_cast<int64_t>(GetU64(p));
}

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, static_cast<uint32_t>(v >> 32));
    PutU32(p + 4, static_cast<uint32_t>(v));
}

// A growing big-endian byte buffer for building packs and sets.
class ByteWriter {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        uint8_t b[2];
        PutU16(b, v);
        Raw(b, 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        PutU32(b, v);
        Raw(b, 4);
    }
    void U64(uint64_t v) {
        uint8_t b[8];
        PutU64(b, v);
        Raw(b, 8);
    }
    // The range must not lie in this writer's own buffer, which vector insertion forbids.
    void Raw(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    void Raw(const std::vector<uint8_t>& data) { Raw(data.data(), data.size()); }
    void Zeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    size_t Size() const { return bytes_.size(); }
    // Unchecked; an append that reallocates invalidates the pointer.
    uint8_t* At(size_t offset) { return bytes_.data() + offset; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t>& Bytes() { return bytes_; }
    void Clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace mxfl
