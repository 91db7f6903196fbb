/*
 * Declares the one-track case of the stream interface: the class adds a single shared track to the
 * base state and answers requests through it.
 */
#pragma once
// An audio stream made of one native track, passed through.

#include <memory>

#include "mc/decoder_audio.h"
#include "mc/mcAudioStreamMuxerBase.h"

namespace Reelkit {

class mcAudioSMuxerSimple final : public mcAudioStreamMuxerBase {
public:
    mcAudioSMuxerSimple(int64_t streamIndex, DemuxerTrackHost* owner, std::shared_ptr<decoder_audio> track,
                        kr::IError& err);

    void ReleaseStreams() override;
    AudioInfo GetStreamInfo(kr::IError& err) override;
    AudioFormat GetFormat(kr::IError& err) override;
    bool PrepareStream(int64_t index, const AudioFormat& output, const int64_t* duration,
                       const int64_t* markIn, const int64_t* markOut, const int64_t* reserved1,
                       const int64_t* reserved2, bool flag, kr::IError& err) override;
    AudioPeek PeekData(int64_t count, kr::IError& err) override;
    bool Skip(int64_t count, kr::IError& err) override;
    bool SetPos(int64_t position, int64_t referenceTime, kr::IError& err) override;
    bool HasTrack(int32_t streamIndex) override;

private:
    // Called by the constructor; the object is usable only if this succeeds, which IsInitialized
    // reports.
    bool InitStream(std::shared_ptr<decoder_audio> track, kr::IError& err);

    // Shared with whoever else holds the track; empty when InitStream refused it.
    std::shared_ptr<decoder_audio> m_track;
};

}  // namespace Reelkit
