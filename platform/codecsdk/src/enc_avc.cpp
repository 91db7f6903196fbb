// mc_enc_avc over libx264 through libavcodec: AVC-Intra classes 50, 100 and 200 with their constant
// frame sizes, and long-GOP High, High 10 and High 4:2:2.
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

// Encoder state behind the handle given to callers. h264OutVideoNew copies the settings into it,
// so later changes to the caller's struct have no effect, while callbacks is kept as a bare
// pointer and must stay valid as long as messages can be sent. h264OutVideoInit turns the copied
// settings into encoder parameters and opens the encoder; pictures are accepted after that, then a
// flush drains it and h264OutVideoFree releases it.
struct h264venc_tt {
    h264_v_settings settings;
    const mc_callbacks* callbacks;
    codecsdk::LavcVideoEncoder encoder;
};

namespace {

// One row ties a caller's preset number to the picture format it implies. The default settings are
// filled from it, and the settings check uses it to decide whether a preset is accepted, so a new
// row affects both.
struct AvcPreset {
    int32_t code;
    int32_t intraClass;  // 0 for long GOP
    // For intra rows this value goes into the settings and the encoder record, but
    // h264OutVideoInit selects the libx264 mode by class instead.
    int32_t profileIdc;
    bool chroma422;
    int32_t bitDepth;
};

// The presets this stand-in encodes; others are refused by the settings check.
constexpr AvcPreset kPresets[] = {
    {0, 0, 66, false, 8},      // BASELINE
    {2, 0, 77, false, 8},      // MAIN
    {5, 0, 100, false, 8},     // HIGH
    {6, 0, 110, false, 10},    // HIGH_10
    {7, 0, 122, true, 8},      // HIGH_422
    {18, 50, 110, false, 10},  // INTRA_CLASS_50
    {19, 100, 122, true, 10},  // INTRA_CLASS_100
    {33, 50, 110, false, 10},  // INTRA_CLASS_50_RP2027
    {34, 100, 122, true, 10},  // INTRA_CLASS_100_RP2027
    {72, 200, 122, true, 10},  // INTRA_CLASS_200_RP2027
    {78, 0, 122, true, 10},    // LONG_GOP_422_CLASS_G50
    {79, 0, 122, true, 10},    // LONG_GOP_422_CLASS_G25
    {80, 0, 110, false, 10},   // LONG_GOP_420_CLASS_G12
    {81, 0, 110, false, 10},   // LONG_GOP_420_CLASS_G6
    {82, 200, 122, true, 10},  // INTRA_CLASS_200
};

// Returns a pointer into the constant table, so it never needs freeing. An unlisted code gives
// null, which callers must test.
const AvcPreset* FindPreset(int32_t code) {
    for (const AvcPreset& preset : kPresets)
        if (preset.code == code)
            return &preset;
    return nullptr;
}

// The tolerance lets a rounded 29.97 match 30000/1001 (29.97003) yet keeps 23.976 apart from 24.
bool Near(double a, double b) {
    return std::fabs(a - b) < 0.001;
}

constexpr int kFrameThreads = 6;

// Maps the numeric speed to a libx264 preset name by upper bounds. The default of 9 gives
// "veryfast" and 10 gives "fast"; zero and negative levels fall into the first band and anything
// above 12 into the last, so no range check is needed elsewhere.
const char* SpeedName(int32_t level) {
    if (level <= 3)
        return "ultrafast";
    if (level <= 6)
        return "superfast";
    if (level <= 9)
        return "veryfast";
    if (level <= 12)
        return "fast";
    return "medium";
}

// libx264's name of an AVC profile_idc; null for one it does not code.
const char* ProfileName(int32_t profileIdc) {
    switch (profileIdc) {
        case 66:
            return "baseline";
        case 77:
            return "main";
        case 100:
            return "high";
        case 110:
            return "high10";
        case 122:
            return "high422";
        default:
            return nullptr;
    }
}

// Why libx264 cannot code the picture the settings describe, empty when it can: it would refuse them only
// when the encoder opens, after the file was made.
std::string UncodableSettings(const h264_v_settings* settings) {
    const int32_t intra_class = GetField<int32_t>(settings, kAvcIntraClass);
    const int32_t depth = GetField<int32_t>(settings, kAvcBitDepth);
    const bool chroma422 = GetField<int32_t>(settings, kAvcChroma422) != 0;
    const int32_t profile = GetField<int32_t>(settings, kAvcProfileIdc);
    const std::string sampling = chroma422 ? "4:2:2" : "4:2:0";
    if (depth != 8 && depth != 10)
        return "AVC bit depth " + std::to_string(depth) + " is neither 8 nor 10";
    // Intra settings are judged by class, depth and chroma alone and return before the profile
    // test, since the profile name is used for long GOP only.
    if (intra_class != 0) {
        if (intra_class != 50 && intra_class != 100 && intra_class != 200)
            return "AVC-Intra class " + std::to_string(intra_class) + " is not 50, 100 or 200";
        if (depth != 10)
            return "AVC-Intra codes 10 bits, not " + std::to_string(depth);
        // Class 50 needs 4:2:0 while 100 and 200 need 4:2:2. For class 100 with 4:2:0 the test is
        // false != true, so it is refused.
        if (chroma422 != (intra_class != 50))
            return "AVC-Intra class " + std::to_string(intra_class) + " does not code " + sampling +
                   " chroma";
        return {};
    }
    if (!ProfileName(profile))
        return "AVC profile_idc " + std::to_string(profile) + " is not 66, 77, 100, 110 or 122";
    // Only profile 122 takes 4:2:2, and 10 bits need at least 110. So 100 with 10 bits is refused,
    // while 110 with 8 bits passes.
    if ((profile != 122 && chroma422) || (profile < 110 && depth != 8))
        return "AVC profile_idc " + std::to_string(profile) + " does not code " + std::to_string(depth) +
               "-bit " + sampling;
    return {};
}

// The text goes through "%s" so that a percent sign in it is not read as a format directive. A
// missing callback drops the message silently.
void Message(const mc_callbacks* callbacks, const std::string& text) {
    if (callbacks && callbacks->message1)
        callbacks->message1(callbacks->context, "%s", text.c_str());
}

}  // namespace

extern "C" {

// Fills the settings from the preset row and the picture geometry. An unknown preset still
// succeeds, with profile 0 and 8-bit 4:2:0, and is refused later by h264OutVideoChkSettings.
// Fields not written here, such as the field order and aspect ratio, keep what the caller's struct
// held.
int32_t h264OutVideoDefaultSettings(int32_t preset, int32_t width, int32_t height, double fps,
                                    int32_t interlaced, const mc_callbacks*, h264_v_settings* settings,
                                    int32_t) {
    // Writing the test as !(fps > 0) also rejects NaN, which fps <= 0 would let through.
    if (!settings || width <= 0 || height <= 0 || !(fps > 0))
        return 1;
    const AvcPreset* row = FindPreset(preset);
    SetField<int32_t>(settings, kAvcPreset, preset);
    SetField<int32_t>(settings, kAvcWidth, width);
    SetField<int32_t>(settings, kAvcHeight, height);
    SetField<double>(settings, kAvcFrameRate, fps);
    SetField<int32_t>(settings, kAvcInterlaced, interlaced);
    SetField<int32_t>(settings, kAvcProfileIdc, row ? row->profileIdc : 0);
    // The level is stored times ten: 1080 lines at 25 fps gives 41, and 720 lines at 25 fps gives
    // 40.
    SetField<int32_t>(settings, kAvcLevelIdc, height > 720 || fps > 30 ? 41 : 40);
    SetField<int32_t>(settings, kAvcIntraClass, row ? row->intraClass : 0);
    SetField<int32_t>(settings, kAvcChroma422, row && row->chroma422 ? 1 : 0);
    SetField<int32_t>(settings, kAvcBitDepth, row ? row->bitDepth : 8);
    SetField<int32_t>(settings, kAvcSpeed, 9);
    const bool intra = row && row->intraClass != 0;
    // Long GOP defaults to about half a second: 29.97 / 2 = 14.985 rounds to 15 frames. Intra uses
    // a GOP of one, so B-frames must be zero as well.
    SetField<int32_t>(settings, kAvcGopSize, intra ? 1 : static_cast<int32_t>(std::lround(fps / 2)));
    SetField<int32_t>(settings, kAvcBFrames, intra ? 0 : 2);
    int32_t coded_width = width;
    // Class 50 codes fewer samples per line, 1440 for 1920 and 960 for 1280. The display width
    // stays in kAvcWidth.
    if (row && row->intraClass == 50)
        coded_width = width == 1920 ? 1440 : width == 1280 ? 960 : width;
    SetField<int32_t>(settings, kAvcCodedWidth, coded_width);
    if (!intra) {
        // The long-GOP classes are named after their rates; other presets scale with the picture.
        const int64_t class_rate = preset == 78   ? 50'000'000
                                   : preset == 79 ? 25'000'000
                                   : preset == 80 ? 12'000'000
                                   : preset == 81 ? 6'000'000
                                                  : 0;
        const int64_t rate = class_rate > 0   ? class_rate
                             : height >= 1080 ? 50'000'000
                             : height >= 720  ? 35'000'000
                                              : 8'000'000;
        // Target and peak are equal, and a buffer of the same number of bits holds one second at
        // that rate.
        SetField<int64_t>(settings, kAvcBitRate, rate);
        SetField<int64_t>(settings, kAvcMaxBitRate, rate);
        SetField<int64_t>(settings, kAvcVbvBuffer, rate);
    }
    return 0;
}

// Only the third argument is used. Call it before h264OutVideoNew, because the instance works from
// its own copy of the settings.
int32_t h264OutVideoPerformance(h264_v_settings* settings, int32_t, int32_t level, int32_t, int32_t) {
    if (!settings)
        return kEncGeneralError;
    SetField<int32_t>(settings, kAvcSpeed, level);
    return kEncOk;
}

// Tests settings without opening an encoder: the preset must be known, the format codable, and the
// dimensions positive and even. Intra presets are further held to fixed frame sizes and rates.
int32_t h264OutVideoChkSettings(const mc_callbacks* callbacks, const h264_v_settings* settings, int32_t,
                                int32_t) {
    if (!settings)
        return kEncGeneralError;
    const AvcPreset* row = FindPreset(GetField<int32_t>(settings, kAvcPreset));
    const int32_t width = GetField<int32_t>(settings, kAvcWidth);
    const int32_t height = GetField<int32_t>(settings, kAvcHeight);
    const double fps = GetField<double>(settings, kAvcFrameRate);
    const bool interlaced = GetField<int32_t>(settings, kAvcInterlaced) != 0;
    if (!row) {
        Message(callbacks, "AVC preset not supported");
        return kEncNotSupported;
    }
    if (const std::string reason = UncodableSettings(settings); !reason.empty()) {
        Message(callbacks, reason);
        return kEncNotSupported;
    }
    // Odd dimensions are refused because subsampled chroma halves the width, and in 4:2:0 the
    // height too.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || !(fps > 0))
        return kEncNotSupported;
    if (row->intraClass != 0) {
        const bool hd1080 = width == 1920 && height == 1080;
        const bool hd720 = width == 1280 && height == 720;
        const bool rate = Near(fps, 25) || Near(fps, 30000 / 1001.0) || Near(fps, 50) ||
                          Near(fps, 60000 / 1001.0) || Near(fps, 24000 / 1001.0) || Near(fps, 24) ||
                          Near(fps, 30);
        if (!(hd1080 || hd720) || !rate || (hd720 && interlaced) ||
            (row->intraClass == 200 && !hd1080 && !hd720)) {
            Message(callbacks, "AVC-Intra takes 1920x1080 or 1280x720 progressive at the broadcast rates");
            return kEncNotSupported;
        }
    }
    return kEncOk;
}

// Only allocates and copies; no settings are tested and no encoder is opened until
// h264OutVideoInit. Null means missing settings or a failed allocation, and the result must be
// released with h264OutVideoFree.
h264venc_tt* h264OutVideoNew(const mc_callbacks* callbacks, const h264_v_settings* settings, int32_t, int32_t,
                             int32_t, int32_t) {
    if (!settings)
        return nullptr;
    auto* instance = new (std::nothrow) h264venc_tt{};
    if (!instance)
        return nullptr;
    instance->settings = *settings;
    instance->callbacks = callbacks;
    return instance;
}

int32_t h264OutVideoInit(h264venc_tt* instance, bufstream* output, void*, int32_t) {
    if (!instance || !output)
        return kEncGeneralError;
    const h264_v_settings& s = instance->settings;
    // Tested again because nothing forces a caller to run h264OutVideoChkSettings first. It also
    // ensures ProfileName below cannot return null on the long-GOP path.
    if (const std::string reason = UncodableSettings(&s); !reason.empty()) {
        Message(instance->callbacks, "h264OutVideoInit: " + reason);
        return kEncNotSupported;
    }
    const int32_t intra_class = GetField<int32_t>(&s, kAvcIntraClass);
    const bool chroma422 = GetField<int32_t>(&s, kAvcChroma422) != 0;
    const int32_t depth = GetField<int32_t>(&s, kAvcBitDepth);
    const double fps = GetField<double>(&s, kAvcFrameRate);
    codecsdk::LavcVideoParams params;
    params.codec = "libx264";
    params.pixelFormat = depth > 8 ? (chroma422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE)
                                   : (chroma422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P);
    const int32_t width = GetField<int32_t>(&s, kAvcWidth);
    const int32_t coded_width = GetField<int32_t>(&s, kAvcCodedWidth);
    // A coded width of zero or less means no horizontal scaling is wanted, so the picture width is
    // used.
    params.width = coded_width > 0 ? coded_width : width;
    params.height = GetField<int32_t>(&s, kAvcHeight);
    // The usual broadcast rates as exact fractions.
    const int rate1001 = static_cast<int>(std::lround(fps * 1.001));
    // For 29.97, rate1001 is 30 and 30000/1001 matches, giving that fraction; 25 does not match
    // 24.975 and becomes 25/1. The second test matters at very low rates: 1 fps lies within the
    // tolerance of 1000/1001 but must stay 1/1.
    if (Near(fps, rate1001 * 1000 / 1001.0) && !Near(fps, std::lround(fps))) {
        params.rateNum = rate1001 * 1000;
        params.rateDen = 1001;
    } else {
        params.rateNum = static_cast<int>(std::lround(fps));
        params.rateDen = 1;
    }
    params.interlaced = GetField<int32_t>(&s, kAvcInterlaced) != 0;
    params.topFieldFirst = GetField<int32_t>(&s, kAvcBottomFirst) == 0;
    params.options.push_back({"preset", SpeedName(GetField<int32_t>(&s, kAvcSpeed))});
    // A fixed count of frame threads: left to itself libx264 takes one and a half a core, so the bitstream
    // would differ from machine to machine, and each thread holds a picture that a killed recorder loses
    // (over a second at 1080 lines on a large machine). Six code 1080-line AVC-Intra 100 at about twice real
    // time on a shared eight-core machine.
    params.threads = kFrameThreads;
    // The intra branch sets no GOP, B-frame or rate values, so those keep the defaults of
    // LavcVideoParams, and the record below repeats them.
    if (intra_class != 0) {
        params.options.push_back({"avcintra-class", std::to_string(intra_class)});
    } else {
        params.options.push_back({"profile", ProfileName(GetField<int32_t>(&s, kAvcProfileIdc))});
        params.gopSize = GetField<int32_t>(&s, kAvcGopSize);
        params.bFrames = GetField<int32_t>(&s, kAvcBFrames);
        params.bitRate = GetField<int64_t>(&s, kAvcBitRate);
        params.maxRate = GetField<int64_t>(&s, kAvcMaxBitRate);
        params.bufferBits = GetField<int64_t>(&s, kAvcVbvBuffer);
        // Closed GOPs agree with closedGop = 1 in the record, and disabling scene-cut detection
        // stops extra keyframes from breaking the regular GOP length.
        params.options.push_back({"x264-params", "open-gop=0:scenecut=0"});
        if (const int32_t level = GetField<int32_t>(&s, kAvcLevelIdc); level > 0)
            params.options.push_back(
                {"level", std::to_string(level / 10) + "." + std::to_string(level % 10)});
    }
    // A reference into params, so it must be filled before Open receives params. It describes the
    // coded picture, hence the coded width rather than the display width.
    EncoderRecord& record = params.record;
    record.mediaType = kMediaAvcVideo;
    record.width = params.width;
    record.height = params.height;
    record.interlaced = params.interlaced;
    record.topFieldFirst = params.topFieldFirst;
    // Vertical chroma subsampling factor: 4:2:2 keeps every chroma line, 4:2:0 every second one.
    record.chromaVertical = chroma422 ? 1 : 2;
    record.bitDepth = depth;
    record.avcIntraClass = intra_class;
    record.profileIdc = GetField<int32_t>(&s, kAvcProfileIdc);
    record.bitRate = static_cast<int32_t>(params.bitRate);
    record.gopSize = params.gopSize;
    record.bFrames = params.bFrames;
    record.closedGop = 1;
    // An unset or negative aspect field falls back to 16:9, each half on its own.
    record.aspectNum = GetField<int32_t>(&s, kAvcAspectNum) > 0 ? GetField<int32_t>(&s, kAvcAspectNum) : 16;
    record.aspectDen = GetField<int32_t>(&s, kAvcAspectDen) > 0 ? GetField<int32_t>(&s, kAvcAspectDen) : 9;
    std::string error;
    const int32_t result = instance->encoder.Open(params, output, &error);
    if (result != kEncOk)
        Message(instance->callbacks, "h264OutVideoInit: " + error);
    return result;
}

// Refuses pictures until h264OutVideoInit has succeeded in opening the encoder.
int32_t h264OutVideoPutFrameV(h264venc_tt* instance, const EncoderPicture* picture, void*) {
    if (!instance || !picture || !instance->encoder.IsOpen())
        return kEncGeneralError;
    return instance->encoder.Encode(picture->planes, picture->fourcc);
}

int32_t h264OutVideoFlush(h264venc_tt* instance, int32_t) {
    return instance ? instance->encoder.Flush() : kEncGeneralError;
}

// Finishing normally drains the pictures still held in the encoder; aborting skips that and
// reports success. The instance stays allocated either way.
int32_t h264OutVideoDone(h264venc_tt* instance, int32_t abort) {
    if (!instance)
        return kEncGeneralError;
    return abort ? kEncOk : instance->encoder.Flush();
}

// Does not flush by itself, so h264OutVideoDone or h264OutVideoFlush must come first if delayed
// pictures are wanted. Null is accepted, as delete ignores it.
void h264OutVideoFree(h264venc_tt* instance) {
    delete instance;
}

}  // extern "C"
