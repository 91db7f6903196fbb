#include "TransportPackets.h"

#include <algorithm>
#include <cstring>

#include "Scte35Cues.h"

namespace hbsdk {

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint8_t kProgramMapTable = 0x02;
constexpr uint8_t kScte35StreamType = 0x86;

// Where the payload of a packet begins, past its adaptation field; 0 without a payload.
size_t PayloadOffset(const uint8_t* packet) {
    const uint8_t control = (packet[3] >> 4) & 3;
    if (!(control & 1)) {
        return 0;
    }
    size_t offset = 4;
    if (control & 2) {
        offset += 1 + packet[4];
    }
    return offset < kTsPacketSize ? offset : 0;
}

}  // namespace

uint16_t PidOf(const uint8_t* packet) {
    return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}

bool StartsPayload(const uint8_t* packet) {
    return packet[0] == kSyncByte && (packet[1] & 0x40);
}

std::vector<uint8_t> SectionPacketizer::Packets(const std::vector<uint8_t>& section) {
    std::vector<uint8_t> packets;
    size_t sent = 0;
    bool first = true;
    while (sent < section.size()) {
        uint8_t packet[kTsPacketSize];
        std::memset(packet, 0xFF, sizeof packet);
        packet[0] = kSyncByte;
        packet[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (m_pid >> 8));
        packet[2] = static_cast<uint8_t>(m_pid);
        packet[3] = static_cast<uint8_t>(0x10 | m_continuity);
        m_continuity = (m_continuity + 1) & 0xF;
        size_t at = 4;
        if (first) {
            packet[at++] = 0;  // pointer_field: the section starts at once
        }
        const size_t count = std::min(section.size() - sent, kTsPacketSize - at);
        std::memcpy(packet + at, section.data() + sent, count);
        sent += count;
        first = false;
        packets.insert(packets.end(), packet, packet + kTsPacketSize);
    }
    return packets;
}

bool AddCueStreamToProgramMap(uint8_t* packet, uint16_t cuePid) {
    if (!StartsPayload(packet)) {
        return false;
    }
    const size_t payload = PayloadOffset(packet);
    if (payload == 0) {
        return false;
    }
    const size_t start = payload + 1 + packet[payload];  // past the pointer field
    if (start + 12 > kTsPacketSize || packet[start] != kProgramMapTable) {
        return false;
    }
    const size_t sectionLength = static_cast<size_t>(((packet[start + 1] & 0x0F) << 8) | packet[start + 2]);
    const size_t end = start + 3 + sectionLength;  // one past the CRC
    const size_t programInfoLength =
        static_cast<size_t>(((packet[start + 10] & 0x0F) << 8) | packet[start + 11]);
    const size_t programInfoEnd = start + 12 + programInfoLength;
    // The registration says whose cues these are; the stream entry carries a cue identifier
    // descriptor for every kind of command.
    const uint8_t registration[] = {0x05, 0x04, 'C', 'U', 'E', 'I'};
    const uint8_t stream[] = {kScte35StreamType,
                              static_cast<uint8_t>(0xE0 | (cuePid >> 8)),
                              static_cast<uint8_t>(cuePid),
                              0xF0,
                              0x03,
                              0x8A,
                              0x01,
                              0x01};
    const size_t added = sizeof registration + sizeof stream;
    if (sectionLength < 13 || end > kTsPacketSize || programInfoEnd > end - 4 ||
        end + added > kTsPacketSize) {
        return false;
    }
    std::vector<uint8_t> section(packet + start, packet + end - 4);
    const size_t infoAt = programInfoEnd - start;
    section.insert(section.begin() + static_cast<std::ptrdiff_t>(infoAt), registration,
                   registration + sizeof registration);
    section.insert(section.end(), stream, stream + sizeof stream);
    const size_t newLength = sectionLength + added;
    section[1] = static_cast<uint8_t>((section[1] & 0xF0) | (newLength >> 8));
    section[2] = static_cast<uint8_t>(newLength);
    const size_t newInfoLength = programInfoLength + sizeof registration;
    section[10] = static_cast<uint8_t>((section[10] & 0xF0) | (newInfoLength >> 8));
    section[11] = static_cast<uint8_t>(newInfoLength);
    const uint32_t crc = Crc32Mpeg(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        section.push_back(static_cast<uint8_t>(crc >> shift));
    }
    std::memcpy(packet + start, section.data(), section.size());
    std::memset(packet + start + section.size(), 0xFF, kTsPacketSize - start - section.size());
    return true;
}

std::optional<int64_t> PesPresentationTime(const uint8_t* packet) {
    if (!StartsPayload(packet)) {
        return std::nullopt;
    }
    const size_t at = PayloadOffset(packet);
    if (at == 0 || at + 14 > kTsPacketSize) {
        return std::nullopt;
    }
    const uint8_t* pes = packet + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) {
        return std::nullopt;
    }
    const uint8_t* pts = pes + 9;
    return (static_cast<int64_t>((pts[0] >> 1) & 7) << 30) | (static_cast<int64_t>(pts[1]) << 22) |
           (static_cast<int64_t>(pts[2] >> 1) << 15) | (static_cast<int64_t>(pts[3]) << 7) |
           static_cast<int64_t>(pts[4] >> 1);
}

}  // namespace hbsdk
