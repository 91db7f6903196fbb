#include "mxfl/Metadata.h"

#include "mxfl/Exceptions.h"
#include "mxfl/File.h"
#include "mxfl/KLV.h"
#include "mxfl/Log.h"

namespace mxfl {
namespace {
constexpr size_t kMaxSets = 1 << 20;
constexpr int kMaxDescriptorDepth = 4;
constexpr size_t kMaxComponents = 1 << 16;
}  // namespace

void FileDescriptor::Read(const MetadataSet& set) {
    instanceUID = set.instanceUID;
    if (set.Has(Item::LinkedTrackID))
        linkedTrackID = set.U32(Item::LinkedTrackID);
    sampleRate = set.Ratio(Item::SampleRate);
    containerDuration = set.I64(Item::ContainerDuration, -1);
    essenceContainer = set.Label(Item::EssenceContainer);
}

void FileDescriptor::Write(SetWriter& out) const {
    out.Ref(Item::InstanceUID, instanceUID);
    if (linkedTrackID)
        out.U32(Item::LinkedTrackID, *linkedTrackID);
    out.Ratio(Item::SampleRate, sampleRate);
    if (containerDuration >= 0)
        out.I64(Item::ContainerDuration, containerDuration);
    out.Label(Item::EssenceContainer, essenceContainer);
}

void GenericPictureEssenceDescriptor::Read(const MetadataSet& set) {
    FileDescriptor::Read(set);
    frameLayout = set.U8(Item::FrameLayout);
    storedWidth = set.U32(Item::StoredWidth);
    storedHeight = set.U32(Item::StoredHeight);
    sampledWidth = set.U32(Item::SampledWidth, storedWidth);
    sampledHeight = set.U32(Item::SampledHeight, storedHeight);
    displayWidth = set.U32(Item::DisplayWidth, sampledWidth);
    displayHeight = set.U32(Item::DisplayHeight, sampledHeight);
    displayXOffset = set.I32(Item::DisplayXOffset);
    displayYOffset = set.I32(Item::DisplayYOffset);
    aspectRatio = set.Ratio(Item::AspectRatio);
    videoLineMap = set.I32Array(Item::VideoLineMap);
    if (set.Has(Item::FieldDominance))
        fieldDominance = set.U8(Item::FieldDominance);
    pictureEssenceCoding = set.Label(Item::PictureEssenceCoding);
    imageAlignmentOffset = set.U32(Item::ImageAlignmentOffset);
    imageStartOffset = set.U32(Item::ImageStartOffset);
    imageEndOffset = set.U32(Item::ImageEndOffset);
}

void GenericPictureEssenceDescriptor::Write(SetWriter& out) const {
    FileDescriptor::Write(out);
    out.U8(Item::FrameLayout, frameLayout);
    out.U32(Item::StoredWidth, storedWidth);
    out.U32(Item::StoredHeight, storedHeight);
    out.U32(Item::SampledWidth, sampledWidth);
    out.U32(Item::SampledHeight, sampledHeight);
    out.U32(Item::DisplayWidth, displayWidth);
    out.U32(Item::DisplayHeight, displayHeight);
    out.I32(Item::DisplayXOffset, displayXOffset);
    out.I32(Item::DisplayYOffset, displayYOffset);
    out.Ratio(Item::AspectRatio, aspectRatio);
    if (!videoLineMap.empty())
        out.I32Array(Item::VideoLineMap, videoLineMap);
    if (fieldDominance)
        out.U8(Item::FieldDominance, *fieldDominance);
    out.Label(Item::PictureEssenceCoding, pictureEssenceCoding);
    if (imageAlignmentOffset)
        out.U32(Item::ImageAlignmentOffset, imageAlignmentOffset);
    if (imageStartOffset)
        out.U32(Item::ImageStartOffset, imageStartOffset);
    if (imageEndOffset)
        out.U32(Item::ImageEndOffset, imageEndOffset);
}

void CDCIEssenceDescriptor::Read(const MetadataSet& set) {
    GenericPictureEssenceDescriptor::Read(set);
    componentDepth = set.U32(Item::ComponentDepth);
    horizontalSubsampling = set.U32(Item::HorizontalSubsampling);
    verticalSubsampling = set.U32(Item::VerticalSubsampling, 1);
    colorSiting = set.U8(Item::ColorSiting);
    blackRefLevel = set.U32(Item::BlackRefLevel);
    whiteRefLevel = set.U32(Item::WhiteRefLevel);
    colorRange = set.U32(Item::ColorRange);
}

void CDCIEssenceDescriptor::Write(SetWriter& out) const {
    GenericPictureEssenceDescriptor::Write(out);
    out.U32(Item::ComponentDepth, componentDepth);
    out.U32(Item::HorizontalSubsampling, horizontalSubsampling);
    out.U32(Item::VerticalSubsampling, verticalSubsampling);
    out.U8(Item::ColorSiting, colorSiting);
    out.U32(Item::BlackRefLevel, blackRefLevel);
    out.U32(Item::WhiteRefLevel, whiteRefLevel);
    out.U32(Item::ColorRange, colorRange);
}

void MPEGVideoDescriptor::Read(const MetadataSet& set) {
    CDCIEssenceDescriptor::Read(set);
    if (set.Has(Item::BitRate))
        bitRate = set.U32(Item::BitRate);
    if (set.Has(Item::ProfileAndLevel))
        profileAndLevel = set.U8(Item::ProfileAndLevel);
    if (set.Has(Item::LowDelay))
        lowDelay = set.U8(Item::LowDelay) != 0;
    if (set.Has(Item::ClosedGOP))
        closedGOP = set.U8(Item::ClosedGOP) != 0;
    if (set.Has(Item::SingleSequence))
        singleSequence = set.U8(Item::SingleSequence) != 0;
    if (set.Has(Item::ConstantBFrames))
        constantBFrames = set.U8(Item::ConstantBFrames) != 0;
    if (set.Has(Item::MaxGOP))
        maxGOP = set.U16(Item::MaxGOP);
    if (set.Has(Item::BPictureCount))
        bPictureCount = set.U16(Item::BPictureCount);
    if (set.Has(Item::CodedContentType))
        codedContentType = set.U8(Item::CodedContentType);
}

void MPEGVideoDescriptor::Write(SetWriter& out) const {
    CDCIEssenceDescriptor::Write(out);
    if (bitRate)
        out.U32(Item::BitRate, *bitRate);
    if (profileAndLevel)
        out.U8(Item::ProfileAndLevel, *profileAndLevel);
    if (lowDelay)
        out.U8(Item::LowDelay, *lowDelay);
    if (closedGOP)
        out.U8(Item::ClosedGOP, *closedGOP);
    if (singleSequence)
        out.U8(Item::SingleSequence, *singleSequence);
    if (constantBFrames)
        out.U8(Item::ConstantBFrames, *constantBFrames);
    if (maxGOP)
        out.U16(Item::MaxGOP, *maxGOP);
    if (bPictureCount)
        out.U16(Item::BPictureCount, *bPictureCount);
    if (codedContentType)
        out.U8(Item::CodedContentType, *codedContentType);
}

void GenericSoundEssenceDescriptor::Read(const MetadataSet& set) {
    FileDescriptor::Read(set);
    audioSamplingRate = set.Ratio(Item::AudioSamplingRate);
    locked = set.U8(Item::Locked, 1) != 0;
    channelCount = set.U32(Item::ChannelCount);
    quantizationBits = set.U32(Item::QuantizationBits);
}

void GenericSoundEssenceDescriptor::Write(SetWriter& out) const {
    FileDescriptor::Write(out);
    out.Ratio(Item::AudioSamplingRate, audioSamplingRate);
    out.U8(Item::Locked, locked ? 1 : 0);
    out.U32(Item::ChannelCount, channelCount);
    out.U32(Item::QuantizationBits, quantizationBits);
}

void WaveAudioDescriptor::Read(const MetadataSet& set) {
    GenericSoundEssenceDescriptor::Read(set);
    blockAlign = set.U16(Item::BlockAlign);
    avgBps = set.U32(Item::AvgBps);
}

void WaveAudioDescriptor::Write(SetWriter& out) const {
    GenericSoundEssenceDescriptor::Write(out);
    out.U16(Item::BlockAlign, blockAlign);
    out.U32(Item::AvgBps, avgBps);
}

void MultipleDescriptor::Write(SetWriter& out) const {
    FileDescriptor::Write(out);
    std::vector<UUID> refs;
    for (const auto& sub : subDescriptors)
        refs.push_back(sub->instanceUID);
    out.RefArray(Item::SubDescriptorUIDs, refs);
}

std::shared_ptr<FileDescriptor> MakeDescriptor(SetKind kind) {
    switch (kind) {
        case SetKind::FileDescriptor:
            return std::make_shared<FileDescriptor>();
        case SetKind::GenericPictureDescriptor:
            return std::make_shared<GenericPictureEssenceDescriptor>();
        case SetKind::CDCIDescriptor:
            return std::make_shared<CDCIEssenceDescriptor>();
        case SetKind::RGBADescriptor:
            return std::make_shared<RGBAEssenceDescriptor>();
        case SetKind::MPEGVideoDescriptor:
            return std::make_shared<MPEGVideoDescriptor>();
        case SetKind::GenericSoundDescriptor:
            return std::make_shared<GenericSoundEssenceDescriptor>();
        case SetKind::WaveDescriptor:
            return std::make_shared<WaveAudioDescriptor>();
        case SetKind::AES3Descriptor:
            return std::make_shared<AES3AudioDescriptor>();
        case SetKind::GenericDataDescriptor:
        case SetKind::ANCDataDescriptor:
        case SetKind::VBIDataDescriptor: {
            auto data = std::make_shared<GenericDataEssenceDescriptor>();
            data->kind = kind;
            return data;
        }
        case SetKind::MultipleDescriptor:
            return std::make_shared<MultipleDescriptor>();
        default:
            return nullptr;
    }
}

const TrackModel* PackageModel::FindTrack(uint32_t track_id) const {
    for (const TrackModel& track : tracks) {
        if (track.trackID == track_id)
            return &track;
    }
    return nullptr;
}

void HeaderMetadata::Read(File& file, uint64_t header_byte_count) {
    sets_.clear();
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!file.readNextNonFillerKL(&key, &length_size, &length) ||
        !key.EqualsIgnoringVersion(keys::kPrimerPack)) {
        throw MXFException("primer pack not found");
    }
    const int64_t start = file.tell() - 16 - length_size;
    const std::vector<uint8_t> primer_value = file.readValue(length);
    const Primer primer = Primer::Parse(primer_value.data(), primer_value.size());
    const int64_t end = header_byte_count > 0 ? OffsetAfter(start, header_byte_count) : INT64_MAX;
    while (file.tell() < end) {
        const int64_t position = file.tell();
        if (!file.readKL(&key, &length_size, &length))
            break;
        const SetKind kind = SetKindOfKey(key);
        const bool is_set = kind != SetKind::Unknown || key.PrefixMatches(keys::kMetadataSetPrefix, 5);
        if (!is_set && !IsFillKey(key)) {
            if (header_byte_count == 0) {
                file.seek(position);
                break;
            }
            // Dark metadata: skip it.
        }
        if (kind == SetKind::Unknown) {
            file.skip(length);
            continue;
        }
        if (sets_.size() >= kMaxSets)
            throw MXFException("too many header metadata sets");
        const std::vector<uint8_t> value = file.readValue(length);
        MetadataSet set = MetadataSet::Parse(key, value.data(), value.size(), primer);
        const UUID uid = set.instanceUID;
        sets_.insert_or_assign(uid, std::move(set));
    }
}

const MetadataSet* HeaderMetadata::Set(const UUID& uid) const {
    auto found = sets_.find(uid);
    return found == sets_.end() ? nullptr : &found->second;
}

const PackageModel* HeaderMetadata::FindPackage(const UMID& uid) const {
    for (const PackageModel& package : packages) {
        if (package.packageUID == uid)
            return &package;
    }
    return nullptr;
}

std::shared_ptr<FileDescriptor> HeaderMetadata::ReadDescriptor(const UUID& uid, int depth) {
    // Depth-limited: a descriptor that names itself (or its parent) as a sub-descriptor must not loop.
    if (depth > kMaxDescriptorDepth)
        throw MXFException("descriptor references nest too deep");
    const MetadataSet* set = Set(uid);
    if (!set)
        return nullptr;
    auto descriptor = MakeDescriptor(set->kind);
    if (!descriptor)
        return nullptr;
    descriptor->Read(*set);
    if (auto* multiple = dynamic_cast<MultipleDescriptor*>(descriptor.get())) {
        for (const UUID& sub_uid : set->RefArray(Item::SubDescriptorUIDs)) {
            if (sub_uid == uid)
                continue;
            if (auto sub = ReadDescriptor(sub_uid, depth + 1))
                multiple->subDescriptors.push_back(std::move(sub));
        }
    }
    return descriptor;
}

TrackModel HeaderMetadata::ReadTrack(const MetadataSet& track_set) {
    TrackModel track;
    track.trackID = track_set.U32(Item::TrackID);
    track.trackNumber = track_set.U32(Item::TrackNumber);
    track.editRate = track_set.Ratio(Item::EditRate);
    track.origin = track_set.I64(Item::Origin);
    const MetadataSet* sequence = Set(track_set.Ref(Item::TrackSequence));
    if (!sequence)
        return track;
    track.kind = DataDefKindOf(sequence->Label(Item::DataDefinition));
    track.duration = sequence->I64(Item::ComponentDuration, -1);
    std::vector<UUID> components;
    if (sequence->kind == SetKind::Sequence) {
        components = sequence->RefArray(Item::StructuralComponents);
    } else {
        components.push_back(sequence->instanceUID);  // a track may name its one component directly
    }
    if (components.size() > kMaxComponents)
        throw MXFException("too many structural components");
    for (const UUID& component_uid : components) {
        const MetadataSet* component = Set(component_uid);
        if (!component)
            continue;
        if (component->kind == SetKind::SourceClip && !track.hasSourceClip) {
            track.hasSourceClip = true;
            track.sourcePackageID = component->Umid(Item::SourcePackageID);
            track.sourceTrackID = component->U32(Item::SourceTrackID);
            track.startPosition = component->I64(Item::StartPosition);
            if (track.duration < 0)
                track.duration = component->I64(Item::ComponentDuration, -1);
        } else if (component->kind == SetKind::TimecodeComponent && !track.timecode) {
            TimecodeInfo timecode;
            timecode.start = component->I64(Item::StartTimecode);
            timecode.roundedBase = component->U16(Item::RoundedTimecodeBase);
            timecode.dropFrame = component->U8(Item::DropFrame) != 0;
            track.timecode = timecode;
            if (track.kind == DataDefKind::Unknown)
                track.kind = DataDefKind::Timecode;
        }
    }
    return track;
}

void HeaderMetadata::BuildModel() {
    packages.clear();
    essenceContainerData.clear();
    const MetadataSet* preface = nullptr;
    for (const auto& [uid, set] : sets_) {
        if (set.kind == SetKind::Preface)
            preface = &set;
    }
    if (!preface)
        throw MXFException("header metadata has no Preface");
    operationalPattern = preface->Label(Item::OperationalPattern);
    essenceContainers = preface->LabelBatch(Item::EssenceContainers);
    for (const UUID& uid : preface->RefArray(Item::Identifications)) {
        if (const MetadataSet* ident = Set(uid)) {
            IdentificationModel model;
            model.companyName = ident->String(Item::CompanyName);
            model.productName = ident->String(Item::ProductName);
            model.versionString = ident->String(Item::VersionString);
            model.platform = ident->String(Item::Platform);
            model.productUID = ident->Label(Item::ProductUID);
            identification = model;
        }
    }
    const MetadataSet* storage = Set(preface->Ref(Item::ContentStorage));
    if (!storage)
        throw MXFException("header metadata has no ContentStorage");
    for (const UUID& uid : storage->RefArray(Item::EssenceContainerDataRefs)) {
        if (const MetadataSet* ecd = Set(uid)) {
            essenceContainerData.push_back(
                {ecd->Umid(Item::LinkedPackageUID), ecd->U32(Item::IndexSID), ecd->U32(Item::BodySID)});
        }
    }
    for (const UUID& uid : storage->RefArray(Item::Packages)) {
        const MetadataSet* package_set = Set(uid);
        if (!package_set ||
            (package_set->kind != SetKind::MaterialPackage && package_set->kind != SetKind::SourcePackage)) {
            continue;
        }
        PackageModel package;
        package.packageUID = package_set->Umid(Item::PackageUID);
        package.isMaterial = package_set->kind == SetKind::MaterialPackage;
        for (const UUID& track_uid : package_set->RefArray(Item::Tracks)) {
            const MetadataSet* track_set = Set(track_uid);
            if (track_set && track_set->kind == SetKind::Track)
                package.tracks.push_back(ReadTrack(*track_set));
        }
        if (!package.isMaterial && package_set->Has(Item::Descriptor)) {
            package.descriptor = ReadDescriptor(package_set->Ref(Item::Descriptor), 0);
        }
        packages.push_back(std::move(package));
    }
}

}  // namespace mxfl
