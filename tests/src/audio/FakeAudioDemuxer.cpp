/*
 * Plays PCM tracks held in memory into attached sinks, one edit unit per push. AddStream stores a
 * sink under its stream index; Push then takes each track's chunks at the shared cursor and hands
 * them to Deliver, which copies the bytes first and sends the chunk report after them.
 * SetPositions moves the cursor and clears the parser's end mark, so pushing can resume.
 */
#include "FakeAudioDemuxer.h"

#include <algorithm>
#include <cstring>

#include "ErrorReport.h"
#include "kr/Rescale.h"

namespace Reelkit::testing {

int64_t PtsOf(int64_t position, int32_t rate) {
    // Rounds toward zero: position 1920 at 48000 Hz gives exactly 1080000 ticks, position 1 at
    // 44100 Hz gives 612 rather than 612.24.
    return kr::RescaleRnd(position, 27'000'000, rate, kr::kRoundZero);
}

std::vector<uint8_t> ChunkReport(uint32_t length, int64_t pts) {
    std::vector<uint8_t> record(kChunkInfoSize, 0);
    const uint32_t flags = 0x1004;
    std::memcpy(record.data() + kChunkInfoLengthOffset, &length, sizeof(length));
    std::memcpy(record.data() + kChunkInfoFlagsOffset, &flags, sizeof(flags));
    std::memcpy(record.data() + kChunkInfoPtsOffset, &pts, sizeof(pts));
    return record;
}

int64_t FakeAudioDemuxer::UnitCount() const {
    size_t units = 0;
    for (const FakeTrack& track : m_tracks) {
        // The longest track sets the count; Push skips shorter ones once they run out.
        units = std::max(units, track.units.size());
    }
    return static_cast<int64_t>(units);
}

int32_t FakeAudioDemuxer::CreateParser(kr::IError&) {
    ++createdParsers;
    return kParser;
}

void FakeAudioDemuxer::DeleteParser(int32_t parser) {
    ++deletedParsers;
    deletedIds.push_back(parser);
}

bool FakeAudioDemuxer::AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) {
    // Checked before anything changes, so a refused record leaves sinks and end marks as they
    // were.
    if (!FindTrack(record.streamIndex) || !record.sink) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "no such stream.", "FakeAudioDemuxer::AddStream");
    }
    m_sinks[record.streamIndex] = record.sink;
    endMarks[parser] = false;
    return true;
}

void FakeAudioDemuxer::RemoveStream(int32_t parser, const StreamAttachRecord& record) {
    m_sinks.erase(record.streamIndex);
    // The parser is shared, so removing one stream stops the pushes for the others too, until
    // AddStream, SetPositions or SetEndOfStream clears the mark.
    endMarks[parser] = true;
}

uint32_t FakeAudioDemuxer::Deliver(int32_t stream, const FakeChunk& chunk, uint32_t copied) {
    // Throws when the stream has no sink; Push checks for one first, a direct caller must have
    // attached it.
    bufstream* sink = m_sinks.at(stream);
    const FakeTrack* track = FindTrack(stream);
    copied = std::min<uint32_t>(copied, static_cast<uint32_t>(chunk.bytes.size()));
    if (copied > 0) {
        sink->copybytes(sink, const_cast<uint8_t*>(chunk.bytes.data()), copied);
    }
    // The report names the whole chunk even when `copied` was smaller, so a test can send a report
    // that disagrees with the bytes in the sink.
    std::vector<uint8_t> report = ChunkReport(static_cast<uint32_t>(chunk.bytes.size()),
                                              PtsOf(chunk.position, track->format.sampleRate));
    const uint32_t answer = sink->auxinfo(sink, 0, kAuxChunkInfo, report.data(), kChunkInfoSize);
    reportAnswers.push_back(answer);
    return answer;
}

int32_t FakeAudioDemuxer::Push(int32_t parser, kr::IError& err) {
    ++pushes;
    if (pushFailure) {
        return KR_SET_ERROR(err, kr::E_FAIL, "read failed.", "FakeAudioDemuxer::Push"), *pushFailure;
    }
    if (parser != kParser || endMarks[parser] || m_cursor >= UnitCount()) {
        return 0;
    }
    for (const FakeTrack& track : m_tracks) {
        // A track skipped here still loses this unit, since the cursor moves on for all tracks
        // together.
        if (!m_sinks.count(track.streamIndex) || m_cursor >= static_cast<int64_t>(track.units.size())) {
            continue;
        }
        for (const FakeChunk& chunk : track.units[static_cast<size_t>(m_cursor)]) {
            Deliver(track.streamIndex, chunk, static_cast<uint32_t>(chunk.bytes.size()));
        }
    }
    ++m_cursor;
    return 1;
}

DemuxerPositions FakeAudioDemuxer::SetPositions(int32_t parser, int64_t time, int64_t, int32_t,
                                                kr::IError& err) {
    if (failSetPositions) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid audio position.",
                     "FakeAudioDemuxer::SetPositions");
        return {};
    }
    const int64_t unit = kr::HnsToFrames(time, kFrameRate);
    // Asking for 2 s gives unit 50; with a lead of 3 the cursor lands on 47, and a lead past the
    // start stops at 0.
    m_cursor = std::max<int64_t>(unit - seekLeadUnits, 0);
    endMarks[parser] = false;
    return DemuxerPositions{kr::FramesToHns(m_cursor, kFrameRate)};
}

AudioFormat FakeAudioDemuxer::GetAudioStreamFormatNative(int32_t stream, kr::IError& err) {
    const FakeTrack* track = FindTrack(stream);
    if (!track) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", "FakeAudioDemuxer::GetFormat");
        return AudioFormat{};
    }
    return track->format;
}

AudioInfo FakeAudioDemuxer::GetAudioStreamInfoNative(int32_t stream, kr::IError& err) {
    AudioInfo info;
    info.sourceTrack = stream;
    info.format = GetAudioStreamFormatNative(stream, err);
    return info;
}

void FakeAudioDemuxer::SetEndOfStream(int32_t parser, bool ended) {
    // Dropping the marks means no parser has ended, as a missing entry reads as false.
    if (parser <= 0) {
        endMarks.clear();
        return;
    }
    endMarks[parser] = ended;
}

const FakeTrack* FakeAudioDemuxer::FindTrack(int32_t stream) const {
    for (const FakeTrack& track : m_tracks) {
        if (track.streamIndex == stream) {
            return &track;
        }
    }
    return nullptr;
}

}  // namespace Reelkit::testing
