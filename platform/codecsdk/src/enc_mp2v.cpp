// mc_enc_mp2v over libavcodec's mpeg2video: XDCAM HD 4:2:2 long GOP and IMX/D10 intra.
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
    int32_t width, height;  // 0: the stream's own
    bool chroma420;
    bool intra;  // D10
    double bitRate;
    int32_t profile, level;  // profile_and_level_indication parts
};

constexpr Mp2vPreset kPresets[] = {
    {21, 720, 608, false, true, 30e6, 0, 5},     // D10_30
    {22, 720, 608, false, true, 40e6, 0, 5},     // D10_40
    {23, 720, 608, false, true, 50e6, 0, 5},     // D10_50
    {29, 720, 608, false, true, 30e6, 0, 5},     // XDCAM_IMX_30
    {30, 720, 608, false, true, 40e6, 0, 5},     // XDCAM_IMX_40
    {31, 720, 608, false, true, 50e6, 0, 5},     // XDCAM_IMX_50
    {32, 1920, 1080, true, false, 35e6, 4, 4},   // XDCAM_HD (1080, 4:2:0, 35 Mbit/s)
    {38, 1280, 720, true, false, 35e6, 4, 4},    // XDCAM_HD_420_1280
    {39, 1920, 1080, false, false, 50e6, 0, 2},  // XDCAM_HD_422_1920
    {40, 1280, 720, false, false, 50e6, 0, 2},   // XDCAM_HD_422_1280
    {46, 1920, 1080, false, false, 50e6, 0, 2},  // XDCAM_HD_422_1920_540
};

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
    SetField<int32_t>(settings, kMp2vAspectCode, row->intra ? 2 : 3);
    SetField<double>(settings, kMp2vBitRate, row->bitRate);
    SetField<double>(settings, kMp2vMaxBitRate, row->bitRate);
    SetField<double>(settings, kMp2vRate, row->bitRate);
    SetField<double>(settings, kMp2vMinRate, row->intra ? row->bitRate : 0.0);
    SetField<int32_t>(settings, kMp2vProfile, row->profile);
    SetField<int32_t>(settings, kMp2vLevel, row->level);
    SetField<int32_t>(settings, kMp2vGopSize, row->intra ? 1 : notNtsc ? 12 : 15);
    SetField<int32_t>(settings, kMp2vBFrames, row->intra ? 0 : 2);
    SetField<int32_t>(settings, kMp2vIntraOnly, row->intra ? 1 : 0);
    SetField<int32_t>(settings, kMp2vChroma420, row->chroma420 ? 1 : 0);
    // XDCAM HD 4:2:2 buffers 17.8 Mbit; D10 one frame of 40 ms.
    SetField<int32_t>(settings, kMp2vVbvBits,
                      row->intra       ? static_cast<int32_t>(row->bitRate * 0.04)
                      : row->chroma420 ? 9'781'248
                                       : 17'825'792);
    SetField<int32_t>(settings, kMp2vWidth, row->width);
    SetField<int32_t>(settings, kMp2vHeight, row->height);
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
    // D10 takes the 576 lines of a 625-line picture and codes them in its 608.
    const bool d10_picture = row->intra && width == row->width && height == 576;
    if (!d10_picture && (width != row->width || height != row->height)) {
        Message(callbacks, "MPEG-2 preset " + std::to_string(row->code) + " codes " +
                               std::to_string(row->width) + "x" + std::to_string(row->height) + " pictures");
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
    const bool intra = GetField<int32_t>(&s, kMp2vIntraOnly) != 0;
    const bool chroma420 = GetField<int32_t>(&s, kMp2vChroma420) != 0;
    const double fps = GetField<double>(&s, kMp2vFrameRate);
    const double bit_rate = GetField<double>(&s, kMp2vRate);
    codecsdk::LavcVideoParams params;
    params.codec = "mpeg2video";
    params.pixelFormat = chroma420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P;
    params.width = GetField<int32_t>(&s, kMp2vWidth);
    params.height = GetField<int32_t>(&s, kMp2vHeight);
    const bool ntsc = std::fabs(fps * 1.001 - std::lround(fps * 1.001)) < 0.001 &&
                      std::fabs(fps - std::lround(fps)) > 0.001;
    params.rateNum =
        ntsc ? static_cast<int>(std::lround(fps * 1.001)) * 1000 : static_cast<int>(std::lround(fps));
    params.rateDen = ntsc ? 1001 : 1;
    params.interlaced = GetField<int32_t>(&s, kMp2vProgressive) == 0;
    params.topFieldFirst = GetField<int32_t>(&s, kMp2vTopFirst) != 0;
    params.bitRate = static_cast<int64_t>(bit_rate);
    params.maxRate = static_cast<int64_t>(bit_rate);
    params.minRate = static_cast<int64_t>(bit_rate);
    params.bufferBits = GetField<int32_t>(&s, kMp2vVbvBits);
    params.gopSize = GetField<int32_t>(&s, kMp2vGopSize);
    params.bFrames = GetField<int32_t>(&s, kMp2vBFrames);
    // mpeg2video refuses the non-linear quantiser scale above 28.
    params.qmax = 28;
    params.threads = 1;
    params.options = {{"intra_vlc", "1"},
                      {"non_linear_quant", "1"},
                      {"dc", "10"},
                      {"profile", std::to_string(GetField<int32_t>(&s, kMp2vProfile))},
                      {"level", std::to_string(GetField<int32_t>(&s, kMp2vLevel))}};
    if (intra) {
        params.lowDelay = true;
        params.options.push_back({"ps", "1"});
        params.options.push_back({"rc_max_vbv_use", "1"});
        params.options.push_back({"rc_min_vbv_use", "1"});
        // Constant-size pictures by zero padding: the encoder's own stuffing fails on simple pictures.
        params.minRate = 0;
        params.constantFrameBytes = static_cast<int>(bit_rate * params.rateDen / params.rateNum / 8);
        // D10 codes the 576 lines of a 625-line picture below 32 lines of blanking.
        if (const Mp2vPreset* row = FindPreset(GetField<int32_t>(&s, kMp2vPreset));
            row && row->height > params.height) {
            params.padTop = row->height - params.height;
            params.height = row->height;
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
    record.profileIdc = (GetField<int32_t>(&s, kMp2vProfile) << 4) | GetField<int32_t>(&s, kMp2vLevel);
    record.bitRate = static_cast<int32_t>(bit_rate);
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
    EncoderPlane planes[4] = {{frame->data, frame->stride, frame->width, frame->lines, 0}, {}, {}, {}};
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
