#pragma once
// Pieces of MPEG transport stream handling that the muxer does not do for the board's outputs:
// sections of a PID of our own cut into packets, the programme map told of that PID, and the
// presentation time read back from a PES header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace hbsdk {

constexpr size_t kTsPacketSize = 188;

uint16_t PidOf(const uint8_t* packet);
bool StartsPayload(const uint8_t* packet);

// Cuts sections into the transport packets of one PID, counting its continuity.
class SectionPacketizer {
public:
    explicit SectionPacketizer(uint16_t pid) : m_pid(pid) {}
    std::vector<uint8_t> Packets(const std::vector<uint8_t>& section);

private:
    uint16_t m_pid;
    uint8_t m_continuity = 0;
};

// Adds an SCTE-35 elementary stream on `cuePid` (stream type 0x86, the "CUEI" registration for
// the programme) to a programme map section that starts in `packet`. False when the packet holds
// no whole programme map or no room is left in it; the packet is then unchanged.
bool AddCueStreamToProgramMap(uint8_t* packet, uint16_t cuePid);

// The PTS of the PES packet that starts in `packet`, if it carries one.
std::optional<int64_t> PesPresentationTime(const uint8_t* packet);

}  // namespace hbsdk
