#pragma once
// Real coded streams made in the test by libavcodec's encoders, each picture carrying
// its frame index as a row of black and white blocks, and the reader of that stamp.

#include <string>
#include <utility>
#include <vector>

#include "TestDemuxer.h"

namespace Reelkit::test {

struct StreamRecipe {
    std::string encoder;  // libavcodec encoder name
    int width = 320;
    int height = 192;
    std::string pixelFormat = "yuv420p";
    int frames = 30;
    Rational rate{25, 1};
    bool interlaced = false;
    int gop = 12;
    int bFrames = 0;
    bool closedGop = true;
    int stampTop = 0;  // first line of the stamp row
    std::vector<std::pair<std::string, std::string>> options;
};

inline constexpr int kStampBits = 8;
inline constexpr int kStampBlock = 32;

bool EncoderAvailable(const std::string& name);

// The coded frames in coded order with the display index of each; empty when the
// encoder refuses the settings.
std::vector<CodedFrame> EncodeStampedStream(const StreamRecipe& recipe);

// The stamp read from an 8-bit luma plane (`step` bytes between luma samples, the first
// at `offset`), or -1 when a block is neither black nor white.
int ReadStamp(const uint8_t* plane, int stride, int step, int offset, int stampTop);

}  // namespace Reelkit::test
