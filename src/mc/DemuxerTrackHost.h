#pragma once
// What a track decoder asks of the demuxer that created it: parsers, sink attachment,
// pushing, positioning and the native stream queries. `kr_demuxer` offers exactly these
// operations; the track decoders see the demuxer only through this face.

#include <cstdint>

#include "codecsdk/bufstream.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

// The answer of SetPositions: the time (100-ns units) from which the parser delivers.
struct DemuxerPositions {
    int64_t time = 0;
};

class DemuxerTrackHost {
public:
    virtual ~DemuxerTrackHost() = default;

    // A parser id above 0; -1 with the error set when no file is open.
    virtual int32_t CreateParser(kr::IError& err) = 0;
    virtual void DeleteParser(int32_t parser) = 0;
    // Attaches the record's sink for the record's stream; the parser's end mark becomes false.
    virtual bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) = 0;
    virtual void RemoveStream(int32_t parser, const StreamAttachRecord& record) = 0;
    virtual int32_t UpdateStreamRange(int32_t parser, int32_t reserved) = 0;
    // Above 0: delivered to the attached sinks; 0: no more data now; below 0: failure.
    virtual int32_t Push(int32_t parser, kr::IError& err) = 0;
    virtual DemuxerPositions SetPositions(int32_t parser, int64_t time, int64_t referenceTime, int32_t flag,
                                          kr::IError& err) = 0;
    virtual void UpdateFileInfo(kr::IError& err) = 0;
    virtual Rational GetFrameRate() = 0;
    virtual AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) = 0;
    virtual AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) = 0;
    // A parser of 0 or less clears every mark.
    virtual void SetEndOfStream(int32_t parser, bool ended) = 0;
};

}  // namespace Reelkit
