#pragma once
// The picture the writer tests send, and its check in ffmpeg's decode of a recording: the frame number as a
// luma bar code across the middle half; above it four colour patches with a luma step inside a v210 group
// of six pixels (between the two pixels of one chroma pair), below it the same patches in another order.
// No patch has U equal to V, and each colour stays inside the RGB gamut, so RGB input carries it too: a
// Cb/Cr swap, a plane read in the wrong place or a luma sample out of its place shows in the decode.
#include <cstdint>
#include <string>
#include <vector>

namespace writertest {

struct Recording;

// The test picture of frame `number` as UYVY, `width` × `height`.
void DrawTestPicture(std::vector<uint8_t>& uyvy, int width, int height, int number);

// Where ffmpeg's decode of a recording of test pictures differs from them, empty when it does not: each
// frame's number, U and V of every patch, the luma on both sides of the step. The decode is taken at the
// recording's picture size (D10's blanking lines cropped, AVC-Intra 50's narrower coding scaled back, in
// which case the step is not looked at).
std::string PictureFaults(const Recording& recording);

}  // namespace writertest
