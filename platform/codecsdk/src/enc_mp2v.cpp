// mc_enc_mp2v over libavcodec's mpeg2video: XDCAM HD 4:2:2 long GOP and IMX/D10 intra.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "LavcVideoEncoder.h"
#include "codecsdk/mcenc.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

using codecsdk::GetField;
using codecsdk::SetField;

struct mpegvenc_tt {
    mpeg_v_settings settings;
    const mc_callbacks* callbacks;
    codecsdk::LavcVideoEncoder encoder;
};

namespace {

struct Mp2vPreset {
    int32_t code;
    int32_t width, height;  // coded size; D10 codes 512 lines at the 1001-based rates
    bool chroma420;
    bool intra;  // D10
    bool constantRate;
    double bitRate;          // the constant rate, or the peak of a variable one
    int32_t profile, level;  // libavcodec's profile and level: 0 and 2 for 4:2:2 at high level
};

// The longest GOP libavcodec's MPEG-2 encoder codes (in its standard-compliant modes).
constexpr int32_t kMaxGop = 600;

// libavcodec's MPEG-2 levels: 4 high, 6 high-1440, 8 main.
constexpr Mp2vPreset kPresets[] = {
    {18, 1280, 720, true, false, true, 19.7e6, 4, 6},    // HDV_HD1
    {19, 1440, 1080, true, false, true, 25e6, 4, 6},     // HDV_HD2
    {21, 720, 608, false, true, true, 30e6, 0, 5},       // D10_30
    {22, 720, 608, false, true, true, 40e6, 0, 5},       // D10_40
    {23, 720, 608, false, true, true, 50e6, 0, 5},       // D10_50
    {29, 720, 608, false, true, true, 30e6, 0, 5},       // XDCAM_IMX_30
    {30, 720, 608, false, true, true, 40e6, 0, 5},       // XDCAM_IMX_40
    {31, 720, 608, false, true, true, 50e6, 0, 5},       // XDCAM_IMX_50
    {32, 1440, 1080, true, false, true, 25e6, 4, 6},     // XDCAM_HD, XDCAM_1080_CBR_25
    {33, 1440, 1080, true, false, false, 17.5e6, 4, 4},  // XDCAM_1080_VBR_17_5
    {34, 1440, 1080, true, false, false, 35e6, 4, 4},    // XDCAM_1080_VBR_35
    {38, 1280, 720, true, false, false, 35e6, 4, 4},     // XDCAM_HD_420_1280
    {39, 1920, 1080, false, false, true, 50e6, 0, 2},    // XDCAM_HD_422_1920
    {40, 1280, 720, false, false, true, 50e6, 0, 2},     // XDCAM_HD_422_1280
    {41, 1920, 1080, true, false, false, 35e6, 4, 4},    // XDCAM_EX_1920
    {42, 1440, 1080, true, false, false, 35e6, 4, 4},    // XDCAM_EX_1440
    {43, 1280, 720, true, false, false, 35e6, 4, 4},     // XDCAM_EX_1280
    {46, 1920, 1080, false, false, true, 50e6, 0, 2},    // XDCAM_HD_422_1920_540
};

// D10 codes the picture below its blanking lines: 608 at 625 lines, 512 at 525.
int32_t CodedHeight(const struct Mp2vPreset& row, bool rate1001) {
    return row.intra && rate1001 ? 512 : row.height;
}

// The picture heights a preset takes: its coded one, and for D10 the shown part of it.
bool TakesPicture(const struct Mp2vPreset& row, int32_t width, int32_t height, bool rate1001) {
    const int32_t coded = CodedHeight(row, rate1001);
    if (row.intra)
        return width == row.width && (height == coded || height == coded - 32);
    // 1440-wide formats are made from 1920-wide pictures too, as cameras do.
    return height == coded && (width == row.width || (row.width == 1440 && width == 1920));
}

bool Is1001Rate(double fps) {
    return std::fabs(fps * 1.001 - std::lround(fps * 1.001)) < 0.001 &&
           std::fabs(fps - std::lround(fps)) > 0.001;
}

struct FrameRate {
    int num, den;
};

FrameRate FrameRateOf(double fps) {
    if (Is1001Rate(fps))
        return {static_cast<int>(std::lround(fps * 1.001)) * 1000, 1001};
    return {static_cast<int>(std::lround(fps)), 1};
}

// D10 frames are a fixed size: the nominal rate's bytes per frame period, the fraction dropped at the 1001
// rates.
int64_t D10FrameBytes(double bitRate, FrameRate rate) {
    return static_cast<int64_t>(bitRate) * rate.den / (int64_t{rate.num} * 8);
}

const Mp2vPreset* FindPreset(int32_t code) {
    for (const Mp2vPreset& preset : kPresets)
        if (preset.code == code)
            return &preset;
    return nullptr;
}

void Message(const mc_callbacks* callbacks, const std::string& text) {
    if (callbacks && callbacks->message1)
        callbacks->message1(callbacks->context, "%s", text.c_str());
}

}  // namespace

extern "C" {

int32_t mpegOutVideoDefaults(mpeg_v_settings* settings, int32_t preset, int32_t notNtsc, double fps) {
    if (!settings || !(fps > 0))
        return 0;
    const Mp2vPreset* row = FindPreset(preset);
    SetField<int32_t>(settings, kMp2vPreset, preset);
    SetField<double>(settings, kMp2vFrameRate, fps);
    if (!row)
        return 1;  // the check refuses it with a reason
    SetField<int32_t>(settings, kMp2vVideoType, row->intra ? 2 : 1);
    SetField<int32_t>(settings, kMp2vConstantRate, row->constantRate ? 1 : 0);
    SetField<int32_t>(settings, kMp2vAspectCode, row->intra ? 2 : 3);
    SetField<double>(settings, kMp2vBitRate, row->bitRate);
    SetField<double>(settings, kMp2vMaxBitRate, row->bitRate);
    SetField<double>(settings, kMp2vRate, row->bitRate);
    SetField<double>(settings, kMp2vMinRate, row->constantRate ? row->bitRate : 0.0);
    SetField<int32_t>(settings, kMp2vProfile, row->profile);
    SetField<int32_t>(settings, kMp2vLevel, row->level);
    SetField<int32_t>(settings, kMp2vGopSize, row->intra ? 1 : notNtsc ? 12 : 15);
    SetField<int32_t>(settings, kMp2vBFrames, row->intra ? 0 : 2);
    SetField<int32_t>(settings, kMp2vIntraOnly, row->intra ? 1 : 0);
    SetField<int32_t>(settings, kMp2vChroma420, row->chroma420 ? 1 : 0);
    // XDCAM HD 4:2:2 buffers 17.8 Mbit, 4:2:0 at high level 9.8 Mbit and at high-1440 7.5 Mbit; D10 one
    // frame.
    SetField<int32_t>(settings, kMp2vVbvBits,
                      row->intra ? static_cast<int32_t>(D10FrameBytes(row->bitRate, FrameRateOf(fps)) * 8)
                      : !row->chroma420 ? 17'825'792
                      : row->level == 6 ? 7'340'032
                                        : 9'781'248);
    SetField<int32_t>(settings, kMp2vWidth, row->width);
    SetField<int32_t>(settings, kMp2vHeight, CodedHeight(*row, notNtsc == 0));
    return 1;
}

int32_t mpegOutVideoPerformance(mpeg_v_settings*, int32_t, int32_t, int32_t) {
    return 0;
}

int32_t mpegOutVideoChkSettings(const mc_callbacks* callbacks, const mpeg_v_settings* settings, int32_t,
                                int32_t) {
    if (!settings)
        return 2;
    const Mp2vPreset* row = FindPreset(GetField<int32_t>(settings, kMp2vPreset));
    if (!row) {
        Message(callbacks, "MPEG-2 preset not supported");
        return 3;
    }
    const int32_t width = GetField<int32_t>(settings, kMp2vWidth);
    const int32_t height = GetField<int32_t>(settings, kMp2vHeight);
    const bool rate1001 = Is1001Rate(GetField<double>(settings, kMp2vFrameRate));
    if (!TakesPicture(*row, width, height, rate1001)) {
        Message(callbacks, "MPEG-2 preset " + std::to_string(row->code) + " codes " +
                               std::to_string(row->width) + "x" +
                               std::to_string(CodedHeight(*row, rate1001)) + " pictures, not " +
                               std::to_string(width) + "x" + std::to_string(height));
        return 3;
    }
    return 0;
}

mpegvenc_tt* mpegOutVideoNew(const mc_callbacks* callbacks, const mpeg_v_settings* settings, int32_t, int32_t,
                             int32_t, int32_t) {
    if (!settings)
        return nullptr;
    auto* instance = new (std::nothrow) mpegvenc_tt{};
    if (!instance)
        return nullptr;
    instance->settings = *settings;
    instance->callbacks = callbacks;
    return instance;
}

int32_t mpegOutVideoInit(mpegvenc_tt* instance, bufstream* output, void*, int32_t) {
    if (!instance || !output)
        return 2;
    const mpeg_v_settings& s = instance->settings;
    const Mp2vPreset* row = FindPreset(GetField<int32_t>(&s, kMp2vPreset));
    if (!row)
        return 3;
    const bool intra = GetField<int32_t>(&s, kMp2vIntraOnly) != 0;
    const bool chroma420 = GetField<int32_t>(&s, kMp2vChroma420) != 0;
    const double fps = GetField<double>(&s, kMp2vFrameRate);
    const double bit_rate = GetField<double>(&s, kMp2vRate);
    const bool ntsc = Is1001Rate(fps);
    codecsdk::LavcVideoParams params;
    params.codec = "mpeg2video";
    params.pixelFormat = chroma420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P;
    params.width = row->width;
    params.height = GetField<int32_t>(&s, kMp2vHeight);
    const FrameRate rate = FrameRateOf(fps);
    params.rateNum = rate.num;
    params.rateDen = rate.den;
    params.interlaced = GetField<int32_t>(&s, kMp2vProgressive) == 0;
    params.topFieldFirst = GetField<int32_t>(&s, kMp2vTopFirst) != 0;
    params.bitRate = static_cast<int64_t>(bit_rate);
    if (GetField<int32_t>(&s, kMp2vConstantRate) != 0 || intra) {
        params.maxRate = params.minRate = params.bitRate;
    } else {
        // A variable rate: the peak is what the sequence header announces.
        params.maxRate = static_cast<int64_t>(std::max(GetField<double>(&s, kMp2vMaxBitRate), bit_rate));
        params.minRate = static_cast<int64_t>(GetField<double>(&s, kMp2vMinRate));
    }
    params.bufferBits = GetField<int32_t>(&s, kMp2vVbvBits);
    params.gopSize = GetField<int32_t>(&s, kMp2vGopSize);
    if (params.gopSize > kMaxGop) {
        // libavcodec would shorten them itself and only say so on its own log; the record then tells the
        // MXF descriptor the GOP the file really has.
        Message(instance->callbacks, "mpegOutVideoInit: gop_size " + std::to_string(params.gopSize) +
                                         " is coded as GOPs of " + std::to_string(kMaxGop) +
                                         " pictures, the longest libavcodec's MPEG-2 encoder makes");
        params.gopSize = kMaxGop;
    }
    params.bFrames = GetField<int32_t>(&s, kMp2vBFrames);
    // mpeg2video refuses the non-linear quantiser scale above 28.
    params.qmax = 28;
    // Slice threads: one thread codes 1080-line 4:2:2 long GOP below real time on detailed pictures, and a
    // recorder that falls behind loses frames. A fixed count keeps the bitstream the same on every machine.
    params.threads = 4;
    params.options = {{"intra_vlc", "1"},
                      {"non_linear_quant", "1"},
                      {"dc", "10"},
                      {"profile", std::to_string(GetField<int32_t>(&s, kMp2vProfile))},
                      {"level", std::to_string(GetField<int32_t>(&s, kMp2vLevel))}};
    // A closed GOP of exactly the size asked for: without strict GOPs libavcodec ends each one early by its
    // B pictures.
    if (!intra && params.gopSize > 1)
        params.options.push_back({"mpv_flags", "+strict_gop"});
    if (intra) {
        params.lowDelay = true;
        params.options.push_back({"ps", "1"});
        params.options.push_back({"rc_max_vbv_use", "1"});
        params.options.push_back({"rc_min_vbv_use", "1"});
        // A true constant rate, so each picture header carries its real vbv_delay, with a buffer of one
        // frame. At the 1001 rates the nominal rate is not a whole number of bytes a frame, and libavcodec's
        // stuffing would make frames a byte over the fixed size every so often: its rate is the fixed size
        // a frame period instead, so its frames are that size or a byte short, and zero padding makes up
        // the byte. The sequence header still announces the nominal rate, rounded up to 400 bit/s.
        const int64_t frame_bytes = D10FrameBytes(bit_rate, rate);
        params.constantFrameBytes = static_cast<int>(frame_bytes);
        params.bufferBits = frame_bytes * 8;
        params.bitRate = params.maxRate = params.minRate =
            params.bufferBits * params.rateNum / params.rateDen;
        // libavcodec stuffs a simple picture up to the rate inside its packet buffer, which with one slice
        // context starts too small for it and fails the picture; two slice contexts get a buffer sized for
        // the largest picture.
        params.threads = 2;
        // D10 codes the shown lines below 32 lines of blanking.
        const int32_t coded = CodedHeight(*row, ntsc);
        if (coded > params.height) {
            params.padTop = coded - params.height;
            params.height = coded;
        }
    }
    EncoderRecord& record = params.record;
    record.mediaType = kMediaMpeg2Video;
    record.width = params.width;
    record.height = params.height;
    record.interlaced = params.interlaced;
    record.topFieldFirst = params.topFieldFirst;
    record.chromaVertical = chroma420 ? 2 : 1;
    record.bitDepth = 8;
    // profile_and_level_indication: 4:2:2 (libavcodec's profile 0) is an escaped value.
    const int32_t profile = GetField<int32_t>(&s, kMp2vProfile), level = GetField<int32_t>(&s, kMp2vLevel);
    record.profileIdc = profile == 0 ? 0x80 | level : (profile << 4) | level;
    record.bitRate = intra ? static_cast<int32_t>(bit_rate)
                           : static_cast<int32_t>(params.maxRate > 0 ? params.maxRate : params.bitRate);
    record.gopSize = params.gopSize;
    record.bFrames = params.bFrames;
    record.closedGop = 1;
    record.d10 = intra ? 1 : 0;
    const int32_t aspect = GetField<int32_t>(&s, kMp2vAspectCode);
    record.aspectNum = aspect == 3 ? 16 : aspect == 2 ? 4 : params.width;
    record.aspectDen = aspect == 3 ? 9 : aspect == 2 ? 3 : params.height;
    std::string error;
    const int32_t result = instance->encoder.Open(params, output, &error);
    if (result != kEncOk) {
        Message(instance->callbacks, "mpegOutVideoInit: " + error);
        return 3;
    }
    return 0;
}

int32_t mpegOutVideoPutFrameV(mpegvenc_tt* instance, const Mp2vFrame* frame) {
    if (!instance || !frame || !instance->encoder.IsOpen())
        return 2;
    // A planar picture comes as one buffer, its planes one after the other.
    EncoderPlane planes[4] = {};
    if (!codecsdk::PlanesOfPackedPicture(frame->fourcc, frame->data, frame->stride, frame->width,
                                         frame->lines, planes))
        return 3;
    return instance->encoder.Encode(planes, frame->fourcc) == kEncOk ? 0 : 2;
}

int32_t mpegOutVideoFlush(mpegvenc_tt* instance, int32_t) {
    return instance && instance->encoder.Flush() == kEncOk ? 0 : 2;
}

int32_t mpegOutVideoDone(mpegvenc_tt* instance, int32_t abort) {
    if (!instance)
        return 2;
    return abort || instance->encoder.Flush() == kEncOk ? 0 : 2;
}

void mpegOutVideoFree(mpegvenc_tt* instance) {
    delete instance;
}

}  // extern "C"
