// The one essence-mapping table: which labels, keys and rasters make each essence type. The reader
// detects types with it and the writer takes its labels and keys from it.
#pragma once

#include <cstdint>

#include "mxfl/Labels.h"
#include "mxfl/Types.h"

namespace mxfl {

class FileDescriptor;

enum EssenceType : int32_t {
    UNKNOWN_ESSENCE_TYPE = 0,
    PICTURE_ESSENCE,
    SOUND_ESSENCE,
    DATA_ESSENCE,
    D10_30,
    D10_40,
    D10_50,
    IEC_DV25,
    DVBASED_DV25,
    DV50,
    DV100_1080I,
    DV100_720P,
    AVCI200_1080I,
    AVCI200_1080P,
    AVCI200_720P,
    AVCI100_1080I,
    AVCI100_1080P,
    AVCI100_720P,
    AVCI50_1080I,
    AVCI50_1080P,
    AVCI50_720P,
    AVC_BASELINE,
    AVC_CONSTRAINED_BASELINE,
    AVC_MAIN,
    AVC_EXTENDED,
    AVC_HIGH,
    AVC_HIGH_10,
    AVC_HIGH_422,
    AVC_HIGH_444,
    AVC_HIGH_10_INTRA,
    AVC_HIGH_422_INTRA,
    AVC_HIGH_444_INTRA,
    AVC_CAVLC_444_INTRA,
    UNC_SD,
    UNC_HD_1080I,
    UNC_HD_1080P,
    UNC_HD_720P,
    UNC_UHD_3840,
    AVID_10BIT_UNC_SD,
    AVID_10BIT_UNC_HD_1080I,
    AVID_10BIT_UNC_HD_1080P,
    AVID_10BIT_UNC_HD_720P,
    AVID_ALPHA_SD,
    AVID_ALPHA_HD_1080I,
    AVID_ALPHA_HD_1080P,
    AVID_ALPHA_HD_720P,
    MPEG2LG_422P_ML_576I,
    MPEG2LG_MP_ML_576I,
    MPEG2LG_422P_HL_1080I,
    MPEG2LG_422P_HL_1080P,
    MPEG2LG_422P_HL_720P,
    MPEG2LG_MP_HL_1920_1080I,
    MPEG2LG_MP_HL_1920_1080P,
    MPEG2LG_MP_HL_1440_1080I,
    MPEG2LG_MP_HL_1440_1080P,
    MPEG2LG_MP_HL_720P,
    MPEG2LG_MP_H14_1080I,
    MPEG2LG_MP_H14_1080P,
    RDD36_422_PROXY,
    RDD36_422_LT,
    RDD36_422,
    RDD36_422_HQ,
    RDD36_4444,
    RDD36_4444_XQ,
    JPEG2000_CDCI,
    JPEG2000_RGBA,
    VC2,
    VC3_1080P_1235,
    VC3_1080P_1237,
    VC3_1080P_1238,
    VC3_1080I_1241,
    VC3_1080I_1242,
    VC3_1080I_1243,
    VC3_1080I_1244,
    VC3_720P_1250,
    VC3_720P_1251,
    VC3_720P_1252,
    VC3_1080P_1253,
    VC3_720P_1258,
    VC3_1080P_1259,
    VC3_1080I_1260,
    MJPEG_2_1,
    MJPEG_3_1,
    MJPEG_10_1,
    MJPEG_20_1,
    MJPEG_4_1M,
    MJPEG_10_1M,
    MJPEG_15_1S,
    WAVE_PCM,
    D10_AES3_PCM,
    ANC_DATA,
    VBI_DATA,
    TIMED_TEXT,
    ESSENCE_TYPE_COUNT
};

// The name of a type ("UNKNOWN_ESSENCE_TYPE", "D10_50", ...), null for values outside the list.
const char* EssenceTypeName(int32_t type);

// Which rates a row serves: any, the 25/50 Hz family (625 lines for SD) or the 1001-based family.
enum class RateFamily : uint8_t { Any, Hz50, Hz60 };
RateFamily RateFamilyOf(Rational edit_rate);

struct EssenceMapping {
    EssenceType type;
    DataDefKind kind;
    RateFamily family;
    UL container;          // frame-wrapped essence container label
    UL coding;             // picture essence coding label (null for sound and data)
    uint32_t frameHeight;  // 0: any; else the raster's frame height class (1080, 720, 576, 480)
    int8_t interlaced;     // -1 any, 0 progressive, 1 interlaced
    uint32_t width;        // 0 any
    uint8_t itemType;      // generic container item type (byte 13 of the element key)
    uint8_t elementType;   // element type (byte 15 of the element key)
};

// The row the writer takes for a type at an edit rate (null when the type cannot be written).
const EssenceMapping* FindWriteMapping(EssenceType type, Rational edit_rate);

// The essence type of a track from its descriptor (a sub-descriptor for multiple-descriptor files).
EssenceType DetectEssenceType(const FileDescriptor& descriptor);

enum class WrappingType { Unknown, Frame, Clip };

// The wrapping a generic container label names (Unknown for labels that name none, such as the multiple
// wrappings label).
WrappingType WrappingOfContainer(const UL& container);
// The clip-wrapped counterparts of a frame-wrapped container label and element type (null label and 0 for
// containers that have no clip-wrapped form, such as D10).
UL ClipWrappedContainer(const UL& frame_container);
uint8_t ClipWrappedElementType(uint8_t frame_element_type);

// The key of a generic container element: item type, element count, element type, element number.
UL EssenceElementKey(uint8_t item_type, uint8_t element_count, uint8_t element_type, uint8_t element_number);
bool IsEssenceElementKey(const UL& key);
bool IsSystemItemKey(const UL& key);
// The track number a key names (its last four bytes).
uint32_t TrackNumberOfKey(const UL& key);

}  // namespace mxfl
