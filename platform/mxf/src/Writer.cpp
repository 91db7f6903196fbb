/*
 * Writes an OP1a MXF file in one pass over the essence and then returns to the start to finish the
 * header. The constructor checks the settings and picks the essence mappings, Prepare writes an
 * open header with spare room and a first body partition, and each content package then adds its
 * bytes to the file and an entry to the in-memory index. StartBodyPartition and Complete turn the
 * pending entries into index segments, and Complete also closes the file with a footer and random
 * index pack before overwriting the header with real durations. The calls must come in that order,
 * which prepared_ and completed_ enforce. essence_offset_, duration_, entries_ and indexed_until_
 * must advance together, because the partition packs, index and final metadata are all computed
 * from them.
 */
#include "mxfl/Writer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include "mxfl/AES3.h"
#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Metadata.h"

namespace mxfl {
namespace {

constexpr uint32_t kBodySID = 1;
constexpr uint32_t kIndexSID = 2;
constexpr size_t kMaxEntriesPerSegment = 4000;

// Gives the current time in UTC. tm_year counts from 1900 and tm_mon from 0, so tm_year 124 with
// tm_mon 0 becomes January 2024.
Timestamp Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    Timestamp stamp;
    stamp.year = static_cast<int16_t>(utc.tm_year + 1900);
    stamp.month = static_cast<uint8_t>(utc.tm_mon + 1);
    stamp.day = static_cast<uint8_t>(utc.tm_mday);
    stamp.hour = static_cast<uint8_t>(utc.tm_hour);
    stamp.min = static_cast<uint8_t>(utc.tm_min);
    stamp.sec = static_cast<uint8_t>(utc.tm_sec);
    return stamp;
}

bool IsD10(EssenceType type) {
    return type == D10_30 || type == D10_40 || type == D10_50;
}
// A range test, so it depends on the order of the EssenceType enumerators: a type inserted between
// these two counts as MPEG-2 and gets an MPEG descriptor.
bool IsMPEG2(EssenceType type) {
    return type >= MPEG2LG_422P_ML_576I && type <= MPEG2LG_MP_H14_1080P;
}

}  // namespace

// Identifiers of one file: random per file, numbered per set.
struct OP1aWriter::Ids {
    // Random part shared by the UUIDs of this file. NextUUID overwrites its last four bytes with a
    // counter, so the sets differ only there.
    UUID base;
    uint32_t next = 1;
    UMID materialPackage, filePackage;
    UUID generation;
    // Taken once, when the writer is constructed, so both header builds carry the same dates.
    Timestamp created = Now();

    Ids() {
        std::random_device random;
        for (auto& byte : base.b)
            byte = static_cast<uint8_t>(random());
        // A UUID of version 4 (random), variant RFC 4122.
        base.b[6] = static_cast<uint8_t>((base.b[6] & 0x0f) | 0x40);
        // Keeps the low six bits and sets the top two to binary 10, so 0xff becomes 0xbf.
        base.b[8] = static_cast<uint8_t>((base.b[8] & 0x3f) | 0x80);
        materialPackage = MakeUMID(random);
        filePackage = MakeUMID(random);
        // Uses up number 1, and must come after base is filled. The metadata sets therefore start
        // from number 2.
        generation = NextUUID();
    }
    // The first 16 bytes are the fixed label prefix and the last 16 are random. GetMaterialNumber
    // returns that random half of the file package's UMID.
    static UMID MakeUMID(std::random_device& random) {
        UMID umid;
        std::copy(labels::kUMIDPrefix.b.begin(), labels::kUMIDPrefix.b.end(), umid.b.begin());
        for (size_t i = 16; i < 32; ++i)
            umid.b[i] = static_cast<uint8_t>(random());
        return umid;
    }
    // The counter goes in big-endian at bytes 12 to 15, clear of the version and variant bits in
    // bytes 6 and 8.
    UUID NextUUID() {
        UUID uid = base;
        PutU32(uid.b.data() + 12, next++);
        return uid;
    }
};

OP1aWriter::OP1aWriter(File& file, OP1aWriterSettings settings)
    : file_(file), settings_(std::move(settings)), ids_(std::make_shared<Ids>()) {
    if (!settings_.editRate.IsValid())
        throw BMXException("invalid edit rate for the writer");
    if (settings_.picture) {
        const EssenceMapping* row = FindWriteMapping(settings_.picture->type, settings_.editRate);
        if (!row || row->kind != DataDefKind::Picture) {
            throw BMXException(std::string("essence type ") + std::to_string(settings_.picture->type) +
                               " cannot be written");
        }
        // The row is copied so that the clip-wrapping step below can change its container and
        // element type without touching the mapping table. The pointer doubles as a flag: null
        // means there is no picture track.
        picture_row_ = *row;
        picture_mapping_ = &picture_row_;
    }
    if (!settings_.sounds.empty()) {
        // With D10 pictures the sound travels as a single AES3 element, which holds at most eight
        // channels. In other cases it is written as plain PCM, one element per track.
        const bool d10 = settings_.picture && IsD10(settings_.picture->type);
        sound_row_ = *FindWriteMapping(d10 ? D10_AES3_PCM : WAVE_PCM, settings_.editRate);
        sound_mapping_ = &sound_row_;
        if (d10 && settings_.sounds.size() != 1)
            throw BMXException("D10 carries its sound as one track");
        for (const WriterSoundTrack& sound : settings_.sounds) {
            if (sound.channelCount == 0 || (d10 && sound.channelCount > 8) ||
                (sound.bitsPerSample != 16 && sound.bitsPerSample != 24) || sound.samplingRate == 0) {
                throw BMXException("unsupported sound track for the writer");
            }
        }
    }
    if (!picture_mapping_ && !sound_mapping_)
        throw BMXException("the writer needs at least one track");
    if (IsClipWrapped()) {
        // A clip is one long KLV element, so there is no place for a second track: a picture with
        // one sound track counts 2 and is refused.
        if ((picture_mapping_ ? 1 : 0) + settings_.sounds.size() != 1)
            throw BMXException("clip wrapping takes exactly one track");
        EssenceMapping& row = picture_mapping_ ? picture_row_ : sound_row_;
        // Later code reads the mapping through the pointers, so swapping these two values here is
        // enough to change the keys, track numbers and labels everywhere. A null label or a zero
        // element type means there is no clip-wrapped form.
        row.container = ClipWrappedContainer(row.container);
        row.elementType = ClipWrappedElementType(row.elementType);
        if (row.container.IsNull() || row.elementType == 0)
            throw BMXException("this essence type cannot be clip-wrapped");
    }
}

// Lists the picture label first, then the sound label. A sound mapping without a container of its
// own adds nothing, so the list can be shorter than the number of tracks. The partition packs and
// the preface use the same list.
std::vector<UL> OP1aWriter::EssenceContainerLabels() const {
    std::vector<UL> labels;
    if (picture_mapping_)
        labels.push_back(picture_mapping_->container);
    if (sound_mapping_ && !sound_mapping_->container.IsNull())
        labels.push_back(sound_mapping_->container);
    return labels;
}

// Builds the primer pack followed by all metadata sets. Prepare passes -1, meaning durations are
// not known yet, and Complete passes the real count. The second result has to fit in the room
// taken by the first, so sets and items should not depend on the duration in ways that add more
// bytes than the reserve holds.
std::vector<uint8_t> OP1aWriter::BuildHeaderMetadata(int64_t duration) {
    Ids& ids = *ids_;
    ids.next = 2;  // the same UIDs every time the header is built
    // Every set writer below receives this primer and tag map. Both are local, so the second build
    // starts from the same empty state as the first.
    Primer primer;
    std::map<Item, uint16_t> dynamic_tags;
    std::vector<uint8_t> sets;
    auto emit = [&](SetKind kind, const SetWriter& set) {
        AppendKL(sets, SetKey(kind), set.Bytes().size());
        sets.insert(sets.end(), set.Bytes().begin(), set.Bytes().end());
    };
    auto writer = [&]() { return SetWriter(primer, dynamic_tags); };

    const Rational rate = settings_.editRate;
    // Becomes 0/1 when there is no sound, which does no harm because it is used only for
    // clip-wrapped sound.
    const Rational sample_rate{
        static_cast<int32_t>(settings_.sounds.empty() ? 0 : settings_.sounds.front().samplingRate), 1};
    const uint16_t timecode_base = RoundedTimecodeBase(rate);
    const std::vector<UL> containers = EssenceContainerLabels();
    // Only the multiple descriptor uses this label. If the tracks share a single container label,
    // that label is used directly.
    const UL file_container = containers.size() > 1 ? labels::kMultipleWrappings : containers.front();

    // Track numbers come from the element keys.
    struct TrackPlan {
        DataDefKind kind;
        uint32_t id;
        uint32_t number;
    };
    // The order is timecode, picture, then sounds, and the descriptors below walk the plan in the
    // same order. With a picture and two sound tracks the IDs are 1, 2, 3 and 4.
    std::vector<TrackPlan> plan;
    plan.push_back({DataDefKind::Timecode, 1, 0});
    uint32_t next_id = 2;
    if (picture_mapping_) {
        plan.push_back({DataDefKind::Picture, next_id++,
                        TrackNumberOfKey(EssenceElementKey(picture_mapping_->itemType, 1,
                                                           picture_mapping_->elementType, 1))});
    }
    for (size_t i = 0; i < settings_.sounds.size(); ++i) {
        const auto count = static_cast<uint8_t>(settings_.sounds.size());
        // These key arguments must match the ones in WriteContentPackage, since a reader pairs an
        // element with its track by this number. Two sound tracks get count 2 with element numbers
        // 1 and 2.
        plan.push_back(
            {DataDefKind::Sound, next_id++,
             TrackNumberOfKey(EssenceElementKey(sound_mapping_->itemType, count, sound_mapping_->elementType,
                                                static_cast<uint8_t>(i + 1)))});
    }
    const auto data_def = [](DataDefKind kind) {
        switch (kind) {
            case DataDefKind::Picture:
                return labels::kDataDefPicture;
            case DataDefKind::Sound:
                return labels::kDataDefSound;
            default:
                return labels::kDataDefTimecode;
        }
    };

    // These UIDs are drawn before anything is emitted because sets refer to later ones: the
    // preface names the content storage, and the storage names both packages.
    const UUID preface_uid = ids.NextUUID();
    const UUID ident_uid = ids.NextUUID();
    const UUID storage_uid = ids.NextUUID();
    const UUID ecd_uid = ids.NextUUID();
    const UUID material_uid = ids.NextUUID();
    const UUID file_uid = ids.NextUUID();

    // Tracks of one package; answers their UIDs.
    auto write_tracks = [&](bool material) {
        std::vector<UUID> track_uids;
        for (const TrackPlan& track : plan) {
            const UUID track_uid = ids.NextUUID();
            const UUID sequence_uid = ids.NextUUID();
            const UUID component_uid = ids.NextUUID();
            track_uids.push_back(track_uid);
            // Clip-wrapped sound is counted in samples in the file package.
            const bool per_sample = !material && track.kind == DataDefKind::Sound && IsClipWrapped();
            const Rational track_rate = per_sample ? sample_rate : rate;
            // An unknown duration stays -1 even when counting samples. Ten seconds of 48 kHz sound
            // at 25 edit units per second gives 480000 here, while the timecode track keeps 250.
            const int64_t track_duration = per_sample && duration >= 0 ? sample_count_ : duration;
            SetWriter track_set = writer();
            track_set.Ref(Item::InstanceUID, track_uid);
            track_set.U32(Item::TrackID, track.id);
            track_set.U32(Item::TrackNumber, material ? 0 : track.number);
            track_set.Ratio(Item::EditRate, track_rate);
            track_set.I64(Item::Origin, 0);
            track_set.Ref(Item::TrackSequence, sequence_uid);
            emit(SetKind::Track, track_set);
            SetWriter sequence = writer();
            sequence.Ref(Item::InstanceUID, sequence_uid);
            sequence.Label(Item::DataDefinition, data_def(track.kind));
            sequence.I64(Item::ComponentDuration, track_duration);
            sequence.RefArray(Item::StructuralComponents, {component_uid});
            emit(SetKind::Sequence, sequence);
            SetWriter component = writer();
            component.Ref(Item::InstanceUID, component_uid);
            component.Label(Item::DataDefinition, data_def(track.kind));
            component.I64(Item::ComponentDuration, track_duration);
            if (track.kind == DataDefKind::Timecode) {
                component.I64(Item::StartTimecode, settings_.startTimecode);
                component.U16(Item::RoundedTimecodeBase, timecode_base);
                component.U8(Item::DropFrame, settings_.dropFrame ? 1 : 0);
                emit(SetKind::TimecodeComponent, component);
            } else {
                component.I64(Item::StartPosition, 0);
                component.Umid(Item::SourcePackageID, material ? ids.filePackage : UMID{});
                component.U32(Item::SourceTrackID, material ? track.id : 0);
                emit(SetKind::SourceClip, component);
            }
        }
        return track_uids;
    };

    SetWriter preface = writer();
    preface.Ref(Item::InstanceUID, preface_uid);
    preface.Time(Item::LastModifiedDate, ids.created);
    preface.U16(Item::Version, 0x0103);
    preface.RefArray(Item::Identifications, {ident_uid});
    preface.Ref(Item::ContentStorage, storage_uid);
    preface.Label(Item::OperationalPattern, labels::kOP1a);
    preface.LabelBatch(Item::EssenceContainers, containers);
    preface.LabelBatch(Item::DMSchemes, {});
    emit(SetKind::Preface, preface);

    const WriterIdentification& identification = settings_.identification;
    SetWriter ident = writer();
    ident.Ref(Item::InstanceUID, ident_uid);
    ident.Ref(Item::ThisGenerationUID, ids.generation);
    ident.String(Item::CompanyName, identification.companyName);
    ident.String(Item::ProductName, identification.productName);
    ident.Version(Item::ProductVersion, identification.productVersion);
    ident.String(Item::VersionString, identification.versionString);
    ident.Ref(Item::ProductUID, identification.productUID);
    ident.Time(Item::ModificationDate, ids.created);
    ident.Version(Item::ToolkitVersion, identification.productVersion);
    ident.String(Item::Platform, identification.platform);
    emit(SetKind::Identification, ident);

    SetWriter storage = writer();
    storage.Ref(Item::InstanceUID, storage_uid);
    storage.RefArray(Item::Packages, {material_uid, file_uid});
    storage.RefArray(Item::EssenceContainerDataRefs, {ecd_uid});
    emit(SetKind::ContentStorage, storage);

    SetWriter ecd = writer();
    ecd.Ref(Item::InstanceUID, ecd_uid);
    ecd.Umid(Item::LinkedPackageUID, ids.filePackage);
    ecd.U32(Item::IndexSID, kIndexSID);
    ecd.U32(Item::BodySID, kBodySID);
    emit(SetKind::EssenceContainerData, ecd);

    // The tracks are emitted before their package because the package needs the UIDs that
    // write_tracks returns.
    std::vector<UUID> material_tracks = write_tracks(true);
    SetWriter material = writer();
    material.Ref(Item::InstanceUID, material_uid);
    material.Umid(Item::PackageUID, ids.materialPackage);
    material.Time(Item::PackageCreationDate, ids.created);
    material.Time(Item::PackageModifiedDate, ids.created);
    material.RefArray(Item::Tracks, material_tracks);
    emit(SetKind::MaterialPackage, material);

    std::vector<UUID> file_tracks = write_tracks(false);
    // Descriptors: one per essence track, in a multiple descriptor when there are several.
    std::vector<std::shared_ptr<FileDescriptor>> descriptors;
    // Starts past the timecode entry, which has no descriptor. Each descriptor then takes the next
    // plan entry's ID as its linked track.
    size_t plan_index = 1;
    if (picture_mapping_) {
        const WriterPictureTrack& picture = *settings_.picture;
        std::shared_ptr<CDCIEssenceDescriptor> cdci;
        if (IsMPEG2(picture.type) || IsD10(picture.type)) {
            auto mpeg = std::make_shared<MPEGVideoDescriptor>();
            // A zero in the settings means not given, and leaves the descriptor's own initial
            // value in place.
            if (picture.bitRate)
                mpeg->bitRate = picture.bitRate;
            if (picture.profileAndLevel)
                mpeg->profileAndLevel = picture.profileAndLevel;
            if (picture.maxGOP)
                mpeg->maxGOP = picture.maxGOP;
            mpeg->bPictureCount = picture.bPictureCount;
            mpeg->closedGOP = picture.closedGOP;
            mpeg->lowDelay = picture.lowDelay;
            mpeg->singleSequence = true;
            mpeg->codedContentType = picture.interlaced ? 2 : 1;  // 1 progressive, 2 interlaced
            // The same object is now held through its base type, so the common picture fields
            // below are filled in for MPEG and other types alike.
            cdci = mpeg;
        } else {
            cdci = std::make_shared<CDCIEssenceDescriptor>();
        }
        // Interlaced pictures are described as separate fields, so heights are per field: 1080
        // lines give 540.
        const uint32_t field_height = picture.interlaced ? picture.height / 2 : picture.height;
        cdci->frameLayout = picture.interlaced ? 1 : 0;
        cdci->storedWidth = cdci->sampledWidth = cdci->displayWidth = picture.width;
        cdci->storedHeight = cdci->sampledHeight = cdci->displayHeight = field_height;
        if (IsMPEG2(picture.type) || IsD10(picture.type)) {
            // MPEG-2 codes whole macroblocks, 32 frame lines high in interlaced pictures: 1080i stores 544
            // lines per field of which 540 are shown.
            const uint32_t rows = picture.interlaced ? 32 : 16;
            // Integer division rounds up to whole rows. Progressive 1080 gives 1095 / 16 = 68
            // rows, or 1088 lines, while 720 stays 720. Interlaced D10 with 608 lines is already
            // 19 rows of 32 and stores 304 per field.
            const uint32_t coded_height = (picture.height + rows - 1) / rows * rows;
            cdci->storedHeight = picture.interlaced ? coded_height / 2 : coded_height;
        }
        cdci->aspectRatio = picture.aspectRatio;
        if (picture.interlaced) {
            cdci->fieldDominance = picture.topFieldFirst ? 1 : 2;
            const bool hd = picture.height >= 720;
            // First active line of each field, counted in frame lines. The D10 case below replaces
            // this choice, so it has to come after it.
            cdci->videoLineMap = hd ? std::vector<int32_t>{21, 584} : std::vector<int32_t>{23, 336};
            // D10 stores the blanking from line 7 of each field on: 625 lines in 608, 525 in 512.
            if (IsD10(picture.type))
                cdci->videoLineMap =
                    picture.height == 512 ? std::vector<int32_t>{7, 270} : std::vector<int32_t>{7, 320};
        } else {
            // A progressive frame has one starting line, 42 for 1080 and 26 for smaller heights,
            // so the second value is 0.
            cdci->videoLineMap = {picture.height >= 1080 ? 42 : 26, 0};
        }
        cdci->pictureEssenceCoding = picture_mapping_->coding;
        cdci->componentDepth = picture.componentDepth;
        cdci->horizontalSubsampling = picture.horizontalSubsampling;
        cdci->verticalSubsampling = picture.verticalSubsampling;
        // Ten-bit video levels: black at 64, white at 940, and chroma from 64 to 960, which is 960
        // - 64 + 1 = 897 values. Other depths keep the levels the descriptor starts with.
        if (picture.componentDepth == 10) {
            cdci->blackRefLevel = 64;
            cdci->whiteRefLevel = 940;
            cdci->colorRange = 897;
        }
        cdci->essenceContainer = picture_mapping_->container;
        descriptors.push_back(cdci);
        descriptors.back()->linkedTrackID = plan[plan_index++].id;
    }
    for (const WriterSoundTrack& sound : settings_.sounds) {
        std::shared_ptr<GenericSoundEssenceDescriptor> descriptor;
        // D10 sound lies inside the picture's container and takes its label. This mapping is
        // chosen only when a D10 picture exists, so picture_mapping_ is set here.
        if (sound_mapping_->type == D10_AES3_PCM) {
            descriptor = std::make_shared<GenericSoundEssenceDescriptor>();
            descriptor->essenceContainer = picture_mapping_->container;
        } else {
            auto aes3 = std::make_shared<AES3AudioDescriptor>();
            // Bytes for one sample of all channels. Two channels of 24 bits give 6, and at 48000
            // Hz that makes 288000 bytes per second.
            aes3->blockAlign = static_cast<uint16_t>(sound.channelCount * sound.bitsPerSample / 8);
            aes3->avgBps = aes3->blockAlign * sound.samplingRate;
            aes3->essenceContainer = sound_mapping_->container;
            descriptor = aes3;
        }
        descriptor->audioSamplingRate = {static_cast<int32_t>(sound.samplingRate), 1};
        descriptor->channelCount = sound.channelCount;
        descriptor->quantizationBits = sound.bitsPerSample;
        descriptor->locked = true;
        descriptors.push_back(descriptor);
        descriptors.back()->linkedTrackID = plan[plan_index++].id;
    }
    for (auto& descriptor : descriptors) {
        descriptor->instanceUID = ids.NextUUID();
        descriptor->sampleRate = rate;
        descriptor->containerDuration = duration;
        // The cast also matches the AES3 descriptor, which derives from the generic sound one.
        // Clip-wrapped sound is thus described in samples, in line with its file package track.
        if (IsClipWrapped() && dynamic_cast<GenericSoundEssenceDescriptor*>(descriptor.get())) {
            descriptor->sampleRate = sample_rate;
            descriptor->containerDuration = duration >= 0 ? sample_count_ : duration;
        }
    }
    std::shared_ptr<FileDescriptor> top = descriptors.front();
    // The sub-descriptors already have their instance UIDs at this point, which the multiple
    // descriptor needs in order to refer to them.
    if (descriptors.size() > 1) {
        auto multiple = std::make_shared<MultipleDescriptor>();
        multiple->instanceUID = ids.NextUUID();
        multiple->sampleRate = rate;
        multiple->containerDuration = duration;
        multiple->essenceContainer = file_container;
        multiple->subDescriptors = descriptors;
        top = multiple;
    }

    SetWriter file_package = writer();
    file_package.Ref(Item::InstanceUID, file_uid);
    file_package.Umid(Item::PackageUID, ids.filePackage);
    file_package.Time(Item::PackageCreationDate, ids.created);
    file_package.Time(Item::PackageModifiedDate, ids.created);
    file_package.RefArray(Item::Tracks, file_tracks);
    file_package.Ref(Item::Descriptor, top->instanceUID);
    emit(SetKind::SourcePackage, file_package);
    // True only if a multiple descriptor was made. A single descriptor is written by the loop
    // below, so without this test it would appear twice.
    if (top != descriptors.front()) {
        SetWriter set = writer();
        top->Write(set);
        emit(top->kind, set);
    }
    for (const auto& descriptor : descriptors) {
        SetWriter set = writer();
        descriptor->Write(set);
        emit(descriptor->kind, set);
    }

    // The primer comes first in the file but is serialized last, once every set has been written
    // with it and its tags are all known.
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t> primer_value = primer.Serialize();
    AppendKL(bytes, keys::kPrimerPack, primer_value.size());
    bytes.insert(bytes.end(), primer_value.begin(), primer_value.end());
    bytes.insert(bytes.end(), sets.begin(), sets.end());
    return bytes;
}

// Writes a partition pack at the current file position with any index segments directly behind it.
// The caller must have the file at its end, because tell() supplies the partition's own offset,
// and that offset goes into the random index and into the next partition's back link.
void OP1aWriter::WritePartition(PartitionKind kind, PartitionStatus status,
                                const std::vector<uint8_t>& index) {
    Partition pack;
    pack.key = Partition::MakeKey(kind, status);
    pack.thisPartition = static_cast<uint64_t>(file_.tell());
    pack.previousPartition = kind == PartitionKind::Header ? 0 : last_partition_;
    pack.footerPartition = kind == PartitionKind::Footer ? pack.thisPartition : 0;
    pack.indexByteCount = index.size();
    // An empty index is declared as SID 0 with a byte count of 0, as happens for the first body
    // partition.
    pack.indexSID = index.empty() ? 0 : kIndexSID;
    pack.bodySID = kind == PartitionKind::Footer ? 0 : kBodySID;
    // Number of essence bytes written before this partition, so a stream offset from the index can
    // be traced to the partition that holds it. The footer carries no essence and uses 0 for both
    // values.
    pack.bodyOffset = kind == PartitionKind::Footer ? 0 : static_cast<uint64_t>(essence_offset_);
    pack.operationalPattern = labels::kOP1a;
    pack.essenceContainers = EssenceContainerLabels();
    const std::vector<uint8_t> value = pack.Serialize();
    std::vector<uint8_t> bytes;
    AppendKL(bytes, pack.key, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.insert(bytes.end(), index.begin(), index.end());
    file_.write(bytes);
    rip_.push_back({pack.bodySID, pack.thisPartition});
    last_partition_ = pack.thisPartition;
}

// Writes the open header at offset 0, then the first body partition. Clip wrapping also gets the
// key and an empty length for its single element.
void OP1aWriter::Prepare() {
    if (prepared_)
        throw BMXException("writer already prepared");
    file_.seek(0);
    const std::vector<uint8_t> metadata = BuildHeaderMetadata(-1);
    std::vector<uint8_t> header = metadata;
    const uint64_t fill = settings_.headerReserve;
    // The filler holds space for the final metadata. Its key and length are counted in
    // header_byte_count_ too, so Complete can rebuild the header to exactly this size.
    AppendKL(header, keys::kFill, fill);
    header.resize(header.size() + fill, 0);
    header_byte_count_ = header.size();

    Partition pack;
    // Open and incomplete tells a reader that the durations are not final. Complete replaces this
    // pack with a closed one, so a recording that is cut short keeps the open mark.
    pack.key = Partition::MakeKey(PartitionKind::Header, PartitionStatus::OpenIncomplete);
    pack.headerByteCount = header_byte_count_;
    // The header partition holds no essence; it starts in the body partition written below. The
    // header's entry in the random index is therefore SID 0 at offset 0.
    pack.bodySID = 0;
    pack.operationalPattern = labels::kOP1a;
    pack.essenceContainers = EssenceContainerLabels();
    const std::vector<uint8_t> value = pack.Serialize();
    std::vector<uint8_t> bytes;
    AppendKL(bytes, pack.key, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.insert(bytes.end(), header.begin(), header.end());
    file_.write(bytes);
    rip_.push_back({0, 0});
    WritePartition(PartitionKind::Body, PartitionStatus::ClosedComplete, {});
    if (IsClipWrapped()) {
        // The clip's length is known at the end: an 8-byte BER length is patched then.
        const EssenceMapping& row = picture_mapping_ ? *picture_mapping_ : *sound_mapping_;
        const uint8_t count = 1;
        std::vector<uint8_t> kl;
        const UL key = EssenceElementKey(row.itemType, count, row.elementType, 1);
        kl.insert(kl.end(), key.b.begin(), key.b.end());
        // 0x88 is the BER long form with eight length bytes following. The fixed width lets the
        // real length be filled in later without moving the essence.
        kl.push_back(0x88);
        kl.resize(kl.size() + 8, 0);
        // Skips the 16-byte key and the 0x88 byte to reach the first of the eight length bytes.
        clip_length_position_ = file_.tell() + 17;
        file_.write(kl);
    }
    prepared_ = true;
}

// Builds one package in memory, picture first and then the sounds in track order, and writes it in
// one call. Counters and index entries change only after the write, so an exception before that
// leaves the writer's state as it was.
void OP1aWriter::WriteContentPackage(const uint8_t* picture, uint32_t picture_size, PictureUnitInfo info,
                                     const std::vector<std::vector<uint8_t>>& sound) {
    if (!prepared_ || completed_)
        throw BMXException("writer is not ready for content packages");
    if (sound.size() != settings_.sounds.size())
        throw BMXException("one sound block per sound track is needed");
    if (IsClipWrapped()) {
        AppendToClip(picture, picture_size, info, sound);
        return;
    }
    std::vector<uint8_t> package;
    std::vector<uint32_t> element_sizes;
    if (picture_mapping_) {
        const size_t before = package.size();
        AppendKL(package, EssenceElementKey(picture_mapping_->itemType, 1, picture_mapping_->elementType, 1),
                 picture_size);
        package.insert(package.end(), picture, picture + picture_size);
        // Sizes include key and length, since the index points to where an element's key starts.
        element_sizes.push_back(static_cast<uint32_t>(package.size() - before));
    }
    for (size_t i = 0; i < sound.size(); ++i) {
        const size_t before = package.size();
        const UL key = EssenceElementKey(sound_mapping_->itemType, static_cast<uint8_t>(sound.size()),
                                         sound_mapping_->elementType, static_cast<uint8_t>(i + 1));
        if (sound_mapping_->type == D10_AES3_PCM) {
            const WriterSoundTrack& track = settings_.sounds[i];
            const uint32_t frame = track.channelCount * track.bitsPerSample / 8;
            // duration_ still holds the number of this package, counted from 0, because it is
            // raised at the end. It sets the package's place in the five-frame sample sequence.
            const std::vector<uint8_t> aes3 = ConvertPCMToAES3(
                sound[i].data(), static_cast<uint32_t>(sound[i].size() / frame), track.bitsPerSample,
                track.channelCount, AES3FiveFrameSequence(duration_, settings_.editRate, track.samplingRate));
            AppendKL(package, key, aes3.size());
            package.insert(package.end(), aes3.begin(), aes3.end());
        } else {
            AppendKL(package, key, sound[i].size());
            package.insert(package.end(), sound[i].begin(), sound[i].end());
        }
        element_sizes.push_back(static_cast<uint32_t>(package.size() - before));
    }
    IndexEntry entry;
    entry.flags = picture_mapping_ ? info.flags : kRandomAccessFlag;
    entry.temporalOffset = info.temporalOffset;
    entry.keyFrameOffset = info.keyFrameOffset;
    entry.streamOffset = static_cast<uint64_t>(essence_offset_);
    if (element_sizes.size() > 1) {
        // Where each element after the first starts; BuildIndex keeps what its segment's layout needs.
        uint32_t offset = 0;
        // Running totals, leaving out the last element because nothing follows it. Sizes of 1000,
        // 200 and 200 give offsets 1000 and 1200.
        for (size_t e = 0; e + 1 < element_sizes.size(); ++e) {
            offset += element_sizes[e];
            entry.sliceOffsets.push_back(offset);
        }
    }
    file_.write(package);
    entries_.push_back(entry);
    essence_offset_ += static_cast<int64_t>(package.size());
    ++duration_;
}

// Adds raw essence to the open clip without a key or length. Offsets count from the first byte of
// the clip's value, as Prepare does not add the key and length to essence_offset_.
void OP1aWriter::AppendToClip(const uint8_t* picture, uint32_t picture_size, PictureUnitInfo info,
                              const std::vector<std::vector<uint8_t>>& sound) {
    IndexEntry entry;
    entry.flags = picture_mapping_ ? info.flags : kRandomAccessFlag;
    entry.temporalOffset = info.temporalOffset;
    entry.keyFrameOffset = info.keyFrameOffset;
    entry.streamOffset = static_cast<uint64_t>(essence_offset_);
    if (picture_mapping_) {
        file_.write(picture, picture_size);
        essence_offset_ += picture_size;
    } else {
        const WriterSoundTrack& track = settings_.sounds.front();
        const uint32_t block_align = track.channelCount * track.bitsPerSample / 8;
        // Durations and the index are derived from sample_count_, so a block must hold whole
        // samples of all channels. At 6 bytes per sample, 5760 bytes count as 960 samples and 5762
        // bytes are refused.
        if (sound.front().size() % block_align != 0)
            throw BMXException("sound block is not a whole number of samples");
        file_.write(sound.front());
        essence_offset_ += static_cast<int64_t>(sound.front().size());
        sample_count_ += static_cast<int64_t>(sound.front().size() / block_align);
    }
    entries_.push_back(entry);
    ++duration_;
}

// Indexes the whole clip in one segment starting at 0. Body partitions are refused for clips, so
// no part of it has been indexed before.
std::vector<uint8_t> OP1aWriter::BuildClipIndex() {
    IndexTableSegment segment;
    segment.instanceUID = ids_->NextUUID();
    segment.indexSID = kIndexSID;
    segment.bodySID = kBodySID;
    segment.indexStartPosition = 0;
    if (!picture_mapping_) {
        const WriterSoundTrack& track = settings_.sounds.front();
        segment.indexEditRate = {static_cast<int32_t>(track.samplingRate), 1};
        // Sound needs no entries: one edit unit is one sample of fixed size, so with 6 bytes per
        // sample, sample 100 starts at byte 600.
        segment.editUnitByteCount = track.channelCount * track.bitsPerSample / 8;
        segment.indexDuration = sample_count_;
    } else {
        segment.indexEditRate = settings_.editRate;
        segment.indexDuration = duration_;
        // Pictures of one size (AVC-Intra, DV) are indexed by that size alone.
        const uint64_t first_size =
            entries_.size() > 1 ? entries_[1].streamOffset : static_cast<uint64_t>(essence_offset_);
        // The entries hold only start offsets, so the total is needed to check the last picture.
        // Offsets 0, 100 and 200 with a total of 300 are constant, but a total of 290 means the
        // last picture is shorter and real entries are needed.
        bool constant = !entries_.empty() && first_size > 0 && first_size <= UINT32_MAX &&
                        first_size * entries_.size() == static_cast<uint64_t>(essence_offset_);
        // A constant-size segment has no room for flags or reordering, so every picture must also
        // be a random access point with zero offsets.
        for (size_t i = 0; constant && i < entries_.size(); ++i)
            constant = entries_[i].streamOffset == first_size * i &&
                       (entries_[i].flags & kRandomAccessFlag) && entries_[i].temporalOffset == 0 &&
                       entries_[i].keyFrameOffset == 0;
        if (constant)
            segment.editUnitByteCount = static_cast<uint32_t>(first_size);
        else
            segment.indexEntries = entries_;
    }
    const std::vector<uint8_t> value = segment.Serialize();
    std::vector<uint8_t> bytes;
    AppendKL(bytes, keys::kIndexTableSegment, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    indexed_until_ = duration_;
    return bytes;
}

// Serializes the entries from indexed_until_ up to but excluding until, in segments of at most
// 4000: 9000 entries make segments of 4000, 4000 and 1000. With nothing pending the result is
// empty. The entries stay in entries_, so positions remain valid as indices.
std::vector<uint8_t> OP1aWriter::BuildIndex(int64_t until) {
    std::vector<uint8_t> bytes;
    const bool sliced = picture_mapping_ && !settings_.sounds.empty();
    for (int64_t start = indexed_until_; start < until;) {
        const int64_t count = std::min<int64_t>(until - start, kMaxEntriesPerSegment);
        IndexTableSegment segment;
        segment.instanceUID = ids_->NextUUID();
        segment.indexEditRate = settings_.editRate;
        segment.indexStartPosition = start;
        segment.indexDuration = count;
        segment.indexSID = kIndexSID;
        segment.bodySID = kBodySID;
        segment.indexEntries.assign(entries_.begin() + start, entries_.begin() + start + count);
        // Sound elements whose sizes change from package to package (1602 and 1601 samples at 30000/1001)
        // move the elements after them: each element then opens a slice of its own, so every entry gives
        // its package's real layout. Otherwise the picture opens slice 0 and the sound elements share
        // slice 1, each at a fixed distance into it (or, without a picture, all sit in slice 0).
        const std::vector<uint32_t>& first = segment.indexEntries.front().sliceOffsets;
        // Decided separately for each segment. A picture of varying size shifts the sounds behind
        // it and so leads to the unequal layout too. A single element has no offsets, so its
        // entries are always equal.
        const bool fixed_layout =
            std::all_of(segment.indexEntries.begin(), segment.indexEntries.end(),
                        [&](const IndexEntry& entry) { return entry.sliceOffsets == first; });
        segment.deltaEntries.push_back({0, 0, 0});
        if (!fixed_layout) {
            // Counts the slices after slice 0. A picture with two sounds gives 2, with delta
            // entries for slices 0, 1 and 2, and each entry keeps both of its offsets.
            segment.sliceCount = static_cast<uint8_t>(first.size());
            for (size_t slice = 1; slice <= first.size(); ++slice)
                segment.deltaEntries.push_back({0, static_cast<uint8_t>(slice), 0});
        } else if (sliced) {
            segment.sliceCount = 1;
            // Offsets 1000 and 1200 become distances 0 and 200 within slice 1, and each entry
            // keeps only the 1000. The deltas must be built before the resize below, because first
            // refers to the offsets of the segment's first entry, which the resize cuts down.
            for (const uint32_t offset : first)
                segment.deltaEntries.push_back({0, 1, offset - first.front()});
            for (IndexEntry& entry : segment.indexEntries)
                entry.sliceOffsets.resize(1);
        } else {
            // Without a picture the offsets count straight from the package start in slice 0. The
            // deltas again come before the clearing, which empties the vector behind first.
            for (const uint32_t offset : first)
                segment.deltaEntries.push_back({0, 0, offset});
            for (IndexEntry& entry : segment.indexEntries)
                entry.sliceOffsets.clear();
        }
        const std::vector<uint8_t> value = segment.Serialize();
        AppendKL(bytes, keys::kIndexTableSegment, value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
        start += count;
    }
    indexed_until_ = until;
    return bytes;
}

// Lets the caller fill in a reordering offset that becomes known only after later pictures have
// been written. Once an entry's index segment has been built, a change here would no longer reach
// the file, hence the lower bound.
void OP1aWriter::SetTemporalOffset(int64_t position, int8_t offset) {
    if (position < indexed_until_ || position >= static_cast<int64_t>(entries_.size()))
        throw BMXException("temporal offset of a package that is indexed already or not written");
    entries_[static_cast<size_t>(position)].temporalOffset = offset;
}

std::array<uint8_t, 16> OP1aWriter::GetMaterialNumber() const {
    std::array<uint8_t, 16> number{};
    std::copy(ids_->filePackage.b.begin() + 16, ids_->filePackage.b.end(), number.begin());
    return number;
}

// The index of the packages written so far goes at the start of the new partition, ahead of the
// packages that follow. Clip wrapping is refused because a partition pack would land inside the
// clip's single element.
void OP1aWriter::StartBodyPartition() {
    if (!prepared_ || completed_ || IsClipWrapped())
        throw BMXException("writer is not ready for a body partition");
    WritePartition(PartitionKind::Body, PartitionStatus::ClosedComplete, BuildIndex(duration_));
}

void OP1aWriter::Complete() {
    if (!prepared_ || completed_)
        throw BMXException("writer is not ready to complete");
    if (IsClipWrapped()) {
        uint8_t length[8];
        PutU64(length, static_cast<uint64_t>(essence_offset_));
        file_.seek(clip_length_position_);
        file_.write(length, sizeof(length));
        // Back to the end after patching the length, because the footer takes its offset from the
        // current position.
        file_.seek(0, SEEK_END);
    }
    // Remembered before the footer is written, since the final header has to point to it.
    const uint64_t footer = static_cast<uint64_t>(file_.tell());
    WritePartition(PartitionKind::Footer, PartitionStatus::ClosedComplete,
                   IsClipWrapped() ? BuildClipIndex() : BuildIndex(duration_));
    std::vector<uint8_t> rip;
    const std::vector<uint8_t> rip_value = SerializeRIP(rip_);
    // The random index pack goes last in the file, where a reader can find it from the end. It
    // follows WritePartition so that the footer is listed as well.
    AppendKL(rip, keys::kRandomIndexPack, rip_value.size(), kRIPLengthFieldSize);
    rip.insert(rip.end(), rip_value.begin(), rip_value.end());
    file_.write(rip);

    // The final header: same metadata layout with the real durations, so it fits where the open one was.
    const std::vector<uint8_t> metadata = BuildHeaderMetadata(duration_);
    std::vector<uint8_t> header = metadata;
    // The fill's key and length come out of the same room as its value, and the length takes 9 bytes
    // once the value reaches 16 MiB.
    const int64_t room = static_cast<int64_t>(header_byte_count_) - static_cast<int64_t>(header.size()) - 16;
    const uint8_t short_length = BERSize(0);
    // The length size depends on the fill, and the fill on the length size, so the size is chosen
    // first and then forced on AppendKL. With a 4-byte short form, a room of 16777220 would leave
    // 16777216, too much for three bytes. The 9-byte form is used instead, with a fill of
    // 16777211.
    const uint8_t length_size =
        room - short_length < static_cast<int64_t>(uint64_t{1} << 24) ? short_length : BERSize(UINT64_MAX);
    const int64_t fill = room - length_size;
    // Checked before the seek to 0, so the open header on disk is left untouched if the metadata
    // has outgrown its room.
    if (fill < 0)
        throw BMXException("final header metadata does not fit the reserve");
    AppendKL(header, keys::kFill, static_cast<uint64_t>(fill), length_size);
    // Zeroes the filler value and brings the header to its earlier size. With 10000 bytes in
    // total, 7000 of metadata and a 4-byte length, the room is 2984 and the fill 2980.
    header.resize(header_byte_count_, 0);
    Partition pack;
    pack.key = Partition::MakeKey(PartitionKind::Header, PartitionStatus::ClosedComplete);
    pack.footerPartition = footer;
    pack.headerByteCount = header_byte_count_;
    pack.operationalPattern = labels::kOP1a;
    pack.essenceContainers = EssenceContainerLabels();
    const std::vector<uint8_t> value = pack.Serialize();
    std::vector<uint8_t> bytes;
    AppendKL(bytes, pack.key, value.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.insert(bytes.end(), header.begin(), header.end());
    // Overwrites in place, so pack and header together must be as long as those Prepare wrote. The
    // header size is fixed above, and the pack carries the same container labels as before. A
    // longer result would run into the first body partition.
    file_.seek(0);
    file_.write(bytes);
    file_.seek(0, SEEK_END);
    completed_ = true;
}

}  // namespace mxfl
