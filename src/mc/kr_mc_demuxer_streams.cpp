// The codec-SDK demultiplexer's streams: detection, the per-stream answers from the SDK's stream formats,
// and the tables of picture codings, FourCCs and frame rates.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ErrorReport.h"
#include "codecsdk/FrameRateCodes.h"
#include "kr/Rescale.h"
#include "mc/decoder_audio.h"
#include "mc/decoder_video.h"
#include "mc/kr_mc_demuxer.h"

namespace Reelkit {

namespace {

constexpr uint32_t kLogDemuxer = 0x40;
constexpr int32_t kProgressive = 1;
constexpr int32_t kTopFieldFirst = 10;
constexpr int32_t kBottomFieldFirst = 12;

struct CodingRow {
    int32_t coding;
    const char* name;
};

// clang-format off
constexpr std::array<CodingRow, 66> kCodingNames = {{
    {16, "Standard DV 25 (IEC 61834) video"}, {17, "DVCPRO25 video"}, {18, "DVCPRO50 video"},
    {19, "DVCPRO100 720p video"}, {20, "DVCPRO100 1080i video"}, {256, "JPEG2000 video"},
    {257, "JPEG2000 video for D-Cinema 2K"}, {258, "JPEG2000 video for D-Cinema 4K"},
    {512, "MPEG2 video, 4:2:2 Profile, High Level, Long GOP"},
    {513, "MPEG2 video, Main Profile, High Level, Long GOP"},
    {514, "MPEG2 video, Main Profile, H14, Long GOP"},
    {515, "MPEG2 video, 4:2:2 Profile, High Level,  Long GOP OverCrank"},
    {516, "MPEG2 video, Main Profile, High Level, Long GOP OverCrank"},
    {517, "MPEG2 video, Main Profile, H14, Long GOP OverCrank"},
    {518, "D-10 (MPEG IMX) video, 30Mbit"}, {519, "D-10 (MPEG IMX) video, 40Mbit"},
    {520, "D-10 (MPEG IMX) video, 50Mbit"}, {768, "AVC-Intra 50 720p video"},
    {769, "AVC-Intra 50 1080p or 1080i video"}, {770, "AVC-Intra 100 720p video"},
    {771, "AVC-Intra 100 1080p or 1080i video"}, {772, "AVC-Intra 200 720p video"},
    {773, "AVC-Intra 100 1080p or 1080i video"},
    {832, "AVCI_HIGH10_UNCONSTRAINED"}, {833, "AVCI_HIGH422_UNCONSTRAINED"},
    {848, "AVC_LONG_GOP_HIGH_UNCONSTRAINED"}, {849, "AVC_LONG_GOP_HIGH422_UNCONSTRAINED"},
    {864, "AVC generic"}, {865, "AVC_LONG_GOP generic"}, {866, "AVC_INTRA generic"}, {1024, ""},
    {1280, "VC3"}, {1333, "VC3_1080P_1235"}, {1335, "VC3_1080P_1237"}, {1336, "VC3_1080P_1238"},
    {1345, "VC3_1080I_1241"}, {1346, "VC3_1080I_1242"}, {1347, "VC3_1080I_1243"}, {1348, "VC3_1080I_1244"},
    {1360, "VC3_720P _1250"}, {1361, "VC3_720P _1251"}, {1362, "VC3_720P _1252"}, {1363, "VC3_1080P_1253"},
    {1366, "VC3_1256"}, {1368, "VC3_720P _1258"}, {1369, "VC3_1080P_1259"}, {1376, "VC3_1080I_1260"},
    {1392, "VC3_1270"}, {1393, "VC3_1271"}, {1394, "VC3_1272"}, {1395, "VC3_1273"}, {1396, "VC3_1274"},
    {1536, "ProRes422Proxy"}, {1537, "ProRes422LT   "}, {1538, "ProRes422     "}, {1539, "ProRes422HQ   "},
    {1540, "ProRes4444    "}, {1541, "ProRes4444XQ  "}, {1792, "HEVC_MAIN"}, {1793, "HEVC_MAIN_10"},
    {1794, "HEVC_MAIN_422_10"}, {1795, "HEVC_MAIN_422_12"}, {1796, "HEVC_MAIN_INTRA"},
    {1797, "HEVC_MAIN_10_INTRA"}, {1798, "HEVC_MAIN_422_10_INTRA"}, {1799, "HEVC_MAIN_422_12_INTRA"},
}};
// clang-format on

bool IsVideoType(int32_t type) {
    return type >= 2 && type <= 127;
}
bool IsAudioType(int32_t type) {
    return type >= 201 && type <= 258;
}

int32_t DefaultFieldOrder(uint32_t fourcc, uint8_t field_dominance) {
    static constexpr std::array<uint32_t, 5> kBottomFirst = {
        MakeFourcc("MPG4"), MakeFourcc("KR50"), MakeFourcc("KRIF"), MakeFourcc("KR25"), MakeFourcc("KRDV")};
    static constexpr std::array<uint32_t, 8> kTopFirst = {
        MakeFourcc("avc1"), MakeFourcc("MJP2"), MakeFourcc("ai15"), MakeFourcc("DVH1"),
        MakeFourcc("H264"), MakeFourcc("ai55"), MakeFourcc("ai1q"), MakeFourcc("ai5q")};
    for (const uint32_t code : kBottomFirst) {
        if (fourcc == code) {
            return kBottomFieldFirst;
        }
    }
    for (const uint32_t code : kTopFirst) {
        if (fourcc == code) {
            return kTopFieldFirst;
        }
    }
    return field_dominance == 1 ? kTopFieldFirst : kBottomFieldFirst;
}

const mxf_dmux_video_descriptor* VideoDescriptor(const mxf_dmux_stream_format& format) {
    return IsVideoType(format.stream_type) ? static_cast<const mxf_dmux_video_descriptor*>(format.descriptor)
                                           : nullptr;
}
const mxf_dmux_audio_descriptor* AudioDescriptor(const mxf_dmux_stream_format& format) {
    return IsAudioType(format.stream_type) ? static_cast<const mxf_dmux_audio_descriptor*>(format.descriptor)
                                           : nullptr;
}

NativeVideoFormat DefaultNativeVideoFormat() {
    NativeVideoFormat native{};
    native.format = VideoFormat{};
    native.format.width = 0;
    native.format.height = 0;
    native.format.aspectNum = 0;
    native.format.aspectDen = 1;
    native.format.rateNum = 0;
    native.format.rateDen = 1;
    native.format.pixelFormat = -1;
    native.format.fieldOrder = 0;
    return native;
}

}  // namespace

const char* kr_mc_demuxer::PictureCodingName(int32_t coding) {
    const auto found = std::find_if(kCodingNames.begin(), kCodingNames.end(),
                                    [&](const CodingRow& row) { return row.coding == coding; });
    return found != kCodingNames.end() ? found->name : "Unknown PictureEssenceCoding";
}

uint32_t kr_mc_demuxer::PictureCodingFourCC(int32_t coding, int32_t stream_type) {
    switch (coding) {
        case 16:
            return MakeFourcc("KRDV");
        case 17:
            return MakeFourcc("KR25");
        case 18:
            return MakeFourcc("KR50");
        case 19:
        case 20:
            return MakeFourcc("DVH1");
        case 256:
        case 257:
        case 258:
            return MakeFourcc("MJP2");
        case 512:
        case 513:
        case 514:
        case 515:
        case 516:
        case 517:
            return MakeFourcc("MPG2");
        case 518:
            return MakeFourcc("MX3P");
        case 519:
            return MakeFourcc("MX4P");
        case 520:
            return MakeFourcc("MX5P");
        case 768:
            return MakeFourcc("ai5q");
        case 769:
            return MakeFourcc("ai55");
        case 770:
            return MakeFourcc("ai1q");
        case 771:
            return MakeFourcc("ai15");
        case 1024:
            return MakeFourcc("MPG4");
        case 1280:
            return MakeFourcc("WMV ");
        default:
            break;
    }
    switch (stream_type) {
        case 3:
            return MakeFourcc("MPG2");
        case 10:
            return MakeFourcc("H264");
        case 20:
            return MakeFourcc("KRDV");
        case 25:
            return MakeFourcc("MJP2");
        case 30:
            return MakeFourcc("WMV ");
        default:
            return 0;
    }
}

Rational kr_mc_demuxer::FrameRateOfCode(uint8_t code) {
    const codecsdk::sFrameRate rate = codecsdk::RateOfFrameRateCode(code);
    return {rate.num, rate.den};
}

const mxf_dmux_stream_format* kr_mc_demuxer::StreamFormat(int32_t stream) const {
    // Only the streams detected at open have a format kept; the file may count more.
    if (stream < 0 || stream >= stream_count || stream >= kMaxDemuxerStreams) {
        return nullptr;
    }
    return &sdk_streams[static_cast<size_t>(stream)];
}

bool kr_mc_demuxer::IsVideoStream(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return format && stream < GetStreamCount() && IsVideoType(format->stream_type);
}

bool kr_mc_demuxer::IsAudioStream(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return format && stream < GetStreamCount() && IsAudioType(format->stream_type);
}

bool kr_mc_demuxer::IsDataStream(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return format && stream < GetStreamCount() && (format->stream_type == 300 || format->stream_type == 301);
}

bool kr_mc_demuxer::IsGrowing() {
    return file_info.growing != 0 && file_info.end_flag == 0;
}

uint32_t kr_mc_demuxer::GetStreamFourCC(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return format ? PictureCodingFourCC(format->picture_coding, format->stream_type) : 0;
}

int32_t kr_mc_demuxer::GetFieldOrder(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    const mxf_dmux_video_descriptor* video = format ? VideoDescriptor(*format) : nullptr;
    if (!video) {
        return 0;
    }
    if (video->flags & kVideoFlagInterlaced) {
        if (video->flags & kVideoFlagBottomFieldFirst) {
            return kBottomFieldFirst;
        }
        if (video->flags & kVideoFlagTopFieldFirst) {
            return kTopFieldFirst;
        }
    }
    if (video->flags & kVideoFlagProgressive) {
        return kProgressive;
    }
    if (format->frame_layout == 0) {
        return kProgressive;
    }
    if (format->frame_layout <= 4) {
        return DefaultFieldOrder(GetStreamFourCC(stream), format->field_dominance);
    }
    return 0;
}

bool kr_mc_demuxer::FieldDominanceGiven(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return !format || format->field_dominance != 0;
}

const char* kr_mc_demuxer::GetStreamCodingName(int32_t stream) {
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    return format ? PictureCodingName(format->picture_coding) : nullptr;
}

NativeVideoFormat kr_mc_demuxer::GetVideoStreamFormatNative(int32_t stream, int32_t pixel_format,
                                                            kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::GetVideoStreamFormatNative";
    err.Clear();
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    if (!format || stream >= GetStreamCount()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", kFunction);
        return DefaultNativeVideoFormat();
    }
    const mxf_dmux_video_descriptor* video = VideoDescriptor(*format);
    if (!video) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream is not video stream", kFunction);
        return DefaultNativeVideoFormat();
    }
    NativeVideoFormat native{};
    int32_t width = video->width;
    int32_t height = video->height;
    if (format->has_picture_descriptor == 1 && format->picture_descriptor) {
        const mxf_dmux_picture_descriptor& picture = *format->picture_descriptor;
        native.storedWidth = picture.stored_width;
        native.storedHeight = picture.stored_height;
        native.displayWidth = picture.display_width;
        native.displayHeight = picture.display_height;
        native.displayX = picture.display_x_offset;
        native.displayY = picture.display_y_offset;
        width = picture.display_width;
        height = picture.display_height;
    } else {
        native.storedWidth = native.displayWidth = video->width;
        native.storedHeight = native.displayHeight = video->height;
    }
    const int32_t field_order = GetFieldOrder(stream);
    const bool standard_sd = video->width == 720 && (video->height == 576 || video->height == 480 ||
                                                     video->height == 608 || video->height == 512);
    if (format->frame_layout != 0 && format->frame_layout != 3 && field_order != kProgressive &&
        !standard_sd) {
        height *= 2;
    }
    if (format->picture_coding == 20) {
        width = 1440;
    } else if (format->picture_coding == 19) {
        width = 960;
    }
    const Rational rate = GetFrameRate();
    native.format.width = width;
    native.format.height = height;
    native.format.aspectNum = video->aspect_num;
    native.format.aspectDen = video->aspect_den;
    native.format.rateNum = rate.num;
    native.format.rateDen = rate.den;
    native.format.pixelFormat = pixel_format;
    native.format.fieldOrder = field_order;
    return native;
}

AudioFormat kr_mc_demuxer::GetAudioStreamFormatNative(int32_t stream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::GetAudioStreamFormatNative";
    err.Clear();
    const mxf_dmux_stream_format* format = StreamFormat(stream);
    if (!format || stream >= GetStreamCount()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", kFunction);
        return AudioFormat{};
    }
    const mxf_dmux_audio_descriptor* audio = AudioDescriptor(*format);
    if (!audio) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "stream is not audio stream", kFunction);
        return AudioFormat{};
    }
    AudioFormat result{};
    result.channels = audio->channels;
    result.sampleRate = audio->samples_per_sec;
    result.channelLayout = 0;
    const bool floating = (audio->flags & 1) != 0;
    switch (audio->bits_per_sample) {
        case 8:
            result.sampleFormat = floating ? kSampleFormatNone : kSampleFormatU8;
            break;
        case 16:
            result.sampleFormat = floating ? kSampleFormatNone : kSampleFormatS16;
            break;
        case 20:
        case 24:
            result.sampleFormat = floating ? kSampleFormatNone : kSampleFormatS24;
            break;
        case 32:
            result.sampleFormat = floating ? kSampleFormatFloat : kSampleFormatS32;
            break;
        case 64:
            result.sampleFormat = floating ? kSampleFormatDouble : kSampleFormatNone;
            break;
        default:
            result.sampleFormat = kSampleFormatNone;
            break;
    }
    return result;
}

AudioInfo kr_mc_demuxer::GetAudioStreamInfoNative(int32_t stream, kr::IError& err) {
    AudioInfo info{};
    info.streamNumber = -1;
    info.sourceTrack = -1;
    info.format = GetAudioStreamFormatNative(stream, err);
    if (!err.IsOk()) {
        info.format = AudioFormat{};
        return info;
    }
    const mxf_dmux_stream_format& format = *StreamFormat(stream);
    const mxf_dmux_audio_descriptor& audio = *AudioDescriptor(format);
    info.sourceTrack = stream;
    AudioInfoDetails details;
    // A descriptor without a sample rate gives no duration rather than an unrepresentable one.
    if (audio.samples_per_sec > 0 && format.sample_count >= 0) {
        const double hns =
            static_cast<double>(format.sample_count) / audio.samples_per_sec * 10'000'000.0 + 0.499;
        details.duration = hns < 9.2e18 ? static_cast<int64_t>(hns) : INT64_MAX;
    }
    details.frames = format.duration;
    details.samples = format.sample_count;
    details.bits_per_sample = audio.bits_per_sample;
    details.gain = 1.0;
    StoreAudioInfoDetails(info, details);
    uint8_t channel_bytes[4];
    for (int i = 0; i < 4; ++i) {
        channel_bytes[i] = static_cast<uint8_t>(audio.channel_words[i] & 0xFF);
    }
    std::memcpy(info.demuxerInfo + (72 - offsetof(AudioInfo, demuxerInfo)), channel_bytes,
                sizeof channel_bytes);
    return info;
}

bool kr_mc_demuxer::detect_streams(int32_t channels_per_group, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_demuxer::detect_streams";
    err.Clear();
    video_decoder.reset();
    video_track = -1;
    mxf_dmux_file_info info{};
    if (!sdk_demuxer || mxfDemuxGetFileInfo(sdk_demuxer, &info) != 0) {
        logger.log(kLogDemuxer, "Unable to get file info\n");
        return KR_SET_ERROR(err, kr::E_FAIL, "MC demuxer: Unable to get file info", kFunction);
    }
    std::memcpy(&file_info, &info, sizeof file_info);
    stream_count = std::clamp(file_info.stream_count, 0, kMaxDemuxerStreams);
    for (int32_t i = 0; i < stream_count; ++i) {
        mxf_dmux_stream_format& format = sdk_streams[static_cast<size_t>(i)];
        if (mxfDemuxGetStreamFormat(sdk_demuxer, &format, i) != 0) {
            logger.log(kLogDemuxer, "Unable to get stream format for stream {}\n", i);
            return KR_SET_ERROR(err, kr::E_FAIL,
                                fmt::format("Unable to get stream format for stream {}\n", i).c_str(),
                                kFunction);
        }
        switch (format.stream_type) {
            case 3:
            case 10:
            case 13:
            case 20:
            case 25:
            case 30:
                if (!video_decoder) {
                    video_decoder =
                        decoder_video::create(this, i, FrameRateOfCode(format.frame_rate_code), logger, err);
                    video_track = video_decoder ? i : -1;
                }
                break;
            case 201:
            case 212:
            case 213:
                audio_tracks.push_back(std::make_shared<decoder_audio>(
                    &track_host, static_cast<int64_t>(audio_tracks.size()), i, &logger));
                break;
            default:
                break;
        }
    }
    if (!video_decoder) {
        return KR_SET_ERROR(err, kr::E_NOTIMPL, "MC demuxer: Unable to find video stream", kFunction);
    }
    if (!audio_tracks.empty()) {
        BuildAudioStreams(channels_per_group, err);
    }
    if (err.IsOk()) {
        duration = TimeOfFrames(file_info.duration);
    }
    if (err.IsOk()) {
        Timecode timecode = GetDefaultTimecode();
        ReadStartTimecode(timecode);
        start_timecode = timecode;
    }
    return err.IsOk();
}

}  // namespace Reelkit
