// The MXF demultiplexer over platform/mxf: files through the caller's external I/O, parsers with their
// own cursors, positions from the index table and the recording's index file, and that index file written
// while parsing when asked to.
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecsdk/FrameRateCodes.h"
#include "codecsdk/IndexFile.h"
#include "codecsdk/StoredPictureOrder.h"
#include "codecsdk/mcdemux.h"
#include "com/Utf8.h"
#include "mxfl/AES3.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Log.h"
#include "mxfl/MXFFile.h"
#include "mxfl/Reader.h"

namespace {

// Every time the SDK sees is counted in these 27 MHz ticks. At 25 edit units a second one unit
// lasts 1,080,000 ticks.
constexpr int64_t kTicksPerSecond = 27'000'000;
// Products of 64-bit positions and rates.
__extension__ typedef __int128 Wide;
// Deliver ORs this into the chunk flags of sound tracks and leaves it out for all other tracks.
constexpr uint32_t kChunkFlagLpcm = 0x1000;
// Pending index entries are appended to the index file in batches of this many edit units.
constexpr size_t kIndexBatchUnits = 25;
// Key frames are searched at most this many edit units back.
constexpr int kMaxReorder = 32;
// Places beyond the next unit the indexing pass measures that its picture order keeps.
constexpr int64_t kPassOrderWindow = 256;
// Number of key frames KeyFrameDisplayPosition goes back through before it gives up and answers
// with the requested picture itself.
constexpr int kMaxKeyFrameWalk = 4;

// Each wchar_t is taken as one whole code point, which relies on a 32-bit wchar_t. A null pointer
// gives an empty string.
std::string Utf8OfWide(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text)
        com::AppendUtf8(out, static_cast<char32_t>(*text));
    return out;
}

template <typename T>
T FieldAt(const mxf_dmux_settings& settings, size_t offset) {
    // The settings are a plain block of bytes, so the field is copied out rather than read through
    // a cast pointer, which could break alignment and aliasing rules. T must have exactly the
    // width of the field at that offset.
    T value{};
    std::memcpy(&value, settings.bytes + offset, sizeof value);
    return value;
}

int64_t FileSizeOnDisk(const std::string& path) {
    struct stat status {};
    // The -1 keeps a file that cannot be examined apart from an empty one, whose size is 0.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// A file read only through the caller's callbacks, never past the size they announce.
class ExternalIoFile : public mxfl::MXFFile {
public:
    // Takes over the open handle, which the destructor closes. The callback record stays the
    // caller's and must outlive this object, because it is consulted again on every call.
    ExternalIoFile(mxf_dmux_external_io* io, void* handle) : io_(io), handle_(handle) {}
    ~ExternalIoFile() override {
        if (handle_ && io_->close)
            io_->close(io_->context, &handle_);
    }
    uint32_t read(uint8_t* data, uint32_t count) override {
        // With an announced size of 1000 and the position at 900, a request for 300 bytes asks the
        // callback for 100. The callback counts in 32-bit signed numbers, hence the cap at
        // INT32_MAX.
        const int64_t left = std::max<int64_t>(size() - position_, 0);
        const auto wanted = static_cast<int32_t>(std::min<int64_t>({count, left, INT32_MAX}));
        if (wanted <= 0)
            return 0;
        const int32_t got = io_->read(io_->context, handle_, data, wanted);
        if (got <= 0)
            return 0;
        // The position follows what the callback really gave, so a short read leaves the next one
        // starting at the right byte.
        position_ += got;
        return static_cast<uint32_t>(got);
    }
    uint32_t write(const uint8_t*, uint32_t) override { return 0; }
    bool eof() override { return position_ >= size(); }
    bool seek(int64_t offset, int origin) override {
        const int64_t target = mxfl::SeekTarget(offset, origin, position_, [this] { return size(); });
        // A seek to the very end is allowed, one beyond it is not. The position changes only after
        // the callback has accepted the target, so a refused seek leaves it as it was.
        if (target < 0 || target > size() || io_->seek(io_->context, handle_, target) != 0)
            return false;
        position_ = target;
        return true;
    }
    int64_t tell() override { return position_; }
    bool isSeekable() override { return true; }
    // Read from the record each time, so when the caller raises the size of a growing recording,
    // reads go further without a reopen. A negative size counts as empty.
    int64_t size() override { return std::max<int64_t>(io_->file_size, 0); }

private:
    mxf_dmux_external_io* io_;
    void* handle_;
    int64_t position_ = 0;
};

// What a coded picture's bytes tell where no index says: whether it can be decoded on its own, and
// whether it is a B picture (shown before pictures stored ahead of it).
struct PictureKind {
    // The default is true because every essence type outside the two long-GOP ranges gets this
    // struct unchanged: each of its pictures is treated as decodable alone.
    bool key = true;
    bool bidirectional = false;
    bool sequenceHeader = false;  // an MPEG-2 sequence header stands before the picture
};

// An unsigned Exp-Golomb value of a slice header; false when the bytes end first.
bool ReadGolomb(const uint8_t* data, size_t size, size_t& bit, uint32_t& value) {
    // The value is coded as n zero bits, a one bit and n more bits. For the bits 00101, n is 2 and
    // the last two bits are 1, so the value is 4 - 1 + 1 = 4. The caller's bit position moves on
    // past the value, so calls can follow each other.
    int zeros = 0;
    while (bit < size * 8 && ((data[bit / 8] >> (7 - bit % 8)) & 1) == 0 && zeros < 32) {
        ++zeros;
        ++bit;
    }
    // At this point the position is on the one bit, so that bit and the suffix must still fit. 32
    // or more zeros are refused because shifting a 32-bit one by 32 is undefined.
    if (bit + 1 + static_cast<size_t>(zeros) > size * 8 || zeros >= 32)
        return false;
    ++bit;
    uint32_t suffix = 0;
    for (int i = 0; i < zeros; ++i, ++bit)
        suffix = (suffix << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    value = (1u << zeros) - 1 + suffix;
    return true;
}

PictureKind SniffPicture(mxfl::EssenceType type, const uint8_t* data, size_t size) {
    // Both tests are ranges over the enumeration, so they depend on the order in which its values
    // are declared.
    const bool avc_long_gop = type >= mxfl::AVC_BASELINE && type <= mxfl::AVC_HIGH_444;
    const bool mpeg2_long_gop = type >= mxfl::MPEG2LG_422P_ML_576I && type <= mxfl::MPEG2LG_MP_H14_1080P;
    if (!avc_long_gop && !mpeg2_long_gop)
        return {};
    bool sequence_header = false;
    // Looks for the start code 00 00 01. The bound keeps data[i + 5] readable, the furthest byte
    // the MPEG-2 branch looks at. The first picture header or slice found decides the answer.
    for (size_t i = 0; i + 5 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        // Remembered across iterations, since the sequence header comes in an earlier start code
        // than the picture header that ends the search.
        sequence_header = sequence_header || (mpeg2_long_gop && data[i + 3] == 0xB3);
        if (mpeg2_long_gop && data[i + 3] == 0x00) {
            const int coding_type = (data[i + 5] >> 3) & 0x7;
            return {coding_type == 1, coding_type == 3, sequence_header};
        }
        // The low five bits hold the NAL unit type: 1 is a slice of a non-IDR picture, 5 of an IDR
        // picture. Only an IDR picture is taken as a key picture. Parameter sets and other units
        // are passed over.
        const int nal_type = data[i + 3] & 0x1F;
        if (avc_long_gop && (nal_type == 1 || nal_type == 5)) {
            size_t bit = 0;
            uint32_t first_mb = 0, slice_type = 0;
            const uint8_t* header = data + i + 4;
            // Sixteen bytes are enough for the two values: each takes at most 31 + 1 + 31 = 63
            // bits, together 126 of the 128.
            const size_t left = std::min<size_t>(size - i - 4, 16);
            const bool read =
                ReadGolomb(header, left, bit, first_mb) && ReadGolomb(header, left, bit, slice_type);
            // Slice types 5 to 9 repeat 0 to 4 with the promise that the whole picture has that
            // type, so the remainder is compared and both 1 and 6 mean B. A header that ends too
            // early is taken as B as well.
            return {nal_type == 5, !read || slice_type % 5 == 1};
        }
    }
    // Nothing recognisable was found: the picture is not offered as a place to start decoding
    // from.
    return {false, false};
}

// The index flags a writer gives a picture of this kind: random access (with the sequence header that
// opens an MPEG-2 GOP) for a key picture, forward prediction for a P picture, both directions for a B one.
uint8_t IndexFlagsOf(const PictureKind& kind) {
    if (kind.key)
        return mxfl::kRandomAccessFlag | (kind.sequenceHeader ? mxfl::kSequenceHeaderFlag : 0);
    return kind.bidirectional ? 0x33 : 0x22;
}

using codecsdk::PictureBytesOf;
using codecsdk::StoredPictureOrder;

// What the demultiplexer knows of one stored edit unit.
struct UnitFacts {
    int64_t filePosition = -1;
    int64_t size = 0;
    int8_t temporalOffset = 0;
    int8_t keyFrameOffset = 0;
    // ReadSpan leaves this default for a package it knows just from scanning. NoteUnitRead
    // replaces it there with flags worked out from the picture's bytes.
    uint8_t flags = mxfl::kRandomAccessFlag;
};

// The essence reader with the recording's index file behind the file's own index.
class DemuxEssenceReader : public mxfl::EssenceReader {
public:
    using mxfl::EssenceReader::EssenceReader;

    // The content is borrowed. Whoever replaces or frees it has to set the new pointer, or drop
    // this reader first, before the next lookup.
    void SetIndexFile(const codecsdk::IndexFileContent* index) { index_ = index; }

    // Facts of a stored edit unit from the index table, else from the index file.
    std::optional<UnitFacts> Facts(int64_t stored) {
        if (stored < 0)
            return std::nullopt;
        mxfl::EditUnitInfo unit;
        // The table gives an offset within the essence stream, which the chunk helper turns into a
        // place in the file. Where the table has no size for the unit, the rest of its chunk is
        // taken. If the chunk is not known, the index file below gets its turn.
        if (mIndexTableHelper.GetEditUnit(stored, &unit)) {
            int64_t chunk_end = 0;
            const int64_t file_position = mEssenceChunkHelper.GetFilePosition(unit.streamOffset, &chunk_end);
            if (file_position >= 0) {
                return UnitFacts{file_position, unit.size > 0 ? unit.size : chunk_end - file_position,
                                 unit.temporalOffset, unit.keyFrameOffset, unit.flags};
            }
        }
        // Entry n of the index file describes edit unit n, so the unit number is the subscript and
        // the number of entries is the limit.
        if (index_ && static_cast<uint64_t>(stored) < index_->entries.size()) {
            const codecsdk::IndexFileEntry& entry = index_->entries[static_cast<size_t>(stored)];
            return UnitFacts{static_cast<int64_t>(entry.offset), entry.size, entry.temporalOffset,
                             entry.keyFrameOffset, entry.flags};
        }
        return std::nullopt;
    }

    // Where the content package of a stored edit unit lies once it has been read.
    std::optional<UnitFacts> ReadSpan(int64_t stored) {
        // An index is preferred because it also carries offsets and flags. A scanned package gives
        // only where it starts and how long it is.
        if (auto facts = Facts(stored))
            return facts;
        if (auto found = mScannedPackages.find(stored); found != mScannedPackages.end())
            return UnitFacts{found->second.file_position, found->second.end - found->second.file_position};
        return std::nullopt;
    }

    // Where the content package starting at a file position ends; empty while that is not known yet.
    std::optional<int64_t> PackageEnd(int64_t file_position) {
        PackageSpan span;
        try {
            // A scan that throws counts like one that does not find the end yet: the caller gets
            // an empty answer and can ask again when more of the file has been read.
            if (ScanPackage(file_position, &span))
                return span.end;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // The stored unit decoding the one stored at `stored` starts from, by the index table or the index file.
    int64_t KeyFrameOf(int64_t stored) {
        // Looks in the same order as Facts, the table before the index file, but needs no file
        // position, so a unit whose chunk is not known can still take part in the search.
        return mxfl::KeyFrameOf(stored, [this](int64_t unit) -> std::optional<mxfl::KeyFrameFacts> {
            mxfl::EditUnitInfo info;
            if (mIndexTableHelper.GetEditUnit(unit, &info))
                return mxfl::KeyFrameFacts{info.flags, info.keyFrameOffset};
            if (index_ && unit >= 0 && static_cast<uint64_t>(unit) < index_->entries.size()) {
                const codecsdk::IndexFileEntry& entry = index_->entries[static_cast<size_t>(unit)];
                return mxfl::KeyFrameFacts{entry.flags, entry.keyFrameOffset};
            }
            return std::nullopt;
        });
    }

    int64_t PositionableDuration() const {
        // Either source may reach further: the index file can run ahead of the table segments
        // found so far, or lag behind them.
        const int64_t indexed = GetIndexedDuration();
        const int64_t listed = index_ ? static_cast<int64_t>(index_->entries.size()) : 0;
        return std::max(indexed, listed);
    }

protected:
    bool ReadEditUnit(int64_t position) override {
        mxfl::EditUnitInfo unit;
        // The file's own table has precedence, so the index file is used just for units the table
        // does not cover. An entry with offset 5000 and size 300 becomes the span 5000 to 5300,
        // put in before the base class reads the unit.
        if (index_ && position >= 0 && static_cast<uint64_t>(position) < index_->entries.size() &&
            !mIndexTableHelper.GetEditUnit(position, &unit)) {
            // The index file says where the package lies: it is read whole, without a walk to it.
            const codecsdk::IndexFileEntry& entry = index_->entries[static_cast<size_t>(position)];
            mScannedPackages[position] = PackageSpan{static_cast<int64_t>(entry.offset),
                                                     static_cast<int64_t>(entry.offset + entry.size)};
        }
        return mxfl::EssenceReader::ReadEditUnit(position);
    }

private:
    const codecsdk::IndexFileContent* index_ = nullptr;
};

class DemuxFileReader : public mxfl::MXFFileReader {
public:
    // The cast holds because CreateEssenceReader below makes readers of this type.
    DemuxEssenceReader* Essence() { return static_cast<DemuxEssenceReader*>(GetEssenceReader()); }

    // A file without footer taken as it stands (its writer has stopped): its last package that ends with the
    // file is whole, and its duration is every edit unit that can be read, up to the first place of its last
    // group of pictures whose picture the file does not hold (a file cut inside a long GOP).
    void TakeAsFinished() {
        // A complete file, or one already taken as finished, is left alone, so calling this twice
        // does no more than calling it once.
        DemuxEssenceReader* essence = Essence();
        if (!essence || !IsGrowing())
            return;
        // Comes before the count, which must already treat the file's end as final.
        essence->SetNoMoreData();
        const int64_t indexed = std::max<int64_t>(essence->PositionableDuration(), 0);
        const int64_t end = codecsdk::WholeEditUnitsOfFinishedFile(
            *this, indexed, indexed, [essence](int64_t stored) { return essence->KeyFrameOf(stored); });
        // Counting moves the reader. A failure to go back is only logged, because mxfDemuxPush
        // seeks to its parser's cursor before each read anyway.
        try {
            Seek(0);
        } catch (const std::exception& error) {
            MXFL_WARN("Going back to the start of a finished file failed: %s\n", error.what());
        }
        // Set last: until here IsGrowing and GetDuration still answer for a growing file while the
        // units are being counted. From now on both answer from this value.
        finishedDuration_ = end;
    }

    bool IsGrowing() const override { return finishedDuration_ < 0 && mxfl::MXFFileReader::IsGrowing(); }
    int64_t GetDuration() const override {
        return finishedDuration_ >= 0 ? finishedDuration_ : mxfl::MXFFileReader::GetDuration();
    }

protected:
    std::unique_ptr<mxfl::EssenceReader> CreateEssenceReader(bool file_is_complete) override {
        return std::make_unique<DemuxEssenceReader>(this, file_is_complete);
    }

private:
    // Negative while the file has not been taken as finished. Zero is a real answer, a file
    // without one readable unit.
    int64_t finishedDuration_ = -1;
};

// Appends the recording's index file while the demultiplexer parses.
class IndexFileAppender {
public:
    IndexFileAppender(std::string path, codecsdk::IndexFileHeader header)
        : path_(std::move(path)), header_(std::move(header)) {}

    // The number the next added entry will get. Entries carry no number of their own, so they must
    // be added in order and without gaps. A flush moves the count from pending to written and
    // leaves the sum alone.
    int64_t NextUnit() const { return written_ + static_cast<int64_t>(pending_.size()); }
    void Add(const codecsdk::IndexFileEntry& entry) { pending_.push_back(entry); }
    bool Due() const { return pending_.size() >= kIndexBatchUnits; }

    // Writes the pending entries as one batch; false (with the reason) when the file cannot be written.
    bool Flush(uint64_t bytes_read, std::string* error) {
        // With nothing to write the file is not even created, so an index file never consists of a
        // header alone.
        if (pending_.empty())
            return true;
        std::vector<uint8_t> bytes;
        // The header goes out in the same write as the first batch.
        if (!started_)
            bytes = codecsdk::SerializeIndexHeader(header_);
        const auto batch = codecsdk::SerializeIndexBatch(written_, pending_, bytes_read);
        bytes.insert(bytes.end(), batch.begin(), batch.end());
        // The first write truncates, so an index file left from an earlier run is replaced, and
        // later batches are appended. The file is closed between batches, so another process can
        // read what is there.
        FILE* file = std::fopen(path_.c_str(), started_ ? "ab" : "wb");
        if (!file) {
            *error = "cannot open " + path_ + ": " + std::strerror(errno);
            return false;
        }
        // The result is kept rather than returned at once, so that the file is closed after a
        // short write too. Buffered bytes may reach the disk only on closing, so both results
        // count.
        const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        const bool closed = std::fclose(file) == 0;
        if (!whole || !closed) {
            *error = "cannot write " + path_;
            return false;
        }
        // The state moves on only after a complete write. On failure the entries stay pending, and
        // the caller stops using the appender.
        started_ = true;
        written_ += static_cast<int64_t>(pending_.size());
        pending_.clear();
        return true;
    }

private:
    std::string path_;
    codecsdk::IndexFileHeader header_;
    std::vector<codecsdk::IndexFileEntry> pending_;
    int64_t written_ = 0;
    bool started_ = false;
};

// The SDK's stream type and picture coding of a track.
std::pair<int32_t, int32_t> StreamTypeAndCoding(const mxfl::MXFTrackInfo* info);

struct Parser {
    // Keyed by stream index, which is also the index of the track reader. Attaching a stream again
    // replaces its record.
    std::map<int32_t, StreamAttachRecord> streams;
    int64_t cursor = 0;  // the stored edit unit the next push reads
};

// Memory behind the pointers mxfDemuxGetStreamFormat hands out. There is one per stream, refilled
// on each request for that stream and freed on closing.
struct StreamDescriptors {
    mxf_dmux_video_descriptor video{};
    mxf_dmux_audio_descriptor audio{};
    mxf_dmux_picture_descriptor picture{};
};

}  // namespace

// One open file with a single reader that all parsers share. When an index file is written, an
// entry goes from pendingEntry (size unknown) to heldEntries (size known, display place perhaps
// not) and then to the appender, always in stored order.
struct mxfdmux_tt {
    mc_callbacks callbacks{};
    bool haveCallbacks = false;
    mxf_dmux_settings settings{};
    std::string path;
    std::unique_ptr<DemuxFileReader> reader;
    std::map<int32_t, Parser> parsers;
    int32_t nextParser = 1;
    std::vector<std::unique_ptr<StreamDescriptors>> descriptors;
    // INDEX_MODE_EXT_IDX_ONLY: the index file read, and its size when read.
    std::unique_ptr<codecsdk::IndexFileContent> indexFile;
    int64_t indexFileSize = -1;
    // INDEX_MODE_WRITE_IDX.
    std::unique_ptr<IndexFileAppender> appender;
    // Stored number of the latest key picture met while indexing, from which the backward key
    // frame offsets of the following pictures are counted.
    int64_t lastKeyFrame = 0;
    // Set by the first failed measurement or write. After that NoteUnitRead and FlushIndexFile
    // return at once, while parsing and delivery go on.
    bool appendFailed = false;
    std::optional<codecsdk::IndexFileEntry> pendingEntry;
    // Measured entries of edit units beyond the file's own index, in order, not appended yet: an entry
    // waits until the picture shown at its place has been read.
    std::deque<codecsdk::IndexFileEntry> heldEntries;
    // The display order of the pictures the indexing pass reads; null for pictures shown as stored.
    std::unique_ptr<StoredPictureOrder> passOrder;

    uint8_t IndexMode() const { return FieldAt<uint8_t>(settings, kDemuxIndexMode); }
    // Null means that the file is read from disk. The record belongs to the caller, since the
    // settings hold only its address.
    mxf_dmux_external_io* Io() const {
        return FieldAt<int32_t>(settings, kDemuxUseExternalIo) == 1
                   ? FieldAt<mxf_dmux_external_io*>(settings, kDemuxExternalIo)
                   : nullptr;
    }

    void Report(const std::string& text) const {
        if (haveCallbacks && callbacks.message1)
            callbacks.message1(callbacks.context, "%s\n", text.c_str());
    }

    mxfl::Rational Rate() const {
        const mxfl::Rational rate = reader ? reader->GetEditRate() : mxfl::Rational{};
        // Without a reader or a valid rate, 25 units a second are assumed, so the conversions
        // below have something to divide by.
        return rate.IsValid() ? rate : mxfl::Rational{25, 1};
    }
    int64_t TicksOfUnit(int64_t unit) const {
        const mxfl::Rational rate = Rate();
        // Everything is multiplied before the one division to keep precision, which is why 128
        // bits are needed. At 30000/1001, unit 30 gives 30 * 27,000,000 * 1001 / 30000 =
        // 27,027,000 ticks.
        const Wide ticks = static_cast<Wide>(unit) * kTicksPerSecond * rate.denominator;
        return static_cast<int64_t>(ticks / rate.numerator);
    }
    // Pictures start with their unit; sound with its first sample (see SoundChunkPts).
    int64_t ChunkPts(const mxfl::MXFTrackInfo* info, int64_t unit) const {
        if (info->data_def != static_cast<int32_t>(mxfl::TrackDataDef::Sound))
            return TicksOfUnit(unit);
        const auto* sound = static_cast<const mxfl::MXFSoundTrackInfo*>(info);
        // The sample count needs a sampling rate in whole samples per second. Any other rate falls
        // back to the start of the unit.
        if (!sound->sampling_rate.IsValid() || sound->sampling_rate.denominator != 1)
            return TicksOfUnit(unit);
        const mxfl::Rational rate = Rate();
        return SoundChunkPts(unit, rate.numerator, rate.denominator, sound->sampling_rate.numerator);
    }
    int64_t UnitOfTicks(int64_t ticks) const {
        const mxfl::Rational rate = Rate();
        const Wide units = static_cast<Wide>(ticks) * rate.numerator;
        // Rounds down to the unit that contains the time: at 25 units a second, 1,620,000 ticks
        // are one and a half units and give unit 1.
        return static_cast<int64_t>(units / (static_cast<Wide>(kTicksPerSecond) * rate.denominator));
    }

    std::array<uint8_t, 16> RecordingId() const {
        // Stays all zero when no package qualifies. Otherwise it is the second half of the 32-byte
        // package identifier, bytes 16 to 31.
        std::array<uint8_t, 16> id{};
        const mxfl::HeaderMetadata& metadata = reader->GetHeaderMetadata();
        const mxfl::PackageModel* package = nullptr;
        // The package linked to this reader's essence is preferred. If there is none, the first
        // package that is not a material package and has a descriptor stands in.
        for (const auto& data : metadata.essenceContainerData) {
            if (data.bodySID == reader->GetBodySID())
                package = metadata.FindPackage(data.linkedPackageUID);
        }
        for (const auto& candidate : metadata.packages) {
            if (!package && !candidate.isMaterial && candidate.descriptor)
                package = &candidate;
        }
        if (package)
            std::copy(package->packageUID.b.begin() + 16, package->packageUID.b.end(), id.begin());
        return id;
    }

    bool OpenIndexFile(std::string* why);
    void RefreshIndexFile();
    void StartIndexFile();
    void NoteUnitRead(const Parser& parser, int64_t stored);
    // Measures the entry waiting for its package's end; false while it cannot be measured.
    bool CompletePendingEntry();
    // Appends the held entries whose display order is known, from the file's own index or from the
    // pictures read.
    void ReleaseHeldEntries();
    // The picture track a parser reads, null when it reads none.
    mxfl::MXFTrackReader* PictureTrackOf(const Parser& parser) const;
    // Entries count wherever they wait: with 40 in the appender, 3 held and one pending, unit 44
    // is the next one to measure.
    int64_t NextUnitToNote() const {
        return appender->NextUnit() + static_cast<int64_t>(heldEntries.size()) + (pendingEntry ? 1 : 0);
    }
    void FlushIndexFile();
    int64_t StoredPosition(int64_t display);
    int64_t KeyFrameDisplayPosition(int64_t display);
    int32_t Deliver(const Parser& parser, int64_t stored);
};

bool mxfdmux_tt::OpenIndexFile(std::string* why) {
    const std::string index_path = path + ".idx";
    // Taken before the content is read. If a batch is appended in between, the remembered size is
    // the smaller one, and the next refresh notices the difference.
    indexFileSize = FileSizeOnDisk(index_path);
    if (indexFileSize < 0) {
        *why = "there is no index file";
        return false;
    }
    auto content = std::make_unique<codecsdk::IndexFileContent>(codecsdk::ReadIndexFile(index_path));
    if (content->status != codecsdk::IndexFileContent::Status::Ok) {
        *why = content->error;
        return false;
    }
    const mxfl::Rational rate = Rate();
    // Numerator and denominator are compared one by one, so an equal rate written as another
    // fraction is refused as well.
    if (content->header.editRateNum != rate.numerator || content->header.editRateDen != rate.denominator) {
        *why = "the index file counts another edit rate";
        return false;
    }
    if (content->header.recordingId != RecordingId()) {
        *why = "the index file belongs to another recording";
        return false;
    }
    indexFile = std::move(content);
    // Done after the move, so that the reader's pointer refers to the content this object now
    // owns.
    reader->Essence()->SetIndexFile(indexFile.get());
    return true;
}

void mxfdmux_tt::RefreshIndexFile() {
    // The index file is held only in the mode that reads one, so in the other modes this does
    // nothing.
    if (!indexFile)
        return;
    const std::string index_path = path + ".idx";
    const int64_t size = FileSizeOnDisk(index_path);
    // Comparing the size first spares reading and parsing the whole index file on each positioning
    // call.
    if (size == indexFileSize)
        return;
    auto content = std::make_unique<codecsdk::IndexFileContent>(codecsdk::ReadIndexFile(index_path));
    // A batch being appended right now reads as cut: the entries known so far stay until it is whole.
    if (content->header.recordingId != indexFile->header.recordingId ||
        content->entries.size() <= indexFile->entries.size())
        return;
    // Remembered only once the new content is accepted. After a refused read the old size stays,
    // so the next call tries again even if the file has not changed since.
    indexFileSize = size;
    indexFile = std::move(content);
    // The move above has freed the old content, so the reader must get the new pointer before its
    // next lookup.
    reader->Essence()->SetIndexFile(indexFile.get());
}

// Only prepares the header, the appender and the picture order. The disk is not touched until the
// first batch is flushed.
void mxfdmux_tt::StartIndexFile() {
    codecsdk::IndexFileHeader header;
    const mxfl::Rational rate = Rate();
    header.editRateNum = rate.numerator;
    header.editRateDen = rate.denominator;
    header.bodySID = reader->GetBodySID();
    header.indexSID = reader->GetIndexSID();
    const mxfl::Timecode start = reader->GetTimecode(0);
    header.startTimecode = mxfl::FramesFromTimecode(start);
    header.recordingId = RecordingId();
    const auto& chunks = reader->Essence()->GetEssenceChunkHelper().Chunks();
    header.essenceStart = chunks.empty() ? 0 : static_cast<uint64_t>(chunks.front().file_position);
    // One element per track, in the order of the track readers.
    for (size_t i = 0; i < reader->GetNumTrackReaders(); ++i) {
        const mxfl::MXFTrackInfo* info = reader->GetTrackReader(i)->GetTrackInfo();
        header.elements.push_back(
            {info->file_track_number, static_cast<uint32_t>(StreamTypeAndCoding(info).first)});
    }
    appender = std::make_unique<IndexFileAppender>(path + ".idx", std::move(header));
    // Stops at the first picture track that yields an order. When none does, passOrder stays null
    // and entries keep the offset they were given on reading.
    for (size_t i = 0; i < reader->GetNumTrackReaders() && !passOrder; ++i) {
        const mxfl::MXFTrackInfo* info = reader->GetTrackReader(i)->GetTrackInfo();
        if (info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture))
            passOrder = StoredPictureOrder::For(info);
    }
}

mxfl::MXFTrackReader* mxfdmux_tt::PictureTrackOf(const Parser& parser) const {
    for (size_t i = 0; i < reader->GetNumTrackReaders(); ++i) {
        mxfl::MXFTrackReader* track = reader->GetTrackReader(i);
        // The position among the track readers is the stream index parsers attach by. The first
        // attached picture track wins.
        if (track->GetTrackInfo()->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture) &&
            parser.streams.count(static_cast<int32_t>(i)))
            return track;
    }
    return nullptr;
}

// Runs after a unit has been read and before Deliver takes the frames out of the track buffers,
// because it looks at the picture's bytes.
void mxfdmux_tt::NoteUnitRead(const Parser& parser, int64_t stored) {
    if (!appender || appendFailed)
        return;
    mxfl::MXFTrackReader* picture = PictureTrackOf(parser);
    const auto [bytes, size] = picture ? PictureBytesOf(picture) : std::pair<const uint8_t*, size_t>{};
    // The picture is noted whichever unit it is, even one out of sequence, since an entry held
    // back may be waiting for it.
    if (passOrder && bytes) {
        passOrder->Note(stored, bytes, size);
        // The held entries ask for places from the next one to append on; a place further ahead than the
        // order's window is read again when the pass comes to it.
        passOrder->Keep(appender->NextUnit(), NextUnitToNote() + kPassOrderWindow);
    }
    // A package's end is known once what follows it is in the file: the unit read before may only now
    // be measurable.
    if (pendingEntry && !CompletePendingEntry())
        return;
    // Releasing moves entries from the held queue to the appender, which does not change the sum
    // compared next. Only the next unit in sequence gets an entry, so a repeated read or a jump
    // ahead leaves neither duplicates nor gaps.
    ReleaseHeldEntries();
    if (stored != NextUnitToNote())
        return;
    const std::optional<UnitFacts> facts = reader->Essence()->ReadSpan(stored);
    if (!facts)
        return;
    // The size is 0 until CompletePendingEntry has found where the package ends.
    codecsdk::IndexFileEntry entry{static_cast<uint64_t>(facts->filePosition), 0, facts->flags,
                                   facts->temporalOffset, facts->keyFrameOffset};
    if (!reader->Essence()->Facts(stored)) {
        // Beyond the file's own index: the picture's bytes tell what it is.
        if (!bytes)
            return;  // the picture was not read: what it is stays unknown
        const PictureKind kind = SniffPicture(picture->GetTrackInfo()->essence_type, bytes, size);
        // Updated before the offset is computed, so a key picture points at itself with offset 0.
        // A picture stored at 53 after a key picture at 48 gets -5. The field has eight bits, so
        // longer distances stop at -128.
        if (kind.key)
            lastKeyFrame = stored;
        entry.flags = IndexFlagsOf(kind);
        entry.temporalOffset = 0;
        entry.keyFrameOffset = static_cast<int8_t>(std::max<int64_t>(lastKeyFrame - stored, -128));
    } else if (facts->flags & mxfl::kRandomAccessFlag) {
        lastKeyFrame = stored;
    }
    pendingEntry = entry;
    // When the end is already known the entry moves on at once. Otherwise it waits, and the next
    // unit read tries again.
    if (CompletePendingEntry())
        ReleaseHeldEntries();
}

bool mxfdmux_tt::CompletePendingEntry() {
    // Needs an entry in pendingEntry. An end that is not known yet is no error: the entry stays
    // where it is.
    const std::optional<int64_t> end =
        reader->Essence()->PackageEnd(static_cast<int64_t>(pendingEntry->offset));
    if (!end)
        return false;
    const int64_t size = *end - static_cast<int64_t>(pendingEntry->offset);
    // The index file stores sizes in 32 bits. Since entries are numbered by their order, one that
    // cannot be written cannot be skipped either, so index writing ends here for good.
    if (size <= 0 || size > UINT32_MAX) {
        appendFailed = true;
        Report("mc_demux_mxf: the index file is not written: a content package cannot be measured");
        return false;
    }
    pendingEntry->size = static_cast<uint32_t>(size);
    heldEntries.push_back(*pendingEntry);
    pendingEntry.reset();
    return true;
}

void mxfdmux_tt::ReleaseHeldEntries() {
    // Works from the front and stops at the first entry whose display place is unknown, even if
    // later ones are ready, because the order of appending is the numbering.
    while (!heldEntries.empty()) {
        codecsdk::IndexFileEntry& entry = heldEntries.front();
        // While an index file is written none is read, so this answer can only come from the table
        // inside the media file.
        if (const std::optional<UnitFacts> facts = reader->Essence()->Facts(appender->NextUnit())) {
            // The file's own index has come to this unit since it was read: its word stands.
            entry.flags = facts->flags;
            entry.temporalOffset = facts->temporalOffset;
            entry.keyFrameOffset = facts->keyFrameOffset;
        } else if (passOrder) {
            // Entry n tells where the picture shown at place n is stored.
            const int64_t unit = appender->NextUnit();
            const std::optional<int64_t> stored = passOrder->StoredAt(unit);
            if (!stored)
                return;  // not read yet, or no picture read is shown there: the file's own index will tell
            // If the picture shown at place 1 is stored as unit 3, entry 1 gets the offset 2, and
            // StoredPosition later computes 1 + 2 = 3. The value is limited to what eight signed
            // bits hold.
            entry.temporalOffset = static_cast<int8_t>(std::clamp<int64_t>(*stored - unit, -128, 127));
            passOrder->Forget(unit);
        }
        // Added before it is popped, because entry refers to the front of the queue.
        appender->Add(entry);
        heldEntries.pop_front();
        if (appender->Due())
            FlushIndexFile();
    }
}

void mxfdmux_tt::FlushIndexFile() {
    if (!appender || appendFailed)
        return;
    std::string error;
    const mxf_dmux_external_io* io = Io();
    // Each batch records how large the media file was when it was written: the announced size with
    // external I/O, otherwise the size on disk.
    const uint64_t bytes = io ? static_cast<uint64_t>(std::max<int64_t>(io->file_size, 0))
                              : static_cast<uint64_t>(std::max<int64_t>(FileSizeOnDisk(path), 0));
    if (!appender->Flush(bytes, &error)) {
        appendFailed = true;
        Report("mc_demux_mxf: the index file is not written: " + error);
    }
}

int64_t mxfdmux_tt::StoredPosition(int64_t display) {
    const std::optional<UnitFacts> facts = reader->Essence()->Facts(display);
    // Turns a display place into the stored unit that holds its picture. Without facts the two are
    // taken as equal, which is right for pictures stored in the order they are shown.
    return facts ? display + facts->temporalOffset : display;
}

int64_t mxfdmux_tt::KeyFrameDisplayPosition(int64_t display) {
    DemuxEssenceReader* essence = reader->Essence();
    int64_t stored = StoredPosition(display);
    // A picture shown before its key frame (a leading picture of an open GOP) needs the key frame before
    // that one: walk back until the key frame is shown at or before the picture.
    for (int walk = 0; walk < kMaxKeyFrameWalk && stored >= 0; ++walk) {
        // Without facts no key frame can be found, so the requested place is given back unchanged.
        if (!essence->Facts(stored))
            return display;
        const int64_t key_stored = essence->KeyFrameOf(stored);
        // Offsets lead from display place to stored unit and not back. The place where the key
        // frame is shown is therefore found by trying the places up to 32 on either side of it.
        for (int64_t shown = std::max<int64_t>(key_stored - kMaxReorder, 0);
             shown <= key_stored + kMaxReorder; ++shown) {
            if (StoredPosition(shown) == key_stored) {
                if (shown <= display)
                    return shown;
                break;
            }
        }
        // Suppose the key frame stored at 12 is shown at 14 and place 12 is wanted. 14 is too
        // late, so the search goes on from stored unit 11. If that one starts from the key frame
        // stored at 0 and shown at 2, the answer is 2.
        stored = key_stored - 1;
    }
    return display;
}

int32_t mxfdmux_tt::Deliver(const Parser& parser, int64_t stored) {
    int32_t delivered = 0;
    for (size_t i = 0; i < reader->GetNumTrackReaders(); ++i) {
        mxfl::MXFTrackReader* track = reader->GetTrackReader(i);
        const mxfl::MXFTrackInfo* info = track->GetTrackInfo();
        const auto attached = parser.streams.find(static_cast<int32_t>(i));
        // Every track's buffer is emptied, including those this parser has not attached, so that
        // no frame of this unit is left for the next push, which may belong to another parser.
        while (std::unique_ptr<mxfl::Frame> frame = track->GetFrameBuffer()->PopFrame()) {
            if (attached == parser.streams.end() || !attached->second.sink)
                continue;
            bufstream* sink = attached->second.sink;
            const bool sound = info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Sound);
            // Stays 0 when the sink takes no bytes. The chunk record is sent all the same and then
            // reports that length.
            uint32_t length = 0;
            if (sound && info->essence_type == mxfl::D10_AES3_PCM) {
                // The SDK hands D10's AES3 sound on as the PCM it carries.
                const auto* format = static_cast<const mxfl::MXFSoundTrackInfo*>(info);
                const uint32_t samples = mxfl::GetAES3SampleCount(frame->GetBytes(), frame->GetSize());
                // Bits are rounded up to whole bytes, so 20-bit samples take 3. With 1920 samples
                // of 16 bits in 8 channels the size is 2 * 1920 * 8 = 30,720 bytes. The 64-bit
                // start value keeps the product from wrapping before it is checked.
                const uint64_t size =
                    uint64_t{(format->bits_per_sample + 7) / 8} * samples * format->channel_count;
                if (size > 0 && size <= UINT32_MAX && sink->request && sink->confirm) {
                    // The sound is converted straight into the sink's own buffer. A null answer
                    // leaves the length at 0, and confirm is called only for a buffer that was
                    // granted and filled.
                    if (uint8_t* target = sink->request(sink, static_cast<uint32_t>(size))) {
                        mxfl::ConvertAES3ToPCM(frame->GetBytes(), frame->GetSize(), format->bits_per_sample,
                                               format->channel_count, target, static_cast<uint32_t>(size));
                        sink->confirm(sink, static_cast<uint32_t>(size));
                        length = static_cast<uint32_t>(size);
                    }
                }
            } else if (sink->copybytes) {
                length = sink->copybytes(sink, frame->data.data(), frame->GetSize());
            }
            // Zeroed first, so bytes outside the four fields are defined. The fields are copied to
            // fixed offsets because the receiver knows this record as a byte layout and not as a
            // struct.
            uint8_t chunk[kChunkInfoSize] = {};
            const uint32_t flags = kChunkFlagUnitEnd | (sound ? kChunkFlagLpcm : 0);
            const int64_t pts = ChunkPts(info, stored);
            std::memcpy(chunk + kChunkInfoLengthOffset, &length, sizeof length);
            std::memcpy(chunk + kChunkInfoFlagsOffset, &flags, sizeof flags);
            std::memcpy(chunk + kChunkInfoFilePosOffset, &frame->file_position, sizeof frame->file_position);
            std::memcpy(chunk + kChunkInfoPtsOffset, &pts, sizeof pts);
            // Sent after the bytes, since the record carries the length the sink really accepted.
            if (sink->auxinfo)
                sink->auxinfo(sink, 0, kAuxChunkInfo, chunk, kChunkInfoSize);
            ++delivered;
        }
    }
    return delivered;
}

namespace {

int32_t FrameRateCode(mxfl::Rational rate) {
    return codecsdk::FrameRateCodeOfRate(rate.numerator, rate.denominator);
}

// The SDK's stream type and picture coding of an essence type.
std::pair<int32_t, int32_t> StreamTypeAndCoding(const mxfl::MXFTrackInfo* info) {
    using namespace mxfl;
    const auto type = static_cast<EssenceType>(info->essence_type);
    // Sound and data tracks are settled before the switch, which therefore deals with picture
    // types alone.
    if (info->data_def == static_cast<int32_t>(TrackDataDef::Sound))
        return {type == D10_AES3_PCM ? kStreamTypeAes331 : kStreamTypePcm, 0};
    if (info->data_def != static_cast<int32_t>(TrackDataDef::Picture))
        return {kStreamTypeData, 0};
    switch (type) {
        case D10_30:
            return {kStreamTypeMpeg2, 518};
        case D10_40:
            return {kStreamTypeMpeg2, 519};
        case D10_50:
            return {kStreamTypeMpeg2, 520};
        case IEC_DV25:
        case DVBASED_DV25:
            return {kStreamTypeDv, 16};
        case DV50:
            return {kStreamTypeDv, 18};
        case DV100_1080I:
            return {kStreamTypeDv, 20};
        case DV100_720P:
            return {kStreamTypeDv, 19};
        case AVCI100_1080I:
        case AVCI100_1080P:
            return {kStreamTypeAvc, 771};
        case AVCI100_720P:
            return {kStreamTypeAvc, 770};
        case AVCI50_1080I:
        case AVCI50_1080P:
            return {kStreamTypeAvc, 769};
        case AVCI50_720P:
            return {kStreamTypeAvc, 768};
        case AVCI200_1080I:
        case AVCI200_1080P:
        case AVCI200_720P:
            return {kStreamTypeAvc, 772};
        case JPEG2000_CDCI:
        case JPEG2000_RGBA:
            return {kStreamTypeJpeg2000, 256};
        default:
            break;
    }
    // Types that share one answer are tested as ranges, which holds only while the enumeration
    // keeps its order. They come after the switch, so a type named there keeps its own coding.
    if (type >= AVC_BASELINE && type <= AVC_CAVLC_444_INTRA)
        return {kStreamTypeAvc, 865};
    if (type >= MPEG2LG_422P_ML_576I && type <= MPEG2LG_422P_HL_720P)
        return {kStreamTypeMpeg2, 512};
    if (type >= MPEG2LG_MP_HL_1920_1080I && type <= MPEG2LG_MP_HL_720P)
        return {kStreamTypeMpeg2, 513};
    if (type == MPEG2LG_MP_H14_1080I || type == MPEG2LG_MP_H14_1080P)
        return {kStreamTypeMpeg2, 514};
    if (type >= VC3_1080P_1235 && type <= VC3_1080I_1260)
        return {kStreamTypeVc3, 1280};
    // A picture type without an entry is still announced as video, with a coding of 0.
    return {kStreamTypeVideo, 0};
}

// Reports the text and passes the result through, so that a caller can do both in one return
// statement.
int32_t Fail(mxfdmux_tt* demux, const std::string& text, int32_t result) {
    demux->Report("mc_demux_mxf: " + text);
    return result;
}

}  // namespace

extern "C" {

// Checks and copies the settings but opens nothing. An external I/O record is kept by address, so
// the caller must keep it alive as long as the demultiplexer.
mxfdmux_tt* mxfDemuxNew(const mc_callbacks* callbacks, int32_t, const mxf_dmux_settings* settings) {
    if (!settings)
        return nullptr;
    auto demux = std::make_unique<mxfdmux_tt>();
    if (callbacks) {
        demux->callbacks = *callbacks;
        demux->haveCallbacks = true;
    }
    demux->settings = *settings;
    if (FieldAt<int32_t>(*settings, kDemuxUseExternalIo) == 1) {
        const mxf_dmux_external_io* io = demux->Io();
        // The four callbacks used for opening, seeking, reading and closing must all be there,
        // because later calls use them without asking again.
        if (!io || !io->open_wide || !io->seek || !io->read || !io->close)
            return nullptr;
    }
    if (demux->IndexMode() > INDEX_MODE_EXT_IDX_ONLY)
        return nullptr;
    return demux.release();
}

void mxfDemuxFree(mxfdmux_tt* demux) {
    if (!demux)
        return;
    // Closing first writes out the index entries that are still waiting, which deleting alone
    // would lose.
    mxfDemuxClose(demux);
    delete demux;
}

int32_t mxfDemuxOpen(mxfdmux_tt* demux, int32_t, const wchar_t* path) {
    if (!demux || !path)
        return kDemuxOpenFailed;
    // A file still open is closed first, so one demultiplexer can open several files in turn.
    mxfDemuxClose(demux);
    demux->path = Utf8OfWide(path);
    std::unique_ptr<mxfl::MXFFile> file;
    if (mxf_dmux_external_io* io = demux->Io()) {
        void* handle = nullptr;
        const std::wstring name(path);
        if (io->open_wide(io->context, name.c_str(), &handle) != 0 || !handle)
            return Fail(demux, "cannot open " + demux->path, kDemuxOpenFailed);
        // From here on the file object owns the handle, so each early return below also closes it.
        file = std::make_unique<ExternalIoFile>(io, handle);
    } else {
        file = mxfl::mxf_disk_file_open_read(demux->path);
        if (!file)
            return Fail(demux, "cannot open " + demux->path + ": " + std::strerror(errno), kDemuxOpenFailed);
    }
    // Kept in a local variable until it has opened. After a failure the demultiplexer has no
    // reader, and calls that need one return an error.
    auto reader = std::make_unique<DemuxFileReader>();
    reader->SetReadAllPartitions(true);
    const int result = reader->Open(std::make_unique<mxfl::File>(std::move(file)));
    if (result != mxfl::MXFFileReader::MXF_RESULT_SUCCESS || reader->GetNumTrackReaders() == 0)
        return Fail(demux, demux->path + ": " + mxfl::MXFFileReader::ResultToString(result),
                    kDemuxOpenFailed);
    // A caller that fills the settings asks for no preview of a file that it knows to be finished.
    if (FieldAt<int32_t>(demux->settings, kDemuxSettingsVersion) != 0 &&
        FieldAt<uint16_t>(demux->settings, kDemuxPreviewRange) == 0)
        reader->TakeAsFinished();
    // Handed over before the index modes are handled, since both read the edit rate and the
    // recording's identity through it.
    demux->reader = std::move(reader);
    switch (demux->IndexMode()) {
        case INDEX_MODE_EXT_IDX_ONLY: {
            std::string why;
            if (!demux->OpenIndexFile(&why)) {
                // A refused index file makes the whole open fail: without this the media file
                // would stay open behind an error result.
                demux->reader.reset();
                return Fail(demux, "index file " + demux->path + ".idx refused: " + why,
                            kDemuxIndexFileRefused);
            }
            break;
        }
        case INDEX_MODE_WRITE_IDX:
            demux->StartIndexFile();
            break;
        default:
            break;
    }
    return 0;
}

int32_t mxfDemuxClose(mxfdmux_tt* demux) {
    if (!demux)
        return kDemuxError;
    // The order matters: first the picture order learns that no more pictures come, then the last
    // entry is measured, then the rest is written. All of this needs the reader, which is freed
    // afterwards.
    if (demux->appender) {
        // A finished file's last group of pictures ends with it.
        if (demux->passOrder && demux->reader && !demux->reader->IsGrowing())
            demux->passOrder->End();
        if (demux->pendingEntry && demux->CompletePendingEntry())
            demux->ReleaseHeldEntries();
        // Writes the last batch even when it has fewer than the usual 25 entries.
        demux->FlushIndexFile();
    }
    demux->appender.reset();
    demux->passOrder.reset();
    demux->parsers.clear();
    // The reader goes before the index file, because it holds a pointer into it.
    demux->reader.reset();
    demux->indexFile.reset();
    // Ends the life of the descriptor pointers given out by mxfDemuxGetStreamFormat.
    demux->descriptors.clear();
    return 0;
}

int32_t mxfDemuxGetFileInfo(mxfdmux_tt* demux, mxf_dmux_file_info* info) {
    if (!demux || !demux->reader || !info)
        return kDemuxError;
    std::memset(info, 0, sizeof *info);
    DemuxFileReader& reader = *demux->reader;
    info->stream_count = static_cast<int32_t>(reader.GetNumTrackReaders());
    // While the file grows, the index may already list more units than the reader counts, so the
    // larger number is given. For a complete file the reader's own duration replaces it below.
    info->duration = std::max(reader.GetDuration(), reader.Essence()->PositionableDuration());
    if (!reader.IsGrowing())
        info->duration = reader.GetDuration();
    info->file_type = 10;
    info->file_size = reader.GetFile()->size();
    info->growing = reader.IsGrowing() ? 1 : 0;
    const mxfl::UL op = reader.GetOPLabel();
    // In the operational pattern label these bytes hold the item and the package complexity. OP1a
    // (1, 1) gives 2, OP2b (2, 2) gives 2 + 3 + 1 = 6, OP-Atom (0x10) gives 1. Any other label
    // leaves the 0 set above.
    const uint8_t items = op.b[12], packages = op.b[13];
    if (items == 0x10)
        info->operational_pattern = 1;
    else if (items >= 1 && items <= 3 && packages >= 1 && packages <= 3)
        info->operational_pattern = static_cast<uint8_t>(2 + (items - 1) * 3 + (packages - 1));
    return 0;
}

int32_t mxfDemuxGetStreamFormat(mxfdmux_tt* demux, mxf_dmux_stream_format* format, int32_t stream) {
    if (!demux || !demux->reader || !format || stream < 0 ||
        static_cast<size_t>(stream) >= demux->reader->GetNumTrackReaders())
        return kDemuxError;
    DemuxFileReader& reader = *demux->reader;
    // Growing the vector moves only the owning pointers, so descriptors handed out for other
    // streams stay where they are.
    if (demux->descriptors.size() < reader.GetNumTrackReaders())
        demux->descriptors.resize(reader.GetNumTrackReaders());
    auto& held = demux->descriptors[static_cast<size_t>(stream)];
    if (!held)
        held = std::make_unique<StreamDescriptors>();
    *held = StreamDescriptors{};
    std::memset(format, 0, sizeof *format);

    mxfl::MXFTrackReader* track = reader.GetTrackReader(static_cast<size_t>(stream));
    const mxfl::MXFTrackInfo* info = track->GetTrackInfo();
    const auto [type, coding] = StreamTypeAndCoding(info);
    format->stream_type = type;
    format->picture_coding = coding;
    format->frame_rate_code = static_cast<uint8_t>(FrameRateCode(reader.GetEditRate()));
    // A growing file is counted by the reader. In a complete one the track's own duration is used,
    // with a negative value turned into 0.
    format->duration = reader.IsGrowing() ? reader.GetDuration() : std::max<int64_t>(info->duration, 0);
    format->positionable_duration =
        reader.IsGrowing() ? reader.Essence()->PositionableDuration() : format->duration;
    if (const auto* picture = dynamic_cast<const mxfl::MXFPictureTrackInfo*>(info)) {
        mxf_dmux_video_descriptor& video = held->video;
        video.width = static_cast<int32_t>(picture->stored_width);
        video.height = static_cast<int32_t>(picture->stored_height);
        video.aspect_num = picture->aspect_ratio.numerator;
        video.aspect_den = picture->aspect_ratio.denominator;
        mxf_dmux_picture_descriptor& shown = held->picture;
        // For frame layouts 1 and 4 the vertical display offset is doubled, so an offset of 13 is
        // handed on as 26. The stored and display heights are passed on unchanged.
        const int32_t lines = (picture->frame_layout == 1 || picture->frame_layout == 4) ? 2 : 1;
        shown.stored_width = static_cast<int32_t>(picture->stored_width);
        shown.stored_height = static_cast<int32_t>(picture->stored_height);
        shown.sampled_width = shown.stored_width;
        shown.sampled_height = shown.stored_height;
        shown.display_width = static_cast<int32_t>(picture->display_width);
        shown.display_height = static_cast<int32_t>(picture->display_height);
        shown.display_x_offset = picture->display_x_offset;
        shown.display_y_offset = picture->display_y_offset * lines;
        format->descriptor = &video;
        format->has_picture_descriptor = 1;
        format->picture_descriptor = &shown;
        format->frame_layout = picture->frame_layout;
        // The field is set only when the file's descriptor carries the property. Otherwise it
        // keeps the 0 from the clearing above.
        if (const auto* descriptor =
                dynamic_cast<const mxfl::GenericPictureEssenceDescriptor*>(track->GetFileDescriptor());
            descriptor && descriptor->haveFieldDominance()) {
            format->field_dominance = static_cast<uint8_t>(descriptor->getFieldDominance());
        }
    } else if (const auto* sound = dynamic_cast<const mxfl::MXFSoundTrackInfo*>(info)) {
        mxf_dmux_audio_descriptor& audio = held->audio;
        audio.channels = static_cast<uint16_t>(std::min<uint32_t>(sound->channel_count, UINT16_MAX));
        // A whole number of samples per second. An invalid rate gives 0, and the sample count
        // computed below is then 0 as well.
        audio.samples_per_sec = sound->sampling_rate.IsValid()
                                    ? sound->sampling_rate.numerator / sound->sampling_rate.denominator
                                    : 0;
        audio.bits_per_sample = static_cast<int32_t>(sound->bits_per_sample);
        format->descriptor = &audio;
        const mxfl::Rational rate = reader.GetEditRate();
        if (rate.IsValid()) {
            const Wide samples =
                static_cast<Wide>(format->duration) * audio.samples_per_sec * rate.denominator;
            // Half the divisor is added to round to the nearest sample. One unit at 30000/1001 and
            // 48,000 samples a second is 1601.6 samples and gives 1602.
            format->sample_count = static_cast<int64_t>((samples + rate.numerator / 2) / rate.numerator);
        }
    }
    return 0;
}

int32_t mxfDemuxGetStartTimecode(mxfdmux_tt* demux, TimecodeInfo* timecode) {
    if (!demux || !demux->reader || !timecode)
        return kDemuxError;
    const mxfl::Timecode start = demux->reader->GetTimecode(0);
    std::memset(timecode, 0, sizeof *timecode);
    timecode->dropFrame = start.drop_frame ? 1 : 0;
    timecode->hours = start.hour;
    timecode->minutes = start.min;
    timecode->seconds = start.sec;
    timecode->frames = start.frame;
    timecode->base = start.rounded_base;
    return 0;
}

int32_t mxfDemuxNewParser(mxfdmux_tt* demux, const uint8_t*) {
    if (!demux || !demux->reader || demux->nextParser == INT32_MAX)
        return kDemuxError;
    // Numbers start at 1 and are not used again, even after closing, so a number kept from a freed
    // parser cannot reach a newer one.
    const int32_t id = demux->nextParser++;
    demux->parsers[id] = Parser{};
    return id;
}

int32_t mxfDemuxFreeParser(mxfdmux_tt* demux, int32_t parser) {
    if (!demux || demux->parsers.erase(parser) == 0)
        return kDemuxError;
    return 0;
}

int32_t mxfDemuxAddStream(mxfdmux_tt* demux, int32_t parser, const StreamAttachRecord* record) {
    if (!demux || !demux->reader || !record)
        return kDemuxError;
    const auto found = demux->parsers.find(parser);
    if (found == demux->parsers.end() || record->streamIndex < 0 ||
        static_cast<size_t>(record->streamIndex) >= demux->reader->GetNumTrackReaders())
        return kDemuxError;
    // The record is copied, but the sink it points to is not. The sink has to live until the
    // stream is removed or the parser is gone.
    found->second.streams[record->streamIndex] = *record;
    return 0;
}

int32_t mxfDemuxRemoveStream(mxfdmux_tt* demux, int32_t parser, const StreamAttachRecord* record) {
    if (!demux || !record)
        return kDemuxError;
    const auto found = demux->parsers.find(parser);
    // Only the stream index of the record is looked at. Removing a stream that is not attached is
    // an error.
    if (found == demux->parsers.end() || found->second.streams.erase(record->streamIndex) == 0)
        return kDemuxError;
    return 0;
}

int32_t mxfDemuxSetReadableSize(mxfdmux_tt* demux, int32_t parser, int64_t) {
    // The size itself lives in the external I/O record, which every read consults; a recording that grew
    // may have a longer index file beside it too.
    if (!demux || !demux->reader || !demux->parsers.count(parser))
        return kDemuxError;
    demux->RefreshIndexFile();
    return 0;
}

// Reads one edit unit for one parser. The result is at least 1 when a unit was read and 0 when
// there is nothing to do, either because no stream is attached or because no unit could be read at
// the cursor.
int32_t mxfDemuxPush(mxfdmux_tt* demux, int32_t parser) {
    if (!demux || !demux->reader)
        return kDemuxError;
    const auto found = demux->parsers.find(parser);
    if (found == demux->parsers.end())
        return kDemuxError;
    Parser& state = found->second;
    if (state.streams.empty())
        return 0;
    DemuxFileReader& reader = *demux->reader;
    try {
        // Set on every push, because the reader is shared and the previous push may have served a
        // parser with other streams.
        for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i)
            reader.GetTrackReader(i)->SetEnable(state.streams.count(static_cast<int32_t>(i)) != 0);
        reader.Seek(state.cursor);
        // Reading nothing without an error is not a failure. The cursor stays on this unit, so the
        // same push can succeed once a growing file has more to read.
        if (reader.Read(1) == 0) {
            if (reader.ReadError()) {
                return Fail(demux,
                            "edit unit " + std::to_string(state.cursor) + ": " + reader.ReadErrorMessage(),
                            kDemuxError);
            }
            return 0;
        }
        demux->NoteUnitRead(state, state.cursor);
        const int32_t delivered = demux->Deliver(state, state.cursor);
        // Moves only after delivery, so an exception before this point leaves the parser on the
        // same unit.
        ++state.cursor;
        // A unit read without any frame reaching a sink still counts as 1, since 0 would tell the
        // caller that nothing could be read.
        return std::max(delivered, 1);
    } catch (const std::exception& error) {
        // Exceptions are turned into a report and an error code here, because they must not leave
        // a function with C linkage.
        return Fail(demux, "edit unit " + std::to_string(state.cursor) + ": " + error.what(), kDemuxError);
    }
}

int32_t mxfDemuxTakeAsFinished(mxfdmux_tt* demux) {
    if (!demux || !demux->reader)
        return kDemuxError;
    demux->reader->TakeAsFinished();
    return 0;
}

int32_t mxfDemuxSeek(mxfdmux_tt* demux, int32_t parser, int64_t file_position) {
    if (!demux || !demux->reader || !demux->parsers.count(parser) || file_position < 0)
        return kDemuxError;
    // Only the start of the essence is a position every file has.
    if (file_position != 0)
        return kDemuxError;
    // Unit 0 is where the essence starts, so no index is needed for this.
    demux->parsers[parser].cursor = 0;
    return 0;
}

int32_t mxfDemuxSetPositions(mxfdmux_tt* demux, int32_t parser, mxf_dmux_position* position) {
    if (!demux || !demux->reader || !position)
        return kDemuxError;
    const auto found = demux->parsers.find(parser);
    if (found == demux->parsers.end() || position->request < 0)
        return kDemuxError;
    Parser& state = found->second;
    demux->RefreshIndexFile();
    try {
        if (position->kind == kPositionVideo) {
            const int64_t frame = position->request;
            // With precharge set, the caller only learns which picture decoding has to start from,
            // and the cursor does not move. A second call without it, for that picture, then sets
            // the reading position.
            if (position->precharge) {
                position->ref_frame = demux->KeyFrameDisplayPosition(frame);
            } else {
                // Reading starts at the picture stored for the requested one; the caller asked for a
                // picture it can decode from.
                state.cursor = demux->StoredPosition(frame);
                position->ref_frame = frame;
            }
            position->request = frame;
        } else if (position->kind == kPositionAudio) {
            // Sound is requested in ticks and answered in edit units: at 25 units a second a
            // request of 27,000,000 comes back as 25. Sound needs no key frame, so the unit is its
            // own reference.
            const int64_t unit = demux->UnitOfTicks(position->request);
            if (!position->precharge)
                state.cursor = unit;
            position->request = unit;
            position->ref_frame = unit;
        } else {
            return kDemuxError;
        }
        position->ref_time = demux->TicksOfUnit(position->ref_frame);
        const std::optional<UnitFacts> facts = demux->reader->Essence()->Facts(position->ref_frame);
        // -1 tells the caller that neither index knows where this unit lies.
        position->ref_offset = facts ? facts->filePosition : -1;
        return 0;
    } catch (const std::exception& error) {
        return Fail(demux, std::string("positioning: ") + error.what(), kDemuxError);
    }
}

}  // extern "C"
