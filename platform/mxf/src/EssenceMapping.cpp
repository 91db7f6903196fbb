#include "mxfl/EssenceMapping.h"

#include <array>

#include "mxfl/Bytes.h"
#include "mxfl/Metadata.h"

namespace mxfl {
namespace {

constexpr const char* kNames[] = {"UNKNOWN_ESSENCE_TYPE",
                                  "PICTURE_ESSENCE",
                                  "SOUND_ESSENCE",
                                  "DATA_ESSENCE",
                                  "D10_30",
                                  "D10_40",
                                  "D10_50",
                                  "IEC_DV25",
                                  "DVBASED_DV25",
                                  "DV50",
                                  "DV100_1080I",
                                  "DV100_720P",
                                  "AVCI200_1080I",
                                  "AVCI200_1080P",
                                  "AVCI200_720P",
                                  "AVCI100_1080I",
                                  "AVCI100_1080P",
                                  "AVCI100_720P",
                                  "AVCI50_1080I",
                                  "AVCI50_1080P",
                                  "AVCI50_720P",
                                  "AVC_BASELINE",
                                  "AVC_CONSTRAINED_BASELINE",
                                  "AVC_MAIN",
                                  "AVC_EXTENDED",
                                  "AVC_HIGH",
                                  "AVC_HIGH_10",
                                  "AVC_HIGH_422",
                                  "AVC_HIGH_444",
                                  "AVC_HIGH_10_INTRA",
                                  "AVC_HIGH_422_INTRA",
                                  "AVC_HIGH_444_INTRA",
                                  "AVC_CAVLC_444_INTRA",
                                  "UNC_SD",
                                  "UNC_HD_1080I",
                                  "UNC_HD_1080P",
                                  "UNC_HD_720P",
                                  "UNC_UHD_3840",
                                  "AVID_10BIT_UNC_SD",
                                  "AVID_10BIT_UNC_HD_1080I",
                                  "AVID_10BIT_UNC_HD_1080P",
                                  "AVID_10BIT_UNC_HD_720P",
                                  "AVID_ALPHA_SD",
                                  "AVID_ALPHA_HD_1080I",
                                  "AVID_ALPHA_HD_1080P",
                                  "AVID_ALPHA_HD_720P",
                                  "MPEG2LG_422P_ML_576I",
                                  "MPEG2LG_MP_ML_576I",
                                  "MPEG2LG_422P_HL_1080I",
                                  "MPEG2LG_422P_HL_1080P",
                                  "MPEG2LG_422P_HL_720P",
                                  "MPEG2LG_MP_HL_1920_1080I",
                                  "MPEG2LG_MP_HL_1920_1080P",
                                  "MPEG2LG_MP_HL_1440_1080I",
                                  "MPEG2LG_MP_HL_1440_1080P",
                                  "MPEG2LG_MP_HL_720P",
                                  "MPEG2LG_MP_H14_1080I",
                                  "MPEG2LG_MP_H14_1080P",
                                  "ProRes 422_PROXY",
                                  "ProRes 422_LT",
                                  "ProRes 422",
                                  "ProRes 422_HQ",
                                  "ProRes 4444",
                                  "ProRes 4444_XQ",
                                  "JPEG2000_CDCI",
                                  "JPEG2000_RGBA",
                                  "VC2",
                                  "VC3_1080P_1235",
                                  "VC3_1080P_1237",
                                  "VC3_1080P_1238",
                                  "VC3_1080I_1241",
                                  "VC3_1080I_1242",
                                  "VC3_1080I_1243",
                                  "VC3_1080I_1244",
                                  "VC3_720P _1250",
                                  "VC3_720P _1251",
                                  "VC3_720P _1252",
                                  "VC3_1080P_1253",
                                  "VC3_720P _1258",
                                  "VC3_1080P_1259",
                                  "VC3_1080I_1260",
                                  "MJPEG_2_1",
                                  "MJPEG_3_1",
                                  "MJPEG_10_1",
                                  "MJPEG_20_1",
                                  "MJPEG_4_1M",
                                  "MJPEG_10_1M",
                                  "MJPEG_15_1S",
                                  "WAVE_PCM",
                                  "D10_AES3_PCM",
                                  "ANC_DATA",
                                  "VBI_DATA",
                                  "TIMED_TEXT"};
static_assert(std::size(kNames) == ESSENCE_TYPE_COUNT);

// Essence container labels: 06 0e 2b 34 04 01 01 vv 0d 01 03 01 02 b13 b14 b15.
constexpr UL Container(uint8_t version, uint8_t b13, uint8_t b14, uint8_t b15) {
    return MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, version, 0x0d, 0x01, 0x03, 0x01, 0x02, b13, b14,
                  b15);
}
// Picture coding labels: 06 0e 2b 34 04 01 01 vv 04 01 02 02 b12 b13 b14 b15.
constexpr UL Coding(uint8_t version, uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15) {
    return MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, version, 0x04, 0x01, 0x02, 0x02, b12, b13, b14,
                  b15);
}

constexpr UL kAVCFrame = Container(0x0a, 0x10, 0x60, 0x01);
constexpr UL kMPEGFrame = Container(0x02, 0x04, 0x60, 0x01);
constexpr UL kAES3Frame = Container(0x01, 0x06, 0x03, 0x00);
constexpr UL kBWFFrame = Container(0x01, 0x06, 0x01, 0x00);
constexpr UL kNone{};

using F = RateFamily;
using K = DataDefKind;

// Rows are tried in order: by the reader for the first whose coding (or, for sound, container) and
// raster match, by the writer for the first of a type and rate family.
constexpr EssenceMapping kMappings[] = {
    // D10 (SMPTE 386): CP picture item 05, element 01.
    {D10_50, K::Picture, F::Hz50, Container(1, 0x01, 0x01, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x01), 0, -1, 0,
     0x05, 0x01},
    {D10_50, K::Picture, F::Hz60, Container(1, 0x01, 0x02, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x02), 0, -1, 0,
     0x05, 0x01},
    {D10_40, K::Picture, F::Hz50, Container(1, 0x01, 0x03, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x03), 0, -1, 0,
     0x05, 0x01},
    {D10_40, K::Picture, F::Hz60, Container(1, 0x01, 0x04, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x04), 0, -1, 0,
     0x05, 0x01},
    {D10_30, K::Picture, F::Hz50, Container(1, 0x01, 0x05, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x05), 0, -1, 0,
     0x05, 0x01},
    {D10_30, K::Picture, F::Hz60, Container(1, 0x01, 0x06, 0x01), Coding(1, 0x01, 0x02, 0x01, 0x06), 0, -1, 0,
     0x05, 0x01},
    // DV (SMPTE 383): GC compound item 18, element 01.
    {IEC_DV25, K::Picture, F::Hz50, Container(1, 0x02, 0x02, 0x01), Coding(1, 0x02, 0x01, 0x02, 0x00), 0, -1,
     0, 0x18, 0x01},
    {IEC_DV25, K::Picture, F::Hz60, Container(1, 0x02, 0x01, 0x01), Coding(1, 0x02, 0x01, 0x01, 0x00), 0, -1,
     0, 0x18, 0x01},
    {DVBASED_DV25, K::Picture, F::Hz50, Container(1, 0x02, 0x41, 0x01), Coding(1, 0x02, 0x02, 0x02, 0x00), 0,
     -1, 0, 0x18, 0x01},
    {DVBASED_DV25, K::Picture, F::Hz60, Container(1, 0x02, 0x40, 0x01), Coding(1, 0x02, 0x02, 0x01, 0x00), 0,
     -1, 0, 0x18, 0x01},
    {DV50, K::Picture, F::Hz50, Container(1, 0x02, 0x51, 0x01), Coding(1, 0x02, 0x02, 0x04, 0x00), 0, -1, 0,
     0x18, 0x01},
    {DV50, K::Picture, F::Hz60, Container(1, 0x02, 0x50, 0x01), Coding(1, 0x02, 0x02, 0x03, 0x00), 0, -1, 0,
     0x18, 0x01},
    {DV100_1080I, K::Picture, F::Hz50, Container(1, 0x02, 0x61, 0x01), Coding(1, 0x02, 0x02, 0x06, 0x00), 0,
     -1, 0, 0x18, 0x01},
    {DV100_1080I, K::Picture, F::Hz60, Container(1, 0x02, 0x60, 0x01), Coding(1, 0x02, 0x02, 0x05, 0x00), 0,
     -1, 0, 0x18, 0x01},
    {DV100_720P, K::Picture, F::Hz50, Container(1, 0x02, 0x63, 0x01), Coding(1, 0x02, 0x02, 0x08, 0x00), 0,
     -1, 0, 0x18, 0x01},
    {DV100_720P, K::Picture, F::Hz60, Container(1, 0x02, 0x62, 0x01), Coding(1, 0x02, 0x02, 0x07, 0x00), 0,
     -1, 0, 0x18, 0x01},
    // AVC-Intra (RP 2027) in the AVC container (SMPTE 381-3): GC picture item 15, element 05.
    {AVCI100_1080I, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x02), 0, -1, 0, 0x15,
     0x05},
    {AVCI100_1080I, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x01), 0, -1, 0, 0x15,
     0x05},
    {AVCI100_1080P, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x04), 0, -1, 0, 0x15,
     0x05},
    {AVCI100_1080P, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x03), 0, -1, 0, 0x15,
     0x05},
    {AVCI100_720P, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x09), 0, -1, 0, 0x15,
     0x05},
    {AVCI100_720P, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x31, 0x08), 0, -1, 0, 0x15,
     0x05},
    {AVCI50_1080I, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x02), 0, -1, 0, 0x15,
     0x05},
    {AVCI50_1080I, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x01), 0, -1, 0, 0x15,
     0x05},
    {AVCI50_1080P, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x04), 0, -1, 0, 0x15,
     0x05},
    {AVCI50_1080P, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x03), 0, -1, 0, 0x15,
     0x05},
    {AVCI50_720P, K::Picture, F::Hz50, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x09), 0, -1, 0, 0x15, 0x05},
    {AVCI50_720P, K::Picture, F::Hz60, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x21, 0x08), 0, -1, 0, 0x15, 0x05},
    // AVC profiles by profile byte (long GOP 31 pp, intra 32 pp).
    {AVC_BASELINE, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x10, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_CONSTRAINED_BASELINE, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x11, 0x01), 0, -1, 0,
     0x15, 0x05},
    {AVC_MAIN, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x20, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_EXTENDED, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x30, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_HIGH, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x40, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_HIGH_10, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x50, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_HIGH_422, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x60, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_HIGH_444, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x31, 0x70, 0x01), 0, -1, 0, 0x15, 0x05},
    {AVC_HIGH_10_INTRA, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x20, 0x01), 0, -1, 0, 0x15,
     0x05},
    {AVC_HIGH_422_INTRA, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x30, 0x01), 0, -1, 0, 0x15,
     0x05},
    {AVC_HIGH_444_INTRA, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x40, 0x01), 0, -1, 0, 0x15,
     0x05},
    {AVC_CAVLC_444_INTRA, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x50, 0x01), 0, -1, 0, 0x15,
     0x05},
    // AVC-Intra 200 has no raster-specific label of its own: it is written with the High 4:2:2 Intra
    // profile label, which the reader takes back as that profile (the AVC decoder serves both). The rows
    // stand after the profile rows so that the reader meets the profile row first and never reports any
    // High 4:2:2 Intra picture of these rasters as AVC-Intra 200.
    {AVCI200_1080I, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x30, 0x01), 1080, 1, 0, 0x15,
     0x05},
    {AVCI200_1080P, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x30, 0x01), 1080, 0, 0, 0x15,
     0x05},
    {AVCI200_720P, K::Picture, F::Any, kAVCFrame, Coding(0x0a, 0x01, 0x32, 0x30, 0x01), 720, 0, 0, 0x15,
     0x05},
    // MPEG-2 long GOP (SMPTE 381): GC picture item 15, element 05.
    {MPEG2LG_422P_HL_1080I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x04, 0x03, 0x00), 1080, 1, 0,
     0x15, 0x05},
    {MPEG2LG_422P_HL_1080P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x04, 0x03, 0x00), 1080, 0, 0,
     0x15, 0x05},
    {MPEG2LG_422P_HL_720P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x04, 0x03, 0x00), 720, -1, 0,
     0x15, 0x05},
    {MPEG2LG_422P_ML_576I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x02, 0x03, 0x00), 0, -1, 0, 0x15,
     0x05},
    {MPEG2LG_MP_ML_576I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x01, 0x11, 0x00), 0, -1, 0, 0x15,
     0x05},
    {MPEG2LG_MP_HL_1920_1080I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x03, 0x03, 0x00), 1080, 1,
     1920, 0x15, 0x05},
    {MPEG2LG_MP_HL_1920_1080P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x03, 0x03, 0x00), 1080, 0,
     1920, 0x15, 0x05},
    {MPEG2LG_MP_HL_1440_1080I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x03, 0x03, 0x00), 1080, 1,
     1440, 0x15, 0x05},
    {MPEG2LG_MP_HL_1440_1080P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x03, 0x03, 0x00), 1080, 0,
     1440, 0x15, 0x05},
    {MPEG2LG_MP_HL_720P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x03, 0x03, 0x00), 720, -1, 0, 0x15,
     0x05},
    {MPEG2LG_MP_H14_1080I, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x05, 0x03, 0x00), 1080, 1, 0,
     0x15, 0x05},
    {MPEG2LG_MP_H14_1080P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x05, 0x03, 0x00), 1080, 0, 0,
     0x15, 0x05},
    // HDV 720p is coded at high-1440 level too; it has no type of its own and reads as main profile 720p
    // (the writer never takes this row: the type's own row stands earlier).
    {MPEG2LG_MP_HL_720P, K::Picture, F::Any, kMPEGFrame, Coding(3, 0x01, 0x05, 0x03, 0x00), 720, -1, 0, 0x15,
     0x05},
    // Sound (SMPTE 382): AES3 frame-wrapped (GC sound item 16, element 03) and BWF (element 01).
    {WAVE_PCM, K::Sound, F::Any, kAES3Frame, kNone, 0, -1, 0, 0x16, 0x03},
    {WAVE_PCM, K::Sound, F::Any, kBWFFrame, kNone, 0, -1, 0, 0x16, 0x01},
    // D10 sound: one 8-channel AES3 element in the CP sound item 06, element 10; the container label is
    // the picture's and is taken from the D10 picture row when writing.
    {D10_AES3_PCM, K::Sound, F::Any, kNone, kNone, 0, -1, 0, 0x06, 0x10},
};

uint32_t FrameHeightClass(const GenericPictureEssenceDescriptor& picture) {
    uint32_t height = picture.displayHeight ? picture.displayHeight : picture.storedHeight;
    if (picture.frameLayout == 1 || picture.frameLayout == 2)
        height *= 2;
    if (height >= 1000)
        return 1080;
    if (height >= 700)
        return 720;
    if (height >= 560)
        return 576;
    return height > 0 ? 480 : 0;
}

bool IsD10Container(const UL& container) {
    return container.PrefixMatches(Container(1, 0x01, 0, 0), 14) && container.b[14] >= 0x01 &&
           container.b[14] <= 0x06;
}

EssenceType DetectPicture(const GenericPictureEssenceDescriptor& picture) {
    const uint32_t height_class = FrameHeightClass(picture);
    const bool interlaced = picture.frameLayout != 0 && picture.frameLayout != 4 ? true : false;
    const uint32_t width = picture.displayWidth ? picture.displayWidth : picture.storedWidth;
    for (const EssenceMapping& row : kMappings) {
        if (row.kind != DataDefKind::Picture ||
            !picture.pictureEssenceCoding.EqualsIgnoringVersion(row.coding))
            continue;
        if (row.frameHeight != 0 && row.frameHeight != height_class)
            continue;
        if (row.interlaced >= 0 && (row.interlaced == 1) != interlaced)
            continue;
        if (row.width != 0 && row.width != width)
            continue;
        return row.type;
    }
    // Labels without a row of their own: fall back on the container.
    for (const EssenceMapping& row : kMappings) {
        if (row.kind == DataDefKind::Picture && row.family != RateFamily::Any &&
            picture.essenceContainer.EqualsIgnoringVersion(row.container)) {
            return row.type;
        }
    }
    return PICTURE_ESSENCE;
}

}  // namespace

const char* EssenceTypeName(int32_t type) {
    if (type < 0 || type >= ESSENCE_TYPE_COUNT)
        return nullptr;
    return kNames[type];
}

RateFamily RateFamilyOf(Rational edit_rate) {
    if (edit_rate.IsValid() && edit_rate.denominator == 1001)
        return RateFamily::Hz60;
    if (edit_rate.IsValid() && edit_rate.denominator == 1 && (edit_rate.numerator % 30 == 0))
        return RateFamily::Hz60;
    return RateFamily::Hz50;
}

const EssenceMapping* FindWriteMapping(EssenceType type, Rational edit_rate) {
    const RateFamily family = RateFamilyOf(edit_rate);
    for (const EssenceMapping& row : kMappings) {
        if (row.type == type && (row.family == RateFamily::Any || row.family == family))
            return &row;
    }
    return nullptr;
}

EssenceType DetectEssenceType(const FileDescriptor& descriptor) {
    if (const auto* picture = dynamic_cast<const GenericPictureEssenceDescriptor*>(&descriptor)) {
        return DetectPicture(*picture);
    }
    if (dynamic_cast<const GenericSoundEssenceDescriptor*>(&descriptor)) {
        if (IsD10Container(descriptor.essenceContainer))
            return D10_AES3_PCM;
        for (const EssenceMapping& row : kMappings) {
            if (row.kind == DataDefKind::Sound && !row.container.IsNull() &&
                descriptor.essenceContainer.PrefixMatches(row.container, 15)) {
                return row.type;
            }
        }
        if (dynamic_cast<const WaveAudioDescriptor*>(&descriptor))
            return WAVE_PCM;
        return SOUND_ESSENCE;
    }
    if (descriptor.kind == SetKind::ANCDataDescriptor)
        return ANC_DATA;
    if (descriptor.kind == SetKind::VBIDataDescriptor)
        return VBI_DATA;
    if (dynamic_cast<const GenericDataEssenceDescriptor*>(&descriptor))
        return DATA_ESSENCE;
    return UNKNOWN_ESSENCE_TYPE;
}

// Generic container labels: 06 0e 2b 34 04 01 01 vv 0d 01 03 01 02 b13 b14 b15, where b13 names the
// mapping and the wrapping sits in b15 (DV, MPEG, AVC) or b14 (BWF and AES3 sound).
WrappingType WrappingOfContainer(const UL& container) {
    if (!container.PrefixMatches(Container(1, 0, 0, 0), 13))
        return WrappingType::Unknown;
    switch (container.b[13]) {
        case 0x01:  // D10: always one content package per frame
            return WrappingType::Frame;
        case 0x02:  // DV
        case 0x04:  // MPEG elementary streams
        case 0x10:  // AVC byte streams
            return container.b[15] == 0x01   ? WrappingType::Frame
                   : container.b[15] == 0x02 ? WrappingType::Clip
                                             : WrappingType::Unknown;
        case 0x06:  // 01 BWF frame, 02 BWF clip, 03 AES3 frame, 04 AES3 clip
            return container.b[14] == 0x01 || container.b[14] == 0x03   ? WrappingType::Frame
                   : container.b[14] == 0x02 || container.b[14] == 0x04 ? WrappingType::Clip
                                                                        : WrappingType::Unknown;
        default:
            return WrappingType::Unknown;
    }
}

UL ClipWrappedContainer(const UL& frame_container) {
    if (WrappingOfContainer(frame_container) != WrappingType::Frame || frame_container.b[13] == 0x01)
        return kNone;
    UL clip = frame_container;
    if (clip.b[13] == 0x06)
        clip.b[14] = static_cast<uint8_t>(clip.b[14] + 1);
    else
        clip.b[15] = 0x02;
    return clip;
}

// Element types: DV and BWF 01 frame / 02 clip, AES3 03 / 04, MPEG and AVC pictures 05 / 06.
uint8_t ClipWrappedElementType(uint8_t frame_element_type) {
    switch (frame_element_type) {
        case 0x01:
        case 0x03:
        case 0x05:
            return static_cast<uint8_t>(frame_element_type + 1);
        default:
            return 0;
    }
}

UL EssenceElementKey(uint8_t item_type, uint8_t element_count, uint8_t element_type, uint8_t element_number) {
    UL key = keys::kEssenceElementPrefix;
    key.b[12] = item_type;
    key.b[13] = element_count;
    key.b[14] = element_type;
    key.b[15] = element_number;
    return key;
}

bool IsEssenceElementKey(const UL& key) {
    if (!key.PrefixMatches(keys::kEssenceElementPrefix, 12))
        return false;
    const uint8_t item = key.b[12];
    return item == 0x05 || item == 0x06 || item == 0x07 || item == 0x15 || item == 0x16 || item == 0x17 ||
           item == 0x18;
}

bool IsSystemItemKey(const UL& key) {
    if (key.b[0] != 0x06 || key.b[1] != 0x0e || key.b[2] != 0x2b || key.b[3] != 0x34)
        return false;
    if (key.b[8] != 0x0d || key.b[9] != 0x01 || key.b[10] != 0x03 || key.b[11] != 0x01)
        return false;
    return key.b[12] == 0x04 || key.b[12] == 0x14;
}

uint32_t TrackNumberOfKey(const UL& key) {
    return GetU32(key.b.data() + 12);
}

}  // namespace mxfl
