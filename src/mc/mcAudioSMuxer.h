#pragma once
// An audio stream made of an even number (2 to 8) of mono tracks of one format, each
// track one channel: every track is converted to mono float at the output rate, and
// one more conversion turns the N float planes into the requested channels.

#include <memory>
#include <vector>

#include "SWResampler.h"
#include "mc/decoder_audio.h"
#include "mc/mcAudioStreamMuxerBase.h"

namespace Reelkit {

class mcAudioSMuxer final : public mcAudioStreamMuxerBase {
public:
    mcAudioSMuxer(int64_t streamIndex, DemuxerTrackHost* owner,
                  std::vector<std::shared_ptr<decoder_audio>> tracks, kr::IError& err);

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
    static constexpr size_t kMaxTracks = 8;

    bool InitStream(std::vector<std::shared_ptr<decoder_audio>> tracks, kr::IError& err);
    bool PrepareTracks(const AudioFormat& output, const int64_t* duration, const int64_t* markIn,
                       const int64_t* markOut, const int64_t* reserved1, const int64_t* reserved2,
                       kr::IError& err);

    std::vector<std::shared_ptr<decoder_audio>> m_tracks;
    const uint8_t* m_planes[kMaxTracks] = {};
    std::vector<uint8_t> m_scratch;
    SWResampler m_resampler;
    bool m_flag = false;
    double m_volume = 1.0;
};

}  // namespace Reelkit
