#include "mxfl/Reader.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "mxfl/AES3.h"
#include "mxfl/Exceptions.h"
#include "mxfl/KLV.h"
#include "mxfl/Labels.h"
#include "mxfl/Log.h"

namespace mxfl {
namespace {

constexpr uint64_t kMaxElementSize = 256 * 1024 * 1024;
constexpr size_t kMaxElementsPerPackage = 1024;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Moves past the pack, fill, header metadata and index segments of a partition to its first essence KLV.
// Answers -1 when the partition holds no essence (yet).
int64_t FindEssenceStart(File& file, const Partition& partition) {
    file.seek(file.positionOf(partition));
    UL key;
    uint8_t length_size = 0;
    uint64_t length = 0;
    if (!file.readKL(&key, &length_size, &length))
        return -1;
    file.skip(length);
    for (;;) {
        const int64_t position = file.tell();
        if (!file.readKL(&key, &length_size, &length))
            return -1;
        if (IsEssenceElementKey(key) || IsSystemItemKey(key))
            return position;
        if (Partition::IsPartitionPackKey(key) || key.EqualsIgnoringVersion(keys::kRandomIndexPack))
            return -1;
        if (key.EqualsIgnoringVersion(keys::kPrimerPack) && partition.headerByteCount > 0) {
            file.seek(OffsetAfter(position, partition.headerByteCount));
            continue;
        }
        file.skip(length);
    }
}

}  // namespace

// ---- FrameBuffer and track reader ----

std::unique_ptr<Frame> FrameBuffer::PopFrame() {
    if (frames_.empty())
        return nullptr;
    std::unique_ptr<Frame> frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

MXFTrackReader::MXFTrackReader(MXFFileReader* reader, std::unique_ptr<MXFTrackInfo> info,
                               std::shared_ptr<FileDescriptor> descriptor)
    : reader_(reader), info_(std::move(info)), descriptor_(std::move(descriptor)) {}

int16_t MXFTrackReader::GetPrecharge(int64_t position, bool limit_to_available) const {
    if (info_->data_def != static_cast<int32_t>(TrackDataDef::Picture))
        return 0;
    EssenceReader* essence = reader_->GetEssenceReader();
    if (!essence)
        return 0;
    int64_t precharge = essence->GetPrecharge(position);
    if (limit_to_available && position + precharge < 0)
        precharge = -position;
    return static_cast<int16_t>(std::clamp<int64_t>(precharge, INT16_MIN, 0));
}

// ---- Essence chunk index ----

void EssenceChunkHelper::ExtractEssenceChunkIndex(File& file,
                                                  const std::vector<std::unique_ptr<Partition>>& partitions,
                                                  uint32_t body_sid, int64_t edit_unit_zero_size,
                                                  WrappingType* wrapping) {
    chunks_.clear();
    first_key_ = UL{};
    AppendChunks(file, partitions, 0, body_sid, edit_unit_zero_size, wrapping);
}

void EssenceChunkHelper::UpdateEssenceChunkIndex(File& file,
                                                 const std::vector<std::unique_ptr<Partition>>& partitions,
                                                 size_t first_partition, uint32_t body_sid,
                                                 int64_t edit_unit_zero_size, WrappingType* wrapping) {
    while (!chunks_.empty() && chunks_.back().partition_index >= first_partition)
        chunks_.pop_back();
    if (chunks_.empty())
        first_key_ = UL{};
    AppendChunks(file, partitions, first_partition, body_sid, edit_unit_zero_size, wrapping);
}

void EssenceChunkHelper::AppendChunks(File& file, const std::vector<std::unique_ptr<Partition>>& partitions,
                                      size_t first, uint32_t body_sid, int64_t edit_unit_zero_size,
                                      WrappingType* wrapping) {
    const int64_t file_size = file.size();
    for (size_t i = first; i < partitions.size(); ++i) {
        const Partition& partition = *partitions[i];
        if (partition.bodySID != body_sid || body_sid == 0)
            continue;
        const int64_t start = FindEssenceStart(file, partition);
        if (start < 0)
            continue;
        int64_t end = file_size;
        if (i + 1 < partitions.size())
            end = file.positionOf(*partitions[i + 1]);
        if (end <= start)
            continue;
        file.seek(start);
        UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        if (!file.readKL(&key, &length_size, &length))
            continue;
        const int64_t value_start = file.tell();
        if (first_key_.IsNull()) {
            first_key_ = key;
            if (*wrapping != WrappingType::Clip && edit_unit_zero_size > 0 &&
                length >= static_cast<uint64_t>(edit_unit_zero_size)) {
                if (*wrapping == WrappingType::Frame) {
                    MXFL_WARN(
                        "Essence labelled frame-wrapped holds an element of %llu bytes for edit units "
                        "of %lld bytes; reading it as clip-wrapped\n",
                        static_cast<unsigned long long>(length), static_cast<long long>(edit_unit_zero_size));
                }
                *wrapping = WrappingType::Clip;
            } else if (*wrapping == WrappingType::Unknown && edit_unit_zero_size > 0) {
                *wrapping = WrappingType::Frame;
            } else if (*wrapping == WrappingType::Unknown &&
                       length <= static_cast<uint64_t>(std::max<int64_t>(0, end - value_start))) {
                // Without an edit unit size, a second element with the first one's key means frames.
                const uint64_t first_length = length;
                file.skip(length);
                UL next;
                while (file.tell() < end && file.readKL(&next, &length_size, &length)) {
                    if (next == first_key_) {
                        *wrapping = WrappingType::Frame;
                        break;
                    }
                    if (!IsEssenceElementKey(next) && !IsSystemItemKey(next) && !IsFillKey(next))
                        break;
                    file.skip(length);
                }
                length = first_length;
            }
        }
        EssenceChunk chunk;
        chunk.partition_index = i;
        chunk.stream_offset = static_cast<int64_t>(partition.bodyOffset);
        if (*wrapping == WrappingType::Clip) {
            // The essence of a clip is its value; a value still being written ends where the file ends.
            chunk.file_position = value_start;
            chunk.size = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX / 2)),
                                           end - value_start);
        } else {
            chunk.file_position = start;
            chunk.size = end - start;
        }
        if (chunk.size <= 0)
            continue;
        if (partition.bodyOffset > static_cast<uint64_t>(INT64_MAX - chunk.size)) {
            // A chunk that would end beyond the largest stream offset cannot be mapped.
            continue;
        }
        if (!chunks_.empty() && chunk.stream_offset < chunks_.back().stream_offset + chunks_.back().size) {
            // Overlapping stream offsets cannot be mapped; keep what came before.
            continue;
        }
        chunks_.push_back(chunk);
    }
}

int64_t EssenceChunkHelper::GetEssenceDataSize() const {
    if (chunks_.empty())
        return 0;
    return chunks_.back().stream_offset + chunks_.back().size;
}

int64_t EssenceChunkHelper::GetFilePosition(int64_t stream_offset, int64_t* chunk_end) const {
    for (const EssenceChunk& chunk : chunks_) {
        if (stream_offset >= chunk.stream_offset && stream_offset < chunk.stream_offset + chunk.size) {
            *chunk_end = chunk.file_position + chunk.size;
            return chunk.file_position + (stream_offset - chunk.stream_offset);
        }
    }
    return -1;
}

// ---- Essence reader ----

EssenceReader::EssenceReader(MXFFileReader* file_reader, bool file_is_complete) : mFileReader(file_reader) {
    File& file = *mFileReader->GetFile();
    auto& partitions = file.getPartitions();
    mHaveFooter = !partitions.empty() && partitions.back()->isFooter();
    mFileIsComplete = file_is_complete && mHaveFooter;
    mLastFileSize = file.size();
    mMaxPartitionSize = ComputeMaxPartitionSize();
    RefreshIndex();
}

int64_t EssenceReader::ComputeMaxPartitionSize() const {
    int64_t largest = 0;
    for (const auto& partition : mFileReader->GetFile()->getPartitions()) {
        if (partition->isHeader() || partition->thisPartition <= partition->previousPartition)
            continue;
        largest =
            std::max(largest, static_cast<int64_t>(partition->thisPartition - partition->previousPartition));
    }
    return largest;
}

void EssenceReader::RefreshIndex() {
    File& file = *mFileReader->GetFile();
    mIndexTableHelper.Clear();
    if (mFileReader->GetIndexSID() != 0) {
        mIndexTableHelper.ExtractIndexTable(file, file.getPartitions(), mFileReader->GetIndexSID());
    }
    mEssenceChunkHelper.ExtractEssenceChunkIndex(file, file.getPartitions(), mFileReader->GetBodySID(),
                                                 mIndexTableHelper.GetEditUnitZeroSize(),
                                                 &mFileReader->mWrappingType);
    if (mFileReader->mWrappingType == WrappingType::Unknown)
        mFileReader->mWrappingType = mFileReader->GetDefaultWrappingType();
    const int64_t essence_size = mEssenceChunkHelper.GetEssenceDataSize();
    if (!mIndexTableHelper.IsComplete() && essence_size > 0) {
        if (mFileReader->GetIndexSID() != 0) {
            MXFL_WARN("Missing index table segments (IndexSID %u) for essence data with size %lld\n",
                      mFileReader->GetIndexSID(), static_cast<long long>(essence_size));
        }
        if (mFileReader->GetWrappingType() == WrappingType::Clip)
            IndexClipFromDescriptor();
    }
    mIndexTableHelper.SetEssenceDataSize(essence_size);
    mScannedPackages.clear();
    CountUnindexedPackages();
    mReadStartPosition = 0;
    mReadDuration = (mIndexTableHelper.IsComplete() || mScannedDuration >= 0) && mHaveFooter
                        ? GetIndexedDuration()
                        : INT64_MAX;
}

void EssenceReader::IndexClipFromDescriptor() {
    // Clip-wrapped sound has a constant edit unit size without an index: one sample of all channels.
    MXFTrackReader* track =
        mFileReader->FindTrackReaderByNumber(TrackNumberOfKey(mEssenceChunkHelper.GetFirstElementKey()));
    if (!track && mFileReader->GetNumTrackReaders() == 1)
        track = mFileReader->GetTrackReader(0);
    const auto* sound = track ? dynamic_cast<const MXFSoundTrackInfo*>(track->GetTrackInfo()) : nullptr;
    if (!sound || sound->block_align == 0 || !sound->sampling_rate.IsValid()) {
        MXFL_WARN("Failed to set a constant edit unit size for clip wrapped essence data\n");
        return;
    }
    IndexTableSegment segment;
    segment.indexEditRate = sound->sampling_rate;
    segment.editUnitByteCount = sound->block_align;
    segment.indexSID = mFileReader->GetIndexSID();
    segment.bodySID = mFileReader->GetBodySID();
    mIndexTableHelper.AddSegment(std::move(segment));
}

bool EssenceReader::IndexCountsSamples() const {
    const Rational index_rate = mIndexTableHelper.GetEditRate();
    const Rational file_rate = mFileReader->GetEditRate();
    return mFileReader->GetWrappingType() == WrappingType::Clip && index_rate.IsValid() &&
           file_rate.IsValid() && !(index_rate == file_rate);
}

int64_t EssenceReader::IndexUnitOf(int64_t position) const {
    if (!IndexCountsSamples())
        return position;
    const Rational index_rate = mIndexTableHelper.GetEditRate();
    const Rational file_rate = mFileReader->GetEditRate();
    __extension__ using Wide = __int128;
    return static_cast<int64_t>(Wide{position} * index_rate.numerator * file_rate.denominator /
                                (Wide{index_rate.denominator} * file_rate.numerator));
}

int64_t EssenceReader::GetIndexedDuration() const {
    const int64_t duration = mIndexTableHelper.GetDuration();
    if (!IndexCountsSamples())
        return std::max(duration, mScannedDuration);
    // Whole file edit units: the largest n whose samples all lie in the index.
    int64_t units = 0;
    const Rational index_rate = mIndexTableHelper.GetEditRate();
    const Rational file_rate = mFileReader->GetEditRate();
    __extension__ using Wide = __int128;
    units = static_cast<int64_t>(Wide{duration} * index_rate.denominator * file_rate.numerator /
                                 (Wide{index_rate.numerator} * file_rate.denominator));
    while (units > 0 && IndexUnitOf(units) > duration)
        --units;
    return units;
}

void EssenceReader::SetReadLimits(int64_t start, int64_t duration) {
    mReadStartPosition = start;
    mReadDuration = duration;
}

int64_t EssenceReader::GetReadLimit() const {
    if (mReadDuration == INT64_MAX || mReadStartPosition > INT64_MAX - mReadDuration)
        return INT64_MAX;
    return mReadStartPosition + mReadDuration;
}

void EssenceReader::UpdateFileSize() {
    if (mHaveFooter)
        return;
    File& file = *mFileReader->GetFile();
    const int64_t size = file.size();
    // Nothing new to find while the file keeps its size, however the last read ended.
    if (size == mLastFileSize)
        return;
    LogSilencer silence;
    auto old_partitions = file.takePartitions();
    try {
        // Start again from a fresh copy of the header pack; the old list stays intact for a restore.
        std::vector<std::unique_ptr<Partition>> fresh;
        fresh.push_back(std::make_unique<Partition>(*old_partitions.front()));
        file.setPartitions(std::move(fresh));
        file.readPartitions(mIndexTableHelper.GetConstantEditUnitSize() != 0, 4 * mMaxPartitionSize / 3);
        if (file.getPartitions().size() < old_partitions.size())
            throw MXFException("partitions disappeared");
        mHaveFooter = file.getPartitions().back()->isFooter();
        mFileIsComplete = mFileIsComplete || mHaveFooter;
        mMaxPartitionSize = ComputeMaxPartitionSize();
        RefreshIndex();
        mLastFileSize = size;
        mTryCnt = 0;
        mForceUpdate = false;
        mFileReader->UpdateDuration();
    } catch (const std::exception& error) {
        file.setPartitions(std::move(old_partitions));
        ClearPendingKL();
        mForceUpdate = true;
    }
}

bool EssenceReader::SeekContentPackage(int64_t file_position) {
    try {
        mFileReader->GetFile()->seek(file_position);
    } catch (const MXFException&) {
        ClearPendingKL();
        return false;
    }
    mContentPackagePosition = file_position;
    return true;
}

bool EssenceReader::ReadKL(UL* key, uint8_t* length_size, uint64_t* length) {
    if (mFileReader->GetFile()->readKL(key, length_size, length))
        return true;
    ClearPendingKL();
    return false;
}

bool EssenceReader::ReadEditUnit(int64_t position) {
    if (mFileReader->GetWrappingType() == WrappingType::Clip)
        return ReadClipWrapped(position);
    return ReadFrameWrapped(position);
}

bool EssenceReader::ReadClipWrapped(int64_t position) {
    const int64_t first = IndexUnitOf(position);
    const int64_t last = IndexUnitOf(position + 1);  // exclusive
    const int64_t index_duration = mIndexTableHelper.GetDuration();
    if (first >= index_duration || last <= first)
        return false;
    EditUnitInfo unit;
    if (!mIndexTableHelper.GetEditUnit(first, &unit))
        return false;
    int64_t end_offset = mEssenceChunkHelper.GetEssenceDataSize();
    EditUnitInfo next;
    if (last < index_duration && mIndexTableHelper.GetEditUnit(last, &next))
        end_offset = next.streamOffset;
    else if (unit.size > 0 && last == first + 1)
        end_offset = unit.streamOffset + unit.size;
    File& file = *mFileReader->GetFile();
    int64_t chunk_end = 0;
    const int64_t file_position = mEssenceChunkHelper.GetFilePosition(unit.streamOffset, &chunk_end);
    const int64_t size = end_offset - unit.streamOffset;
    if (file_position < 0 || size <= 0 || static_cast<uint64_t>(size) > kMaxElementSize ||
        file_position + size > chunk_end || file_position + size > file.size()) {
        if (mHaveFooter)
            mFileReader->SetReadError("edit unit " + std::to_string(position) + " is outside the clip");
        return false;
    }
    MXFTrackReader* track =
        mFileReader->FindTrackReaderByNumber(TrackNumberOfKey(mEssenceChunkHelper.GetFirstElementKey()));
    if (!track && mFileReader->GetNumTrackReaders() == 1)
        track = mFileReader->GetTrackReader(0);
    if (!track || !track->IsEnabled())
        return true;
    if (!SeekContentPackage(file_position))
        return false;
    auto frame = std::make_unique<Frame>();
    frame->edit_rate = mFileReader->GetEditRate();
    frame->position = position;
    frame->file_position = file_position;
    frame->data.resize(static_cast<size_t>(size));
    file.readExact(frame->data.data(), static_cast<uint64_t>(size));
    const MXFTrackInfo* info = track->GetTrackInfo();
    if (info->data_def == static_cast<int32_t>(TrackDataDef::Sound)) {
        const auto* sound = static_cast<const MXFSoundTrackInfo*>(info);
        frame->num_samples = sound->block_align > 0 ? frame->GetSize() / sound->block_align : 0;
    } else {
        frame->num_samples = 1;
    }
    track->GetFrameBuffer()->Push(std::move(frame));
    return true;
}

bool EssenceReader::ReadFrameWrapped(int64_t position) {
    EditUnitInfo unit;
    File& file = *mFileReader->GetFile();
    int64_t file_position = -1;
    int64_t chunk_end = 0;
    bool indexed = mIndexTableHelper.GetEditUnit(position, &unit);
    if (indexed) {
        file_position = mEssenceChunkHelper.GetFilePosition(unit.streamOffset, &chunk_end);
        if (file_position < 0) {
            if (mHaveFooter)
                mFileReader->SetReadError("edit unit " + std::to_string(position) +
                                          " is outside the essence");
            return false;
        }
    } else {
        // Not in the index (none, a dropped segment, or essence the index has not reached yet): the content
        // packages themselves say where the unit lies.
        PackageSpan span;
        try {
            if (!ScanForPackage(position, &span))
                return false;
        } catch (const MXFException&) {
            ClearPendingKL();
            return false;
        }
        file_position = span.file_position;
        chunk_end = span.end;
        unit.size = span.end - span.file_position;
    }
    const int64_t file_size = file.size();
    // The last indexed unit of a partition may be sized up to the end of all essence: its chunk bounds it.
    // (file_position lies inside its chunk, so the comparison below cannot overflow where the sum could.)
    const int64_t end = unit.size > 0
                            ? (unit.size < chunk_end - file_position ? file_position + unit.size : chunk_end)
                            : std::min(chunk_end, file_size);
    if (end > file_size) {
        if (mHaveFooter)
            mFileReader->SetReadError("content package runs past the end of the file");
        return false;
    }
    // The whole unit is in the file from here on: what cannot be read in it is damage, not data to come.
    const bool whole = unit.size > 0;
    std::vector<std::pair<MXFTrackReader*, std::unique_ptr<Frame>>> frames;
    // The elements read whole before the damage are delivered; the tracks left without one get a stand-in.
    const auto damaged = [&](const std::string& what) {
        mUnitDamaged = true;
        mDamage = what + " at file position " + std::to_string(file.tell());
        mDamagedUnitTracks.clear();
        for (auto& [track, frame] : frames) {
            mDamagedUnitTracks.push_back(track);
            track->GetFrameBuffer()->Push(std::move(frame));
        }
        return false;
    };
    if (!SeekContentPackage(file_position))
        return false;
    UL first_key;
    size_t elements = 0;
    while (file.tell() < end) {
        const int64_t klv_position = file.tell();
        UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        bool have_kl = false;
        try {
            have_kl = ReadKL(&key, &length_size, &length);
        } catch (const MXFException& error) {
            if (whole)
                return damaged(error.what());
            throw;
        }
        if (!have_kl) {
            if (whole)
                return damaged("content package cut short");
            if (frames.empty())
                return false;
            break;
        }
        const int64_t value_end =
            file.tell() + static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX / 2));
        if (length > kMaxElementSize || value_end > file_size) {
            if (whole)
                return damaged("essence element runs past its content package");
            if (mHaveFooter)
                mFileReader->SetReadError("essence element runs past the end of the file");
            return false;
        }
        const bool essence = IsEssenceElementKey(key) || IsSystemItemKey(key);
        if (elements > 0 && key == first_key)
            break;  // a package holds its first element once: this is the next package
        if (!whole && !essence)
            break;  // without a known size, the package ends where anything else starts

        if (whole && essence && value_end > end && IsEssenceElementKey(key)) {
            // An element that claims more than its package: what the package holds of it is its picture
            // or sound as far as it goes, for the decoder to make the best of.
            MXFTrackReader* track = mFileReader->FindTrackReaderByNumber(TrackNumberOfKey(key));
            if (track && track->IsEnabled() && end > file.tell() &&
                track->GetTrackInfo()->data_def == static_cast<int32_t>(TrackDataDef::Picture)) {
                auto frame = std::make_unique<Frame>();
                frame->edit_rate = mFileReader->GetEditRate();
                frame->position = position;
                frame->file_position = klv_position;
                frame->data.resize(static_cast<size_t>(end - file.tell()));
                file.readExact(frame->data.data(), frame->data.size());
                frame->num_samples = 1;
                frames.emplace_back(track, std::move(frame));
            }
            return damaged("essence element runs past its content package");
        }
        if (whole && (value_end > end || (!essence && !IsFillKey(key))))
            return damaged("no essence element where the index places one");
        if (essence && ++elements == 1)
            first_key = key;
        if (elements > kMaxElementsPerPackage) {
            mFileReader->SetReadError("too many elements in a content package");
            return false;
        }
        MXFTrackReader* track =
            IsEssenceElementKey(key) ? mFileReader->FindTrackReaderByNumber(TrackNumberOfKey(key)) : nullptr;
        if (track && track->IsEnabled()) {
            auto frame = std::make_unique<Frame>();
            frame->edit_rate = mFileReader->GetEditRate();
            frame->position = position;
            frame->file_position = klv_position;
            frame->data.resize(length);
            file.readExact(frame->data.data(), length);
            const MXFTrackInfo* info = track->GetTrackInfo();
            if (info->data_def == static_cast<int32_t>(TrackDataDef::Sound)) {
                const auto* sound = static_cast<const MXFSoundTrackInfo*>(info);
                if (info->essence_type == D10_AES3_PCM) {
                    frame->num_samples = GetAES3SampleCount(frame->GetBytes(), frame->GetSize());
                    // An element whose header does not count what it holds is damaged: the unit's
                    // silence keeps the sound after it with its pictures.
                    if (!IsWholeAES3Element(frame->GetBytes(), frame->GetSize())) {
                        MXFL_WARN("Replaced the damaged AES3 sound of edit unit %lld with silence\n",
                                  static_cast<long long>(position));
                        if (!FillWithSilence(sound, position, *frame))
                            frame->num_samples = 0;
                    }
                } else {
                    frame->num_samples = sound->block_align > 0 ? frame->GetSize() / sound->block_align : 0;
                }
            } else {
                frame->num_samples = 1;
            }
            frames.emplace_back(track, std::move(frame));
        } else {
            file.skip(length);
        }
    }
    if (whole && elements == 0)
        return damaged("content package without essence");
    for (auto& [track, frame] : frames)
        track->GetFrameBuffer()->Push(std::move(frame));
    return true;
}

bool EssenceReader::ScanPackage(int64_t file_position, PackageSpan* span) {
    File& file = *mFileReader->GetFile();
    const UL& first_key = mEssenceChunkHelper.GetFirstElementKey();
    if (first_key.IsNull())
        return false;
    const int64_t file_size = file.size();
    int64_t position = file_position;
    size_t elements = 0;
    for (;;) {
        UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        bool have_kl = false;
        if (position < file_size) {
            file.seek(position);
            have_kl = file.readKL(&key, &length_size, &length);
        }
        if (!have_kl) {
            // Nothing follows yet: the package is known to be whole only once the file is finished.
            if ((!mHaveFooter && !mNoMoreData) || elements == 0)
                return false;
            break;
        }
        if (elements == 0 && !(key == first_key))
            return false;
        const bool essence = IsEssenceElementKey(key) || IsSystemItemKey(key);
        if (elements > 0 && (key == first_key || (!essence && !IsFillKey(key))))
            break;
        const int64_t value_end = OffsetAfter(file.tell(), length);
        if (value_end > file_size)
            return false;
        if (essence && ++elements > kMaxElementsPerPackage)
            throw MXFException("too many elements in a content package");
        position = value_end;
    }
    span->file_position = file_position;
    span->end = position;
    return true;
}

int64_t EssenceReader::NextPackageStart(int64_t file_position) {
    File& file = *mFileReader->GetFile();
    const UL& first_key = mEssenceChunkHelper.GetFirstElementKey();
    const int64_t file_size = file.size();
    int64_t position = file_position;
    while (position < file_size) {
        file.seek(position);
        UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        if (!file.readKL(&key, &length_size, &length))
            return -1;
        if (key == first_key)
            return position;
        if (key.EqualsIgnoringVersion(keys::kRandomIndexPack))
            return -1;
        // Partition packs, index segments, fill and header metadata between packages are stepped over.
        position = OffsetAfter(file.tell(), length);
    }
    return -1;
}

bool EssenceReader::ScanForPackage(int64_t position, PackageSpan* span) {
    if (position < 0)
        return false;
    if (auto found = mScannedPackages.find(position); found != mScannedPackages.end()) {
        *span = found->second;
        return true;
    }
    // The nearest package known before the wanted one: scanned earlier, or indexed.
    int64_t known = -1;
    int64_t known_start = -1;
    if (auto after = mScannedPackages.upper_bound(position); after != mScannedPackages.begin()) {
        --after;
        known = after->first;
        known_start = after->second.file_position;
    }
    const int64_t indexed = mIndexTableHelper.LastIndexedBefore(position);
    EditUnitInfo unit;
    if (indexed > known && mIndexTableHelper.GetEditUnit(indexed, &unit)) {
        int64_t chunk_end = 0;
        const int64_t file_position = mEssenceChunkHelper.GetFilePosition(unit.streamOffset, &chunk_end);
        if (file_position >= 0) {
            known = indexed;
            known_start = file_position;
        }
    }
    if (known < 0) {
        if (mEssenceChunkHelper.Chunks().empty())
            return false;
        known = 0;
        known_start = mEssenceChunkHelper.Chunks().front().file_position;
    }
    PackageSpan current;
    for (int64_t at = known;; ++at) {
        if (!ScanPackage(known_start, &current))
            return false;
        mScannedPackages[at] = current;
        if (at == position)
            break;
        known_start = NextPackageStart(current.end);
        if (known_start < 0)
            return false;
    }
    *span = current;
    return true;
}

void EssenceReader::CountUnindexedPackages() {
    mScannedDuration = -1;
    if (!mHaveFooter || mFileReader->GetWrappingType() != WrappingType::Frame)
        return;
    const bool index_usable =
        mIndexTableHelper.IsComplete() && mIndexTableHelper.GetDroppedSegmentCount() == 0;
    if (index_usable || mEssenceChunkHelper.Chunks().empty())
        return;
    int64_t count = mIndexTableHelper.GetDuration();
    PackageSpan span;
    try {
        while (ScanForPackage(count, &span))
            ++count;
    } catch (const MXFException& error) {
        MXFL_WARN("Walking the content packages stopped at edit unit %lld: %s\n",
                  static_cast<long long>(count), error.what());
    }
    MXFL_WARN("Index table %s; %lld edit units found by their content packages\n",
              mIndexTableHelper.IsComplete() ? "lacks segments" : "missing", static_cast<long long>(count));
    mScannedDuration = count;
}

int64_t EssenceReader::SamplesOfUnit(const MXFSoundTrackInfo* sound, int64_t position) const {
    const Rational rate = mFileReader->GetEditRate();
    if (!rate.IsValid() || !sound->sampling_rate.IsValid())
        return 0;
    // The samples of the unit as the cadence of the file places them (1602, 1601, ... at 29.97).
    __extension__ typedef __int128 Wide;
    const auto samples_at = [&](int64_t unit) {
        const Wide scaled = static_cast<Wide>(unit) * sound->sampling_rate.numerator * rate.denominator;
        const Wide divisor = static_cast<Wide>(sound->sampling_rate.denominator) * rate.numerator;
        return static_cast<int64_t>((2 * scaled + divisor) / (2 * divisor));
    };
    return samples_at(position + 1) - samples_at(position);
}

bool EssenceReader::FillWithSilence(const MXFSoundTrackInfo* sound, int64_t position, Frame& frame) const {
    const int64_t samples = SamplesOfUnit(sound, position);
    if (sound->essence_type == D10_AES3_PCM) {
        // D10 sound goes on as an AES3 element, whatever the track's PCM would be.
        if (samples <= 0 || samples > 0xffff || sound->channel_count == 0 ||
            sound->channel_count > kAES3ChannelSlots)
            return false;
        frame.data = MakeSilentAES3(static_cast<uint32_t>(samples), sound->channel_count);
    } else {
        if (samples <= 0 || sound->block_align == 0 ||
            static_cast<uint64_t>(samples) * sound->block_align > kMaxElementSize)
            return false;
        frame.data.assign(static_cast<size_t>(samples) * sound->block_align, 0);
    }
    frame.num_samples = static_cast<uint32_t>(samples);
    return true;
}

void EssenceReader::PushStandInFrames(int64_t position) {
    const Rational rate = mFileReader->GetEditRate();
    for (size_t i = 0; i < mFileReader->GetNumTrackReaders(); ++i) {
        MXFTrackReader* track = mFileReader->GetTrackReader(i);
        if (!track->IsEnabled() || std::find(mDamagedUnitTracks.begin(), mDamagedUnitTracks.end(), track) !=
                                       mDamagedUnitTracks.end())
            continue;
        const MXFTrackInfo* info = track->GetTrackInfo();
        auto frame = std::make_unique<Frame>();
        frame->edit_rate = rate;
        frame->position = position;
        if (info->data_def == static_cast<int32_t>(TrackDataDef::Sound)) {
            if (!FillWithSilence(static_cast<const MXFSoundTrackInfo*>(info), position, *frame))
                continue;
        } else if (info->data_def == static_cast<int32_t>(TrackDataDef::Picture)) {
            frame->num_samples = 1;
        } else {
            continue;
        }
        track->GetFrameBuffer()->Push(std::move(frame));
    }
}

uint32_t EssenceReader::Read(uint32_t num_samples) {
    UpdateFileSize();
    std::unique_ptr<LogSilencer> silence;
    if (!mHaveFooter)
        silence = std::make_unique<LogSilencer>();
    uint32_t done = 0;
    const int64_t limit = GetReadLimit();
    while (done < num_samples && mPosition >= mReadStartPosition && mPosition < limit) {
        mUnitDamaged = false;
        mDamagedUnitTracks.clear();
        if (!ReadEditUnit(mPosition)) {
            if (!mUnitDamaged)
                break;
            // One damaged unit does not end the file: the units after it are read as usual.
            MXFL_WARN("Replaced damaged edit unit %lld: %s\n", static_cast<long long>(mPosition),
                      mDamage.c_str());
            PushStandInFrames(mPosition);
            ++mPosition;
            ++done;
            continue;
        }
        ++mPosition;
        ++done;
    }
    mForceUpdate = done < num_samples;
    return done;
}

// ---- File reader ----

const char* MXFFileReader::ResultToString(int result) {
    static const char* const kTexts[] = {"success",
                                         "could not open file",
                                         "invalid or not an MXF file",
                                         "not supported",
                                         "header metadata not found",
                                         "invalid header metadata",
                                         "no essence available",
                                         "no essence index table",
                                         "incomplete index table",
                                         "general error"};
    if (result < 0 || result > MXF_RESULT_FAIL)
        return "unknown error";
    return kTexts[result];
}

MXFFileReader::MXFFileReader() : mOwnedFileFactory(std::make_unique<DefaultMXFFileFactory>()) {
    mFileFactory = mOwnedFileFactory.get();
}

MXFFileReader::~MXFFileReader() = default;

void MXFFileReader::SetFileFactory(MXFFileFactory* factory, bool take_ownership) {
    mOwnedFileFactory.reset(take_ownership ? factory : nullptr);
    mFileFactory = factory;
}

MXFFileReader::OpenResult MXFFileReader::Open(const std::string& filename, int /*flags*/) {
    const auto start = std::chrono::steady_clock::now();
    MXFL_DEBUG("MXFFileReader::Open() start\n");
    std::unique_ptr<File> file;
    try {
        if (!mFileFactory)
            throw BMXException("no file factory");
        file = mFileFactory->OpenRead(filename);
        MXFL_DEBUG("MXFFileReader OpenRead() took %f seconds\n", SecondsSince(start));
    } catch (const std::exception& error) {
        MXFL_ERROR("MXFFileReader::Open(FAILED) took %f seconds\n", SecondsSince(start));
        MXFL_ERROR("%s\n", error.what());
        return MXF_RESULT_OPEN_FAIL;
    }
    const OpenResult result = Open(std::move(file));
    MXFL_DEBUG("MXFFileReader::Open(%s) took %f seconds\n",
               result == MXF_RESULT_SUCCESS ? "succeeded" : "failed", SecondsSince(start));
    return result;
}

MXFFileReader::OpenResult MXFFileReader::Open(std::unique_ptr<File> file) {
    mFile = std::move(file);
    mTrackReaders.clear();
    mEssenceReader.reset();
    try {
        return OpenInternal();
    } catch (const std::exception& error) {
        MXFL_ERROR("Failed to open MXF file: %s\n", error.what());
        mTrackReaders.clear();
        mEssenceReader.reset();
        return MXF_RESULT_FAIL;
    }
}

MXFFileReader::OpenResult MXFFileReader::OpenInternal() {
    Partition* header = nullptr;
    try {
        header = &mFile->readHeaderPartition();
    } catch (const MXFException& error) {
        MXFL_ERROR("%s\n", error.what());
        return MXF_RESULT_INVALID_FILE;
    }
    mOPLabel = header->operationalPattern;
    mWrappingType = WrappingType::Unknown;
    for (const UL& label : header->essenceContainers) {
        const WrappingType named = WrappingOfContainer(label);
        if (named != WrappingType::Unknown) {
            mWrappingType = named;
            break;
        }
    }
    mDefaultWrappingType = OperationalPatternCode(mOPLabel) == 1 ? WrappingType::Clip : WrappingType::Frame;

    bool complete_list = false;
    if (mReadAllPartitions && mFile->isSeekable()) {
        bool constant_edit_unit_size = false;
        {
            IndexTableHelper probe;
            try {
                constant_edit_unit_size = probe.ReadPartitionIndex(*mFile, *header, header->indexSID) &&
                                          probe.GetConstantEditUnitSize() != 0;
            } catch (const MXFException&) {
            }
        }
        complete_list = mFile->readPartitions(constant_edit_unit_size, 0);
        if (!complete_list &&
            (mFile->getPartitions().front()->isClosed() || mFile->getPartitions().front()->footerPartition)) {
            MXFL_WARN("Failed to read all partitions. File may be incomplete or invalid\n");
        }
    }
    auto& partitions = mFile->getPartitions();
    Partition* metadata_partition = partitions.front().get();
    if (complete_list) {
        for (const auto& partition : partitions) {
            if (partition->headerByteCount != 0)
                metadata_partition = partition.get();
        }
    }
    const OpenResult metadata = ProcessMetadata(*metadata_partition);
    if (metadata != MXF_RESULT_SUCCESS)
        return metadata;

    mEssenceReader = CreateEssenceReader(complete_list);
    const int64_t index_duration = mEssenceReader->GetIndexedDuration();
    if (mDuration < 0 && index_duration > 0)
        mDuration = index_duration;
    if (mEssenceReader->HaveFooter() && !mEssenceReader->GetIndexTableHelper().IsComplete() &&
        mEssenceReader->GetScannedDuration() <= 0) {
        return MXF_RESULT_NO_ESSENCE_INDEX;
    }
    if (mEssenceReader->HaveFooter() && index_duration < mDuration) {
        MXFL_WARN("Essence index duration %lld is less than track duration %lld\n",
                  static_cast<long long>(index_duration), static_cast<long long>(mDuration));
        mDuration = index_duration;
    }
    for (auto& track : mTrackReaders) {
        if (!IsGrowing())
            track->GetTrackInfo()->duration = mDuration;
    }
    return MXF_RESULT_SUCCESS;
}

std::unique_ptr<EssenceReader> MXFFileReader::CreateEssenceReader(bool file_is_complete) {
    return std::make_unique<EssenceReader>(this, file_is_complete);
}

MXFFileReader::OpenResult MXFFileReader::ProcessMetadata(Partition& partition) {
    if (partition.headerByteCount == 0)
        return MXF_RESULT_NO_HEADER_METADATA;
    try {
        mFile->seek(mFile->positionOf(partition));
        UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        if (!mFile->readKL(&key, &length_size, &length))
            return MXF_RESULT_NO_HEADER_METADATA;
        mFile->skip(length);
        mHeaderMetadata = HeaderMetadata{};
        mHeaderMetadata.Read(*mFile, partition.headerByteCount);
        mHeaderMetadata.BuildModel();
    } catch (const MXFException& error) {
        MXFL_ERROR("Invalid header metadata: %s\n", error.what());
        return MXF_RESULT_INVALID_HEADER_METADATA;
    }
    if (!mHeaderMetadata.operationalPattern.IsNull())
        mOPLabel = mHeaderMetadata.operationalPattern;
    CreateTrackReaders();
    if (mTrackReaders.empty())
        return MXF_RESULT_NO_ESSENCE;
    return MXF_RESULT_SUCCESS;
}

void MXFFileReader::SetReadLimits(int64_t start, int64_t duration, bool seek_start) {
    if (!mEssenceReader)
        throw BMXException("reader is not open");
    mEssenceReader->SetReadLimits(start, duration);
    if (seek_start)
        Seek(std::max<int64_t>(start, 0));
}

int64_t MXFFileReader::GetReadStartPosition() const {
    return mEssenceReader ? mEssenceReader->GetReadStartPosition() : 0;
}

int64_t MXFFileReader::GetReadDuration() const {
    return mEssenceReader ? mEssenceReader->GetReadDuration() : -1;
}

void MXFFileReader::CreateTrackReaders() {
    const PackageModel* material = nullptr;
    const PackageModel* file_package = nullptr;
    for (const PackageModel& package : mHeaderMetadata.packages) {
        if (package.isMaterial && !material)
            material = &package;
    }
    for (const EssenceContainerDataModel& ecd : mHeaderMetadata.essenceContainerData) {
        if (const PackageModel* linked = mHeaderMetadata.FindPackage(ecd.linkedPackageUID)) {
            file_package = linked;
            mBodySID = ecd.bodySID;
            mIndexSID = ecd.indexSID;
            break;
        }
    }
    if (!file_package) {
        for (const PackageModel& package : mHeaderMetadata.packages) {
            if (!package.isMaterial && package.descriptor) {
                file_package = &package;
                break;
            }
        }
    }
    if (!file_package)
        return;
    // Without an EssenceContainerData set, take the stream ids from the partitions.
    for (const auto& partition : mFile->getPartitions()) {
        if (mBodySID == 0 && partition->bodySID != 0)
            mBodySID = partition->bodySID;
        if (mIndexSID == 0 && partition->indexSID != 0)
            mIndexSID = partition->indexSID;
    }

    // The descriptor of a file package track: the sub-descriptor linked to it, else the only descriptor.
    auto descriptor_for = [&](uint32_t track_id, DataDefKind kind) -> std::shared_ptr<FileDescriptor> {
        auto* multiple = dynamic_cast<MultipleDescriptor*>(file_package->descriptor.get());
        if (!multiple)
            return file_package->descriptor;
        for (const auto& sub : multiple->subDescriptors) {
            if (sub->linkedTrackID && *sub->linkedTrackID == track_id)
                return sub;
        }
        for (const auto& sub : multiple->subDescriptors) {
            const bool picture = dynamic_cast<GenericPictureEssenceDescriptor*>(sub.get()) != nullptr;
            const bool sound = dynamic_cast<GenericSoundEssenceDescriptor*>(sub.get()) != nullptr;
            if (!sub->linkedTrackID &&
                ((kind == DataDefKind::Picture && picture) || (kind == DataDefKind::Sound && sound))) {
                return sub;
            }
        }
        return nullptr;
    };

    // Stream order: the material package's tracks (or the file package's when there is no material package).
    struct Pair {
        const TrackModel* material_track;
        const TrackModel* file_track;
    };
    std::vector<Pair> pairs;
    if (material) {
        for (const TrackModel& track : material->tracks) {
            if (track.kind != DataDefKind::Picture && track.kind != DataDefKind::Sound &&
                track.kind != DataDefKind::Data)
                continue;
            if (!track.hasSourceClip || !(track.sourcePackageID == file_package->packageUID))
                continue;
            if (const TrackModel* file_track = file_package->FindTrack(track.sourceTrackID)) {
                pairs.push_back({&track, file_track});
            }
        }
    }
    if (pairs.empty()) {
        for (const TrackModel& track : file_package->tracks) {
            if (track.kind == DataDefKind::Picture || track.kind == DataDefKind::Sound ||
                track.kind == DataDefKind::Data) {
                pairs.push_back({&track, &track});
            }
        }
    }

    bool have_rate = false;
    int64_t duration = -1;
    for (const Pair& pair : pairs) {
        std::shared_ptr<FileDescriptor> descriptor =
            descriptor_for(pair.file_track->trackID, pair.file_track->kind);
        std::unique_ptr<MXFTrackInfo> info;
        if (pair.file_track->kind == DataDefKind::Picture) {
            auto picture = std::make_unique<MXFPictureTrackInfo>();
            picture->data_def = static_cast<int32_t>(TrackDataDef::Picture);
            if (const auto* pic = dynamic_cast<const GenericPictureEssenceDescriptor*>(descriptor.get())) {
                picture->frame_layout = pic->frameLayout;
                picture->stored_width = pic->storedWidth;
                picture->stored_height = pic->storedHeight;
                picture->display_width = pic->displayWidth;
                picture->display_height = pic->displayHeight;
                picture->display_x_offset = pic->displayXOffset;
                picture->display_y_offset = pic->displayYOffset;
                picture->aspect_ratio = pic->aspectRatio;
                picture->picture_essence_coding = pic->pictureEssenceCoding;
                if (const auto* cdci = dynamic_cast<const CDCIEssenceDescriptor*>(pic)) {
                    picture->component_depth = cdci->componentDepth;
                    picture->horiz_subsampling = cdci->horizontalSubsampling;
                    picture->vert_subsampling = cdci->verticalSubsampling;
                }
            }
            info = std::move(picture);
        } else if (pair.file_track->kind == DataDefKind::Sound) {
            auto sound = std::make_unique<MXFSoundTrackInfo>();
            sound->data_def = static_cast<int32_t>(TrackDataDef::Sound);
            if (const auto* snd = dynamic_cast<const GenericSoundEssenceDescriptor*>(descriptor.get())) {
                sound->sampling_rate = snd->audioSamplingRate;
                sound->bits_per_sample = snd->quantizationBits;
                sound->channel_count = snd->channelCount;
                if (const auto* wave = dynamic_cast<const WaveAudioDescriptor*>(snd))
                    sound->block_align = wave->blockAlign;
                if (sound->block_align == 0)
                    sound->block_align = sound->channel_count * ((sound->bits_per_sample + 7) / 8);
            }
            info = std::move(sound);
        } else {
            info = std::make_unique<MXFDataTrackInfo>();
            info->data_def = static_cast<int32_t>(TrackDataDef::Data);
        }
        info->essence_type = descriptor ? DetectEssenceType(*descriptor) : UNKNOWN_ESSENCE_TYPE;
        info->edit_rate = pair.material_track->editRate;
        info->material_track_id = pair.material_track->trackID;
        info->file_track_id = pair.file_track->trackID;
        info->file_track_number = pair.file_track->trackNumber;
        if (descriptor)
            info->essence_container_label = descriptor->essenceContainer;
        info->duration = pair.material_track->duration;
        if (!have_rate && info->data_def == static_cast<int32_t>(TrackDataDef::Picture)) {
            mEditRate = info->edit_rate;
            mOrigin = pair.file_track->origin;
            have_rate = true;
        }
        if (info->duration >= 0 && (duration < 0 || info->duration < duration))
            duration = info->duration;
        mTrackReaders.push_back(
            std::make_unique<MXFTrackReader>(this, std::move(info), std::move(descriptor)));
    }
    if (!have_rate && !mTrackReaders.empty())
        mEditRate = mTrackReaders.front()->GetTrackInfo()->edit_rate;
    if (!mEditRate.IsValid()) {
        MXFL_WARN("Invalid edit rate %d/%d; using 25/1\n", mEditRate.numerator, mEditRate.denominator);
        mEditRate = {25, 1};
    }
    for (auto& track : mTrackReaders) {
        // Sound tracks of frame-wrapped files are read per edit unit of the file.
        if (!track->GetTrackInfo()->edit_rate.IsValid())
            track->GetTrackInfo()->edit_rate = mEditRate;
    }
    mDuration = duration;

    const auto find_timecode = [](const PackageModel* package) -> std::optional<TimecodeInfo> {
        if (!package)
            return std::nullopt;
        for (const TrackModel& track : package->tracks) {
            if (track.timecode && track.timecode->roundedBase > 0)
                return track.timecode;
        }
        return std::nullopt;
    };
    mStartTimecode = find_timecode(material);
    if (!mStartTimecode)
        mStartTimecode = find_timecode(file_package);
    // Then the physical source package the file package came from, when this file holds it.
    for (const TrackModel& track : file_package->tracks) {
        if (mStartTimecode)
            break;
        if (!track.hasSourceClip || track.sourcePackageID.IsNull())
            continue;
        const PackageModel* physical = mHeaderMetadata.FindPackage(track.sourcePackageID);
        if (physical && physical != file_package && physical != material) {
            mStartTimecode = find_timecode(physical);
            if (mStartTimecode) {
                // The physical package's time code counts from where the file's essence starts in it.
                mStartTimecode->start =
                    AddTimecodeFrames(mStartTimecode->start, track.startPosition, mStartTimecode->roundedBase,
                                      mStartTimecode->dropFrame);
            }
        }
    }
}

bool MXFFileReader::IsComplete() const {
    return mEssenceReader && mDuration >= 0 && mEssenceReader->HaveFooter() &&
           (mEssenceReader->GetIndexTableHelper().IsComplete() || mEssenceReader->GetScannedDuration() > 0) &&
           mEssenceReader->GetEssenceChunkHelper().IsComplete();
}

bool MXFFileReader::IsGrowing() const {
    if (mEssenceReader)
        return !mEssenceReader->HaveFooter();
    return !IsComplete();
}

int64_t MXFFileReader::GetAvailableDuration() const {
    if (mEssenceReader)
        return mEssenceReader->GetIndexedDuration();
    return mDuration;
}

void MXFFileReader::UpdateDuration() {
    if (!mEssenceReader)
        return;
    const int64_t index_duration = mEssenceReader->GetIndexedDuration();
    if (index_duration > 0 && index_duration > mDuration)
        mDuration = index_duration;
}

MXFTrackReader* MXFFileReader::GetTrackReader(size_t index) const {
    if (index >= mTrackReaders.size()) {
        throw BMXException("track reader index " + std::to_string(index) + " out of range");
    }
    return mTrackReaders[index].get();
}

MXFTrackReader* MXFFileReader::FindTrackReaderByNumber(uint32_t track_number) const {
    for (const auto& track : mTrackReaders) {
        if (track->GetTrackInfo()->file_track_number == track_number)
            return track.get();
    }
    return nullptr;
}

void MXFFileReader::SetReadError(const std::string& message) {
    mReadError = true;
    mReadErrorMessage = message;
}

void MXFFileReader::ClearReadError() {
    mReadError = false;
    mReadErrorMessage.clear();
}

uint32_t MXFFileReader::Read(uint32_t num_samples) {
    ClearReadError();
    if (!mEssenceReader)
        return 0;
    try {
        return mEssenceReader->Read(num_samples);
    } catch (const MXFException& error) {
        SetReadError(error.what());
        return 0;
    }
}

void MXFFileReader::Seek(int64_t position) {
    if (!mEssenceReader)
        throw BMXException("reader is not open");
    if (position < 0)
        throw BMXException("seek to a negative position");
    for (auto& track : mTrackReaders)
        track->GetFrameBuffer()->Clear();
    mEssenceReader->Seek(position);
}

int64_t MXFFileReader::GetPosition() const {
    return mEssenceReader ? mEssenceReader->GetPosition() : 0;
}

Timecode MXFFileReader::GetTimecode(int64_t position) const {
    if (!mStartTimecode)
        return TimecodeFromFrames(position, RoundedTimecodeBase(mEditRate), false);
    return TimecodeFromFrames(AddTimecodeFrames(mStartTimecode->start, position, mStartTimecode->roundedBase,
                                                mStartTimecode->dropFrame),
                              mStartTimecode->roundedBase, mStartTimecode->dropFrame);
}

}  // namespace mxfl
