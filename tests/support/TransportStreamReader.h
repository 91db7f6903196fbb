#pragma once
// Reads an MPEG transport stream file as a receiver does, for tests: the programme map's
// streams, the sections of a PID and the PTS of each PES of a PID.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

class TransportStreamReader {
public:
    explicit TransportStreamReader(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        ReadProgramMap();
    }

    // PID → stream_type, as the last programme map lists them.
    const std::map<int, int>& Streams() const { return m_streams; }
    int PidOfType(int streamType) const {
        for (const auto& [pid, type] : m_streams) {
            if (type == streamType) {
                return pid;
            }
        }
        return -1;
    }

    // The sections of a PID, each whole (as its section_length tells).
    std::vector<std::vector<uint8_t>> Sections(int pid) const {
        std::vector<std::vector<uint8_t>> sections;
        std::vector<uint8_t> current;
        ForEachPayload(pid, [&](const uint8_t* payload, size_t size, bool start) {
            if (start) {
                const size_t pointer = payload[0];
                if (!current.empty()) {
                    current.insert(current.end(), payload + 1, payload + 1 + pointer);
                    Finish(current, sections);
                }
                current.assign(payload + 1 + pointer, payload + size);
            } else {
                current.insert(current.end(), payload, payload + size);
            }
            Finish(current, sections);
        });
        return sections;
    }

    // The PTS of every PES of a PID, in stream order.
    std::vector<int64_t> PresentationTimes(int pid) const {
        std::vector<int64_t> times;
        ForEachPayload(pid, [&](const uint8_t* pes, size_t size, bool start) {
            if (start && size >= 14 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80)) {
                const uint8_t* p = pes + 9;
                times.push_back((static_cast<int64_t>((p[0] >> 1) & 7) << 30) |
                                (static_cast<int64_t>(p[1]) << 22) | (static_cast<int64_t>(p[2] >> 1) << 15) |
                                (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1));
            }
        });
        return times;
    }

private:
    template <typename Visit>
    void ForEachPayload(int pid, Visit visit) const {
        for (size_t at = 0; at + 188 <= m_bytes.size(); at += 188) {
            const uint8_t* packet = m_bytes.data() + at;
            if (packet[0] != 0x47 || (((packet[1] & 0x1F) << 8) | packet[2]) != pid || !(packet[3] & 0x10)) {
                continue;
            }
            size_t offset = 4;
            if (packet[3] & 0x20) {
                offset += 1 + packet[4];
            }
            if (offset < 188) {
                visit(packet + offset, 188 - offset, (packet[1] & 0x40) != 0);
            }
        }
    }

    static void Finish(std::vector<uint8_t>& current, std::vector<std::vector<uint8_t>>& sections) {
        if (current.size() >= 3 && current[0] != 0xFF) {
            const size_t length = 3 + (((current[1] & 0x0F) << 8) | current[2]);
            if (current.size() >= length) {
                sections.emplace_back(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(length));
                current.clear();
            }
        } else if (!current.empty() && current[0] == 0xFF) {
            current.clear();
        }
    }

    void ReadProgramMap() {
        int mapPid = -1;
        for (const auto& section : Sections(0)) {
            if (section.size() >= 12 && section[0] == 0x00) {
                for (size_t at = 8; at + 4 <= section.size() - 4; at += 4) {
                    if (((section[at] << 8) | section[at + 1]) != 0) {
                        mapPid = ((section[at + 2] & 0x1F) << 8) | section[at + 3];
                    }
                }
            }
        }
        if (mapPid < 0) {
            return;
        }
        for (const auto& section : Sections(mapPid)) {
            if (section.size() < 16 || section[0] != 0x02) {
                continue;
            }
            m_streams.clear();
            size_t at = 12 + (((section[10] & 0x0F) << 8) | section[11]);
            while (at + 5 <= section.size() - 4) {
                const int type = section[at];
                const int pid = ((section[at + 1] & 0x1F) << 8) | section[at + 2];
                m_streams[pid] = type;
                at += 5 + (((section[at + 3] & 0x0F) << 8) | section[at + 4]);
            }
        }
    }

    std::vector<uint8_t> m_bytes;
    std::map<int, int> m_streams;
};
