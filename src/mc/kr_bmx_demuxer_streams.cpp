// The demultiplexer's per-stream answers from the MXF reader's track information: kinds, FourCCs, field
// orders, coding names and the stored picture and sound formats.
#include <array>

#include "ErrorReport.h"
#include "kr/Rescale.h"
#include "mc/kr_bmx_demuxer.h"
#include "mxfl/Exceptions.h"

namespace Reelkit {

namespace {

struct EssenceTypeRow {
    int32_t type;
    const char* name;
    uint32_t fourcc;
};

// One row per essence type of the reading classes, in the order of their values.
constexpr std::array<EssenceTypeRow, 93> kEssenceTypeTable = {{
    {0, "UNKNOWN_ESSENCE_TYPE", 0},
    {1, "PICTURE_ESSENCE", 0},
    {2, "SOUND_ESSENCE", 0},
    {3, "DATA_ESSENCE", 0},
    {4, "D10_30", MakeFourcc("MX3P")},
    {5, "D10_40", MakeFourcc("MX4P")},
    {6, "D10_50", MakeFourcc("MX5P")},
    {7, "IEC_DV25", MakeFourcc("KRDV")},
    {8, "DVBASED_DV25", MakeFourcc("KRDV")},
    {9, "DV50", MakeFourcc("KR50")},
    {10, "DV100_1080I", MakeFourcc("DVH1")},
    {11, "DV100_720P", MakeFourcc("DVH1")},
    {12, "AVCI200_1080I", MakeFourcc("ai15")},
    {13, "AVCI200_1080P", MakeFourcc("ai12")},
    {14, "AVCI200_720P", MakeFourcc("ai1q")},
    {15, "AVCI100_1080I", MakeFourcc("ai15")},
    {16, "AVCI100_1080P", MakeFourcc("ai12")},
    {17, "AVCI100_720P", MakeFourcc("ai1q")},
    {18, "AVCI50_1080I", MakeFourcc("ai55")},
    {19, "AVCI50_1080P", MakeFourcc("ai55")},
    {20, "AVCI50_720P", MakeFourcc("ai5q")},
    {21, "AVC_BASELINE", MakeFourcc("H264")},
    {22, "AVC_CONSTRAINED_BASELINE", MakeFourcc("H264")},
    {23, "AVC_MAIN", MakeFourcc("H264")},
    {24, "AVC_EXTENDED", MakeFourcc("H264")},
    {25, "AVC_HIGH", MakeFourcc("H264")},
    {26, "AVC_HIGH_10", MakeFourcc("H264")},
    {27, "AVC_HIGH_422", MakeFourcc("H264")},
    {28, "AVC_HIGH_444", MakeFourcc("H264")},
    {29, "AVC_HIGH_10_INTRA", MakeFourcc("H264")},
    {30, "AVC_HIGH_422_INTRA", MakeFourcc("H264")},
    {31, "AVC_HIGH_444_INTRA", MakeFourcc("H264")},
    {32, "AVC_CAVLC_444_INTRA", MakeFourcc("H264")},
    {33, "UNC_SD", 0},
    {34, "UNC_HD_1080I", 0},
    {35, "UNC_HD_1080P", 0},
    {36, "UNC_HD_720P", 0},
    {37, "UNC_UHD_3840", 0},
    {38, "AVID_10BIT_UNC_SD", 0},
    {39, "AVID_10BIT_UNC_HD_1080I", 0},
    {40, "AVID_10BIT_UNC_HD_1080P", 0},
    {41, "AVID_10BIT_UNC_HD_720P", 0},
    {42, "AVID_ALPHA_SD", 0},
    {43, "AVID_ALPHA_HD_1080I", 0},
    {44, "AVID_ALPHA_HD_1080P", 0},
    {45, "AVID_ALPHA_HD_720P", 0},
    {46, "MPEG2LG_422P_ML_576I", MakeFourcc("MPG2")},
    {47, "MPEG2LG_MP_ML_576I", MakeFourcc("MPG2")},
    {48, "MPEG2LG_422P_HL_1080I", MakeFourcc("MPG2")},
    {49, "MPEG2LG_422P_HL_1080P", MakeFourcc("MPG2")},
    {50, "MPEG2LG_422P_HL_720P", MakeFourcc("MPG2")},
    {51, "MPEG2LG_MP_HL_1920_1080I", MakeFourcc("MPG2")},
    {52, "MPEG2LG_MP_HL_1920_1080P", MakeFourcc("MPG2")},
    {53, "MPEG2LG_MP_HL_1440_1080I", MakeFourcc("MPG2")},
    {54, "MPEG2LG_MP_HL_1440_1080P", MakeFourcc("MPG2")},
    {55, "MPEG2LG_MP_HL_720P", MakeFourcc("MPG2")},
    {56, "MPEG2LG_MP_H14_1080I", MakeFourcc("MPG2")},
    {57, "MPEG2LG_MP_H14_1080P", MakeFourcc("MPG2")},
    {58, "ProRes 422_PROXY", 0},
    {59, "ProRes 422_LT", 0},
    {60, "ProRes 422", 0},
    {61, "ProRes 422_HQ", 0},
    {62, "ProRes 4444", 0},
    {63, "ProRes 4444_XQ", 0},
    {64, "JPEG2000_CDCI", MakeFourcc("MJP2")},
    {65, "JPEG2000_RGBA", MakeFourcc("MJP2")},
    {66, "VC2", 0},
    {67, "VC3_1080P_1235", MakeFourcc("WMV ")},
    {68, "VC3_1080P_1237", MakeFourcc("WMV ")},
    {69, "VC3_1080P_1238", MakeFourcc("WMV ")},
    {70, "VC3_1080I_1241", MakeFourcc("WMV ")},
    {71, "VC3_1080I_1242", MakeFourcc("WMV ")},
    {72, "VC3_1080I_1243", MakeFourcc("WMV ")},
    {73, "VC3_1080I_1244", MakeFourcc("WMV ")},
    {74, "VC3_720P _1250", MakeFourcc("WMV ")},
    {75, "VC3_720P _1251", MakeFourcc("WMV ")},
    {76, "VC3_720P _1252", MakeFourcc("WMV ")},
    {77, "VC3_1080P_1253", MakeFourcc("WMV ")},
    {78, "VC3_720P _1258", MakeFourcc("WMV ")},
    {79, "VC3_1080P_1259", MakeFourcc("WMV ")},
    {80, "VC3_1080I_1260", MakeFourcc("WMV ")},
    {81, "MJPEG_2_1", MakeFourcc("MJPG")},
    {82, "MJPEG_3_1", MakeFourcc("MJPG")},
    {83, "MJPEG_10_1", MakeFourcc("MJPG")},
    {84, "MJPEG_20_1", MakeFourcc("MJPG")},
    {85, "MJPEG_4_1M", MakeFourcc("MJPG")},
    {86, "MJPEG_10_1M", MakeFourcc("MJPG")},
    {87, "MJPEG_15_1S", MakeFourcc("MJPG")},
    {88, "WAVE_PCM", 0},
    {89, "D10_AES3_PCM", 0},
    {90, "ANC_DATA", 0},
    {91, "VBI_DATA", 0},
    {92, "TIMED_TEXT", 0},
}};

constexpr int32_t kLastTabledType = 91;

template <typename Result>
Result ReportLayerException(kr::IError& err, const char* function, Result fallback) {
    try {
        throw;
    } catch (const mxfl::MXFException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("MXF exception caught: {}", exception.what()).c_str(),
                     function);
    } catch (const mxfl::BMXException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("BMX exception caught: {}", exception.what()).c_str(),
                     function);
    }
    return fallback;
}

AudioInfo DefaultAudioInfo() {
    return AudioInfo{};
}

}  // namespace

bool kr_bmx_demuxer::IsStreamInUse(int32_t stream) {
    return stream >= 0 && stream < stream_count && stream < GetStreamCount() &&
           TrackReader(stream) != nullptr;
}

uint32_t kr_bmx_demuxer::EssenceFourCC(const mxfl::MXFPictureTrackInfo* info) {
    if (!info || info->essence_type < 0 || info->essence_type > kLastTabledType) {
        return 0;
    }
    return kEssenceTypeTable[static_cast<size_t>(info->essence_type)].fourcc;
}

uint32_t kr_bmx_demuxer::GetStreamFourCC(int32_t stream) {
    if (!IsStreamInUse(stream)) {
        return 0;
    }
    mxfl::MXFTrackReader* track = TrackReader(stream);
    const mxfl::MXFTrackInfo* info = track->GetTrackInfo();
    if (info->essence_type > kLastTabledType) {
        return 0;
    }
    const uint32_t fourcc = EssenceFourCC(dynamic_cast<const mxfl::MXFPictureTrackInfo*>(info));
    if (fourcc != 0) {
        return fourcc;
    }
    return dynamic_cast<const mxfl::MPEGVideoDescriptor*>(track->GetFileDescriptor()) ? MakeFourcc("MPG2")
                                                                                      : 0;
}

int32_t kr_bmx_demuxer::FieldOrderForFourCC(uint32_t fourcc, mxfl::MXFTrackReader* track,
                                            const mxfl::MXFPictureTrackInfo*) {
    int32_t dominance = 255;
    if (const auto* picture =
            dynamic_cast<const mxfl::GenericPictureEssenceDescriptor*>(track->GetFileDescriptor());
        picture && picture->haveFieldDominance()) {
        dominance = picture->getFieldDominance();
    }
    static constexpr std::array<uint32_t, 7> kTopFirst = {
        MakeFourcc("DVH1"), MakeFourcc("ai15"), MakeFourcc("ai55"), MakeFourcc("ai1q"),
        MakeFourcc("ai5q"), MakeFourcc("H264"), MakeFourcc("MJP2")};
    for (const uint32_t code : kTopFirst) {
        if (code == fourcc) {
            return kFieldOrderTopFirst;
        }
    }
    if (fourcc == MakeFourcc("KRDV") || fourcc == MakeFourcc("KR50")) {
        return kFieldOrderBottomFirst;
    }
    return dominance == 1 ? kFieldOrderTopFirst : kFieldOrderBottomFirst;
}

bool kr_bmx_demuxer::FieldDominanceGiven(int32_t stream) {
    if (!IsStreamInUse(stream)) {
        return true;
    }
    const auto* picture =
        dynamic_cast<const mxfl::GenericPictureEssenceDescriptor*>(TrackReader(stream)->GetFileDescriptor());
    return !picture || picture->haveFieldDominance();
}

int32_t kr_bmx_demuxer::PictureFieldOrder(mxfl::MXFTrackReader* track,
                                          const mxfl::MXFPictureTrackInfo* info) {
    if (!track || !info) {
        return kFieldOrderUnknown;
    }
    if (info->frame_layout == 0) {
        return kFieldOrderProgressive;
    }
    if (info->frame_layout >= 1 && info->frame_layout <= 4) {
        return FieldOrderForFourCC(EssenceFourCC(info), track, info);
    }
    return kFieldOrderUnknown;
}

int32_t kr_bmx_demuxer::GetFieldOrder(int32_t stream) {
    if (!IsStreamInUse(stream)) {
        return kFieldOrderUnknown;
    }
    mxfl::MXFTrackReader* track = TrackReader(stream);
    return PictureFieldOrder(track, dynamic_cast<const mxfl::MXFPictureTrackInfo*>(track->GetTrackInfo()));
}

const char* kr_bmx_demuxer::GetStreamCodingName(int32_t stream) {
    if (!IsStreamInUse(stream)) {
        return nullptr;
    }
    const int32_t type = TrackReader(stream)->GetTrackInfo()->essence_type;
    if (type < 0 || type > kLastTabledType) {
        return nullptr;
    }
    return kEssenceTypeTable[static_cast<size_t>(type)].name;
}

bool kr_bmx_demuxer::IsVideoStream(int32_t stream) {
    mxfl::MXFTrackReader* track = stream < GetStreamCount() ? TrackReader(stream) : nullptr;
    return track && track->GetTrackInfo()->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture);
}

bool kr_bmx_demuxer::IsAudioStream(int32_t stream) {
    mxfl::MXFTrackReader* track = stream < GetStreamCount() ? TrackReader(stream) : nullptr;
    return track && track->GetTrackInfo()->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Sound);
}

bool kr_bmx_demuxer::IsDataStream(int32_t stream) {
    mxfl::MXFTrackReader* track = stream < GetStreamCount() ? TrackReader(stream) : nullptr;
    return track && track->GetTrackInfo()->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Data);
}

AudioFormat kr_bmx_demuxer::SoundTrackFormat(const mxfl::MXFSoundTrackInfo* info) {
    AudioFormat format{};
    format.channels = static_cast<int32_t>(info->channel_count);
    // A corrupt descriptor's zero denominator gives rate 0, which no extractor accepts.
    format.sampleRate = info->sampling_rate.denominator > 0
                            ? info->sampling_rate.numerator / info->sampling_rate.denominator
                            : 0;
    format.channelLayout = 0;
    switch (info->bits_per_sample) {
        case 8:
            format.sampleFormat = kSampleFormatU8;
            break;
        case 16:
            format.sampleFormat = kSampleFormatS16;
            break;
        case 20:
        case 24:
            format.sampleFormat = kSampleFormatS24;
            break;
        case 32:
            format.sampleFormat = kSampleFormatS32;
            break;
        default:
            format.sampleFormat = kSampleFormatNone;
            break;
    }
    return format;
}

NativeVideoFormat kr_bmx_demuxer::GetVideoStreamFormatNative(int32_t stream, int32_t pixel_format,
                                                             kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::GetVideoStreamFormatNative";
    err.Clear();
    try {
        mxfl::MXFTrackReader* track = TrackReader(stream);
        if (!track) {
            throw mxfl::BMXException("track index out of range");
        }
        const auto* info = dynamic_cast<const mxfl::MXFPictureTrackInfo*>(track->GetTrackInfo());
        if (!info) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream is not video stream", kFunction);
            return {};
        }
        // Separate-field and segmented-frame layouts give their heights per field; the pictures the
        // decoders deliver are frames of both fields.
        const int32_t lines = (info->frame_layout == 1 || info->frame_layout == 4) ? 2 : 1;
        NativeVideoFormat native{};
        native.format.width = static_cast<int32_t>(info->display_width);
        if (info->essence_type == mxfl::DV100_1080I) {
            native.format.width = 1440;
        } else if (info->essence_type == mxfl::DV100_720P) {
            native.format.width = 960;
        }
        native.format.height = static_cast<int32_t>(info->display_height) * lines;
        native.format.aspectNum = info->aspect_ratio.numerator;
        native.format.aspectDen = info->aspect_ratio.denominator;
        const Rational rate = GetFrameRate();
        native.format.rateNum = rate.num;
        native.format.rateDen = rate.den;
        native.format.pixelFormat = pixel_format;
        native.format.fieldOrder = PictureFieldOrder(track, info);
        native.storedWidth = static_cast<int32_t>(info->stored_width);
        native.storedHeight = static_cast<int32_t>(info->stored_height) * lines;
        native.displayWidth = static_cast<int32_t>(info->display_width);
        native.displayHeight = static_cast<int32_t>(info->display_height) * lines;
        native.displayX = info->display_x_offset;
        native.displayY = info->display_y_offset * lines;
        return native;
    } catch (...) {
        return ReportLayerException(err, kFunction, NativeVideoFormat{});
    }
}

AudioFormat kr_bmx_demuxer::GetAudioStreamFormatNative(int32_t stream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::GetAudioStreamFormatNative";
    err.Clear();
    try {
        if (stream < 0 || stream >= GetStreamCount() || !TrackReader(stream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", kFunction);
            return {};
        }
        if (!IsAudioStream(stream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream is not audio stream", kFunction);
            return {};
        }
        const auto* info = dynamic_cast<const mxfl::MXFSoundTrackInfo*>(TrackReader(stream)->GetTrackInfo());
        if (!info) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream has no sound information", kFunction);
            return {};
        }
        return SoundTrackFormat(info);
    } catch (...) {
        return ReportLayerException(err, kFunction, AudioFormat{});
    }
}

AudioInfo kr_bmx_demuxer::GetAudioStreamInfoNative(int32_t stream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::GetAudioStreamInfoNative";
    err.Clear();
    try {
        if (stream < 0 || stream >= GetStreamCount() || !TrackReader(stream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", kFunction);
            return DefaultAudioInfo();
        }
        if (!IsAudioStream(stream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream is not audio stream", kFunction);
            return DefaultAudioInfo();
        }
        const auto* info = dynamic_cast<const mxfl::MXFSoundTrackInfo*>(TrackReader(stream)->GetTrackInfo());
        if (!info) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream has no sound information", kFunction);
            return DefaultAudioInfo();
        }
        AudioInfo result{};
        result.streamNumber = -1;
        result.sourceTrack = stream;
        result.format = SoundTrackFormat(info);
        const Rational rate = GetFrameRate();
        const int64_t frames = std::max<int64_t>(info->duration, 0);
        const int64_t time = EditUnitsToTime(frames);
        const int64_t samples = rate.num > 0
                                    ? kr::RescaleRnd(frames, int64_t{result.format.sampleRate} * rate.den,
                                                     rate.num, kr::kRoundNearest)
                                    : 0;
        AudioInfoDetails details;
        details.duration = time;
        details.frames = frames;
        details.samples = samples;
        details.bits_per_sample = static_cast<int32_t>(info->bits_per_sample);
        StoreAudioInfoDetails(result, details);
        return result;
    } catch (...) {
        return ReportLayerException(err, kFunction, DefaultAudioInfo());
    }
}

}  // namespace Reelkit
