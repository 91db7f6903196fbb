#pragma once
// The libavcodec side of the SDK's video encoders: pictures in, coded units out into the caller's
// bufstream, each followed by its sample record.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecsdk/mcenc.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace codecsdk {

struct LavcVideoParams {
    const char* codec = nullptr;  // libavcodec encoder name
    int pixelFormat = -1;         // AVPixelFormat of the coded pictures
    int width = 0, height = 0;    // coded size
    int rateNum = 25, rateDen = 1;
    bool interlaced = false;
    bool topFieldFirst = true;
    int64_t bitRate = 0, maxRate = 0, minRate = 0, bufferBits = 0;
    int gopSize = 0;
    int bFrames = 0;
    int threads = 0;  // 0: libavcodec's choice
    int qmax = 0;
    bool lowDelay = false;
    // Lines of black above the picture in the coded frame (D10 codes 576 lines in 608).
    int padTop = 0;
    // Every coded picture padded with zero bytes to this size (D10's constant frames); 0 for none.
    int constantFrameBytes = 0;
    std::vector<std::pair<std::string, std::string>> options;  // private options of the encoder
    EncoderRecord record{};
};

class LavcVideoEncoder {
public:
    LavcVideoEncoder() = default;
    ~LavcVideoEncoder();
    LavcVideoEncoder(const LavcVideoEncoder&) = delete;
    LavcVideoEncoder& operator=(const LavcVideoEncoder&) = delete;

    // kEncOk, or a code of mcenc.h with `error` telling why.
    int32_t Open(const LavcVideoParams& params, bufstream* output, std::string* error);
    int32_t Encode(const EncoderPlane planes[4], uint32_t fourcc);
    int32_t Flush();
    bool IsOpen() const { return context_ != nullptr; }

private:
    int32_t Drain();
    int32_t Convert(const EncoderPlane planes[4], uint32_t fourcc);
    // v210 into 10-bit planar 4:2:2 in `unpacked_`.
    int32_t Unpack(const EncoderPlane& packed);
    // One picture, or one field, through the scaler into the coded frame's lines.
    int32_t Scale(const uint8_t* const source[4], const int sourceStride[4], int sourceLines,
                  uint8_t* const target[4], const int targetStride[4]);
    bool Emit(const AVPacket& packet);

    LavcVideoParams params_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVFrame* unpacked_ = nullptr;
    AVFrame* sourceView_ = nullptr;  // the caller's planes, as the scaler takes them
    AVFrame* targetView_ = nullptr;  // the coded frame's lines it writes
    int scalerSourceFormat_ = -1;
    bool fieldWise_ = false;
    uint32_t scalerFourcc_ = 0;
    int scalerWidth_ = 0, scalerHeight_ = 0;
    bufstream* output_ = nullptr;
    int64_t nextPts_ = 0;
    int64_t stored_ = 0;
    bool flushed_ = false;
};

// The libavcodec pixel format of a FourCC of the picture records; -1 when unknown.
int PixelFormatOfFourcc(uint32_t fourcc);
// The planes of a picture of `fourcc` handed over as one buffer: every plane after the first follows the
// one before it, with the first plane's stride scaled as the chroma is (IMC2 and IMC4 keep it, their chroma
// planes side by side). False for a FourCC the encoders do not take.
bool PlanesOfPackedPicture(uint32_t fourcc, uint8_t* data, int32_t stride, int32_t width, int32_t lines,
                           EncoderPlane planes[4]);

}  // namespace codecsdk
