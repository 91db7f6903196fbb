#include "mc/encoder_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AvLib.h"
#include "ErrorReport.h"
#include "Logging.h"
#include "mc/decoder_audio.h"
#include "mc/mc_error_categories.h"

namespace Reelkit {
namespace {

constexpr int32_t kPcmTypeAes3 = 12;

int32_t SampleKind(int32_t format) {
    switch (format) {
        case kSampleFormatS16:
        case kSampleFormatS24:
        case kSampleFormatS32:
        case kSampleFormatS16Planar:
        case kSampleFormatS24Planar:
        case kSampleFormatS32Planar:
            return 4;
        case kSampleFormatFloat:
        case kSampleFormatDouble:
        case kSampleFormatFloatPlanar:
        case kSampleFormatDoublePlanar:
            return 1;
        default:
            return 0;
    }
}

// A float sample as 16 bits: full scale clipped, and NaN, which has no value, taken as silence.
int16_t FloatToS16(double v) {
    if (std::isnan(v))
        return 0;
    return static_cast<int16_t>(std::clamp(v * 32767.0, -32768.0, 32767.0));
}

// One sample of `format` at `p` as a 16-bit value, clipped.
int16_t ToS16(const uint8_t* p, int32_t format) {
    int64_t value = 0;
    switch (format % 6) {
        case 0:
            // Offset binary: 128 is silence.
            return static_cast<int16_t>((int32_t{p[0]} - 128) * 256);
        case 1: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 2: {
            const int32_t v =
                static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
            value = int64_t{v} * 32767 / 8388607;
            break;
        }
        case 3: {
            int32_t v;
            std::memcpy(&v, p, 4);
            value = int64_t{v} * 32767 / 2147483647;
            break;
        }
        case 4: {
            float v;
            std::memcpy(&v, p, 4);
            return FloatToS16(v);
        }
        case 5: {
            double v;
            std::memcpy(&v, p, 8);
            return FloatToS16(v);
        }
    }
    return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

// Float sound with samples outside full scale, copied into `storage` with those samples clipped and NaN
// made silent, and described by `copy`; false, with nothing copied, for any other sound. The resampler
// would turn NaN and infinities into negative full scale.
template <typename Sample>
bool CopyClipped(const AudioFrame& frame, std::vector<uint8_t>& storage, AudioFrame& copy) {
    const int32_t planes = frame.format.IsPlanar() ? std::min(frame.format.channels, 8) : 1;
    const size_t per_plane =
        static_cast<size_t>(frame.samples) * (frame.format.IsPlanar() ? 1 : frame.format.channels);
    auto out_of_range = [](const uint8_t* at) {
        Sample value;
        std::memcpy(&value, at, sizeof value);
        return !(value >= -1 && value <= 1);
    };
    bool found = false;
    for (int32_t plane = 0; plane < planes && !found; ++plane)
        for (size_t i = 0; i < per_plane && !found; ++i)
            found = out_of_range(frame.planes[plane] + i * sizeof(Sample));
    if (!found)
        return false;
    const size_t plane_bytes = per_plane * sizeof(Sample);
    storage.resize(plane_bytes * static_cast<size_t>(planes));
    copy = frame;
    for (int32_t plane = 0; plane < planes; ++plane) {
        uint8_t* to = storage.data() + plane_bytes * static_cast<size_t>(plane);
        std::memcpy(to, frame.planes[plane], plane_bytes);
        for (size_t i = 0; i < per_plane; ++i) {
            Sample value;
            std::memcpy(&value, to + i * sizeof(Sample), sizeof value);
            value = std::isnan(value) ? Sample{0} : std::clamp<Sample>(value, -1, 1);
            std::memcpy(to + i * sizeof(Sample), &value, sizeof value);
        }
        copy.planes[plane] = to;
        copy.planeSizes[plane] = static_cast<int32_t>(plane_bytes);
    }
    return true;
}

bool CopyClipped(const AudioFrame& frame, std::vector<uint8_t>& storage, AudioFrame& copy) {
    switch (frame.format.sampleFormat) {
        case kSampleFormatFloat:
        case kSampleFormatFloatPlanar:
            return CopyClipped<float>(frame, storage, copy);
        case kSampleFormatDouble:
        case kSampleFormatDoublePlanar:
            return CopyClipped<double>(frame, storage, copy);
        default:
            return false;
    }
}

}  // namespace

std::shared_ptr<encoder_audio> encoder_audio::create(const AudioFormat& format, kr::SimpleView<char> codec,
                                                     AVDictionary*, AVDictionary*, mc_callbacks* callbacks,
                                                     kr::IError& err) {
    err.Clear();
    const std::string_view name = kr::ToStringView(codec);
    if (name == "pcm" || (name.empty() && format.BitsPerSample() <= 16))
        return std::make_shared<encoder_pcm_pass_through>(format, callbacks, err);
    if (name == "aes" || name.empty())
        return std::make_shared<encoder_pcm>(format, callbacks, err);
    return nullptr;
}

int32_t encoder_audio::block_size() const {
    return m_output.channels * ((m_output.BitsPerSample() + 7) / 8);
}

int32_t encoder_audio::media_type() const {
    int32_t type = 0;
    std::memcpy(&type, format_record() + kStreamRecordOffset + 4, sizeof type);
    return type;
}

void encoder_audio::describe(int32_t mediaType) {
    const int16_t channels = static_cast<int16_t>(m_output.channels);
    const int32_t bits = m_output.BitsPerSample();
    const int16_t block = static_cast<int16_t>(block_size());
    const int32_t bytes_per_second = m_output.sampleRate * block;
    const int32_t kind = SampleKind(m_output.sampleFormat);
    std::memcpy(&m_description[2], &channels, 2);
    std::memcpy(&m_description[4], &m_output.sampleRate, 4);
    std::memcpy(&m_description[8], &bytes_per_second, 4);
    std::memcpy(&m_description[12], &bits, 4);
    std::memcpy(&m_description[28], &kind, 4);
    std::memcpy(&m_description[32], &block, 2);
    uint8_t* record = m_format.data() + kStreamRecordOffset;
    const uint8_t* description = m_description.data();
    std::memcpy(record + 4, &mediaType, 4);
    std::memcpy(record + 8, &description, sizeof description);
}

void encoder_audio::set_time_base(Rational timeBase) {
    stream_base::set_time_base(timeBase);
    int32_t bytes_per_second = 0;
    std::memcpy(&bytes_per_second, &m_description[8], 4);
    m_fifoCapacity = bytes_per_second;
    const double rate = timeBase.den != 0 ? static_cast<double>(timeBase.num) / timeBase.den : 0.0;
    m_fifoChunk = rate > 0 ? static_cast<int32_t>(bytes_per_second / rate + 0.499) : bytes_per_second;
}

void encoder_audio::done(int32_t abort) {
    if (!m_muxInput)
        return;
    m_muxInput->auxinfo(m_muxInput.get(), 0, kAuxEndOfInput, nullptr, 0);
    m_muxInput->done(m_muxInput.get(), abort);
}

encoder_pcm_pass_through::encoder_pcm_pass_through(const AudioFormat& input, mc_callbacks* callbacks,
                                                   kr::IError& err)
    : encoder_audio(callbacks) {
    constexpr const char* kFunction = "Reelkit::encoder_pcm_pass_through::encoder_pcm_pass_through";
    m_output = input;
    m_output.sampleFormat = input.sampleFormat >= 0 && input.sampleFormat <= 11 ? kSampleFormatS16 : -1;
    describe(kMediaPcm);
    if (m_output.BitsPerSample() == 0 || block_size() == 0 || SampleKind(m_output.sampleFormat) == 0)
        KR_SET_ERRNO(err, 22,
                     fmt::format("Sample format not supported: {}", AudioFormatToString(m_output)).c_str(),
                     kFunction);
    static constexpr int32_t kRates[] = {16000, 22050, 32000, 44100, 48000, 96000};
    if (std::find(std::begin(kRates), std::end(kRates), input.sampleRate) == std::end(kRates))
        KR_SET_ERRNO(err, 22,
                     fmt::format("Sample rate not supported: {}", AudioFormatToString(m_output)).c_str(),
                     kFunction);
}

void encoder_pcm_pass_through::init(int32_t, kr::IError& err) {
    if (!err.IsOk())
        return;
    err.Clear();
    bufstream* reader = mux_input();
    if (!reader ||
        reader->auxinfo(reader, 0, kAuxStreamRecord, m_format.data() + kStreamRecordOffset, 64) != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("stream {}: failed to send init data to muxer input bufstream", m_streamNumber)
                .c_str(),
            "Reelkit::encoder_pcm_pass_through::init");
}

void encoder_pcm_pass_through::put_frame(const AudioFrame& frame, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::encoder_pcm_pass_through::put_frame";
    if (frame.samples <= 0)
        return;
    bufstream* fifo = m_muxInput.get();
    const std::string copy_failed =
        fmt::format("stream {}: failed to copy data to muxer input bufstream", m_streamNumber);
    const AudioFormat& in = frame.format;
    const bool planar =
        in.sampleFormat >= kSampleFormatU8Planar && in.sampleFormat <= kSampleFormatDoublePlanar;
    if (!fifo || (planar && in.channels > 8) || in.channels != m_output.channels) {
        KR_SET_ERROR(err, kr::E_FAIL, copy_failed.c_str(), kFunction);
        return;
    }
    const uint32_t bytes = static_cast<uint32_t>(block_size()) * static_cast<uint32_t>(frame.samples);
    if (in.sampleRate == m_output.sampleRate && in.channels == m_output.channels &&
        in.sampleFormat == m_output.sampleFormat) {
        const uint32_t size = static_cast<uint32_t>(frame.planeSizes[0]);
        if (fifo->copybytes(fifo, frame.planes[0], size) != size) {
            KR_SET_ERROR(err, kr::E_FAIL, copy_failed.c_str(), kFunction);
            return;
        }
    } else {
        // Converted into a scratch block and copied: the ring may not offer the whole block in one piece.
        const int32_t sample_bytes = std::max(in.BitsPerSample() / 8, 1);
        std::vector<int16_t> converted(static_cast<size_t>(frame.samples) * in.channels);
        for (int32_t s = 0; s < frame.samples; ++s)
            for (int32_t c = 0; c < in.channels; ++c) {
                const uint8_t* p =
                    planar && in.channels > 1
                        ? frame.planes[c] + static_cast<size_t>(s) * sample_bytes
                        : frame.planes[0] + (static_cast<size_t>(s) * in.channels + c) * sample_bytes;
                converted[static_cast<size_t>(s) * in.channels + c] = ToS16(p, in.sampleFormat);
            }
        if (fifo->copybytes(fifo, reinterpret_cast<uint8_t*>(converted.data()), bytes) != bytes) {
            KR_SET_ERROR(err, kr::E_FAIL, copy_failed.c_str(), kFunction);
            return;
        }
    }
    uint8_t info[kSampleInfoSize] = {};
    const uint32_t count =
        in.sampleFormat == m_output.sampleFormat ? static_cast<uint32_t>(frame.planeSizes[0]) : bytes;
    std::memcpy(info + kSampleInfoByteCountOffset, &count, sizeof count);
    if (fifo->auxinfo(fifo, 0, kAuxSampleInfo, info, sizeof info) != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("stream {}: failed to send data to muxer input bufstream", m_streamNumber).c_str(),
            kFunction);
}

encoder_pcm::encoder_pcm(const AudioFormat& input, mc_callbacks* callbacks, kr::IError& err)
    : encoder_audio(callbacks) {
    constexpr const char* kFunction = "Reelkit::encoder_pcm::encoder_pcm";
    m_output = input;
    m_output.sampleRate = 48000;
    switch (input.sampleFormat) {
        case kSampleFormatU8:
        case kSampleFormatS16:
        case kSampleFormatU8Planar:
        case kSampleFormatS16Planar:
            m_output.sampleFormat = kSampleFormatS16;
            break;
        case -1:
            m_output.sampleFormat = -1;
            break;
        default:
            m_output.sampleFormat =
                input.sampleFormat >= 0 && input.sampleFormat <= 11 ? kSampleFormatS24 : -1;
    }
    pcmOutAudioDefaults(&m_settings, kPcmTypeAes3);
    codecsdk::SetField<int32_t>(&m_settings, kPcmType, kPcmTypeAes3);
    codecsdk::SetField<int32_t>(&m_settings, kPcmQuantization, m_output.BitsPerSample() == 24 ? 2 : 0);
    codecsdk::SetField<int16_t>(&m_settings, kPcmChannels, static_cast<int16_t>(input.channels));
    const int32_t checked = pcmOutAudioChkSettings(callbacks, &m_settings, 0, input.sampleRate, 2, 0);
    if (checked != 0) {
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("pcmOutAudioChkSettings failed. {}\n", enc_pcm_error_category().message(checked))
                .c_str(),
            kFunction);
        return;
    }
    const int32_t type = codecsdk::GetField<int32_t>(&m_settings, kPcmType);
    describe(type == 12 ? kMediaAes3_382 : type == 11 ? kMediaAes3_331 : kMediaPcm);
    if (m_output.BitsPerSample() == 0 || block_size() == 0 || SampleKind(m_output.sampleFormat) == 0) {
        KR_SET_ERRNO(err, 22, "Sample format not supported", kFunction);
        return;
    }
    m_resample = input.sampleRate != m_output.sampleRate || input.channels != m_output.channels ||
                 input.sampleFormat != m_output.sampleFormat;
    if (m_resample)
        m_resampler.Init(m_output, input, 1.0, 0, nullptr, err);
}

encoder_pcm::~encoder_pcm() {
    pcmOutAudioFree(m_instance);
}

void encoder_pcm::init(int32_t frameRateCode, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::encoder_pcm::init";
    pcmOutAudioFree(m_instance);
    m_instance = pcmOutAudioNew(m_callbacks, &m_settings, 0, frameRateCode, m_output.sampleRate);
    if (!m_instance) {
        KR_SET_ERROR(err, kr::E_FAIL, "pcmOutAudioNew failed.", kFunction);
        return;
    }
    const int32_t result = pcmOutAudioInit(m_instance, output());
    if (result != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("pcmOutAudioInit failed. {}\n", enc_pcm_error_category().message(result)).c_str(),
            kFunction);
}

size_t encoder_pcm::convert(const AudioFrame& frame, kr::IError& err) {
    if (!m_resampler.Init(m_output, frame.format, 1.0, 0, nullptr, err))
        return 0;
    const int32_t estimate = AvLib::Instance().swr_get_out_samples(m_resampler.Context(), frame.samples);
    if (estimate <= 0)
        return 0;
    m_buffer.resize(static_cast<size_t>(estimate) * block_size());
    uint8_t* out[1] = {m_buffer.data()};
    const uint8_t* in[8];
    for (int i = 0; i < 8; ++i)
        in[i] = frame.planes[i];
    // A resampler holds samples back: it delivers fewer than its estimate, never more.
    const int32_t delivered = m_resampler.Convert(out, estimate, in, frame.samples, err);
    if (delivered <= 0) {
        if (err.IsOk() && delivered < 0)
            KR_SET_ERROR(err, kr::E_FAIL, "ConvertSamples failed.\n", "Reelkit::encoder_pcm::convert");
        return 0;
    }
    return static_cast<size_t>(delivered) * block_size();
}

void encoder_pcm::put_frame(const AudioFrame& input, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::encoder_pcm::put_frame";
    if (input.samples <= 0)
        return;
    try {
        AudioFrame clipped;
        const AudioFrame& frame = CopyClipped(input, m_clipped, clipped) ? clipped : input;
        const uint8_t* data = frame.planes[0];
        size_t size = static_cast<size_t>(frame.planeSizes[0]);
        const AudioFormat& in = frame.format;
        if (in.sampleRate != m_output.sampleRate || in.channels != m_output.channels ||
            in.sampleFormat != m_output.sampleFormat) {
            size = convert(frame, err);
            if (size == 0)
                return;
            data = m_buffer.data();
        }
        const int32_t result = pcmOutAudioPutBytesEx(m_instance, data, static_cast<int32_t>(size), 0, 0);
        if (result != 0)
            KR_SET_ERROR(
                err, kr::E_FAIL,
                fmt::format("pcmOutAudioPutBytesEx failed. {}\n", enc_pcm_error_category().message(result))
                    .c_str(),
                kFunction);
    } catch (...) {
        KR_SET_ERROR(err, kr::E_FAIL, "pcmOutAudioPutBytes failed.", kFunction);
    }
}

void encoder_pcm::drain() {
    if (!m_instance || !m_resampler.Context())
        return;
    // A rate conversion holds back the last few samples of the sound until it is told no more come.
    while (true) {
        const int32_t pending = AvLib::Instance().swr_get_out_samples(m_resampler.Context(), 0);
        if (pending <= 0)
            return;
        m_buffer.resize(static_cast<size_t>(pending) * block_size());
        uint8_t* out[1] = {m_buffer.data()};
        kr::Error err;
        const int32_t delivered = m_resampler.Convert(out, pending, nullptr, 0, err);
        if (delivered <= 0) {
            if (!err.IsOk())
                LogFailure("encoder_pcm::drain #1 ERROR - {}\n", kr::ToString(err.GetFullText()));
            return;
        }
        if (const int32_t result =
                pcmOutAudioPutBytesEx(m_instance, m_buffer.data(), delivered * block_size(), 0, 0);
            result != 0) {
            LogFailure("encoder_pcm::drain #2 ERROR - pcmOutAudioPutBytesEx failed. {}\n",
                       enc_pcm_error_category().message(result));
            return;
        }
    }
}

void encoder_pcm::done(int32_t abort) {
    if (!abort)
        drain();
    if (m_instance)
        pcmOutAudioDone(m_instance, abort);
    encoder_audio::done(abort);
}

}  // namespace Reelkit
