// The write core: OP1a, frame-wrapped, readable while it is being written.
//
// Layout: an open incomplete header partition (metadata with unknown durations and a reserve), then body
// partitions, each carrying the index of the content packages written before it, then a closed complete
// footer with the rest of the index, the RIP, and finally the header rewritten in place as closed and
// complete with the real durations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mxfl/EssenceMapping.h"
#include "mxfl/File.h"
#include "mxfl/IndexTable.h"
#include "mxfl/LocalSet.h"
#include "mxfl/Types.h"

namespace mxfl {

struct WriterPictureTrack {
    EssenceType type = UNKNOWN_ESSENCE_TYPE;
    uint32_t width = 0;
    uint32_t height = 0;  // frame height
    bool interlaced = false;
    bool topFieldFirst = true;
    Rational aspectRatio{16, 9};
    uint32_t componentDepth = 8;
    uint32_t horizontalSubsampling = 2;
    uint32_t verticalSubsampling = 1;
    // MPEG-2 (and D10) descriptor values; 0 leaves them out.
    uint32_t bitRate = 0;
    uint8_t profileAndLevel = 0;
    uint16_t maxGOP = 0;
    uint16_t bPictureCount = 0;
    bool closedGOP = false;
    bool lowDelay = false;
};

struct WriterSoundTrack {
    uint32_t channelCount = 1;
    uint32_t bitsPerSample = 24;
    uint32_t samplingRate = 48000;
};

struct WriterIdentification {
    std::string companyName;
    std::string productName;
    std::string versionString;
    ProductVersion productVersion;
    UUID productUID;
    std::string platform = "Linux";
};

struct OP1aWriterSettings {
    Rational editRate{25, 1};
    int64_t startTimecode = 0;  // frames at the rounded time code base
    bool dropFrame = false;
    std::optional<WriterPictureTrack> picture;
    // For D10 the sound is one track of up to 8 channels carried as AES3; otherwise one track per entry.
    std::vector<WriterSoundTrack> sounds;
    WriterIdentification identification;
    // Bytes kept free after the header metadata so the final header fits in place.
    uint32_t headerReserve = 16 * 1024;
    // Clip wrapping puts the whole essence of a single track in one KLV (no body partitions while writing;
    // the file is readable once complete). Sound is then indexed per sample.
    WrappingType wrapping = WrappingType::Frame;
};

// What the index says about one stored picture.
struct PictureUnitInfo {
    uint8_t flags = kRandomAccessFlag;
    int8_t temporalOffset = 0;
    int8_t keyFrameOffset = 0;
};

class OP1aWriter {
public:
    // The writer writes at the current end of `file`, which must be empty and seekable.
    OP1aWriter(File& file, OP1aWriterSettings settings);
    OP1aWriter(const OP1aWriter&) = delete;
    OP1aWriter& operator=(const OP1aWriter&) = delete;

    // Writes the header partition (open, incomplete) and the first body partition.
    void Prepare();
    // Writes one content package: the picture (if any) then one PCM block per sound track (interleaved
    // little-endian samples; converted to AES3 for D10).
    void WriteContentPackage(const uint8_t* picture, uint32_t picture_size, PictureUnitInfo info,
                             const std::vector<std::vector<uint8_t>>& sound);
    // Starts a new body partition carrying the index of the packages written since the last one (frame
    // wrapping only).
    void StartBodyPartition();
    // Footer with the remaining index, RIP, then the header rewritten closed and complete.
    void Complete();

    // Sets the temporal offset of a package written but not indexed yet (its displayed picture came later).
    void SetTemporalOffset(int64_t position, int8_t offset);
    // The material number of the file package's UMID: the identity of this recording.
    std::array<uint8_t, 16> GetMaterialNumber() const;

    int64_t GetDuration() const { return duration_; }
    int64_t GetIndexedDuration() const { return indexed_until_; }

private:
    struct Ids;
    std::vector<uint8_t> BuildHeaderMetadata(int64_t duration);
    std::vector<uint8_t> BuildIndex(int64_t until);
    std::vector<uint8_t> BuildClipIndex();
    void AppendToClip(const uint8_t* picture, uint32_t picture_size, PictureUnitInfo info,
                      const std::vector<std::vector<uint8_t>>& sound);
    bool IsClipWrapped() const { return settings_.wrapping == WrappingType::Clip; }
    void WritePartition(PartitionKind kind, PartitionStatus status, const std::vector<uint8_t>& index);
    std::vector<UL> EssenceContainerLabels() const;

    File& file_;
    OP1aWriterSettings settings_;
    // Copies of the mapping rows, with the clip-wrapped container and element type when clip-wrapping.
    EssenceMapping picture_row_{};
    EssenceMapping sound_row_{};
    const EssenceMapping* picture_mapping_ = nullptr;
    const EssenceMapping* sound_mapping_ = nullptr;
    std::shared_ptr<Ids> ids_;
    std::vector<RIPEntry> rip_;
    std::vector<IndexEntry> entries_;      // one per content package written
    uint64_t header_byte_count_ = 0;
    int64_t clip_length_position_ = -1;  // where the clip's 8-byte BER length is patched
    int64_t sample_count_ = 0;           // sound samples written (clip-wrapped sound)
    uint64_t last_partition_ = 0;
    int64_t essence_offset_ = 0;
    int64_t duration_ = 0;
    int64_t indexed_until_ = 0;
    bool prepared_ = false;
    bool completed_ = false;
};

}  // namespace mxfl
