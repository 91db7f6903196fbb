#include "SWResampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include "ErrorReport.h"
#include "FfmpegErrorText.h"

namespace Reelkit {
namespace {

constexpr const char* kInitFunction = "Reelkit::SWResampler::Init";
// Where a failed FFmpeg step of the configuration is reported: the guard that drops the
// context names itself, so the report tells it apart from a refused argument.
constexpr const char* kInitGuardFunction = "Reelkit::SWResampler::Init::<lambda_1>::operator ()";
constexpr const char* kConvertFunction = "Reelkit::SWResampler::Convert";
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr size_t kS32Bytes = 4;

int32_t ChannelCount(uint64_t layout) {
    return std::popcount(layout);
}

bool ReportFfmpegFailure(kr::IError& err, int result, const char* function) {
    return KR_SET_ERROR(err, kr::E_FAIL, ffmpeg_error_string(result).c_str(), function);
}

// Each 3-byte little-endian sample becomes the upper three bytes of a 32-bit sample.
void UnpackS24(const uint8_t* source, size_t samples, uint8_t* target) {
    for (size_t i = 0; i < samples; ++i, source += 3, target += kS32Bytes) {
        target[0] = 0;
        target[1] = source[0];
        target[2] = source[1];
        target[3] = source[2];
    }
}

// The upper three bytes of each 32-bit sample.
void PackS24(const uint8_t* source, size_t samples, uint8_t* target) {
    for (size_t i = 0; i < samples; ++i, source += kS32Bytes, target += 3) {
        target[0] = source[1];
        target[1] = source[2];
        target[2] = source[3];
    }
}

// The FFmpeg format of one side: 24-bit travels as 32-bit.
int32_t FfmpegSampleFormat(const AudioFormat& format) {
    return format.sampleFormat == kSampleFormatS24 ? AV_SAMPLE_FMT_S32 : format.ToAVSampleFormat();
}

// The record's mask when it names as many channels as the record has, else the default.
uint64_t LayoutOf(const AudioFormat& format) {
    const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(format.channelLayout));
    if (mask != 0 && ChannelCount(mask) == format.channels) {
        return mask;
    }
    return DefaultChannelLayout(format.channels);
}

}  // namespace

uint64_t DefaultChannelLayout(int32_t channels) {
    AvLib& av = AvLib::Instance();
    if (channels <= 0 || !av.av_channel_layout_default) {
        return 0;
    }
    AVChannelLayout layout{};
    av.av_channel_layout_default(&layout, channels);
    const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av.av_channel_layout_uninit(&layout);
    return mask;
}

bool SWResampler::Init(const AudioFormat& output, const AudioFormat& input, double volume,
                       int32_t matrixEncoding, AVDictionary** options, kr::IError& err) {
    const bool out24 = output.sampleFormat == kSampleFormatS24;
    const bool in24 = input.sampleFormat == kSampleFormatS24;
    if (out24 && in24) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument,
                            "SWResampler. 24-bit input and output are not supported at the same time.",
                            kInitFunction);
    }
    if (!KR_CHECK_AVLIB(err, kInitFunction)) {
        return false;
    }
    if (!Init(LayoutOf(output), output.sampleRate, FfmpegSampleFormat(output), LayoutOf(input),
              input.sampleRate, FfmpegSampleFormat(input), volume, matrixEncoding, options, err)) {
        return false;
    }
    m_in24 = in24;
    m_out24 = out24;
    return true;
}

bool SWResampler::Init(uint64_t outLayout, int32_t outRate, int32_t outFormat, uint64_t inLayout,
                       int32_t inRate, int32_t inFormat, double volume, int32_t matrixEncoding,
                       AVDictionary** options, kr::IError& err) {
    err.Clear();
    if (outLayout == 0 || inLayout == 0 || outRate <= 0 || inRate <= 0 || outFormat == -1 || inFormat == -1) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "SWResampler Init.", kInitFunction);
    }
    if (!KR_CHECK_AVLIB(err, kInitFunction)) {
        return false;
    }
    AvLib& av = AvLib::Instance();
    if (m_context && av.swr_is_initialized(m_context.get()) > 0 && outLayout == m_outLayout &&
        outRate == m_outRate && outFormat == m_outFormat && inLayout == m_inLayout && inRate == m_inRate &&
        inFormat == m_inFormat && volume == m_volume && matrixEncoding == m_matrixEncoding) {
        return true;
    }
    Reset();
    m_context.reset(av.swr_alloc());
    if (!m_context) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "SWResampler Init. swr_alloc() failed.",
                            kInitFunction);
    }
    SwrContext* context = m_context.get();
    // Any negative result from here on fails the configuration and drops the context.
    auto fail = [&](int result) {
        ReportFfmpegFailure(err, result, kInitGuardFunction);
        m_context.reset();
        return false;
    };
    auto setLayout = [&](const char* name, uint64_t mask) {
        AVChannelLayout layout{};
        int result = av.av_channel_layout_from_mask(&layout, mask);
        if (result >= 0) {
            result = av.av_opt_set_chlayout(context, name, &layout, 0);
        }
        av.av_channel_layout_uninit(&layout);
        return result;
    };
    int result = setLayout("in_chlayout", inLayout);
    if (result >= 0) {
        result = av.av_opt_set_int(context, "in_sample_rate", inRate, 0);
    }
    if (result >= 0) {
        result = av.av_opt_set_sample_fmt(context, "in_sample_fmt", static_cast<AVSampleFormat>(inFormat), 0);
    }
    if (result >= 0) {
        result = setLayout("out_chlayout", outLayout);
    }
    if (result >= 0) {
        result = av.av_opt_set_int(context, "out_sample_rate", outRate, 0);
    }
    if (result >= 0) {
        result =
            av.av_opt_set_sample_fmt(context, "out_sample_fmt", static_cast<AVSampleFormat>(outFormat), 0);
    }
    if (result < 0) {
        return fail(result);
    }
    av.av_opt_set_double(context, "rematrix_maxval", 1000.0, 0);
    const int32_t outChannels = ChannelCount(outLayout);
    const int32_t inChannels = ChannelCount(inLayout);
    // Mono to stereo and back keep unity gain; a volume of 0 means "leave the default".
    if (outChannels == 2 && inChannels == 1) {
        av.av_opt_set_double(context, "rematrix_volume", volume != 0 ? kSqrt2 * volume : kSqrt2, 0);
    } else if (outChannels == 1 && inChannels == 2) {
        av.av_opt_set_double(context, "rematrix_volume", volume != 0 ? kInvSqrt2 * volume : kInvSqrt2, 0);
    } else if (volume != 0) {
        av.av_opt_set_double(context, "rematrix_volume", volume, 0);
    }
    if (matrixEncoding != 0) {
        av.av_opt_set_int(context, "matrix_encoding", matrixEncoding, 0);
    }
    if (options) {
        result = av.av_opt_set_dict(context, options);
        if (result < 0) {
            return fail(result);
        }
    }
    result = av.swr_init(context);
    if (result < 0) {
        return fail(result);
    }
    m_outLayout = outLayout;
    m_outRate = outRate;
    m_outFormat = outFormat;
    m_inLayout = inLayout;
    m_inRate = inRate;
    m_inFormat = inFormat;
    m_volume = volume;
    m_matrixEncoding = matrixEncoding;
    return true;
}

void SWResampler::Reset() {
    m_context.reset();
    m_outLayout = 0;
    m_outRate = 0;
    m_outFormat = -1;
    m_inLayout = 0;
    m_inRate = 0;
    m_inFormat = -1;
    m_volume = 1.0;
    m_matrixEncoding = 0;
    m_buffer.clear();
    m_in24 = false;
    m_out24 = false;
}

int32_t SWResampler::Convert(uint8_t** output, int32_t outCount, const uint8_t** input, int32_t inCount,
                             kr::IError& err) {
    if (!m_context) {
        KR_SET_ERROR(err, kr::E_FAIL, "SWResampler is not initialized.", kConvertFunction);
        return 0;
    }
    try {
        return Resample(output, outCount, input, inCount, err);
    } catch (const std::exception& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, exception.what(), kConvertFunction);
    } catch (...) {
        KR_SET_ERROR(err, kr::E_FAIL, "Unknow error.", kConvertFunction);
    }
    return 0;
}

int32_t SWResampler::Resample(uint8_t** output, int32_t outCount, const uint8_t** input, int32_t inCount,
                              kr::IError& err) {
    AvLib& av = AvLib::Instance();
    const int32_t outChannels = ChannelCount(m_outLayout);
    const int32_t inChannels = ChannelCount(m_inLayout);
    int result = 0;
    const uint8_t* packSource = nullptr;
    if (!input) {
        // Drain: what the resampler still holds, in the output format.
        if (m_out24) {
            m_buffer.resize(static_cast<size_t>(std::max(outCount, 0)) * static_cast<size_t>(outChannels) *
                            kS32Bytes);
            uint8_t* planes[1] = {m_buffer.data()};
            result = av.swr_convert(m_context.get(), planes, outCount, nullptr, 0);
            packSource = m_buffer.data();
        } else {
            result = av.swr_convert(m_context.get(), output, outCount, nullptr, 0);
        }
    } else if (m_in24) {
        const size_t samples = static_cast<size_t>(std::max(inCount, 0)) * static_cast<size_t>(inChannels);
        m_buffer.resize(samples * kS32Bytes);
        UnpackS24(input[0], samples, m_buffer.data());
        const uint8_t* planes[1] = {m_buffer.data()};
        result = av.swr_convert(m_context.get(), output, outCount, planes, inCount);
    } else if (m_out24) {
        if (m_inFormat == AV_SAMPLE_FMT_S32 && inChannels == outChannels && m_inRate == m_outRate) {
            // Same rate and channels: only the packing is left, straight from the input.
            result = std::min(outCount, inCount);
            packSource = input[0];
        } else {
            m_buffer.resize(static_cast<size_t>(std::max(outCount, 0)) * static_cast<size_t>(outChannels) *
                            kS32Bytes);
            uint8_t* planes[1] = {m_buffer.data()};
            result = av.swr_convert(m_context.get(), planes, outCount, input, inCount);
            packSource = m_buffer.data();
        }
    } else {
        result = av.swr_convert(m_context.get(), output, outCount, input, inCount);
    }
    if (result < 0) {
        ReportFfmpegFailure(err, result, kConvertFunction);
        return 0;
    }
    if (m_out24 && result > 0) {
        PackS24(packSource, static_cast<size_t>(result) * static_cast<size_t>(outChannels), output[0]);
    }
    return result;
}

}  // namespace Reelkit
