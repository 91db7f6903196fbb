// D10 AES3 sound elements and interleaved PCM.
#pragma once

#include <cstdint>
#include <vector>

#include "mxfl/Types.h"

namespace mxfl {

// The channel slots of a D10 AES3 element.
constexpr uint32_t kAES3ChannelSlots = 8;

// The number of samples in a D10 AES3 element, bounded by its size.
uint32_t GetAES3SampleCount(const uint8_t* element, uint32_t size);
// Converts a D10 AES3 element into interleaved little-endian PCM of `bits_per_sample` (16, 20 or 24; 20-bit
// samples come out in 3 bytes, as 24-bit samples whose low four bits are zero) for `channel_count` (at most
// 8) channels; channels the element marks invalid give zero samples. Throws
// BMXException for other formats or when `output_size` is too small.
void ConvertAES3ToPCM(const uint8_t* element, uint32_t size, uint32_t bits_per_sample, uint32_t channel_count,
                      uint8_t* output, uint32_t output_size);
// Whether the element's header counts exactly the samples its size holds.
bool IsWholeAES3Element(const uint8_t* element, uint32_t size);
// A D10 AES3 element of `sample_count` silent samples in `channel_count` (at most 8) valid channels.
std::vector<uint8_t> MakeSilentAES3(uint32_t sample_count, uint32_t channel_count);
// Builds a D10 AES3 element (8 channel slots) from interleaved little-endian PCM. `five_frame_sequence` is
// the element's place in the five-frame sample cadence of 525-line sound (1 to 5), 0 where every element
// has the same number of samples.
std::vector<uint8_t> ConvertPCMToAES3(const uint8_t* pcm, uint32_t sample_count, uint32_t bits_per_sample,
                                      uint32_t channel_count, uint8_t five_frame_sequence = 0);
// The five-frame sequence count of content package `package` (counted from 0, which starts the cadence)
// for sound of `sampling_rate` at `edit_rate`: 1 to 5 where the packages' sample counts follow the 525-line
// cadence (1602, 1601, 1602, 1601, 1602 at 30000/1001), 0 where every package has the same count.
uint8_t AES3FiveFrameSequence(int64_t package, Rational edit_rate, uint32_t sampling_rate);

}  // namespace mxfl
