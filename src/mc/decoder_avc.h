#pragma once
// AVC and AVC-Intra through the codec SDK's AVC decoder: every chunk is fed whole, the
// decoder's status word is read after it, and each finished picture is fetched into a
// pooled buffer in the reader's picture format.

#include "mc/decoder_video.h"
#include "mc/sdk_decoder_stream.h"

namespace Reelkit {

class decoder_avc : public decoder_video {
public:
    decoder_avc(mc_base* callbackRecord, const mc_logger* logger);
    ~decoder_avc() override;

    bool Init(kr_demuxer* demuxer, int32_t track, Rational frameRate, kr::IError& err) override;
    uint32_t copybytes(bufstream* stream, uint8_t* data, uint32_t size) override;
    void Reset(int64_t frameIndex) override;
    int32_t Flush() override;
    bool NeedsInputFifo() override { return false; }
    bool NeedsSequenceHeader() override { return true; }

private:
    void configure();
    uint32_t decode(const uint8_t* data, uint32_t size);
    int32_t check_state();
    std::shared_ptr<mc_frame_buffer> process_seq_hdr();
    int32_t get_pic();
    // Camera AVC-Intra files carry no parameter sets in their pictures: the decoder gets
    // the class's own, built from the track's description, before the first picture.
    void SupplyParameterSets(const uint8_t* data, uint32_t size);

    SdkDecoderStream m_decoder;
    PictureNumbering m_numbering;
    int32_t m_options = 0;
    bool m_parameterSetsChecked = false;
};

}  // namespace Reelkit
