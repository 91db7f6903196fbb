#pragma once
// Turns one subtitle file into ready teletext packets of the subtitle page and a frame-indexed
// list of events that says which packets go out at which video frame. EBU STL (Tech 3264) is
// parsed here; SRT goes to the outside teletext subtitle generator.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "teletext/TeletextPacket.h"

enum eSubtitleLoadResult : int32_t {
    eSubLoad_Loaded = 0,
    eSubLoad_CannotOpen = 1,
    eSubLoad_CannotRead = 2,
    eSubLoad_Rejected = 3,
    eSubLoad_NoSubtitles = 4,
    eSubLoad_WrongParameter = 5,
    eSubLoad_Huge = 6,
    eSubLoad_NoGenerator = 7,
};

enum eSubtitleKind : int { eSubtitle_Stl = 0, eSubtitle_Srt = 1 };

class ITeletextSubtitleGenerator {
public:
    virtual ~ITeletextSubtitleGenerator() = default;
    virtual void Clear() = 0;
    virtual int32_t Load(const std::string& path, int kind, double outputFps, double markInSeconds,
                         bool detectStartTimecode, bool ignoreJustification, std::string& message) = 0;
    virtual double GetFrameRate() = 0;
    virtual int32_t GetFrameCount() = 0;
    // The frame of the first event at or after `frame`; -1 when none.
    virtual int32_t FindNextFrame(int32_t frame) = 0;
    virtual int32_t GetPacketCount(int32_t frame) = 0;
    // Copies the packets of the event at exactly `frame`; -1 when there is none or `packets` is too short.
    virtual int32_t GetPackets(int32_t frame, const std::vector<sTeletextPacketData*>& packets,
                               bool& shown) = 0;
};

class STLtoTeletextConverter final : public ITeletextSubtitleGenerator {
public:
    explicit STLtoTeletextConverter(int32_t packetsPerFrame);

    void SetPageNumber(int pageNumber);
    // Moves another converter's loaded subtitle into this one and leaves the other empty.
    void TakeOver(STLtoTeletextConverter& other);

    void Clear() override;
    int32_t Load(const std::string& path, int kind, double outputFps, double markInSeconds,
                 bool detectStartTimecode, bool ignoreJustification, std::string& message) override;
    // As Load, for an EBU STL file's bytes already in memory.
    int32_t LoadStl(const std::vector<uint8_t>& bytes, double outputFps, double markInSeconds,
                    bool detectStartTimecode, bool ignoreJustification, std::string& message);
    double GetFrameRate() override;
    int32_t GetFrameCount() override;
    int32_t FindNextFrame(int32_t frame) override;
    int32_t GetPacketCount(int32_t frame) override;
    int32_t GetPackets(int32_t frame, const std::vector<sTeletextPacketData*>& packets, bool& shown) override;

    struct sEvent {
        uint32_t frame = 0;
        uint64_t firstPacket = 0;
        uint32_t packetCount = 0;
        bool shown = false;
    };

private:
    struct sParsed;
    class StlParser;

    // The index of the event at exactly `frame` under the held mutex; -1 when none.
    int64_t EventAtLocked(int32_t frame, bool atOrAfter) const;
    int32_t Finish(sParsed& parsed, double outputFps, bool detect, std::string& message);
    // Through the outside subtitle generator object: its frames of teletext data become events.
    int32_t LoadSrt(const std::string& path, double outputFps, double markInSeconds, bool detect,
                    std::string& message);
    void AddGeneratedEvent(sParsed& parsed, int64_t frame, const uint8_t* units, size_t count) const;

    const int32_t m_packetsPerFrame;
    uint8_t m_magazine = 0;
    uint8_t m_tens = 8;
    uint8_t m_units = 8;
    double m_frameRate = 25.0;
    std::mutex m_mutex;
    std::vector<sTeletextPacketData> m_packets;
    std::vector<sEvent> m_events;
    std::vector<size_t> m_index;
    int64_t m_step = 100;
    std::atomic<int32_t> m_frameCount{0};
};
