// Partition packs and the random index pack.
#pragma once

#include <cstdint>
#include <vector>

#include "mxfl/Types.h"

namespace mxfl {

enum class PartitionKind : uint8_t { Header = 0x02, Body = 0x03, Footer = 0x04 };
// Status byte: 01 open incomplete, 02 closed incomplete, 03 open complete, 04 closed complete.
enum class PartitionStatus : uint8_t {
    OpenIncomplete = 1,
    ClosedIncomplete = 2,
    OpenComplete = 3,
    ClosedComplete = 4
};

class Partition {
public:
    UL key;
    uint16_t majorVersion = 1;
    uint16_t minorVersion = 3;
    uint32_t kagSize = 1;
    uint64_t thisPartition = 0;
    uint64_t previousPartition = 0;
    uint64_t footerPartition = 0;
    uint64_t headerByteCount = 0;
    uint64_t indexByteCount = 0;
    uint32_t indexSID = 0;
    uint64_t bodyOffset = 0;
    uint32_t bodySID = 0;
    UL operationalPattern;
    std::vector<UL> essenceContainers;
    // Where the header metadata and the index segments of this partition begin, once a reader found them
    // (-1 until then).
    int64_t headerMarkInPos = -1;
    int64_t indexMarkInPos = -1;

    static bool IsPartitionPackKey(const UL& key);
    static UL MakeKey(PartitionKind kind, PartitionStatus status);
    // Parses a pack value; throws MXFException when it is malformed.
    static Partition Parse(const UL& key, const uint8_t* value, uint64_t size);
    std::vector<uint8_t> Serialize() const;

    PartitionKind kind() const { return static_cast<PartitionKind>(key.b[13]); }
    bool isHeader() const { return kind() == PartitionKind::Header; }
    bool isBody() const { return kind() == PartitionKind::Body; }
    bool isFooter() const { return kind() == PartitionKind::Footer; }
    bool isClosed() const { return key.b[14] == 0x02 || key.b[14] == 0x04; }
    bool isComplete() const { return key.b[14] == 0x03 || key.b[14] == 0x04; }
    void setStatus(PartitionStatus status) { key.b[14] = static_cast<uint8_t>(status); }

    // Equal in every pack field except the essence-container list, and in both mark-in positions.
    bool sameAs(const Partition& other) const;
};

struct RIPEntry {
    uint32_t bodySID = 0;
    uint64_t thisPartition = 0;
};

std::vector<uint8_t> SerializeRIP(const std::vector<RIPEntry>& entries);
// Parses a RIP value (entries then the 4-byte overall length); throws MXFException when malformed.
std::vector<RIPEntry> ParseRIP(const uint8_t* value, uint64_t size);

}  // namespace mxfl
