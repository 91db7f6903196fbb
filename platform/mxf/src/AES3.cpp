// D10 AES3 elements (SMPTE 331M): a 4-byte header {flags with the five-frame sequence count in bits 0-2,
// sample count (LE 16), channel-valid bits},
// then per sample 8 channel words of 32 bits (LE) holding the channel number in bits 0-3 and the audio
// sample, most significant bit first, in bits 4-27.
#include <algorithm>

#include "mxfl/AES3.h"
#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"

namespace mxfl {
namespace {
constexpr uint32_t kAES3Channels = kAES3ChannelSlots;
constexpr uint32_t kAES3HeaderSize = 4;
}  // namespace

uint32_t GetAES3SampleCount(const uint8_t* element, uint32_t size) {
    if (size < kAES3HeaderSize)
        return 0;
    const uint32_t declared = element[1] | (uint32_t{element[2]} << 8);
    return std::min(declared, (size - kAES3HeaderSize) / (kAES3Channels * 4));
}

bool IsWholeAES3Element(const uint8_t* element, uint32_t size) {
    if (size < kAES3HeaderSize || (size - kAES3HeaderSize) % (kAES3Channels * 4) != 0)
        return false;
    const uint32_t declared = element[1] | (uint32_t{element[2]} << 8);
    return declared == (size - kAES3HeaderSize) / (kAES3Channels * 4);
}

std::vector<uint8_t> MakeSilentAES3(uint32_t sample_count, uint32_t channel_count) {
    const uint32_t channels = std::min(channel_count, kAES3Channels);
    std::vector<uint8_t> element(kAES3HeaderSize + uint64_t{sample_count} * kAES3Channels * 4, 0);
    element[1] = static_cast<uint8_t>(sample_count);
    element[2] = static_cast<uint8_t>(sample_count >> 8);
    element[3] = static_cast<uint8_t>((1u << channels) - 1);
    // Each word still names its channel.
    for (uint32_t s = 0; s < sample_count; ++s) {
        for (uint32_t c = 0; c < kAES3Channels; ++c) {
            element[kAES3HeaderSize + (s * kAES3Channels + c) * 4] = static_cast<uint8_t>(c);
        }
    }
    return element;
}

void ConvertAES3ToPCM(const uint8_t* element, uint32_t size, uint32_t bits_per_sample, uint32_t channel_count,
                      uint8_t* output, uint32_t output_size) {
    if ((bits_per_sample != 16 && bits_per_sample != 20 && bits_per_sample != 24) || channel_count == 0 ||
        channel_count > kAES3Channels) {
        throw BMXException("unsupported AES3 conversion to " + std::to_string(bits_per_sample) + " bits, " +
                           std::to_string(channel_count) + " channels");
    }
    const uint32_t samples = GetAES3SampleCount(element, size);
    const uint32_t bytes = (bits_per_sample + 7) / 8;
    // A 20-bit sample fills the top of the 24-bit field; the four bits below it are auxiliary data.
    const uint32_t audioBits = bits_per_sample == 20 ? 0xfffff0 : 0xffffff;
    if (uint64_t{samples} * channel_count * bytes > output_size)
        throw BMXException("AES3 output buffer too small");
    const uint8_t valid = element[3];
    uint8_t* out = output;
    for (uint32_t s = 0; s < samples; ++s) {
        const uint8_t* words = element + kAES3HeaderSize + s * kAES3Channels * 4;
        for (uint32_t c = 0; c < channel_count; ++c) {
            const uint8_t* w = words + c * 4;
            const uint32_t word =
                w[0] | (uint32_t{w[1]} << 8) | (uint32_t{w[2]} << 16) | (uint32_t{w[3]} << 24);
            const uint32_t sample = (valid & (1u << c)) ? (word >> 4) & audioBits : 0;
            if (bytes == 3) {
                out[0] = static_cast<uint8_t>(sample);
                out[1] = static_cast<uint8_t>(sample >> 8);
                out[2] = static_cast<uint8_t>(sample >> 16);
            } else {
                out[0] = static_cast<uint8_t>(sample >> 8);
                out[1] = static_cast<uint8_t>(sample >> 16);
            }
            out += bytes;
        }
    }
}

std::vector<uint8_t> ConvertPCMToAES3(const uint8_t* pcm, uint32_t sample_count, uint32_t bits_per_sample,
                                      uint32_t channel_count, uint8_t five_frame_sequence) {
    if ((bits_per_sample != 16 && bits_per_sample != 24) || channel_count == 0 ||
        channel_count > kAES3Channels || sample_count > 0xffff) {
        throw BMXException("unsupported PCM conversion to AES3");
    }
    const uint32_t bytes = bits_per_sample / 8;
    std::vector<uint8_t> element(kAES3HeaderSize + sample_count * kAES3Channels * 4, 0);
    element[0] = five_frame_sequence & 0x07;
    element[1] = static_cast<uint8_t>(sample_count);
    element[2] = static_cast<uint8_t>(sample_count >> 8);
    element[3] = static_cast<uint8_t>((1u << channel_count) - 1);
    for (uint32_t s = 0; s < sample_count; ++s) {
        for (uint32_t c = 0; c < kAES3Channels; ++c) {
            uint32_t sample = 0;
            if (c < channel_count) {
                const uint8_t* in = pcm + (uint64_t{s} * channel_count + c) * bytes;
                sample = bytes == 3 ? (in[0] | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16))
                                    : ((uint32_t{in[0]} << 8) | (uint32_t{in[1]} << 16));
            }
            const uint32_t word = (sample << 4) | c;
            uint8_t* w = element.data() + kAES3HeaderSize + (s * kAES3Channels + c) * 4;
            w[0] = static_cast<uint8_t>(word);
            w[1] = static_cast<uint8_t>(word >> 8);
            w[2] = static_cast<uint8_t>(word >> 16);
            w[3] = static_cast<uint8_t>(word >> 24);
        }
    }
    return element;
}

uint8_t AES3FiveFrameSequence(int64_t package, Rational edit_rate, uint32_t sampling_rate) {
    if (!edit_rate.IsValid() || package < 0 ||
        uint64_t{sampling_rate} * static_cast<uint64_t>(edit_rate.denominator) %
                static_cast<uint64_t>(edit_rate.numerator) ==
            0) {
        return 0;
    }
    return static_cast<uint8_t>(package % 5 + 1);
}

}  // namespace mxfl
