#pragma once
// The demultiplexer behind the movie reader, as far as its decoders and sinks call it:
// the parser and positioning operations, the stream queries, the decoder settings and
// the per-parser end-of-stream marks. The reader's own operations join this class.

#include <cstdint>
#include <map>
#include <memory>

#include "Logging.h"
#include "codecsdk/bufstream.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"
#include "streams/McBase.h"

namespace Reelkit {

class decoder_video;

// A video stream's format as stored, with the sizes and offsets of its picture
// descriptor; the last field is the top crop the decoders apply.
struct NativeVideoFormat {
    VideoFormat format;
    int32_t storedWidth = 0;
    int32_t storedHeight = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
    int32_t displayX = 0;
    int32_t displayY = 0;
};
static_assert(sizeof(NativeVideoFormat) == 76);

// The answer of a key-frame search, 100-ns units: where decoding must start and the
// frame the reader positions on.
struct KeyFramePosition {
    int64_t referenceTime = 0;
    int64_t keyTime = 0;
};

inline constexpr uint32_t kFourccUyvy = 0x59565955;  // "UYVY"

class kr_demuxer {
public:
    explicit kr_demuxer(mc_base* ownerRecord) : owner(ownerRecord) {}
    virtual ~kr_demuxer() = default;
    kr_demuxer(const kr_demuxer&) = delete;
    kr_demuxer& operator=(const kr_demuxer&) = delete;

    virtual int32_t GetFieldOrder(int32_t stream) = 0;
    virtual Rational GetFrameRate() = 0;
    virtual NativeVideoFormat GetVideoStreamFormatNative(int32_t stream, int32_t pixelFormat,
                                                         kr::IError& err) = 0;
    virtual AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) = 0;
    virtual AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) = 0;
    virtual void UpdateFileInfo(kr::IError& err) = 0;
    virtual uint32_t GetStreamFourCC(int32_t stream) = 0;
    virtual int32_t CreateParser(kr::IError& err) = 0;
    virtual void DeleteParser(int32_t parser) = 0;
    virtual bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) = 0;
    virtual void RemoveStream(int32_t parser, const StreamAttachRecord& record) = 0;
    virtual void UpdateStreamRanges() = 0;
    virtual int32_t UpdateStreamRange(int32_t parser, int32_t reserved) = 0;
    virtual int32_t Push(int32_t parser, kr::IError& err) = 0;
    // The time from which the parser delivers, 100-ns units.
    virtual int64_t SetPositions(int32_t parser, int64_t position, int64_t referenceTime, int32_t flag,
                                 kr::IError& err) = 0;
    virtual KeyFramePosition GetKeyFramePosition(int32_t parser, int32_t stream, int64_t time,
                                                 int32_t direction, kr::IError& err) = 0;
    virtual bool SetGlobalPosition(int64_t position, kr::IError& err) = 0;
    virtual bool IsGrowing() = 0;
    virtual bool ReopenDemuxer(kr::IError& err) = 0;

    // A parser of 0 or less clears every mark.
    void SetEndOfStream(int32_t parser, bool ended) {
        if (parser <= 0) {
            eos_map.clear();
        } else {
            eos_map[parser] = ended;
        }
    }

    mc_base* owner = nullptr;
    std::map<int32_t, bool> eos_map;
    bool needs_global_position = false;
    uint32_t output_fourcc = kFourccUyvy;
    int32_t dec_flag_10 = 1;
    int32_t reduce_mode = 0;
    int32_t dec_option_bits = 0;
    int32_t dec_create_flag = 1;
    int32_t dec_option_800000 = 0;
    int32_t dec_option_200000 = 0;
    uint32_t dec_value_101b5 = 0;
    uint32_t dec_value_101b7 = 2;
    uint32_t dec_value_1008d = 0;
    uint32_t log_mask = 0x14440;
    int32_t dec_request_10096 = 0;
    uint32_t dec_feed_chunk = 0;
    mc_logger logger;
    std::shared_ptr<decoder_video> video_decoder;
};

}  // namespace Reelkit
