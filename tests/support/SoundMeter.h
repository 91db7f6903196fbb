#pragma once
// Listens to sound as the meters of a sound desk do: the level of a sine in dBFS (a full-scale
// sine reads 0 dBFS), its frequency, and whether a stretch is digital silence.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace soundmeter {

constexpr double kSampleRate = 48'000.0;

// One channel of interleaved sound, from sample `first`, `count` samples (to the end when 0).
inline std::vector<float> Channel(const std::vector<float>& interleaved, int channels, int channel,
                                  size_t first = 0, size_t count = 0) {
    const size_t total = interleaved.size() / static_cast<size_t>(channels);
    const size_t end = count == 0 ? total : std::min(total, first + count);
    std::vector<float> samples;
    for (size_t i = first; i < end; ++i) {
        samples.push_back(interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)]);
    }
    return samples;
}

inline double Dbfs(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

// The level of a sine from its RMS; -inf for silence.
inline double SineLevelDbfs(const std::vector<float>& samples) {
    double sum = 0;
    for (float sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    if (samples.empty() || sum == 0) {
        return -INFINITY;
    }
    return Dbfs(std::sqrt(2.0 * sum / static_cast<double>(samples.size())));
}

// The frequency from the rising zero crossings (placed between samples), 0 with fewer than two.
inline double Frequency(const std::vector<float>& samples, double rate = kSampleRate) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) {
                first = at;
            }
            last = at;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

inline bool Silent(const std::vector<float>& samples) {
    for (float sample : samples) {
        if (sample != 0.0f) {
            return false;
        }
    }
    return true;
}

}  // namespace soundmeter
