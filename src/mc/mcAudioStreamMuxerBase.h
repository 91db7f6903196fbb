#pragma once
// An audio stream of the reader, made of one or more native audio tracks.

#include <cstdint>

#include "mc/DemuxerTrackHost.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

// What a read answers: status 0 data ready, 1 ended or failed, 32 not ready yet.
struct AudioPeek {
    int32_t status = 1;
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

inline constexpr int32_t kAudioPeekReady = 0;
inline constexpr int32_t kAudioPeekEnded = 1;
inline constexpr int32_t kAudioPeekNotReady = 32;

class mcAudioStreamMuxerBase {
public:
    mcAudioStreamMuxerBase(int64_t streamIndex, DemuxerTrackHost* owner)
        : m_streamIndex(streamIndex), m_owner(owner) {}
    virtual ~mcAudioStreamMuxerBase() = default;
    mcAudioStreamMuxerBase(const mcAudioStreamMuxerBase&) = delete;
    mcAudioStreamMuxerBase& operator=(const mcAudioStreamMuxerBase&) = delete;

    virtual bool IsInitialized() { return m_state > kNotInitialized; }
    virtual void ReleaseStreams();
    virtual AudioInfo GetStreamInfo(kr::IError& err) = 0;
    virtual AudioFormat GetFormat(kr::IError& err) = 0;
    virtual const AudioFormat* GetOutputFormat() { return &m_outputFormat; }
    virtual bool IsPrepared() { return m_state == kPrepared; }
    // The checks every stream makes first: the index and the output format.
    virtual bool PrepareStream(int64_t index, const AudioFormat& output, const int64_t* duration,
                               const int64_t* markIn, const int64_t* markOut, const int64_t* reserved1,
                               const int64_t* reserved2, bool flag, kr::IError& err);
    virtual AudioPeek PeekData(int64_t count, kr::IError& err) = 0;
    virtual bool Skip(int64_t count, kr::IError& err) = 0;
    virtual bool SetPos(int64_t position, int64_t referenceTime, kr::IError& err) = 0;
    virtual void Refresh() {}
    virtual bool HasTrack(int32_t streamIndex) = 0;

    int64_t GetStreamIndex() const { return m_streamIndex; }

protected:
    static constexpr int32_t kNotInitialized = 0;
    static constexpr int32_t kInitialized = 1;
    static constexpr int32_t kPrepared = 2;

    int64_t m_streamIndex;
    DemuxerTrackHost* m_owner;
    AudioFormat m_outputFormat{};
    int32_t m_state = kNotInitialized;
};

}  // namespace Reelkit
