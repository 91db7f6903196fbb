/*
 * Stands in for a file-backed demuxer, serving a fixed list of frames from memory. A test fills in
 * the native format, AddStream attaches a sink, and each Push hands it the frame at a cursor and
 * moves the cursor on; SetPositions moves the cursor back to a key frame. The parser number
 * selects nothing here: there is one sink and one cursor, whichever parser is named. Calls that
 * take an error clear it and report no failure, and public counters record some of the calls for
 * tests to check.
 */
#pragma once
// A demuxer for the decoder tests: it holds one track's coded frames in coded order and
// pushes them one per call into the attached sink, with a chunk record each, as the
// MXF demuxers do.

#include <cstring>
#include <vector>

#include "codecsdk/mcrecords.h"
#include "kr/Rescale.h"
#include "mc/kr_demuxer.h"

namespace Reelkit::test {

struct CodedFrame {
    std::vector<uint8_t> bytes;
    // Place in display order, which differs from the place in the list when pictures are
    // reordered: I P B B in coded order carries 0, 3, 1, 2.
    int64_t displayIndex = 0;
    bool key = false;
};

class TestDemuxer : public kr_demuxer {
public:
    TestDemuxer(uint32_t fourcc, Rational rate, std::vector<CodedFrame> frames)
        : kr_demuxer(nullptr), m_fourcc(fourcc), m_rate(rate), m_frames(std::move(frames)) {}

    NativeVideoFormat native;
    // Counts delivered frames only; a Push that returns 0 leaves it alone, and a rewind does not
    // reset it.
    int pushes = 0;

    int32_t GetFieldOrder(int32_t) override { return native.format.fieldOrder; }
    Rational GetFrameRate() override { return m_rate; }
    NativeVideoFormat GetVideoStreamFormatNative(int32_t, int32_t pixelFormat, kr::IError& err) override {
        err.Clear();
        // Works on a copy, so the requested pixel format does not stick to the member that later
        // calls start from.
        NativeVideoFormat answer = native;
        answer.format.pixelFormat = pixelFormat;
        return answer;
    }
    void UpdateFileInfo(kr::IError& err) override {
        err.Clear();
        ++fileInfoUpdates;
    }
    uint32_t GetStreamFourCC(int32_t) override { return m_fourcc; }
    int32_t CreateParser(kr::IError& err) override {
        err.Clear();
        return 1;
    }
    void DeleteParser(int32_t) override {}
    bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) override {
        err.Clear();
        // A later attach replaces this sink, and the cursor stays put, so delivery resumes where
        // it stopped.
        m_sink = record.sink;
        SetEndOfStream(parser, false);
        return true;
    }
    void RemoveStream(int32_t parser, const StreamAttachRecord&) override {
        m_sink = nullptr;
        SetEndOfStream(parser, true);
    }
    void UpdateStreamRanges() override { ++rangeUpdates; }
    int32_t UpdateStreamRange(int32_t, int32_t) override { return 0; }
    int32_t Push(int32_t, kr::IError& err) override {
        err.Clear();
        // Checked before the cursor moves, so a push without a sink loses no frame.
        if (!m_sink || m_next >= m_frames.size()) {
            return 0;
        }
        CodedFrame& frame = m_frames[m_next++];
        ++pushes;
        m_sink->copybytes(m_sink, frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()));
        DmuxChunkInfo chunk{};
        chunk.length = static_cast<uint32_t>(frame.bytes.size());
        chunk.flags = kChunkFlagUnitStart | kChunkFlagUnitEnd | (frame.key ? kChunkFlagKeyFrame : 0);
        // Turns 100 ns units into 27 MHz ticks. At 25 fps frame 1 is 400,000 units, giving
        // 1,080,000 ticks; multiplying first keeps the precision the division would drop.
        chunk.pts = kr::FramesToHns(frame.displayIndex, m_rate) * 27 / 10;
        m_sink->auxinfo(m_sink, 0, kAuxChunkInfo, &chunk, sizeof chunk);
        return 1;
    }
    // Restarts at the last key frame whose picture is not after the position.
    int64_t SetPositions(int32_t, int64_t position, int64_t, int32_t, kr::IError& err) override {
        err.Clear();
        const int64_t target = kr::HnsToFrames(position, m_rate);
        size_t start = 0;
        // Scans the whole list, so the last match in coded order wins. With keys at display 0, 12
        // and 24, target 20 starts at 12; with no match it starts at the first frame.
        for (size_t i = 0; i < m_frames.size(); ++i) {
            if (m_frames[i].key && m_frames[i].displayIndex <= target) {
                start = i;
            }
        }
        m_next = start;
        // Answers the time of the frame it restarts at, which can be earlier than the one asked
        // for.
        return m_frames.empty() ? 0 : kr::FramesToHns(m_frames[start].displayIndex, m_rate);
    }
    KeyFramePosition GetKeyFramePosition(int32_t, int32_t, int64_t time, int32_t, kr::IError& err) override {
        err.Clear();
        return {time, time};
    }
    bool SetGlobalPosition(int64_t, kr::IError& err) override {
        err.Clear();
        return true;
    }
    bool IsGrowing() override { return false; }
    bool ReopenDemuxer(kr::IError& err) override {
        err.Clear();
        ++reopens;
        return true;
    }

    // The rest of the demuxer's face, which these decoder tests do not reach.
    const char* GetStreamCodingName(int32_t) override { return nullptr; }
    bool OpenFile(kr::SimpleView<char>, const MovieOpenParams&, kr::IError& err) override {
        err.Clear();
        return true;
    }
    AudioInfo GetAudioStreamInfoNative(int32_t, kr::IError& err) override {
        err.Clear();
        return {};
    }
    AudioFormat GetAudioStreamFormatNative(int32_t, kr::IError& err) override {
        err.Clear();
        return {};
    }
    bool IsVideoStream(int32_t stream) override { return stream == 0; }
    bool IsAudioStream(int32_t) override { return false; }
    bool IsDataStream(int32_t) override { return false; }
    bool Seek(int32_t, int64_t, kr::IError& err) override {
        err.Clear();
        return true;
    }
    void Close() override {}
    bool detect_streams(int32_t, kr::IError& err) override {
        err.Clear();
        return true;
    }

    int fileInfoUpdates = 0;
    int rangeUpdates = 0;
    int reopens = 0;

private:
    uint32_t m_fourcc;
    Rational m_rate;
    std::vector<CodedFrame> m_frames;
    size_t m_next = 0;
    // Borrowed from the attach record and never freed here; null while nothing is attached.
    bufstream* m_sink = nullptr;
};

}  // namespace Reelkit::test
