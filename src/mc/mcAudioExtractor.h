#pragma once
// The converter of one native audio track: PCM chunks in, samples of the requested
// output format out, lined up by output-sample position with the last seek, gaps in
// the time stamps filled with silence and overlaps dropped.

#include <cstdint>
#include <memory>
#include <vector>

#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

// A block of bytes that someone else owns.
struct AudioBytes {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

// One block of converted samples, pooled by the extractor.
struct CAudioChunk {
    int64_t start = -1;         // output position of the first sample
    int64_t count = 0;          // samples in the chunk
    std::vector<uint8_t> data;  // at least count x output block bytes, interleaved
};

class IMCAudioExtractor {
public:
    virtual ~IMCAudioExtractor() = default;
    // Empties the extractor and waits, not anchored, for data at output `position`.
    virtual void Reset(int64_t position) = 0;
    // One chunk of native samples whose first sample has input position `position`.
    virtual void PutData(int64_t position, AudioBytes bytes) = 0;
    // `count` samples from the read position, valid until the next call; null when
    // fewer are buffered (after the end: the rest is silence).
    virtual AudioBytes GetData(int64_t count) = 0;
    virtual bool HasData(int64_t count) = 0;
    // -1 empties everything and zeroes the positions.
    virtual void DiscardTo(int64_t position) = 0;
    virtual bool IsEOF() = 0;
    virtual void SetEOF() = 0;
    virtual double GetOutputSampleRate() = 0;
    virtual double GetInputSampleRate() = 0;
    virtual void DiscardSamples(int64_t count) = 0;
    virtual double GetBufferedDuration() = 0;
    virtual double GetStartTime() = 0;
    virtual double GetEndTime() = 0;
    virtual int64_t GetStartPosition() = 0;
    virtual bool GetFlag() = 0;
};

// The five reader values (duration, mark-in, mark-out and two reserved times) travel
// with the call and are not used by the conversion. Empty with the error set when a
// format is refused.
std::shared_ptr<IMCAudioExtractor> CreateAudioExtractor(const AudioFormat& input, const AudioFormat& output,
                                                        const int64_t* duration, const int64_t* markIn,
                                                        const int64_t* markOut, const int64_t* reserved1,
                                                        const int64_t* reserved2, kr::IError& err);

}  // namespace Reelkit
