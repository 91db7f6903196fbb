#pragma once
// Test sound for the audio assembly: every sample carries its own position and a tag
// (track or channel), so a read shows where each sample came from and which frame it
// belongs to.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "FakeAudioDemuxer.h"
#include "reelkit/Records.h"

namespace Reelkit::testing {

constexpr int32_t kRate48k = 48000;
constexpr int64_t kSamplesPerFrame = 1920;   // 48 kHz at 25 frames a second
constexpr double kCounterScale = 8388608.0;  // 2^23: a 24-bit sample, exact in a float

// Sample value in [-1, 1) of channel `channel` at input position `position`.
using Signal = std::function<double(int32_t channel, int64_t position)>;

// Position and tag packed into one 24-bit value: exact in s24, s32 and f32.
inline double Stamp(int64_t position, int32_t tag) {
    return static_cast<double>(position * 16 + tag) / kCounterScale;
}
inline Signal Stamped(std::function<int32_t(int32_t channel)> tagOf) {
    return [tagOf](int32_t channel, int64_t position) { return Stamp(position, tagOf(channel)); };
}
struct Stamp24 {
    int64_t position;
    int32_t tag;
    bool operator==(const Stamp24&) const = default;
};
inline Stamp24 ReadStamp(float sample) {
    const auto value = static_cast<int64_t>(std::lround(static_cast<double>(sample) * kCounterScale));
    return {value >> 4, static_cast<int32_t>(value & 15)};
}

// The stamped positions of mono float samples; -1 for silence.
inline std::vector<int64_t> StampPositions(const uint8_t* bytes, int64_t size) {
    std::vector<int64_t> positions;
    for (int64_t i = 0; i + 4 <= size; i += 4) {
        float sample;
        std::memcpy(&sample, bytes + i, 4);
        positions.push_back(sample == 0.0f ? -1 : ReadStamp(sample).position);
    }
    return positions;
}

constexpr AudioFormat Format(int32_t channels, int32_t rate, int32_t sampleFormat, int32_t layout = 0) {
    AudioFormat format;
    format.channels = channels;
    format.sampleRate = rate;
    format.channelLayout = layout;
    format.sampleFormat = sampleFormat;
    return format;
}

inline void WriteSample(const AudioFormat& format, double value, uint8_t* target) {
    switch (format.sampleFormat) {
        case kSampleFormatS16: {
            const auto sample = static_cast<int16_t>(std::lround(value * 32768.0));
            std::memcpy(target, &sample, 2);
            break;
        }
        case kSampleFormatS24: {
            const auto sample = static_cast<int32_t>(std::lround(value * kCounterScale));
            target[0] = static_cast<uint8_t>(sample);
            target[1] = static_cast<uint8_t>(sample >> 8);
            target[2] = static_cast<uint8_t>(sample >> 16);
            break;
        }
        case kSampleFormatS32: {
            const auto sample = static_cast<int32_t>(std::llround(value * 2147483648.0));
            std::memcpy(target, &sample, 4);
            break;
        }
        default: {
            const auto sample = static_cast<float>(value);
            std::memcpy(target, &sample, 4);
            break;
        }
    }
}

// Interleaved samples [first, first + count) of every channel.
inline std::vector<uint8_t> Encode(const AudioFormat& format, const Signal& signal, int64_t first,
                                   int64_t count) {
    const int32_t bytes = (format.BitsPerSample() + 7) / 8;
    std::vector<uint8_t> data(static_cast<size_t>(count * bytes * format.channels));
    uint8_t* target = data.data();
    for (int64_t i = 0; i < count; ++i) {
        for (int32_t channel = 0; channel < format.channels; ++channel, target += bytes) {
            WriteSample(format, signal(channel, first + i), target);
        }
    }
    return data;
}

// A track of `units` edit units of `unitSamples` samples each, one chunk per unit,
// without the units listed in `missing`.
inline FakeTrack MakeTrack(int32_t streamIndex, const AudioFormat& format, int64_t units, int64_t unitSamples,
                           const Signal& signal, const std::set<int64_t>& missing = {}) {
    FakeTrack track;
    track.streamIndex = streamIndex;
    track.format = format;
    for (int64_t unit = 0; unit < units; ++unit) {
        std::vector<FakeChunk> chunks;
        if (!missing.count(unit)) {
            chunks.push_back(
                FakeChunk{unit * unitSamples, Encode(format, signal, unit * unitSamples, unitSamples)});
        }
        track.units.push_back(std::move(chunks));
    }
    return track;
}

}  // namespace Reelkit::testing
