#pragma once
// A demuxer of PCM tracks held in memory, for the audio assembly: one parser shared by
// every sink (as the demuxer over bmx hands out), one edit unit of 25 frames a second
// per push, each track's chunk copied into its sink followed by its chunk report with
// the chunk's time stamp in 27 MHz ticks.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "mc/DemuxerTrackHost.h"

namespace Reelkit::testing {

// A block of one track's samples and the input position its report carries.
struct FakeChunk {
    int64_t position = 0;
    std::vector<uint8_t> bytes;
};

struct FakeTrack {
    int32_t streamIndex = 0;
    AudioFormat format;
    // Chunks delivered by each edit unit, in order.
    std::vector<std::vector<FakeChunk>> units;
};

class FakeAudioDemuxer final : public DemuxerTrackHost {
public:
    static constexpr int32_t kParser = 1;
    static constexpr Rational kFrameRate{25, 1};

    void AddTrack(FakeTrack track) { m_tracks.push_back(std::move(track)); }
    FakeTrack& Track(size_t index) { return m_tracks.at(index); }
    int64_t UnitCount() const;

    // Where SetPositions places the parser, in edit units before the one asked for.
    int64_t seekLeadUnits = 0;
    bool failSetPositions = false;
    std::optional<int32_t> pushFailure;
    int32_t createdParsers = 0;
    int32_t deletedParsers = 0;
    int32_t pushes = 0;
    std::vector<int32_t> deletedIds;
    std::map<int32_t, bool> endMarks;
    // Chunk reports answered by the sinks: -1 for each refused one.
    std::vector<uint32_t> reportAnswers;

    int32_t CreateParser(kr::IError& err) override;
    void DeleteParser(int32_t parser) override;
    bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) override;
    void RemoveStream(int32_t parser, const StreamAttachRecord& record) override;
    int32_t UpdateStreamRange(int32_t, int32_t) override { return 0; }
    int32_t Push(int32_t parser, kr::IError& err) override;
    DemuxerPositions SetPositions(int32_t parser, int64_t time, int64_t referenceTime, int32_t flag,
                                  kr::IError& err) override;
    void UpdateFileInfo(kr::IError&) override {}
    Rational GetFrameRate() override { return kFrameRate; }
    AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) override;
    AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) override;
    void SetEndOfStream(int32_t parser, bool ended) override;

    // Sends one chunk report straight to a stream's sink, as a parser would.
    uint32_t Deliver(int32_t stream, const FakeChunk& chunk, uint32_t copied);

private:
    const FakeTrack* FindTrack(int32_t stream) const;

    std::vector<FakeTrack> m_tracks;
    std::map<int32_t, bufstream*> m_sinks;
    int64_t m_cursor = 0;
};

// 27 MHz ticks of an input position at `rate`.
int64_t PtsOf(int64_t position, int32_t rate);
// The chunk report a parser sends after the bytes of a chunk.
std::vector<uint8_t> ChunkReport(uint32_t length, int64_t pts);

}  // namespace Reelkit::testing
