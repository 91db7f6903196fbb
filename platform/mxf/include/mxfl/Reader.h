// The reading classes: file reader, track readers and their information, frames, the essence reader and
// the essence chunk index.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mxfl/AES3.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/File.h"
#include "mxfl/FileFactory.h"
#include "mxfl/IndexTable.h"
#include "mxfl/Metadata.h"
#include "mxfl/Types.h"

namespace mxfl {

// ---- Frames ----

class Frame {
public:
    Rational edit_rate;
    int64_t position = 0;
    uint32_t num_samples = 0;
    int64_t file_position = 0;
    std::vector<uint8_t> data;
    uint32_t GetSize() const { return static_cast<uint32_t>(data.size()); }
    const uint8_t* GetBytes() const { return data.data(); }
};

// Frames of one track, oldest first; each is removed from the buffer as it is taken.
class FrameBuffer {
public:
    void Push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
    std::unique_ptr<Frame> PopFrame();
    size_t GetNumFrames() const { return frames_.size(); }
    void Clear() { frames_.clear(); }

private:
    std::deque<std::unique_ptr<Frame>> frames_;
};

// ---- Track information ----

enum class TrackDataDef : int32_t { Unknown = 0, Picture = 1, Sound = 2, Data = 4 };

class MXFTrackInfo {
public:
    virtual ~MXFTrackInfo() = default;
    int32_t data_def = 0;  // 1 picture, 2 sound, 4 data
    EssenceType essence_type = UNKNOWN_ESSENCE_TYPE;
    Rational edit_rate;
    int64_t duration = -1;
    uint32_t material_track_id = 0;
    uint32_t file_track_id = 0;
    uint32_t file_track_number = 0;
    UL essence_container_label;
};

class MXFPictureTrackInfo : public MXFTrackInfo {
public:
    uint8_t frame_layout = 0;
    uint32_t stored_width = 0, stored_height = 0;
    uint32_t display_width = 0, display_height = 0;
    int32_t display_x_offset = 0, display_y_offset = 0;
    Rational aspect_ratio;
    UL picture_essence_coding;
    uint32_t component_depth = 0;
    uint32_t horiz_subsampling = 0, vert_subsampling = 0;
};

class MXFSoundTrackInfo : public MXFTrackInfo {
public:
    Rational sampling_rate;
    uint32_t bits_per_sample = 0;
    uint32_t channel_count = 0;
    uint32_t block_align = 0;
};

class MXFDataTrackInfo : public MXFTrackInfo {};

class MXFFileReader;

class MXFTrackReader {
public:
    MXFTrackReader(MXFFileReader* reader, std::unique_ptr<MXFTrackInfo> info,
                   std::shared_ptr<FileDescriptor> descriptor);
    MXFTrackInfo* GetTrackInfo() const { return info_.get(); }
    void SetEnable(bool enable) { enabled_ = enable; }
    bool IsEnabled() const { return enabled_; }
    FrameBuffer* GetFrameBuffer() { return &frame_buffer_; }
    // 0 or the negative number of edit units before `position` from which decoding must start.
    int16_t GetPrecharge(int64_t position, bool limit_to_available = true) const;
    FileDescriptor* GetFileDescriptor() const { return descriptor_.get(); }

private:
    MXFFileReader* reader_;
    std::unique_ptr<MXFTrackInfo> info_;
    std::shared_ptr<FileDescriptor> descriptor_;
    FrameBuffer frame_buffer_;
    bool enabled_ = true;
};

// ---- Readers ----

class MXFReader {
public:
    virtual ~MXFReader() = default;
    virtual bool IsComplete() const = 0;
    virtual bool IsGrowing() const { return !IsComplete(); }
    virtual int64_t GetDuration() const = 0;
    virtual int64_t GetAvailableDuration() const { return GetDuration(); }
};

// Where each body partition's essence lies in the file.
struct EssenceChunk {
    int64_t file_position = 0;
    int64_t stream_offset = 0;
    int64_t size = 0;
    size_t partition_index = 0;  // the partition of the file's list it lies in
};

class EssenceChunkHelper {
public:
    // Finds the essence of every partition with `body_sid`. Frame-wrapped essence runs from the first essence
    // KLV to the next partition (a last chunk without a following partition runs to the end of the file);
    // clip-wrapped essence is the value of the clip's KLV. While `*wrapping` is unknown it is decided from
    // the essence: with `edit_unit_zero_size` above 0, the first element is frame-wrapped when its value is
    // shorter than that size and clip-wrapped otherwise; without a size, a later element with the key of the
    // first makes it frame-wrapped. A label that names frame wrapping for one element larger than an edit
    // unit is overruled (some writers label clip-wrapped essence as frame-wrapped).
    void ExtractEssenceChunkIndex(File& file, const std::vector<std::unique_ptr<Partition>>& partitions,
                                  uint32_t body_sid, int64_t edit_unit_zero_size, WrappingType* wrapping);
    // Finds the essence again from partition `first_partition` of the list on and keeps what lies before:
    // for a file that grew, that is the last known partition (its essence ran to the old end of the file)
    // and those added since.
    void UpdateEssenceChunkIndex(File& file, const std::vector<std::unique_ptr<Partition>>& partitions,
                                 size_t first_partition, uint32_t body_sid, int64_t edit_unit_zero_size,
                                 WrappingType* wrapping);
    bool IsComplete() const { return !chunks_.empty(); }
    int64_t GetEssenceDataSize() const;
    // The file position of a stream offset, -1 outside every chunk; `chunk_end` gets the file position where
    // its chunk ends.
    int64_t GetFilePosition(int64_t stream_offset, int64_t* chunk_end) const;
    const std::vector<EssenceChunk>& Chunks() const { return chunks_; }
    // The key of the first essence element (the clip's key for clip-wrapped essence).
    const UL& GetFirstElementKey() const { return first_key_; }

private:
    void AppendChunks(File& file, const std::vector<std::unique_ptr<Partition>>& partitions, size_t first,
                      uint32_t body_sid, int64_t edit_unit_zero_size, WrappingType* wrapping);
    std::vector<EssenceChunk> chunks_;
    UL first_key_;
};

class EssenceReader {
public:
    EssenceReader(MXFFileReader* file_reader, bool file_is_complete);
    virtual ~EssenceReader() = default;

    // Reads up to `num_samples` edit units into the enabled tracks' frame buffers; answers how many.
    virtual uint32_t Read(uint32_t num_samples);
    // Re-reads the partitions and the index when the file grew (inert once the footer is there).
    virtual void UpdateFileSize();
    bool HaveFooter() const { return mHaveFooter; }
    // The file's writer is known to have stopped without a footer: nothing follows its last bytes, so a
    // content package that ends with the file is whole.
    void SetNoMoreData() { mNoMoreData = true; }
    bool FileIsComplete() const { return mFileIsComplete; }
    void Seek(int64_t position) { mPosition = position; }
    int64_t GetPosition() const { return mPosition; }
    // The indexed duration in the file reader's edit units (clip-wrapped sound indexed per sample is
    // counted in whole edit units of the file).
    int64_t GetIndexedDuration() const;
    int64_t GetPrecharge(int64_t position) const { return mIndexTableHelper.GetPrecharge(position); }
    IndexTableHelper& GetIndexTableHelper() { return mIndexTableHelper; }
    EssenceChunkHelper& GetEssenceChunkHelper() { return mEssenceChunkHelper; }
    // Reading is limited to [start, start + duration) in edit units.
    void SetReadLimits(int64_t start, int64_t duration);
    int64_t GetReadStartPosition() const { return mReadStartPosition; }
    int64_t GetReadDuration() const { return mReadDuration; }
    int64_t GetReadLimit() const;
    // File position of the start of the content package being read, -1 when there is none.
    int64_t GetContentPackagePosition() const { return mContentPackagePosition; }
    // Edit units counted by walking the content packages where the index has none (a finished frame-wrapped
    // file without a usable index); -1 when no such count was made.
    int64_t GetScannedDuration() const { return mScannedDuration; }

    static constexpr int64_t kDefaultSizeThreshold = 104857600;  // 100 MiB
    static constexpr int32_t kDefaultMaxTryCount = 200;

protected:
    // Reads one edit unit into the frame buffers; false when it is not (yet) there.
    virtual bool ReadEditUnit(int64_t position);
    bool ReadFrameWrapped(int64_t position);
    bool ReadClipWrapped(int64_t position);
    // The edge steps of frame-wrapped reading: positioning at an edit unit's content package and reading a
    // KL inside it. Both answer false when the data is not there; a replacement may catch more.
    virtual bool SeekContentPackage(int64_t file_position);
    virtual bool ReadKL(UL* key, uint8_t* length_size, uint64_t* length);
    // Forgets the content package being read (after a failure at the edge of the data).
    virtual void ClearPendingKL() { mContentPackagePosition = -1; }

    // Where an edit unit's content package lies when the index does not say: found by walking the content
    // packages from the nearest one known before it (an indexed one, or one found this way before).
    struct PackageSpan {
        int64_t file_position = 0;
        int64_t end = 0;
    };
    // False while the package is not whole in the file (or there is none).
    bool ScanForPackage(int64_t position, PackageSpan* span);
    bool ScanPackage(int64_t file_position, PackageSpan* span);
    // The start of the next content package at or after `file_position`, -1 while there is none yet.
    int64_t NextPackageStart(int64_t file_position);
    // For a finished frame-wrapped file whose index lacks edit units: counts the packages after the index.
    void CountUnindexedPackages();
    // Extracts the index and the essence chunk index from the file's partitions and sets the read end.
    void RefreshIndex();
    // Gives clip-wrapped sound without an index the constant edit unit size of its descriptor.
    void IndexClipFromDescriptor();
    // The largest ThisPartition - PreviousPartition over the file's partitions.
    int64_t ComputeMaxPartitionSize() const;
    // The index edit unit where a file edit unit starts (equal unless clip-wrapped sound is indexed per
    // sample).
    int64_t IndexUnitOf(int64_t position) const;
    bool IndexCountsSamples() const;

    MXFFileReader* mFileReader;
    IndexTableHelper mIndexTableHelper;
    EssenceChunkHelper mEssenceChunkHelper;
    bool mHaveFooter = false;
    bool mNoMoreData = false;
    bool mFileIsComplete = false;
    bool mForceUpdate = false;
    int64_t mLastFileSize = 0;
    int64_t mSizeThreshold = kDefaultSizeThreshold;
    int32_t mTryCnt = 0;
    int32_t mMaxTryCnt = kDefaultMaxTryCount;
    int64_t mMaxPartitionSize = 0;
    int64_t mPosition = 0;
    int64_t mReadStartPosition = 0;
    int64_t mReadDuration = INT64_MAX;
    int64_t mContentPackagePosition = -1;
    std::map<int64_t, PackageSpan> mScannedPackages;
    int64_t mScannedDuration = -1;
    // Set by an edit-unit read that found the unit whole in the file but not readable as a content package.
    bool mUnitDamaged = false;
    std::string mDamage;
    // A damaged unit still takes its place in every enabled track: pictures arrive empty, sound as the
    // silence of the unit's samples, so the units after it keep their frame and their sample.
    void PushStandInFrames(int64_t position);
    // The samples of edit unit `position` of a sound track, by the file's cadence.
    int64_t SamplesOfUnit(const MXFSoundTrackInfo* sound, int64_t position) const;
    // Makes `frame` the silence of edit unit `position` of a sound track; false when its samples are unknown.
    bool FillWithSilence(const MXFSoundTrackInfo* sound, int64_t position, Frame& frame) const;
    // The tracks that got an element of the damaged unit.
    std::vector<MXFTrackReader*> mDamagedUnitTracks;
};

class MXFFileReader : public MXFReader {
public:
    enum OpenResult {
        MXF_RESULT_SUCCESS = 0,
        MXF_RESULT_OPEN_FAIL,
        MXF_RESULT_INVALID_FILE,
        MXF_RESULT_NOT_SUPPORTED,
        MXF_RESULT_NO_HEADER_METADATA,
        MXF_RESULT_INVALID_HEADER_METADATA,
        MXF_RESULT_NO_ESSENCE,
        MXF_RESULT_NO_ESSENCE_INDEX,
        MXF_RESULT_INCOMPLETE_INDEX,
        MXF_RESULT_FAIL,
    };
    static const char* ResultToString(int result);

    MXFFileReader();
    ~MXFFileReader() override;

    void SetFileFactory(MXFFileFactory* factory, bool take_ownership = false);
    DefaultMXFPackageResolver* GetPackageResolver() { return &mPackageResolver; }
    void SetReadAllPartitions(bool read_all) { mReadAllPartitions = read_all; }

    // Opens a file through the factory; `flags` is accepted for callers that pass one and not used.
    virtual OpenResult Open(const std::string& filename, int flags = 0);
    // Opens an already open file (the reader takes it).
    OpenResult Open(std::unique_ptr<File> file);

    bool IsComplete() const override;
    bool IsGrowing() const override;
    int64_t GetDuration() const override { return mDuration; }
    int64_t GetAvailableDuration() const override;
    void UpdateDuration();
    Rational GetEditRate() const { return mEditRate; }
    UL GetOPLabel() const { return mOPLabel; }
    WrappingType GetWrappingType() const { return mWrappingType; }

    size_t GetNumTrackReaders() const { return mTrackReaders.size(); }
    // Throws BMXException for an index outside the tracks.
    MXFTrackReader* GetTrackReader(size_t index) const;

    uint32_t Read(uint32_t num_samples);
    bool ReadError() const { return mReadError; }
    const std::string& ReadErrorMessage() const { return mReadErrorMessage; }
    void Seek(int64_t position);
    int64_t GetPosition() const;

    // The start time code plus `position`: material package, else file source package, else 00:00:00:00
    // at the edit rate's rounded base.
    Timecode GetTimecode(int64_t position) const;
    const HeaderMetadata& GetHeaderMetadata() const { return mHeaderMetadata; }
    File* GetFile() { return mFile.get(); }
    EssenceReader* GetEssenceReader() { return mEssenceReader.get(); }
    uint32_t GetBodySID() const { return mBodySID; }
    uint32_t GetIndexSID() const { return mIndexSID; }
    MXFTrackReader* FindTrackReaderByNumber(uint32_t track_number) const;

    // Set by the essence reader.
    void SetReadError(const std::string& message);
    void ClearReadError();

    // Reading is limited to [start, start + duration); `seek_start` moves the position to start.
    void SetReadLimits(int64_t start, int64_t duration, bool seek_start);
    int64_t GetReadStartPosition() const;
    int64_t GetReadDuration() const;
    int64_t GetOrigin() const { return mOrigin; }
    bool GetReadAllPartitions() const { return mReadAllPartitions; }
    WrappingType GetDefaultWrappingType() const { return mDefaultWrappingType; }
    // For essence readers that decide the wrapping themselves.
    void SetWrappingType(WrappingType wrapping) { mWrappingType = wrapping; }

protected:
    // The open sequence on an opened file; a replacement may change its steps.
    virtual OpenResult OpenInternal();
    // Makes the essence reader: a replacement may answer one that follows growing files its own way.
    virtual std::unique_ptr<EssenceReader> CreateEssenceReader(bool file_is_complete);
    // Reads the header metadata of a partition and makes the track readers; answers the open result.
    OpenResult ProcessMetadata(Partition& partition);
    void CreateTrackReaders();

    friend class EssenceReader;
    MXFFileFactory* mFileFactory = nullptr;
    std::unique_ptr<MXFFileFactory> mOwnedFileFactory;
    DefaultMXFPackageResolver mPackageResolver;
    bool mReadAllPartitions = true;
    WrappingType mDefaultWrappingType = WrappingType::Frame;
    WrappingType mWrappingType = WrappingType::Unknown;

    std::unique_ptr<File> mFile;
    HeaderMetadata mHeaderMetadata;
    std::vector<std::unique_ptr<MXFTrackReader>> mTrackReaders;
    std::unique_ptr<EssenceReader> mEssenceReader;
    UL mOPLabel;
    Rational mEditRate{25, 1};
    int64_t mDuration = -1;
    int64_t mOrigin = 0;
    uint32_t mBodySID = 0;
    uint32_t mIndexSID = 0;
    std::optional<TimecodeInfo> mStartTimecode;
    bool mReadError = false;
    std::string mReadErrorMessage;
};

}  // namespace mxfl
