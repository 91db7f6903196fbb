/*
 * Finds the partitions of a file while it is being written, and opens files for that use.
 * readPartitions first lets walkForward step over the KLVs behind a remembered cursor and falls
 * back on the base class search when that is not possible. Both ways leave behind what
 * restorePartitions needs to bring the old list back. The factory picks a disk or memory-mapped
 * back end, puts the interleaver in front if one is set, and turns a failed step into an
 * exception.
 */
#include "mc/GrowingMXFFile.h"

#include <cerrno>
#include <cstring>

#include "mxfl/Exceptions.h"
#include "mxfl/Labels.h"
#include "mxfl/Log.h"

namespace Reelkit {
namespace {

// Every SMPTE key starts with these four bytes; anything else after a partition is not a KLV stream.
bool IsSmpteKey(const mxfl::UL& key) {
    return key.b[0] == 0x06 && key.b[1] == 0x0e && key.b[2] == 0x2b && key.b[3] == 0x34;
}

}  // namespace

// True does not mean that a partition was added: a walk that meets only unfinished data succeeds
// too. Callers compare the list's length and keptPartitions to see what changed.
bool GrowingMXFFile::readPartitions(bool has_constant_edit_unit_size, uint64_t search_size) {
    auto& partitions = getPartitions();
    // Must be emptied first, because restorePartitions takes an empty previous_ as the sign that
    // the list was only appended to.
    previous_.clear();
    previousCount_ = partitions.size();
    if (partitions.size() > 1 && !partitions.back()->isFooter() && isSeekable()) {
        try {
            if (walkForward()) {
                kept_ = previousCount_;
                return true;
            }
        } catch (const std::exception& error) {
            MXFL_FILE_WARN("Stepping forward from the last partition failed: %s\n", error.what());
        }
        // A walk that failed midway may already have appended partitions; they go before the
        // copies are made, so that the copies hold the old list.
        partitions.resize(previousCount_);
    }
    for (const auto& partition : partitions)
        previous_.push_back(std::make_unique<mxfl::Partition>(*partition));
    ++counters_.backwardSearches;
    const bool found = File::readPartitions(has_constant_edit_unit_size, search_size);
    kept_ = 0;
    // Counts the unchanged head of the list: if five partitions became seven and the first four
    // are the same, kept_ is 4 and the caller starts reading at partition 4.
    while (kept_ < partitions.size() && kept_ < previous_.size() &&
           partitions[kept_]->sameAs(*previous_[kept_]))
        ++kept_;
    cursor_ = -1;
    return found;
}

// A second call in a row does nothing more: the copies are used up and the list already has its
// old length.
void GrowingMXFFile::restorePartitions() {
    if (!previous_.empty()) {
        setPartitions(std::move(previous_));
        previous_.clear();
        cursor_ = -1;
        return;
    }
    auto& partitions = getPartitions();
    if (partitions.size() > previousCount_)
        partitions.resize(previousCount_);
}

bool GrowingMXFFile::walkForward() {
    auto& partitions = getPartitions();
    // The cursor holds only while the list still ends with the partition it followed. After
    // restorePartitions has cut the list, the offsets differ and the walk starts again at the last
    // partition left.
    if (cursor_ < 0 || cursorPartition_ != partitions.back()->thisPartition) {
        cursorPartition_ = partitions.back()->thisPartition;
        cursor_ = positionOf(*partitions.back());
    }
    ++counters_.forwardWalks;
    // Taken once, so the walk has a fixed end even if the file grows meanwhile.
    const int64_t file_size = size();
    while (cursor_ < file_size) {
        seek(cursor_);
        mxfl::UL key;
        uint8_t length_size = 0;
        uint64_t length = 0;
        if (!readKL(&key, &length_size, &length))
            return true;  // a key or length still being written
        if (!IsSmpteKey(key))
            return false;
        ++counters_.klvsStepped;
        const int64_t value_end = mxfl::OffsetAfter(tell(), length);
        // The cursor stays on an unfinished KLV, so the next walk reads it again. If the value
        // starts at 1,020 and is 5,000 bytes long, it ends at 6,020; a file of 6,000 bytes stops
        // the walk here.
        if (value_end > file_size)
            return true;
        // Partition offsets do not count the run-in, but the cursor does: position 5,100 behind a
        // run-in of 100 is offset 5,000. The comparison below skips the pack the walk started
        // from, which is already in the list.
        const uint64_t offset = static_cast<uint64_t>(cursor_ - getRunInLen());
        if (mxfl::Partition::IsPartitionPackKey(key) && offset != cursorPartition_) {
            const std::vector<uint8_t> value = readValue(length);
            mxfl::Partition pack = mxfl::Partition::Parse(key, value.data(), value.size());
            if (pack.thisPartition != offset) {
                MXFL_FILE_WARN(
                    "Updating (in-memory) partition property ThisPartition %lld to actual file position "
                    "%lld\n",
                    static_cast<long long>(pack.thisPartition), static_cast<long long>(offset));
                // The stored offset must equal cursorPartition_, or the next walk would take the
                // cursor for stale and start over.
                pack.thisPartition = offset;
            }
            // A partition counts once its header metadata and index are all there too.
            if (mxfl::OffsetAfter(mxfl::OffsetAfter(value_end, pack.headerByteCount), pack.indexByteCount) >
                file_size) {
                return true;
            }
            // Asked before the pack is moved into the list.
            const bool footer = pack.isFooter();
            partitions.push_back(std::make_unique<mxfl::Partition>(std::move(pack)));
            cursorPartition_ = offset;
            cursor_ = value_end;
            if (footer)
                return true;
            continue;
        }
        // The walk ends at this pack without passing it, so a later walk stops here again.
        if (key.EqualsIgnoringVersion(mxfl::keys::kRandomIndexPack))
            return true;
        cursor_ = value_end;
    }
    return true;
}

namespace {

constexpr const char* kFactory = "GrowingMXFFileFactory";

// The two below report their caller's line: __builtin_LINE() as a default argument gives it with GCC
// and clang alike, where libstdc++'s std::source_location needs a builtin that clang 14 lacks.

// A failed step of the factory, as the MXF layer reports its checks, near the line that checked.
[[noreturn]] void CheckFailed(const char* check, int line = __builtin_LINE()) {
    mxfl::ThrowCheckFailed(check, kFactory, line);
}

// A name of a kind this build does not open: said with the step that refused it, then thrown.
[[noreturn]] void RefuseName(const char* step, const std::string& filename, const char* reason,
                             int line = __builtin_LINE()) {
    MXFL_ERROR("%s::%s refused '%s': %s\n", kFactory, step, filename.c_str(), reason);
    MXFL_ERROR("    near %s:%d\n", kFactory, line);
    throw mxfl::BMXException(reason);
}

}  // namespace

GrowingMXFFileFactory::GrowingMXFFileFactory()
    : open_([](const std::string& filename) { return mxfl::mxf_disk_file_open_read(filename); }) {}

// The old interleaver goes first, so a refused size leaves none. A block of 0x200000 gets a cache
// of 0x200000, one of 0x300000 gets 0x600000; the size check keeps the doubling within 32 bits.
void GrowingMXFFileFactory::SetRWInterleave(uint32_t rw_interleave_size) {
    interleaver_.reset();
    constexpr uint32_t kSmallCache = 0x200000;
    if (rw_interleave_size >= UINT32_MAX / 2)
        CheckFailed("rw_interleave_size < UINT32_MAX / 2");
    const uint32_t cache_size = rw_interleave_size <= kSmallCache ? kSmallCache : 2 * rw_interleave_size;
    interleaver_ = mxfl::mxf_create_rw_intl(rw_interleave_size, cache_size);
    if (!interleaver_)
        CheckFailed("mxf_create_rw_intl(rw_interleave_size, cache_size)");
}

// Takes over the file and returns it unchanged when no interleaver is set; check is the text
// reported if wrapping it fails.
std::unique_ptr<mxfl::MXFFile> GrowingMXFFileFactory::Interleaved(std::unique_ptr<mxfl::MXFFile> file,
                                                                  bool writing, const char* check) {
    if (!interleaver_)
        return file;
    std::unique_ptr<mxfl::MXFFile> interleaved =
        mxfl::mxf_rw_intl_open(interleaver_, std::move(file), writing);
    if (!interleaved)
        CheckFailed(check);
    return interleaved;
}

// Gives a plain mxfl::File, as OpenModify does; only OpenRead returns one that can follow growth.
std::unique_ptr<mxfl::File> GrowingMXFFileFactory::OpenNew(const std::string& filename) {
    if (mxfl::IsHTTPURL(filename))
        RefuseName("OpenNew", filename, "HTTP file access is not supported for writing new files");
    std::unique_ptr<mxfl::MXFFile> file =
        useMemoryMap_ ? mxfl::mxf_mmap_file_open_new(filename, 0) : mxfl::mxf_disk_file_open_new(filename);
    if (!file)
        CheckFailed(useMemoryMap_ ? "mxf_mmap_file_open_new(filename, 0)"
                                  : "mxf_disk_file_open_new(filename)");
    file = Interleaved(std::move(file), true, "mxf_rw_intl_open(mRWInterleaver, mxf_file, 1)");
    return std::make_unique<mxfl::File>(std::move(file));
}

std::unique_ptr<mxfl::File> GrowingMXFFileFactory::OpenRead(const std::string& filename) {
    if (mxfl::IsHTTPURL(filename))
        RefuseName("OpenRead", filename, "HTTP file access is not supported in this build");
    // This branch does not use open_, so an opener passed to the constructor has no effect while
    // memory mapping is on.
    if (useMemoryMap_) {
        std::unique_ptr<mxfl::MXFFile> file = mxfl::mxf_mmap_file_open_read(filename, inputFlags_);
        if (!file)
            CheckFailed("mxf_mmap_file_open_read(filename, mInputFlags)");
        return std::make_unique<GrowingMXFFile>(
            Interleaved(std::move(file), false, "mxf_rw_intl_open(mRWInterleaver, mxf_file, 0)"));
    }
    std::unique_ptr<mxfl::MXFFile> file = open_(filename);
    if (!file) {
        throw mxfl::BMXException("Failed to open MXF file '" + filename +
                                 "' for reading: " + std::strerror(errno));
    }
    return std::make_unique<GrowingMXFFile>(
        Interleaved(std::move(file), false, "mxf_rw_intl_open(mRWInterleaver, mxf_file, 0)"));
}

std::unique_ptr<mxfl::File> GrowingMXFFileFactory::OpenModify(const std::string& filename) {
    if (mxfl::IsHTTPURL(filename))
        RefuseName("OpenModify", filename, "HTTP file access is not supported for updating files");
    std::unique_ptr<mxfl::MXFFile> file = useMemoryMap_ ? mxfl::mxf_mmap_file_open_modify(filename, 0)
                                                        : mxfl::mxf_disk_file_open_modify(filename);
    if (!file)
        CheckFailed(useMemoryMap_ ? "mxf_mmap_file_open_modify(filename, 0)"
                                  : "mxf_disk_file_open_modify(filename)");
    file = Interleaved(std::move(file), true, "mxf_rw_intl_open(mRWInterleaver, mxf_file, 1)");
    return std::make_unique<mxfl::File>(std::move(file));
}

}  // namespace Reelkit
