#pragma once
// The codec SDK's video decoder as its callers hold it: a stream record to feed coded
// frames into, ask with requests and queries, and drop with done and free.

#include <cstdint>
#include <memory>

#include "codecsdk/mcdec.h"
#include "mc/ObjRecycler.h"
#include "mc/mc_frame_buffer.h"

namespace Reelkit {

class kr_demuxer;

class SdkDecoderStream {
public:
    SdkDecoderStream() = default;
    ~SdkDecoderStream() { Release(); }
    SdkDecoderStream(const SdkDecoderStream&) = delete;
    SdkDecoderStream& operator=(const SdkDecoderStream&) = delete;

    void Adopt(bufstream* decoder) {
        Release();
        m_decoder = decoder;
    }
    explicit operator bool() const { return m_decoder != nullptr; }

    // A request: the value goes in the offset argument, no data.
    uint32_t Request(uint32_t id, uint32_t value = 0) { return Query(id, nullptr, 0, value); }
    uint32_t Query(uint32_t id, void* data, uint32_t size, uint32_t value = 0) {
        return m_decoder->auxinfo(m_decoder, value, id, data, size);
    }
    // A query answered with a pointer to one of the SDK's records; null when refused.
    template <typename Record>
    const Record* QueryRecord(uint32_t id, uint32_t size = sizeof(void*)) {
        void* record = nullptr;
        if (Query(id, &record, size) != 0) {
            return nullptr;
        }
        return static_cast<const Record*>(record);
    }
    uint32_t Feed(const uint8_t* data, uint32_t size) {
        return m_decoder->copybytes(m_decoder, const_cast<uint8_t*>(data), size);
    }

private:
    void Release() {
        if (m_decoder) {
            m_decoder->done(m_decoder, 0);
            if (m_decoder->free) {
                m_decoder->free(m_decoder);
            }
            m_decoder = nullptr;
        }
    }

    bufstream* m_decoder = nullptr;
};

// The option word both decoders send with kDecSetOptions, from the demuxer's settings.
int32_t CommonOptionWord(const kr_demuxer& demuxer);

// The FourCC the decoded pictures have: that of the known pixel format, else the
// decoder's own, which also teaches `decodedPixelFormat`; 0xFFFFFFFF when unknown.
uint32_t LearnNativeFourcc(SdkDecoderStream& decoder, int32_t& decodedPixelFormat);

// The size a sequence record gives, halved as `reduceMode` asks and evened as the
// chroma format needs; false when the picture cannot be laid out.
bool FitSequenceSize(int32_t reduceMode, int32_t chromaFormat, int32_t& width, int32_t& height);

// The field-order code of the SDK's picture record: 1 progressive, 2 top field first,
// 4 bottom field first.
int32_t FieldOrderCode(const McPictureParams* params);

// Numbers the pictures an SDK decoder hands out after a reset by what they are: the first
// shows the frame the demuxer restarted at, each later one that frame plus the display
// places the decoder counts between the two, so that a picture the decoder lost leaves
// a gap instead of moving every later one a frame early. Where the decoder cannot tell
// a picture's place, the caller's count stands.
class PictureNumbering {
public:
    void Reset(int64_t firstFrame) {
        m_firstFrame = firstFrame;
        m_firstPlace = -1;
    }
    int64_t Number(const McPictureParams* params, int64_t counted);

private:
    int64_t m_firstFrame = 0;
    int64_t m_firstPlace = -1;
};

// Takes a picture from the pool laid out for the SDK to write into: in `fourcc`, or all
// zero for the SDK to choose when `fourcc` is 0xFFFFFFFF. Empty when the FourCC refuses
// the size.
std::shared_ptr<mc_frame_buffer> PrepareSdkPicture(ObjRecycler<mc_frame_buffer>& pool, int32_t topCrop,
                                                   int32_t width, int32_t height, uint32_t fourcc);

}  // namespace Reelkit
