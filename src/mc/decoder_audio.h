#pragma once
// One native audio track of an opened file: a FIFO sink on a demuxer parser, whose
// chunk reports feed the track's extractor, and the reads, seeks and skips that the
// audio stream muxers make on it.

#include <cstdint>
#include <memory>
#include <string>

#include "Logging.h"
#include "codecsdk/bufstream.h"
#include "mc/DemuxerTrackHost.h"
#include "mc/mcAudioExtractor.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

class decoder_audio {
public:
    decoder_audio(DemuxerTrackHost* owner, int64_t audioOrdinal, int32_t streamIndex, mc_logger* logger);
    virtual ~decoder_audio();
    decoder_audio(const decoder_audio&) = delete;
    decoder_audio& operator=(const decoder_audio&) = delete;

    // Attaches the track to a new parser and builds its extractor for `output`. The five
    // reader values go on to the extractor; `flag` and `ordinal` are not used.
    bool PrepareStream(const AudioFormat& output, const int64_t* duration, const int64_t* markIn,
                       const int64_t* markOut, const int64_t* reserved1, const int64_t* reserved2, bool flag,
                       int64_t ordinal, kr::IError& err);
    AudioBytes GetData(int64_t count, kr::IError& err);
    AudioFormat GetFormat(kr::IError& err);
    AudioInfo GetStreamInfo(kr::IError& err);
    bool SetPos(int64_t position, int64_t referenceTime, kr::IError& err);
    bool Skip(int64_t count, kr::IError& err);
    // Pushes the parser until `count` samples are ready; false at the end or on failure.
    bool FillUntil(int64_t count);
    virtual void SetEndOfStream();
    bool AttachParser(kr::IError& err);
    void DetachParser();
    void DeleteParser();
    void Close();
    void UpdateRange();
    // The handler of the chunk reports that reach the FIFO's read face.
    uint32_t auxinfo(uint32_t offset, uint32_t infoId, void* info, uint32_t infoSize);

    int64_t GetAudioOrdinal() const { return m_audioOrdinal; }
    int32_t GetStreamIndex() const { return m_streamIndex; }
    int32_t GetParserId() const { return m_parserId; }
    bool HasExtractor() const { return m_extractor != nullptr; }
    const std::shared_ptr<IMCAudioExtractor>& GetExtractor() const { return m_extractor; }
    int32_t GetBufferSize() const { return m_bufferSize; }
    // The FIFO window for a native format at the owner's frame rate.
    int32_t ComputeBufferSize(const AudioFormat& native);

private:
    uint32_t ServeChunk(int64_t inputPosition, uint32_t length);
    void FreeInputStream();

    DemuxerTrackHost* m_owner;
    StreamAttachRecord m_attach{};
    mc_logger* m_logger;
    int64_t m_audioOrdinal;
    int32_t m_streamIndex;
    int32_t m_parserId = -1;
    bufstream* m_input = nullptr;
    void (*m_releaseInput)(bufstream*) = nullptr;
    std::shared_ptr<IMCAudioExtractor> m_extractor;
    int32_t m_bufferSize = 0x10000;
    int64_t m_nativeBlock = 1;
};

// "[s24, 1 ch, 48000 Hz]".
std::string AudioFormatToString(const AudioFormat& format);
// "ChunkInfoFlags:" and the name of every known flag set.
std::string ChunkInfoFlagsToString(uint32_t flags);

}  // namespace Reelkit
