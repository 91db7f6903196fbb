// Header metadata: the sets of a partition, the descriptors and the package model the reader uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mxfl/LocalSet.h"
#include "mxfl/Types.h"

namespace mxfl {

class File;
class Partition;

// ---- Descriptors: one class per descriptor set, read from a set and written back the same way. ----

class FileDescriptor {
public:
    virtual ~FileDescriptor() = default;
    SetKind kind = SetKind::FileDescriptor;
    UUID instanceUID;
    std::optional<uint32_t> linkedTrackID;
    Rational sampleRate;
    int64_t containerDuration = -1;
    UL essenceContainer;

    virtual void Read(const MetadataSet& set);
    virtual void Write(SetWriter& out) const;
};

class GenericPictureEssenceDescriptor : public FileDescriptor {
public:
    GenericPictureEssenceDescriptor() { kind = SetKind::GenericPictureDescriptor; }
    uint8_t frameLayout = 0;
    uint32_t storedWidth = 0, storedHeight = 0;
    uint32_t sampledWidth = 0, sampledHeight = 0;
    uint32_t displayWidth = 0, displayHeight = 0;
    int32_t displayXOffset = 0, displayYOffset = 0;
    Rational aspectRatio;
    std::vector<int32_t> videoLineMap;
    std::optional<uint8_t> fieldDominance;
    UL pictureEssenceCoding;
    uint32_t imageAlignmentOffset = 0, imageStartOffset = 0, imageEndOffset = 0;

    bool haveFieldDominance() const { return fieldDominance.has_value(); }
    uint8_t getFieldDominance() const { return fieldDominance.value_or(0); }
    void Read(const MetadataSet& set) override;
    void Write(SetWriter& out) const override;
};

class CDCIEssenceDescriptor : public GenericPictureEssenceDescriptor {
public:
    CDCIEssenceDescriptor() { kind = SetKind::CDCIDescriptor; }
    uint32_t componentDepth = 8;
    uint32_t horizontalSubsampling = 2, verticalSubsampling = 1;
    uint8_t colorSiting = 0;
    uint32_t blackRefLevel = 16, whiteRefLevel = 235, colorRange = 225;
    void Read(const MetadataSet& set) override;
    void Write(SetWriter& out) const override;
};

class RGBAEssenceDescriptor : public GenericPictureEssenceDescriptor {
public:
    RGBAEssenceDescriptor() { kind = SetKind::RGBADescriptor; }
};

class MPEGVideoDescriptor : public CDCIEssenceDescriptor {
public:
    MPEGVideoDescriptor() { kind = SetKind::MPEGVideoDescriptor; }
    std::optional<uint32_t> bitRate;
    std::optional<uint8_t> profileAndLevel;
    std::optional<bool> lowDelay, closedGOP, singleSequence, constantBFrames;
    std::optional<uint16_t> maxGOP, bPictureCount;
    std::optional<uint8_t> codedContentType;
    void Read(const MetadataSet& set) override;
    void Write(SetWriter& out) const override;
};

class GenericSoundEssenceDescriptor : public FileDescriptor {
public:
    GenericSoundEssenceDescriptor() { kind = SetKind::GenericSoundDescriptor; }
    Rational audioSamplingRate;
    bool locked = true;
    uint32_t channelCount = 0;
    uint32_t quantizationBits = 0;
    void Read(const MetadataSet& set) override;
    void Write(SetWriter& out) const override;
};

class WaveAudioDescriptor : public GenericSoundEssenceDescriptor {
public:
    WaveAudioDescriptor() { kind = SetKind::WaveDescriptor; }
    uint16_t blockAlign = 0;
    uint32_t avgBps = 0;
    void Read(const MetadataSet& set) override;
    void Write(SetWriter& out) const override;
};

class AES3AudioDescriptor : public WaveAudioDescriptor {
public:
    AES3AudioDescriptor() { kind = SetKind::AES3Descriptor; }
};

class GenericDataEssenceDescriptor : public FileDescriptor {
public:
    GenericDataEssenceDescriptor() { kind = SetKind::GenericDataDescriptor; }
};

class MultipleDescriptor : public FileDescriptor {
public:
    MultipleDescriptor() { kind = SetKind::MultipleDescriptor; }
    std::vector<std::shared_ptr<FileDescriptor>> subDescriptors;
    // The writer names its sub-descriptors by their instance UIDs.
    void Write(SetWriter& out) const override;
};

// Makes the descriptor object for a set kind (null for kinds that are not file descriptors).
std::shared_ptr<FileDescriptor> MakeDescriptor(SetKind kind);

// ---- The package model ----

struct TimecodeInfo {
    int64_t start = 0;
    uint16_t roundedBase = 0;
    bool dropFrame = false;
};

struct TrackModel {
    uint32_t trackID = 0;
    uint32_t trackNumber = 0;
    Rational editRate;
    int64_t origin = 0;
    DataDefKind kind = DataDefKind::Unknown;
    int64_t duration = -1;
    // The first source clip of the sequence.
    bool hasSourceClip = false;
    UMID sourcePackageID;
    uint32_t sourceTrackID = 0;
    int64_t startPosition = 0;
    std::optional<TimecodeInfo> timecode;
};

struct PackageModel {
    UMID packageUID;
    bool isMaterial = false;
    std::vector<TrackModel> tracks;
    std::shared_ptr<FileDescriptor> descriptor;
    const TrackModel* FindTrack(uint32_t track_id) const;
};

struct EssenceContainerDataModel {
    UMID linkedPackageUID;
    uint32_t indexSID = 0;
    uint32_t bodySID = 0;
};

struct IdentificationModel {
    std::string companyName, productName, versionString, platform;
    ProductVersion productVersion;
    UUID productUID;
};

// The header metadata of one partition, read from its primer pack on.
class HeaderMetadata {
public:
    // Reads the header metadata at the current position of `file` (which must be at the primer pack or at
    // fill before it), `header_byte_count` bytes long (0: until the first KLV that is not metadata).
    // Throws MXFException for malformed or missing metadata.
    void Read(File& file, uint64_t header_byte_count);

    // Resolves the sets into the package model; throws MXFException when the Preface is missing.
    void BuildModel();

    UL operationalPattern;
    std::vector<UL> essenceContainers;
    std::vector<PackageModel> packages;
    std::vector<EssenceContainerDataModel> essenceContainerData;
    std::optional<IdentificationModel> identification;

    const PackageModel* FindPackage(const UMID& uid) const;
    const MetadataSet* Set(const UUID& uid) const;

private:
    std::shared_ptr<FileDescriptor> ReadDescriptor(const UUID& uid, int depth);
    TrackModel ReadTrack(const MetadataSet& track);
    std::map<UUID, MetadataSet> sets_;
};

}  // namespace mxfl
