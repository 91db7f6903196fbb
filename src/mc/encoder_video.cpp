/*
 * Turns a video format and a set of codec options into a configured AVC or MPEG-2 encoder of the
 * codec SDK and feeds it pictures. The factory picks a codec by name, lets a config object build
 * and check an SDK settings record, then hands a copy of that record to the encoder, which keeps
 * it beside its SDK instance. The settings are built in a fixed order: stream values, config file,
 * SDK defaults for the preset, individual options, the config file again, and the SDK's check.
 * After that the encoder is driven through init, put_frame, flush and done, and done also closes
 * the muxer input. Errors travel through the `err` argument, so a returned encoder does not by
 * itself mean success.
 */
#include "mc/encoder_video.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

#include "AvLib.h"
#include "ErrorReport.h"
#include "codecsdk/mcconfig.h"
#include "mc/ColorspaceTable.h"
#include "mc/mc_error_categories.h"

namespace Reelkit {
namespace {

using codecsdk::GetField;
using codecsdk::SetField;

// Pairs a preset name, as written in the options, with the number that goes into the SDK's
// settings record.
struct PresetRow {
    const char* name;
    int32_t code;
};

// The codes have gaps and are stored in the settings record as they stand, so a row's position
// means nothing and a code must not be renumbered. These numbers belong to AVC only: 19 is
// INTRA_CLASS_100 here but HDV_HD2 in the MPEG-2 table.
constexpr PresetRow kAvcPresetTable[] = {
    {"BASELINE", 0},
    {"CIF", 1},
    {"MAIN", 2},
    {"D1", 4},
    {"HIGH", 5},
    {"HIGH_10", 6},
    {"HIGH_422", 7},
    {"BD", 8},
    {"BD_HDMV", 9},
    {"HDTV_720p", 11},
    {"HDTV_1080i", 12},
    {"AVCHD", 14},
    {"1SEG", 16},
    {"INTRA_HIGH_10", 17},
    {"INTRA_CLASS_50", 18},
    {"INTRA_CLASS_100", 19},
    {"3GP", 25},
    {"SILVERLIGHT", 26},
    {"DVB_SD", 27},
    {"DVB_HD", 28},
    {"IPTV_480i", 30},
    {"IPTV_720p", 31},
    {"IPTV_1080i", 32},
    {"INTRA_CLASS_50_RP2027", 33},
    {"INTRA_CLASS_100_RP2027", 34},
    {"IIS_SMOOTHSTREAMING", 37},
    {"HD_DVD_BD_MV", 64},
    {"INTRA_CLASS_200_RP2027", 72},
    {"AVCHD_20", 75},
    {"DASH264", 76},
    {"LONG_GOP_422_CLASS_G50", 78},
    {"LONG_GOP_422_CLASS_G25", 79},
    {"LONG_GOP_420_CLASS_G12", 80},
    {"LONG_GOP_420_CLASS_G6", 81},
    {"INTRA_CLASS_200", 82},
    {"XAVC_4K", 83},
    {"XAVC_HD_MP4", 84},
    {"XAVC_HD_MXF", 85},
    {"XAVC_HD_INTRA_VBR", 86},
    {"XAVC_HD_INTRA_CLASS_50_CBG", 87},
    {"XAVC_HD_INTRA_CLASS_100_CBG", 88},
    {"XAVC_HD_INTRA_CLASS_200_CBG", 89},
    {"XAVC_2K_INTRA_CLASS_100_CBG", 90},
    {"XAVC_4K_INTRA_CLASS_300_CBG", 91},
    {"XAVC_4K_INTRA_CLASS_480_CBG", 92},
    {"XAVC_2K_INTRA_CLASS_100_VBR", 93},
    {"XAVC_4K_INTRA_CLASS_300_VBR", 94},
    {"XAVC_4K_INTRA_CLASS_480_VBR", 95},
    {"XAVC_QFHD_INTRA_CLASS_300_CBG", 96},
    {"XAVC_QFHD_INTRA_CLASS_480_CBG", 97},
    {"XAVC_QFHD_INTRA_CLASS_300_VBR", 98},
    {"XAVC_QFHD_INTRA_CLASS_480_VBR", 99},
    {"P2_2K_INTRA_422", 104},
    {"P2_4K_INTRA_422", 105},
    {"P2_HD_INTRA_422", 106},
    {"DASH_L1", 107},
    {"DASH_L2", 108},
    {"DASH_L3", 109},
    {"DASH_L4", 110},
    {"DASH_L5", 111},
    {"DASH_L6", 112},
    {"DASH_L7", 113},
    {"DASH_L8", 114},
    {"DASH_L9", 115},
    {"DASH_L10", 116},
    {"DASH_L11", 117},
    {"DASH_L12", 118},
    {"HLS_L1", 119},
    {"HLS_L2", 120},
    {"HLS_L3", 121},
    {"HLS_L4", 122},
    {"HLS_L5", 123},
    {"HLS_L6", 124},
    {"HLS_L7", 125},
    {"HLS_L8", 126},
    {"HLS_L9", 127},
    {"XAVC_4K_422", 131},
    {"CABLELABS_SD", 132},
    {"CABLELABS_HD1", 133},
    {"CABLELABS_HD2", 134},
    {"CABLELABS_HD3", 135},
    {"PROGRESSIVE_HIGH", 137},
    {"CONSTRAINED_HIGH", 138},
    {"OPTIMIZED_HIGH", 139},
    {"ATSC", 140},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kAvcPresetTable) == 85);

// Two codes appear under two names: 32 is both XDCAM_HD and XDCAM_1080_CBR_25, and 41 is both
// XDCAM_EX and XDCAM_EX_1920. Lookup goes from name to code, so such aliases do no harm, but a
// code cannot be turned back into one name.
constexpr PresetRow kMp2vPresetTable[] = {
    {"MPEG1", 0},
    {"VCD", 1},
    {"MPEG2", 2},
    {"SVCD", 3},
    {"DVD", 4},
    {"TS", 5},
    {"PVA", 6},
    {"NONE", 7},
    {"DVB", 8},
    {"MMV", 9},
    {"DVHS", 10},
    {"ATSC", 11},
    {"ATSCHI", 12},
    {"DVD_MPEG1", 13},
    {"DVD_DVR", 14},
    {"DVD_DVR_MPEG1", 15},
    {"DVD_PVR", 16},
    {"DVD_PVR_MPEG1", 17},
    {"HDV_HD1", 18},
    {"HDV_HD2", 19},
    {"D10_30", 21},
    {"D10_40", 22},
    {"D10_50", 23},
    {"CABLELABS", 24},
    {"HD_DVD", 25},
    {"BD", 26},
    {"BD_HDMV", 27},
    {"XDCAM_IMX_30", 29},
    {"XDCAM_IMX_40", 30},
    {"XDCAM_IMX_50", 31},
    {"XDCAM_HD", 32},
    {"XDCAM_1080_CBR_25", 32},
    {"XDCAM_1080_VBR_17_5", 33},
    {"XDCAM_1080_VBR_35", 34},
    {"XDCAM_540_CBR_12_5", 35},
    {"XDCAM_540_VBR_8_75", 36},
    {"XDCAM_540_VBR_17_5", 37},
    {"XDCAM_HD_420_1280", 38},
    {"XDCAM_HD_422_1920", 39},
    {"XDCAM_HD_422_1280", 40},
    {"XDCAM_EX", 41},
    {"XDCAM_EX_1920", 41},
    {"XDCAM_EX_1440", 42},
    {"XDCAM_EX_1280", 43},
    {"AVCHD", 44},
    {"1SEG", 45},
    {"XDCAM_HD_422_1920_540", 46},
    {"ATT", 47},
    {"CABLELABS_HD1", 48},
    {"CABLELABS_HD2", 49},
    {"ATSC_C", 50},
    {"DTV", 51},
    {"HLS", 52},
    {"CABLELABS_HD3", 53},
};
static_assert(std::size(kMp2vPresetTable) == 54);

// Works on its own copy of the text, so the caller's string is left unchanged.
std::string Upper(std::string text) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Scans from the top and returns the first match, or `missing` when no row fits. Both sides are
// upper-cased because the tables hold mixed-case names: "hdtv_720P" finds "HDTV_720p" and gives
// 11. The whole name must match, not just its beginning.
int32_t LookUp(const PresetRow* begin, const PresetRow* end, const std::string& name, int32_t missing) {
    const std::string wanted = Upper(name);
    for (const PresetRow* row = begin; row != end; ++row)
        if (Upper(row->name) == wanted)
            return row->code;
    return missing;
}

// The first entry whose key begins with `key`, letters compared without regard to case.
const char* Option(AVDictionary* options, const char* key) {
    // A null dictionary counts as one without entries, so callers need no check of their own.
    if (!options)
        return nullptr;
    // The returned text belongs to the dictionary; use or copy it before the dictionary is changed
    // or freed.
    const AVDictionaryEntry* entry =
        AvLib::Instance().av_dict_get(options, key, nullptr, AV_DICT_IGNORE_SUFFIX);
    return entry ? entry->value : nullptr;
}

// Fails only when the file cannot be opened; an empty file succeeds with empty text. Binary mode
// keeps line endings as they are on disk.
bool ReadWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The settings parser's refusal with the file and the parser's reason (a line and what is wrong with it).
std::string ConfigFailure(const std::string& path, const char* reason) {
    // `reason` must be a terminated string, not null. When it is empty, because the parser gave no
    // text or was not found, the message ends in "not read".
    return fmt::format("Failed to load config file '{}': {}", path, *reason ? reason : "not read");
}

// The presets that get the extra constant-rate, type and aspect fields in encoder_mp2v_config:
// XDCAM_HD with its alias (32), XDCAM_HD_420_1280 (38), XDCAM_HD_422_1920 (39), XDCAM_HD_422_1280
// (40) and XDCAM_HD_422_1920_540 (46). The VBR presets 33, 34, 36 and 37 and the XDCAM_EX ones are
// left out.
bool IsXdcamHdPreset(int32_t code) {
    return code == 32 || code == 38 || code == 39 || code == 40 || code == 46;
}

}  // namespace

// An unknown name gives 0, which is also the code of BASELINE, so a caller cannot tell a misspelt
// preset from that one.
int32_t AvcPresetCode(const std::string& name) {
    return LookUp(std::begin(kAvcPresetTable), std::end(kAvcPresetTable), name, 0);
}

// An unknown name gives 39, the code of XDCAM_HD_422_1920, which is also the preset used when none
// is named.
int32_t Mp2vPresetCode(const std::string& name) {
    return LookUp(std::begin(kMp2vPresetTable), std::end(kMp2vPresetTable), name, 39);
}

// Gathers the options shared by both codecs; `presetOf` supplies the codec's own name table.
// Numbers go through atoi, which reads leading digits and gives 0 for other text, so zero,
// negative or unreadable values leave the field at its initial value.
VideoEncoderOptions ReadVideoEncoderOptions(AVDictionary* options, int32_t defaultPreset,
                                            int32_t (*presetOf)(const std::string& name)) {
    VideoEncoderOptions read;
    // 19 is an AVC code, so a caller for another codec must replace a negative default before
    // calling, as encoder_mp2v_config does with 39.
    read.preset = defaultPreset < 0 ? 19 : defaultPreset;
    const char* rate = Option(options, "b");
    if (!rate)
        rate = Option(options, "bitrate");
    // The value is multiplied by 1000 here and once more in the config constructors: "50" or "50M"
    // is stored as 50000 and reaches the settings record as 50,000,000.
    if (rate && std::atoi(rate) > 0)
        read.bitRate = std::atoi(rate) * 1000;
    const char* gop = Option(options, "g");
    if (!gop)
        gop = Option(options, "gop_size");
    if (gop && std::atoi(gop) > 0)
        read.gopSize = std::atoi(gop);
    if (const char* perf = Option(options, "perf"); perf && std::atoi(perf) > 0)
        read.performance = std::atoi(perf);
    if (const char* config = Option(options, "config"); config && *config)
        read.configFile = config;
    // A preset option that is present replaces the default even if its name is unknown. For AVC,
    // no preset option leaves 19 when created through the factory, while a misspelt one gives 0.
    if (const char* preset = Option(options, "preset"))
        read.preset = presetOf(preset);
    return read;
}

encoder_video::encoder_video(const VideoFormat& format, mc_callbacks* callbacks)
    : stream_base(0, callbacks), m_videoFormat(format) {}

// Codec names are compared exactly, including case. Null comes back for an unknown codec or when
// the configuration fails; if only the SDK instance could not be made, the encoder object is still
// returned with `err` set, so callers must check both.
std::shared_ptr<encoder_video> encoder_video::create(const VideoFormat& format, kr::SimpleView<char> codec,
                                                     AVDictionary* codecOptions, AVDictionary*,
                                                     mc_callbacks* callbacks, kr::IError& err) {
    err.Clear();
    const std::string name = kr::ToString(codec);
    if (name == "libx264" || name == "avc" || name == "avcIntro") {
        // The config object lives only inside this block. That is enough because the encoder
        // constructor makes its own copy of the settings.
        const encoder_avc_config config(format, codecOptions, callbacks, 19, err);
        if (!err.IsOk())
            return nullptr;
        return std::make_shared<encoder_avc>(format, config.settings(), callbacks, err);
    }
    if (name == "mpeg2video" || name == "mpg" || name == "mp2v") {
        const encoder_mp2v_config config(format, codecOptions, callbacks, 39, err);
        if (!err.IsOk())
            return nullptr;
        return std::make_shared<encoder_mp2v>(format, config.settings(), callbacks, err);
    }
    KR_SET_ERROR(err, kr::E_NOTIMPL, fmt::format("Codec '{}' not implemented yet", name).c_str(),
                 "Reelkit::encoder_video::create");
    return nullptr;
}

// The base call goes first, so the two FIFO values set here stand whatever it does. The capacity,
// 0x800000, is eight chunks of 0x100000.
void encoder_video::set_time_base(Rational timeBase) {
    stream_base::set_time_base(timeBase);
    m_fifoCapacity = 0x800000;
    m_fifoChunk = 0x100000;
}

// Maps the frame rate to a small code, or 0 when the rate is unknown or its denominator is zero.
// The tolerance of 0.0001 accepts rounded fractions yet keeps neighbours apart: 2997/100 is about
// 0.00003 from 30000/1001 and gives 4, while 2398/100 is about 0.004 from 24000/1001 and gives 0.
int32_t encoder_video::frame_rate_code() const {
    if (m_videoFormat.rateDen == 0)
        return 0;
    const double rate = static_cast<double>(m_videoFormat.rateNum) / m_videoFormat.rateDen;
    static constexpr std::pair<double, int32_t> kCodes[] = {{24000.0 / 1001, 1}, {24, 2}, {25, 3},
                                                            {30000.0 / 1001, 4}, {30, 5}, {50, 6},
                                                            {60000.0 / 1001, 7}, {60, 8}, {48, 9}};
    for (const auto& [value, code] : kCodes)
        if (std::fabs(rate - value) < 0.0001)
            return code;
    return 0;
}

// Writes the stream's description at fixed byte offsets, using memcpy because the fields live in
// plain byte storage. The two leading values, which the encoders fill with profile and level, are
// cut to 16 bits; size and aspect ratio take 32 bits each.
void encoder_video::describe(int32_t mediaType, int32_t first, int32_t second, int32_t width,
                             int32_t height) {
    const int16_t a = static_cast<int16_t>(first), b = static_cast<int16_t>(second);
    std::memcpy(&m_description[0], &a, 2);
    std::memcpy(&m_description[2], &b, 2);
    std::memcpy(&m_description[16], &width, 4);
    std::memcpy(&m_description[20], &height, 4);
    std::memcpy(&m_description[24], &m_videoFormat.aspectNum, 4);
    std::memcpy(&m_description[28], &m_videoFormat.aspectDen, 4);
    uint8_t* record = m_format.data() + kStreamRecordOffset;
    const uint8_t* description = m_description.data();
    std::memcpy(record + 4, &mediaType, 4);
    // The stream record receives the address of the description, not its contents, so
    // m_description must stay where it is for as long as the record is read.
    std::memcpy(record + 8, &description, sizeof description);
}

// Tells the muxer input that no more data will come and then closes it; the end mark has to
// precede done. Without a muxer input there is nothing to close.
void encoder_video::end_input(int32_t abort) {
    if (!m_muxInput)
        return;
    m_muxInput->auxinfo(m_muxInput.get(), 0, kAuxEndOfInput, nullptr, 0);
    m_muxInput->done(m_muxInput.get(), abort);
}

// ---- AVC ----

encoder_avc_config::encoder_avc_config(const VideoFormat& format, AVDictionary* options,
                                       mc_callbacks* callbacks, int32_t defaultPreset, kr::IError& err)
    : m_options(ReadVideoEncoderOptions(options, defaultPreset, AvcPresetCode)), m_callbacks(callbacks) {
    constexpr const char* kFunction = "Reelkit::encoder_avc_config::encoder_avc_config";
    // `s` points into this object's own record, which every step below changes in place. If a step
    // fails, the constructor returns early with `err` set and the record half built, so settings()
    // must not be used then.
    h264_v_settings* s = record();
    if (m_options.preset >= 0)
        SetField<int32_t>(s, kAvcPreset, m_options.preset);
    SetField<int32_t>(s, kAvcWidth, format.width);
    SetField<int32_t>(s, kAvcHeight, format.height);
    // A zero denominator gives a rate of 0.0 instead of a division by zero.
    SetField<double>(s, kAvcFrameRate,
                     format.rateDen ? static_cast<double>(format.rateNum) / format.rateDen : 0.0);
    // Field order 1 means progressive. Every other value counts as interlaced, and only 12 also
    // sets bottom field first; so 1 gives 0 and 0, 12 gives 1 and 1, and anything else gives 1 and
    // 0.
    SetField<int32_t>(s, kAvcInterlaced, format.fieldOrder != 1 ? 1 : 0);
    SetField<int32_t>(s, kAvcBottomFirst, format.fieldOrder == 12 ? 1 : 0);
    SetField<int32_t>(s, kAvcAspectNum, format.aspectNum);
    SetField<int32_t>(s, kAvcAspectDen, format.aspectDen);
    // The first of two loads: the defaults call below reads preset, size, rate and interlacing
    // back from the record, so values from the file have to be there before it.
    if (!load_config(err))
        return;
    // These two fields are carried around the defaults call, so they keep the values they had
    // after the first load.
    const int32_t keep1 = GetField<int32_t>(s, 0xCD8), keep2 = GetField<int32_t>(s, 0xCE0);
    // A result of 1 is the failure here, whereas mpegOutVideoDefaults signals failure with 0.
    if (h264OutVideoDefaultSettings(GetField<int32_t>(s, kAvcPreset), GetField<int32_t>(s, kAvcWidth),
                                    GetField<int32_t>(s, kAvcHeight), GetField<double>(s, kAvcFrameRate),
                                    GetField<int32_t>(s, kAvcInterlaced), callbacks, s, 0) == 1) {
        KR_SET_ERRNO(err, 22, "h264OutVideoDefaultSettings failed", kFunction);
        return;
    }
    SetField<int32_t>(s, 0xCD8, keep1);
    SetField<int32_t>(s, 0xCE0, keep2);
    // Performance, bit rate and GOP size are applied after the defaults, which would otherwise
    // replace them.
    if (m_options.performance >= 0)
        h264OutVideoPerformance(s, 0, m_options.performance, 0, 0);
    if (m_options.bitRate > 0) {
        // The maximum rate and the buffer are only ever raised, so larger values from the preset
        // survive. The buffer must hold at least a tenth of the maximum rate: with both rates at
        // 50,000,000, 50,000,000 * 8 / 80 gives 5,000,000. The arithmetic is 64-bit because the
        // product with 8 can exceed 32 bits.
        const int64_t rate = int64_t{m_options.bitRate} * 1000;
        SetField<int64_t>(s, kAvcBitRate, rate);
        SetField<int64_t>(s, kAvcMaxBitRate, std::max(GetField<int64_t>(s, kAvcMaxBitRate), rate));
        SetField<int64_t>(
            s, kAvcVbvBuffer,
            std::max(GetField<int64_t>(s, kAvcVbvBuffer), GetField<int64_t>(s, kAvcMaxBitRate) * 8 / 80));
    }
    if (m_options.gopSize > 0)
        SetField<int32_t>(s, kAvcGopSize, m_options.gopSize);
    // The second load puts the file's values back over the defaults and over the options above, so
    // on a conflict the config file wins.
    if (!load_config(err))
        return;
    const int32_t checked = h264OutVideoChkSettings(callbacks, s, 3, 0);
    // The bit of value 4 in the result is tolerated: 0 and 4 pass, while 5 fails because another
    // bit is set.
    if ((checked & ~4) != 0)
        KR_SET_ERRNO(err, 22, "h264OutVideoChkSettings failed", kFunction);
}

// Applies the config file to the record, and does nothing successfully when no file was named. The
// AVC parser takes text, so the file is read here first and an unreadable file gets its own
// message.
bool encoder_avc_config::load_config(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::encoder_avc_config::load_config";
    if (m_options.configFile.empty())
        return true;
    std::string text;
    if (!ReadWholeFile(m_options.configFile, &text))
        return KR_SET_ERROR(err, kr::E_FAIL, "Failed to open config file", kFunction);
    const auto parse =
        reinterpret_cast<McAvcSettingsTextParser>(mc_config_avc_get_function(kConfigAvcTextParser));
    // Zero-filled so that ConfigFailure sees an empty string if the parser is missing or writes no
    // reason.
    char reason[256] = {};
    if (!parse || parse(m_callbacks, record(), text.data(), static_cast<int32_t>(text.size()), reason,
                        sizeof reason) != 0)
        return KR_SET_ERROR(err, kr::E_FAIL, ConfigFailure(m_options.configFile, reason).c_str(), kFunction);
    return true;
}

// The SDK instance is created with a pointer to the heap copy of the settings, not to the caller's
// record. On failure the stream description stays unfilled and `err` is set, so the object must
// not be used for encoding.
encoder_avc::encoder_avc(const VideoFormat& format, const h264_v_settings& settings, mc_callbacks* callbacks,
                         kr::IError& err)
    : encoder_video(format, callbacks), m_settings(std::make_unique<h264_v_settings>(settings)) {
    m_instance = h264OutVideoNew(m_callbacks, m_settings.get(), 0, -1, 0, 0);
    if (!m_instance) {
        KR_SET_ERRNO(err, 12,
                     fmt::format("h264OutVideoNew failed. {}", enc_avc_error_category().message(6)).c_str(),
                     "Reelkit::encoder_avc::encoder_avc");
        return;
    }
    describe(kMediaAvcVideo, GetField<int32_t>(m_settings.get(), kAvcProfileIdc),
             GetField<int32_t>(m_settings.get(), kAvcLevelIdc),
             GetField<int32_t>(m_settings.get(), kAvcWidth), GetField<int32_t>(m_settings.get(), kAvcHeight));
}

// This body runs before the members are destroyed, so the instance is freed while the settings it
// was given still exist.
encoder_avc::~encoder_avc() {
    h264OutVideoFree(m_instance);
}

// Connects the encoder to its output stream. The frame rate code is not needed, since the rate is
// already in the settings.
void encoder_avc::init(int32_t, kr::IError& err) {
    const int32_t result = h264OutVideoInit(m_instance, output(), ext_options_list(), 0);
    if (result != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("h264OutVideoInit failed. {}\n", enc_avc_error_category().message(result)).c_str(),
            "Reelkit::encoder_avc::init");
}

void encoder_avc::put_frame(const EncoderFrameRecord& frame, kr::IError& err) {
    EncoderPicture picture{};
    // Copies the leading bytes of the frame record as an EncoderPicture, so EncoderFrameRecord
    // must begin with the same layout and be at least as large. Changing either struct alone
    // breaks this without a compile error.
    std::memcpy(&picture, &frame, sizeof picture);
    const int32_t result = h264OutVideoPutFrameV(m_instance, &picture, nullptr);
    if (result != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("h264OutVideoPutFrameV failed. {}\n", enc_avc_error_category().message(result))
                .c_str(),
            "Reelkit::encoder_avc::put_frame");
}

void encoder_avc::flush() {
    h264OutVideoFlush(m_instance, 0);
}

// The encoder is finished before the muxer input, so anything it still writes comes ahead of the
// end mark.
void encoder_avc::done(int32_t abort) {
    h264OutVideoDone(m_instance, abort);
    end_input(abort);
}

// ---- MPEG-2 ----

encoder_mp2v_config::encoder_mp2v_config(const VideoFormat& format, AVDictionary* options,
                                         mc_callbacks* callbacks, int32_t defaultPreset, kr::IError& err)
    : m_options(ReadVideoEncoderOptions(options, defaultPreset < 0 ? 39 : defaultPreset, Mp2vPresetCode)) {
    constexpr const char* kFunction = "Reelkit::encoder_mp2v_config::encoder_mp2v_config";
    mpeg_v_settings* s = record();
    const double fps = format.rateDen ? static_cast<double>(format.rateNum) / format.rateDen : 0.0;
    const int32_t progressive = format.fieldOrder == 1 ? 1 : 0;
    SetField<int32_t>(s, kMp2vPreset, m_options.preset);
    SetField<int32_t>(s, kMp2vWidth, format.width);
    SetField<int32_t>(s, kMp2vHeight, format.height);
    SetField<double>(s, kMp2vFrameRate, fps);
    SetField<int32_t>(s, kMp2vProgressiveSeq, progressive);
    SetField<int32_t>(s, kMp2vProgressive, progressive);
    SetField<int32_t>(s, kMp2vTopFirst, format.fieldOrder == 12 ? 0 : 1);
    // Loaded before the defaults so that a preset named in the file is the one they are built
    // from. The frame rate, unlike in the AVC config, is passed on from the stream's format and
    // not read back from the record.
    if (!load_config(err))
        return;
    // Only the 1001-based rates count: 30000/1001 passes 0 to the defaults call, while 25, 30 and
    // a rate of 0.0 pass 1. The tolerance of 0.001 is far smaller than the gap of about 0.024
    // between 24000/1001 and 24.
    const bool ntsc_family = std::fabs(fps - 24000.0 / 1001) < 0.001 ||
                             std::fabs(fps - 30000.0 / 1001) < 0.001 ||
                             std::fabs(fps - 60000.0 / 1001) < 0.001;
    // The defaults set the whole record for the preset; the stream's own values go back afterwards.
    if (mpegOutVideoDefaults(s, GetField<int32_t>(s, kMp2vPreset), ntsc_family ? 0 : 1, fps) == 0) {
        KR_SET_ERRNO(err, 22, "mpegOutVideoDefaults failed", kFunction);
        return;
    }
    SetField<int32_t>(s, kMp2vWidth, format.width);
    SetField<int32_t>(s, kMp2vHeight, format.height);
    SetField<int32_t>(s, kMp2vProgressiveSeq, progressive);
    SetField<int32_t>(s, kMp2vProgressive, progressive);
    SetField<int32_t>(s, kMp2vTopFirst, format.fieldOrder == 12 ? 0 : 1);
    mpegOutVideoPerformance(s, 0, 16, 0);
    if (m_options.bitRate > 0) {
        // These fields are doubles, unlike the 64-bit integers of AVC. The limits spread by a
        // factor of 1.5 each way: a rate of 50,000,000 gets a minimum of about 33,333,333 and a
        // maximum of 75,000,000.
        const double rate = static_cast<double>(m_options.bitRate) * 1000;
        SetField<double>(s, kMp2vBitRate, rate);
        SetField<double>(s, kMp2vRate, rate);
        SetField<double>(s, kMp2vMinRate, rate / 1.5);
        SetField<double>(s, kMp2vMaxBitRate, rate * 1.5);
    }
    if (m_options.gopSize > 0)
        SetField<int32_t>(s, kMp2vGopSize, m_options.gopSize);
    // Read from the record and not from the options, because the config file may have changed the
    // preset.
    const int32_t preset = GetField<int32_t>(s, kMp2vPreset);
    if (IsXdcamHdPreset(preset)) {
        SetField<int32_t>(s, kMp2vConstantRate, 1);
        SetField<int32_t>(s, kMp2vXdcamType, GetField<int32_t>(s, kMp2vVideoType));
        const int64_t num = format.aspectNum, den = format.aspectDen;
        // Cross-multiplying compares the ratios without rounding: 1920:1080 gives 17280 on both
        // sides and so code 3, 4:3 gives 12 on both sides and code 2, and any other ratio such as
        // 1:1 gives 1.
        SetField<int32_t>(s, kMp2vAspectCode, num * 9 == den * 16 ? 3 : num * 3 == den * 4 ? 2 : 1);
    }
    // As with AVC, the second load gives the file the last word before the check, including over
    // the XDCAM fields just set.
    if (!load_config(err))
        return;
    if (mpegOutVideoChkSettings(callbacks, s, 0, 0) != 0)
        KR_SET_ERRNO(err, 22, "mpegOutVideoChkSettings failed", kFunction);
}

// The MPEG-2 parser takes the path and opens the file itself, so a file that cannot be opened is
// reported as a parser failure, with the parser's reason or "not read".
bool encoder_mp2v_config::load_config(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::encoder_mp2v_config::load_config";
    if (m_options.configFile.empty())
        return true;
    const auto parse =
        reinterpret_cast<McMp2vSettingsFileParser>(mc_config_mp2v_get_function(kConfigMp2vFileParser));
    char reason[256] = {};
    if (!parse || parse(record(), m_options.configFile.c_str(), reason, sizeof reason) != 0)
        return KR_SET_ERROR(err, kr::E_FAIL, ConfigFailure(m_options.configFile, reason).c_str(), kFunction);
    return true;
}

// Follows the same pattern as encoder_avc: a private copy of the settings on the heap, an SDK
// instance pointing at it, and the stream description filled only once the instance exists.
encoder_mp2v::encoder_mp2v(const VideoFormat& format, const mpeg_v_settings& settings,
                           mc_callbacks* callbacks, kr::IError& err)
    : encoder_video(format, callbacks), m_settings(std::make_unique<mpeg_v_settings>(settings)) {
    m_instance = mpegOutVideoNew(m_callbacks, m_settings.get(), 0, -1, 0, 0);
    if (!m_instance) {
        KR_SET_ERRNO(err, 12, "mpegOutVideoNew failed", "Reelkit::encoder_mp2v::encoder_mp2v");
        return;
    }
    describe(kMediaMpeg2Video, GetField<int32_t>(m_settings.get(), kMp2vProfile),
             GetField<int32_t>(m_settings.get(), kMp2vLevel), GetField<int32_t>(m_settings.get(), kMp2vWidth),
             GetField<int32_t>(m_settings.get(), kMp2vHeight));
}

encoder_mp2v::~encoder_mp2v() {
    mpegOutVideoFree(m_instance);
}

void encoder_mp2v::init(int32_t, kr::IError& err) {
    const int32_t result = mpegOutVideoInit(m_instance, output(), ext_options_list(), 0);
    if (result != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("mpegOutVideoInit failed. {}\n", enc_mp2v_error_category().message(result)).c_str(),
            "Reelkit::encoder_mp2v::init");
}

// Starts from plane 0 as the whole picture, which is sent without copying when the frame has one
// plane. A frame with several planes is first packed into m_repack; if no layout is known for its
// fourcc, plane 0 is sent as it is.
void encoder_mp2v::put_frame(const EncoderFrameRecord& frame, kr::IError& err) {
    Mp2vFrame description{};
    description.data = frame.planes[0].data;
    description.stride = frame.planes[0].stride;
    description.width = frame.planes[0].width;
    description.lines = frame.planes[0].lines;
    description.fourcc = static_cast<uint32_t>(frame.fourcc);
    description.frameNumber = frame.frameNumber;
    // The SDK takes one buffer: the planes of a planar picture are laid out one after the other.
    ColorspaceInfo layout{};
    if (frame.planeCount > 1 && GetColorspaceInfo(&layout, static_cast<uint32_t>(frame.planes[0].width),
                                                  static_cast<uint32_t>(frame.planes[0].lines),
                                                  static_cast<uint32_t>(frame.fourcc)) == 0) {
        // The buffer is a member, so its memory is reused from frame to frame. Resizing does not
        // clear it, and a plane without data leaves its area untouched.
        m_repack.resize(static_cast<size_t>(layout.total));
        for (int p = 0; p < layout.planes && p < 4; ++p) {
            const EncoderFramePlane& from = frame.planes[p];
            if (!from.data)
                continue;
            // Source and target lines may differ in padding, so only the shorter length is copied:
            // a 2048-byte source line going into a 1920-byte layout line copies 1920 bytes, and
            // the next line starts at each side's own stride.
            const size_t bytes = static_cast<size_t>(std::min(from.stride, layout.strides[p]));
            for (int line = 0; line < layout.lines[p]; ++line) {
                // IMC2 and IMC4 lay their chroma planes side by side in lines of the full stride: the
                // second plane's last line ends half a stride before the picture does.
                const size_t at = layout.offsets[p] + static_cast<size_t>(line) * layout.strides[p];
                std::memcpy(m_repack.data() + at, from.data + static_cast<ptrdiff_t>(line) * from.stride,
                            std::min(bytes, m_repack.size() - at));
            }
        }
        // Only the address and stride switch to the packed copy; width and line count remain those
        // of plane 0.
        description.data = m_repack.data() + layout.offsets[0];
        description.stride = layout.strides[0];
    }
    const int32_t result = mpegOutVideoPutFrameV(m_instance, &description);
    if (result != 0)
        KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("mpegOutVideoPutFrameV failed. {}\n", enc_mp2v_error_category().message(result))
                .c_str(),
            "Reelkit::encoder_mp2v::put_frame");
}

void encoder_mp2v::flush() {
    mpegOutVideoFlush(m_instance, 0);
}

// Same order as for AVC: the encoder finishes first, then the muxer input is told that the stream
// has ended.
void encoder_mp2v::done(int32_t abort) {
    mpegOutVideoDone(m_instance, abort);
    end_input(abort);
}

}  // namespace Reelkit
