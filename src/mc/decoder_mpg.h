#pragma once
// MPEG-2 video, D10 included, through the codec SDK's MPEG-2 decoder: waits for the
// first sequence header, then fetches every finished picture into a pooled buffer in
// the reader's picture format.

#include "mc/decoder_video.h"
#include "mc/sdk_decoder_stream.h"

namespace Reelkit {

class decoder_mpg : public decoder_video {
public:
    static constexpr int32_t kStateWaiting = 0x101B3;
    static constexpr int32_t kStateDecoding = 0x10001;

    decoder_mpg(mc_base* callbackRecord, const mc_logger* logger);
    ~decoder_mpg() override;

    bool Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) override;
    uint32_t copybytes(bufstream* stream, uint8_t* data, uint32_t size) override;
    void Reset(int64_t frameIndex) override;
    int32_t Flush() override;
    bool NeedsInputFifo() override { return false; }
    bool NeedsSequenceHeader() override { return true; }

    int32_t State() const { return m_state; }

private:
    void configure();
    uint32_t decode(const uint8_t* data, uint32_t size);
    // The status after feeding; `stalled` when the decoder took nothing and said nothing.
    uint32_t feed(const uint8_t*& cursor, uint32_t& remaining, bool& stalled);
    int32_t check_state(uint32_t status);
    int32_t take_pic(uint32_t status);
    int32_t get_pic();
    std::shared_ptr<mc_frame_buffer> process_seq_hdr();
    void request_101b2();

    SdkDecoderStream m_decoder;
    PictureNumbering m_numbering;
    int32_t m_state = 0;
    int32_t m_options = 0;
};

}  // namespace Reelkit
