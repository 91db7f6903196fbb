#pragma once
// The sequence and picture parameter sets of the AVC-Intra classes. Camera files of that
// family carry none in their pictures: every value follows from the class, the picture
// size and scan and the frame rate, so a decoder can be given them from the file's
// description.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reelkit/Records.h"

namespace Reelkit {

struct AvcIntraFormat {
    int32_t avcClass = 100;  // 50, 100 or 200
    int32_t height = 1080;   // 1080 or 720
    bool interlaced = false;
    Rational rate{25, 1};  // frames per second
};

// The SPS and PPS, each behind a four-byte start code; empty for a format the classes do
// not have.
std::vector<uint8_t> AvcIntraParameterSets(const AvcIntraFormat& format);

// The class of an AVC-Intra track: 50 by its FourCC, else 100 or 200 by the size of one
// coded frame (the classes have fixed frame sizes, class 200 twice class 100's); 0 when the
// FourCC is not an AVC-Intra one.
int32_t AvcIntraClassOf(uint32_t fourcc, size_t frameBytes, Rational rate);

// Whether Annex B bytes hold a sequence parameter set before their first slice.
bool HasSequenceParameterSet(const uint8_t* data, size_t size);

}  // namespace Reelkit
