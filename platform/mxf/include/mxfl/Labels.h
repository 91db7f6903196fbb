// Keys and labels from the SMPTE registers, held once for the reader and the writer.
#pragma once

#include <cstdint>
#include <optional>

#include "mxfl/Types.h"

namespace mxfl {

namespace keys {
// Partition pack: byte 13 kind (02 header, 03 body, 04 footer), byte 14 status.
constexpr UL kPartitionPackPrefix =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00);
constexpr UL kPrimerPack =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00);
constexpr UL kRandomIndexPack =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00);
constexpr UL kIndexTableSegment =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00);
constexpr UL kFill =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00);
// Header metadata sets: 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 xx 00.
constexpr UL kMetadataSetPrefix =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00);
// Generic container essence elements: ... 0d 01 03 01 + item type, count, element type, number.
constexpr UL kEssenceElementPrefix =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0d, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00);
constexpr UL kSystemItemPrefix =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x02, 0x00, 0x01, 0x01, 0x0d, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00);
}  // namespace keys

// Set kinds by the 15th byte of a metadata set key.
enum class SetKind : uint8_t {
    Unknown = 0,
    Preface = 0x2f,
    Identification = 0x30,
    ContentStorage = 0x18,
    EssenceContainerData = 0x23,
    MaterialPackage = 0x36,
    SourcePackage = 0x37,
    Track = 0x3b,
    EventTrack = 0x39,
    StaticTrack = 0x3a,
    Sequence = 0x0f,
    SourceClip = 0x11,
    TimecodeComponent = 0x14,
    Filler = 0x09,
    FileDescriptor = 0x25,
    GenericPictureDescriptor = 0x27,
    CDCIDescriptor = 0x28,
    RGBADescriptor = 0x29,
    GenericSoundDescriptor = 0x42,
    GenericDataDescriptor = 0x43,
    MultipleDescriptor = 0x44,
    AES3Descriptor = 0x47,
    WaveDescriptor = 0x48,
    MPEGVideoDescriptor = 0x51,
    VBIDataDescriptor = 0x5b,
    ANCDataDescriptor = 0x5c,
    AVCSubDescriptor = 0x6e,
};
UL SetKey(SetKind kind);
// The kind of a metadata set key, Unknown for keys outside the set family.
SetKind SetKindOfKey(const UL& key);

namespace labels {
constexpr UL kOP1a =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00);
constexpr UL kOPAtom =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0d, 0x01, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00);
constexpr UL kMultipleWrappings =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x03, 0x0d, 0x01, 0x03, 0x01, 0x02, 0x7f, 0x01, 0x00);
constexpr UL kDataDefPicture =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00);
constexpr UL kDataDefSound =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00);
constexpr UL kDataDefData =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00);
constexpr UL kDataDefTimecode =
    MakeUL(0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00);
// Legacy (AAF-style) data definitions some writers still use.
constexpr UL kLegacyDataDefPicture =
    MakeUL(0x80, 0x7d, 0x00, 0x60, 0x08, 0x14, 0x3e, 0x6f, 0x6f, 0x3c, 0x8c, 0xe1, 0x6c, 0xef, 0x11, 0xd2);
constexpr UL kLegacyDataDefSound =
    MakeUL(0x80, 0x7d, 0x00, 0x60, 0x08, 0x14, 0x3e, 0x6f, 0x78, 0xe1, 0xeb, 0xe1, 0x6c, 0xef, 0x11, 0xd2);
constexpr UL kLegacyDataDefTimecode =
    MakeUL(0x80, 0x7f, 0x00, 0x60, 0x08, 0x14, 0x3e, 0x6f, 0x7f, 0x27, 0x5e, 0x81, 0x77, 0xe5, 0x11, 0xd2);
constexpr UL kUMIDPrefix =
    MakeUL(0x06, 0x0a, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0d, 0x20, 0x13, 0x00, 0x00, 0x00);
}  // namespace labels

// Data definition kinds as the reader reports them.
enum class DataDefKind { Unknown = 0, Picture = 1, Sound = 2, Timecode = 3, Data = 4 };
DataDefKind DataDefKindOf(const UL& data_definition);

// Operational pattern code: 1 OP-Atom, 2..10 OP1a..OP3c, 0 anything else.
int OperationalPatternCode(const UL& label);

// Local-set items known to the layer: their static tag (or 0 for dynamic ones) and their UL.
enum class Item : uint16_t {
    InstanceUID,
    GenerationUID,
    // Preface
    LastModifiedDate,
    Version,
    ObjectModelVersion,
    Identifications,
    ContentStorage,
    OperationalPattern,
    EssenceContainers,
    DMSchemes,
    PrimaryPackage,
    // Identification
    ThisGenerationUID,
    CompanyName,
    ProductName,
    ProductVersion,
    VersionString,
    ProductUID,
    ModificationDate,
    ToolkitVersion,
    Platform,
    // ContentStorage, EssenceContainerData
    Packages,
    EssenceContainerDataRefs,
    LinkedPackageUID,
    IndexSID,
    BodySID,
    // Packages, tracks, components
    PackageUID,
    PackageName,
    PackageCreationDate,
    PackageModifiedDate,
    Tracks,
    Descriptor,
    TrackID,
    TrackNumber,
    TrackName,
    TrackSequence,
    EditRate,
    Origin,
    DataDefinition,
    ComponentDuration,
    StructuralComponents,
    StartPosition,
    SourcePackageID,
    SourceTrackID,
    StartTimecode,
    RoundedTimecodeBase,
    DropFrame,
    // Descriptors
    Locators,
    LinkedTrackID,
    SampleRate,
    ContainerDuration,
    EssenceContainer,
    Codec,
    SubDescriptorUIDs,
    SignalStandard,
    FrameLayout,
    StoredWidth,
    StoredHeight,
    StoredF2Offset,
    SampledWidth,
    SampledHeight,
    SampledXOffset,
    SampledYOffset,
    DisplayHeight,
    DisplayWidth,
    DisplayXOffset,
    DisplayYOffset,
    DisplayF2Offset,
    AspectRatio,
    ActiveFormatDescriptor,
    VideoLineMap,
    TransferCharacteristic,
    CodingEquations,
    ColorPrimaries,
    ImageAlignmentOffset,
    ImageStartOffset,
    ImageEndOffset,
    FieldDominance,
    PictureEssenceCoding,
    ComponentDepth,
    HorizontalSubsampling,
    VerticalSubsampling,
    ColorSiting,
    PaddingBits,
    BlackRefLevel,
    WhiteRefLevel,
    ColorRange,
    AudioSamplingRate,
    Locked,
    AudioRefLevel,
    ChannelCount,
    QuantizationBits,
    SoundEssenceCompression,
    BlockAlign,
    AvgBps,
    SingleSequence,
    ConstantBFrames,
    CodedContentType,
    LowDelay,
    ClosedGOP,
    IdenticalGOP,
    MaxGOP,
    BPictureCount,
    BitRate,
    ProfileAndLevel,
    // Index table segment
    IndexEditRate,
    IndexStartPosition,
    IndexDuration,
    EditUnitByteCount,
    SliceCount,
    PosTableCount,
    DeltaEntryArray,
    IndexEntryArray,
    Count
};
struct ItemDef {
    Item item;
    uint16_t static_tag;  // 0: dynamic, the writer gives it a tag from 0x8000 up
    UL ul;
};
const ItemDef& ItemDefinition(Item item);
// The item an UL names, if the layer knows it.
std::optional<Item> ItemOfUL(const UL& ul);

}  // namespace mxfl
