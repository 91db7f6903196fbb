#pragma once
// The face through which the audio track decoders see their demuxer: every call goes to the demuxer's own
// operation of that name.

#include "mc/DemuxerTrackHost.h"

namespace Reelkit {

class kr_demuxer;

class kr_demuxer_track_host final : public DemuxerTrackHost {
public:
    explicit kr_demuxer_track_host(kr_demuxer& demuxer) : m_demuxer(demuxer) {}

    int32_t CreateParser(kr::IError& err) override;
    void DeleteParser(int32_t parser) override;
    bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) override;
    void RemoveStream(int32_t parser, const StreamAttachRecord& record) override;
    int32_t UpdateStreamRange(int32_t parser, int32_t reserved) override;
    int32_t Push(int32_t parser, kr::IError& err) override;
    DemuxerPositions SetPositions(int32_t parser, int64_t time, int64_t referenceTime, int32_t flag,
                                  kr::IError& err) override;
    void UpdateFileInfo(kr::IError& err) override;
    Rational GetFrameRate() override;
    AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) override;
    AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) override;
    void SetEndOfStream(int32_t parser, bool ended) override;

private:
    kr_demuxer& m_demuxer;
};

}  // namespace Reelkit
