#pragma once
// The audio encoders of the MC writer: 16-bit PCM straight into the muxer input, and AES3 at 48 kHz
// through the codec SDK's PCM encoder.
#include <array>
#include <memory>
#include <vector>

#include "SWResampler.h"
#include "codecsdk/mcenc.h"
#include "streams/StreamBase.h"

struct AVDictionary;

namespace Reelkit {

class encoder_audio : public stream_base {
public:
    static constexpr size_t kDescriptionSize = 52;

    // The encoder for `codec` ("pcm", "aes" or empty for the input's choice); null without an error for
    // any other name. The encoder comes back even when its construction reported into `err`.
    static std::shared_ptr<encoder_audio> create(const AudioFormat& format, kr::SimpleView<char> codec,
                                                 AVDictionary* codecOptions, AVDictionary* streamOptions,
                                                 mc_callbacks* callbacks, kr::IError& err);

    virtual void put_frame(const AudioFrame& frame, kr::IError& err) = 0;
    void set_time_base(Rational timeBase) override;
    void flush() override {}
    void done(int32_t abort) override;

    const AudioFormat& output_format() const { return m_output; }
    int32_t media_type() const;

protected:
    encoder_audio(mc_callbacks* callbacks) : stream_base(0, callbacks) {}
    // Fills the description from the output format and points the stream record at it.
    void describe(int32_t mediaType);
    int32_t block_size() const;

    std::array<uint8_t, kDescriptionSize> m_description{};
    AudioFormat m_output{};
};

class encoder_pcm_pass_through final : public encoder_audio {
public:
    encoder_pcm_pass_through(const AudioFormat& input, mc_callbacks* callbacks, kr::IError& err);
    void init(int32_t frameRateCode, kr::IError& err) override;
    void put_frame(const AudioFrame& frame, kr::IError& err) override;
};

class encoder_pcm final : public encoder_audio {
public:
    encoder_pcm(const AudioFormat& input, mc_callbacks* callbacks, kr::IError& err);
    ~encoder_pcm() override;
    void init(int32_t frameRateCode, kr::IError& err) override;
    void put_frame(const AudioFrame& frame, kr::IError& err) override;
    void done(int32_t abort) override;

private:
    // The frame's samples in the output format, in the conversion buffer; its byte count, 0 on failure.
    size_t convert(const AudioFrame& frame, kr::IError& err);
    // Writes the samples the resampler still holds.
    void drain();

    pcmaenc_tt* m_instance = nullptr;
    pcm_a_settings m_settings{};
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_clipped;  // float input with its samples beyond full scale or NaN mended
    SWResampler m_resampler;
    bool m_resample = false;
};

}  // namespace Reelkit
