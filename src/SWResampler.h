#pragma once
// Converts blocks of audio between two formats (layout, rate, sample format) with
// libswresample. Adds what libswresample lacks: packed 24-bit samples on either side
// (moved through 32-bit samples around the FFmpeg call), and unity gain between mono
// and stereo.

#include <cstdint>
#include <memory>
#include <vector>

#include "AvLib.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

class SWResampler {
public:
    SWResampler() = default;
    ~SWResampler() = default;
    SWResampler(const SWResampler&) = delete;
    SWResampler& operator=(const SWResampler&) = delete;

    // Configures the conversion from `input` to `output`. An unchanged configuration
    // keeps the context, and with it the resampling state between blocks.
    bool Init(const AudioFormat& output, const AudioFormat& input, double volume, int32_t matrixEncoding,
              AVDictionary** options, kr::IError& err);
    // The same at FFmpeg level: channel masks, rates and AVSampleFormat values.
    bool Init(uint64_t outLayout, int32_t outRate, int32_t outFormat, uint64_t inLayout, int32_t inRate,
              int32_t inFormat, double volume, int32_t matrixEncoding, AVDictionary** options,
              kr::IError& err);

    // Converts one block; returns the samples per channel written, 0 on failure. Does not
    // clear `err` first. Size the output by swr_get_out_samples(Context(), inCount). A null
    // `input` drains the samples the resampler still holds.
    int32_t Convert(uint8_t** output, int32_t outCount, const uint8_t** input, int32_t inCount,
                    kr::IError& err);

    SwrContext* Context() const { return m_context.get(); }

private:
    void Reset();
    int32_t Resample(uint8_t** output, int32_t outCount, const uint8_t** input, int32_t inCount,
                     kr::IError& err);

    std::unique_ptr<SwrContext, void (*)(SwrContext*)> m_context{nullptr, FreeSwrContext};
    uint64_t m_outLayout = 0;
    int32_t m_outRate = 0;
    int32_t m_outFormat = -1;
    uint64_t m_inLayout = 0;
    int32_t m_inRate = 0;
    int32_t m_inFormat = -1;
    double m_volume = 1.0;
    int32_t m_matrixEncoding = 0;
    bool m_in24 = false;
    bool m_out24 = false;
    std::vector<uint8_t> m_buffer;
};

// FFmpeg's default channel mask for `channels` channels; 0 when it has none.
uint64_t DefaultChannelLayout(int32_t channels);

}  // namespace Reelkit
