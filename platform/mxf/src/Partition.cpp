#include "mxfl/Partition.h"

#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"

namespace mxfl {
namespace {
constexpr uint64_t kFixedPackSize = 88;
constexpr uint32_t kMaxEssenceContainers = 1024;
}  // namespace

bool Partition::IsPartitionPackKey(const UL& key) {
    return key.PrefixMatches(keys::kPartitionPackPrefix, 13) && key.b[13] >= 0x02 && key.b[13] <= 0x04 &&
           key.b[14] >= 0x01 && key.b[14] <= 0x04 && key.b[15] == 0x00;
}

UL Partition::MakeKey(PartitionKind kind, PartitionStatus status) {
    UL key = keys::kPartitionPackPrefix;
    key.b[13] = static_cast<uint8_t>(kind);
    key.b[14] = static_cast<uint8_t>(status);
    return key;
}

Partition Partition::Parse(const UL& key, const uint8_t* value, uint64_t size) {
    if (!IsPartitionPackKey(key))
        throw MXFException("not a partition pack key");
    if (size < kFixedPackSize + 8)
        throw MXFException("partition pack too short");
    Partition pack;
    pack.key = key;
    pack.majorVersion = GetU16(value);
    pack.minorVersion = GetU16(value + 2);
    pack.kagSize = GetU32(value + 4);
    pack.thisPartition = GetU64(value + 8);
    pack.previousPartition = GetU64(value + 16);
    pack.footerPartition = GetU64(value + 24);
    pack.headerByteCount = GetU64(value + 32);
    pack.indexByteCount = GetU64(value + 40);
    pack.indexSID = GetU32(value + 48);
    pack.bodyOffset = GetU64(value + 52);
    pack.bodySID = GetU32(value + 60);
    std::copy(value + 64, value + 80, pack.operationalPattern.b.begin());
    const uint32_t count = GetU32(value + 80);
    const uint32_t element_size = GetU32(value + 84);
    if (count > 0) {
        if (element_size != 16 || count > kMaxEssenceContainers ||
            uint64_t{count} * 16 > size - kFixedPackSize) {
            throw MXFException("invalid essence container batch in partition pack");
        }
        pack.essenceContainers.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            std::copy(value + 88 + i * 16, value + 104 + i * 16, pack.essenceContainers[i].b.begin());
        }
    }
    return pack;
}

std::vector<uint8_t> Partition::Serialize() const {
    ByteWriter out;
    out.U16(majorVersion);
    out.U16(minorVersion);
    out.U32(kagSize);
    out.U64(thisPartition);
    out.U64(previousPartition);
    out.U64(footerPartition);
    out.U64(headerByteCount);
    out.U64(indexByteCount);
    out.U32(indexSID);
    out.U64(bodyOffset);
    out.U32(bodySID);
    out.Raw(operationalPattern.b.data(), 16);
    out.U32(static_cast<uint32_t>(essenceContainers.size()));
    out.U32(16);
    for (const UL& label : essenceContainers)
        out.Raw(label.b.data(), 16);
    return out.Bytes();
}

bool Partition::sameAs(const Partition& other) const {
    return key == other.key && majorVersion == other.majorVersion && minorVersion == other.minorVersion &&
           kagSize == other.kagSize && thisPartition == other.thisPartition &&
           previousPartition == other.previousPartition && footerPartition == other.footerPartition &&
           headerByteCount == other.headerByteCount && indexByteCount == other.indexByteCount &&
           indexSID == other.indexSID && bodyOffset == other.bodyOffset && bodySID == other.bodySID &&
           operationalPattern == other.operationalPattern && headerMarkInPos == other.headerMarkInPos &&
           indexMarkInPos == other.indexMarkInPos;
}

std::vector<uint8_t> SerializeRIP(const std::vector<RIPEntry>& entries) {
    ByteWriter out;
    for (const RIPEntry& entry : entries) {
        out.U32(entry.bodySID);
        out.U64(entry.thisPartition);
    }
    // The overall length counts the key, the 4-byte BER length and the value.
    const uint64_t value_size = out.Size() + 4;
    out.U32(static_cast<uint32_t>(16 + kRIPLengthFieldSize + value_size));
    return out.Bytes();
}

std::vector<RIPEntry> ParseRIP(const uint8_t* value, uint64_t size) {
    if (size < 4 || (size - 4) % 12 != 0)
        throw MXFException("invalid random index pack size");
    std::vector<RIPEntry> entries((size - 4) / 12);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].bodySID = GetU32(value + i * 12);
        entries[i].thisPartition = GetU64(value + i * 12 + 4);
    }
    return entries;
}

}  // namespace mxfl
