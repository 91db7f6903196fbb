/*
 * Fills in the search and synchronisation fields of a file's navigation packs once the positions
 * of its VOBUs are known. PatchFile reads the sector at the start of a VOBU, has PatchPack change
 * it in memory and writes it back to the same place. PatchPack builds a CellView for the VOBU,
 * asks it for neighbours and for targets a given playing time away, and stores the answers as
 * big-endian words. The Navigation is only read, and must be complete by then, since forward
 * entries depend on VOBUs later in the file.
 */
#include "streams/DvdNavigation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kr/TextConversion.h"
#include "streams/DescriptorIo.h"

namespace Reelkit::dvd {
namespace {

// An entry keeps the sector distance in its low 30 bits and flags in the top two. The values for
// "nothing there" have all distance bits set: 0xBFFFFFFF is kNoEntry with bit 31 added, 0x7FFFFFFF
// is kNoEntry with bit 30 added.
constexpr uint32_t kNoEntry = 0x3FFFFFFF;
constexpr uint32_t kNoVideoEntry = 0xBFFFFFFF;
constexpr uint32_t kVideoBeyond = 0x7FFFFFFF;
constexpr uint32_t kVideoBit = 0x80000000;
constexpr uint32_t kVideoBetweenBit = 0x40000000;
constexpr uint32_t kDistanceMask = 0x3FFFFFFF;
constexpr int64_t kHalfSecond = 45'000;
constexpr int64_t kLongThresholds[] = {900'000, 2'700'000, 5'400'000, 10'800'000};  // 10, 30, 60, 120 s

// Byte offsets in the navigation pack.
constexpr size_t kHighlightEnd = 147;
constexpr size_t kButtonSelectEnd = 151;
constexpr size_t kVideoEnd = 1079;
constexpr size_t kNextVideo = 1265;
constexpr size_t kForwardLong = 1269;   // 120, 60, 30, 10 s
constexpr size_t kForwardShort = 1285;  // 7.5 s down to 0.5 s
constexpr size_t kNext = 1345;
constexpr size_t kPrevious = 1349;
constexpr size_t kBackwardShort = 1353;  // 0.5 s up to 7.5 s
constexpr size_t kBackwardLong = 1413;   // 10, 30, 60, 120 s
constexpr size_t kPreviousVideo = 1429;
constexpr size_t kAudioSync = 1433;
constexpr size_t kSubpictureSync = 1449;

void PutBigEndian32(uint8_t* pack, size_t offset, uint32_t value) {
    pack[offset] = static_cast<uint8_t>(value >> 24);
    pack[offset + 1] = static_cast<uint8_t>(value >> 16);
    pack[offset + 2] = static_cast<uint8_t>(value >> 8);
    pack[offset + 3] = static_cast<uint8_t>(value);
}

struct SearchResult {
    uint32_t entry;
    int32_t vobu;  // 0 when nothing was found
};

// The VOBU range of one cell, and the lookups the searches make within it.
class CellView {
public:
    CellView(const Navigation& navigation, const NavigationFile& file, int32_t index)
        : m_vobus(navigation.vobus) {
        const int32_t fileLast = file.firstVobu + file.vobuCount - 1;
        const auto& starts = navigation.cellStarts;
        if (starts.size() <= 1) {
            m_first = file.firstVobu;
            m_last = fileLast;
            return;
        }
        // Picks the last cell that starts at or before `index`; an index before the second start
        // falls to the first cell. With starts 0, 10 and 25, index 12 gives VOBUs 10 to 24, and
        // index 30 gives 25 to the end of the file.
        size_t cell = 0;
        while (cell + 1 < starts.size() && index >= starts[cell + 1]) {
            ++cell;
        }
        m_first = starts[cell];
        m_last = cell + 1 < starts.size() ? starts[cell + 1] - 1 : fileLast;
    }

    // Has to be asked before another VOBU is looked up: HasVideo and Entry index the table without
    // a bounds check.
    bool Contains(int32_t vobu) const {
        return vobu >= m_first && vobu <= m_last && vobu >= 0 && static_cast<size_t>(vobu) < m_vobus.size();
    }
    bool HasVideo(int32_t vobu) const { return (m_vobus[static_cast<size_t>(vobu)].flags & 1) != 0; }
    bool AnyVideo(int32_t from, int32_t to) const {
        for (int32_t vobu = from; vobu <= to; ++vobu) {
            if (Contains(vobu) && HasVideo(vobu)) {
                return true;
            }
        }
        return false;
    }
    // Sector distance from `from` to `to`, with the target's video flag in bit 31.
    uint32_t Entry(int32_t from, int32_t to) const {
        const int64_t distance = static_cast<int64_t>(m_vobus[static_cast<size_t>(to)].startSector) -
                                 m_vobus[static_cast<size_t>(from)].startSector;
        const uint32_t magnitude = static_cast<uint32_t>(distance < 0 ? -distance : distance) & kDistanceMask;
        return magnitude | (HasVideo(to) ? kVideoBit : 0);
    }
    // Adds durations from `index` (forward) or from the one before it (backward) until
    // `threshold` is reached; the last VOBU added, or -1 when the cell ends first.
    int32_t Reach(int32_t index, int64_t threshold, int step) const {
        // Forward, the sum begins with the duration of `index` itself. With VOBUs of 45,000 ticks
        // and a threshold of 90,000, a forward search from 10 adds 10 and 11 and returns 11; a
        // backward one adds 9 and 8 and returns 8.
        int64_t sum = 0;
        int32_t vobu = step > 0 ? index : index - 1;
        while (sum < threshold) {
            if (!Contains(vobu)) {
                return -1;
            }
            sum += m_vobus[static_cast<size_t>(vobu)].duration;
            vobu += step;
        }
        return vobu - step;
    }

    int32_t First() const { return m_first; }
    int32_t Last() const { return m_last; }

private:
    const std::vector<Vobu>& m_vobus;
    int32_t m_first = 0;
    int32_t m_last = -1;
};

SearchResult ShortSearch(const CellView& cell, int32_t index, int64_t threshold, int step) {
    const int32_t target = cell.Reach(index, threshold, step);
    if (target < 0) {
        return {kNoEntry, 0};
    }
    return {cell.Entry(index, target), target};
}

// `previous` is the target of the next shorter search in the same direction. When the cell ends
// before the threshold, the VOBUs from there to the cell's edge are checked for video. That
// outcome hands on 0, so the longer searches after it store kNoEntry.
SearchResult LongSearch(const CellView& cell, int32_t index, int64_t threshold, int step, int32_t previous) {
    const int32_t target = cell.Reach(index, threshold, step);
    if (target >= 0) {
        uint32_t entry = cell.Entry(index, target);
        // Both ends are left out: bit 30 tells of video strictly between this VOBU and the target.
        const int32_t low = step > 0 ? index + 1 : target + 1;
        const int32_t high = step > 0 ? target - 1 : index - 1;
        if (cell.AnyVideo(low, high)) {
            entry |= kVideoBetweenBit;
        }
        return {entry, target};
    }
    if (previous == 0) {
        return {kNoEntry, 0};
    }
    const bool videoBeyond =
        step > 0 ? cell.AnyVideo(previous + 1, cell.Last()) : cell.AnyVideo(cell.First(), previous - 1);
    return {videoBeyond ? kVideoBeyond : kNoEntry, 0};
}

int32_t ValueAt(const std::vector<int32_t>& table, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < table.size() ? table[static_cast<size_t>(index)] : 0;
}

}  // namespace

void PatchPack(const Navigation& navigation, const NavigationFile& file, int32_t index, uint8_t* pack) {
    const CellView cell(navigation, file, index);
    const Vobu& vobu = navigation.vobus[static_cast<size_t>(index)];
    const uint32_t endTime = static_cast<uint32_t>(file.endTime);
    if (navigation.highlight) {
        PutBigEndian32(pack, kHighlightEnd, endTime);
        PutBigEndian32(pack, kButtonSelectEnd, endTime);
    }
    PutBigEndian32(pack, kVideoEnd, endTime);

    const bool nextInCell = cell.Contains(index + 1);
    PutBigEndian32(
        pack, kNextVideo,
        nextInCell && cell.HasVideo(index + 1) ? cell.Entry(index, index + 1) | kVideoBit : kNoVideoEntry);
    PutBigEndian32(pack, kNext, nextInCell ? cell.Entry(index, index + 1) : kNoEntry);
    PutBigEndian32(pack, kPrevious, cell.Contains(index - 1) ? cell.Entry(index, index - 1) : kNoEntry);

    for (int step : {1, -1}) {
        int32_t previous = 0;
        // Half-second steps up to 15 x 45,000 = 675,000 ticks. Forward entries are stored longest
        // first, so k = 15 goes to 1285 and k = 1 to 1341; backward ones run from 1353 up to 1409.
        for (int k = 1; k <= 15; ++k) {
            const SearchResult result = ShortSearch(cell, index, kHalfSecond * k, step);
            const size_t offset = step > 0 ? kForwardShort + 4 * static_cast<size_t>(15 - k)
                                           : kBackwardShort + 4 * static_cast<size_t>(k - 1);
            PutBigEndian32(pack, offset, result.entry);
            previous = result.vobu;
        }
        // The 7.5 s result is the first `previous` here, so the short searches have to run before
        // the long ones.
        for (size_t n = 0; n < 4; ++n) {
            const SearchResult result = LongSearch(cell, index, kLongThresholds[n], step, previous);
            const size_t offset = step > 0 ? kForwardLong + 4 * (3 - n) : kBackwardLong + 4 * n;
            PutBigEndian32(pack, offset, result.entry);
            previous = result.vobu;
        }
    }

    uint32_t previousVideo = kNoVideoEntry;
    for (int32_t before = index - 1; cell.Contains(before); --before) {
        if (cell.HasVideo(before)) {
            previousVideo = cell.Entry(index, before) | kVideoBit;
            break;
        }
    }
    PutBigEndian32(pack, kPreviousVideo, previousVideo);

    // A field is a sign bit and a 15-bit distance: -300 becomes the bytes 0x81 0x2C. Zero, which
    // also stands for a missing table value, and distances beyond 15 bits are stored as 0x7FFF
    // plus the sign. Eight tables fill 1433 to 1448, right up to the subpicture fields.
    for (size_t table = 0; table < navigation.audioSync.size(); ++table) {
        const int32_t value = ValueAt(navigation.audioSync[table], index);
        const uint8_t sign = value < 0 ? 0x80 : 0;
        int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
        // A target past the limit is pulled back by one sector; a distance of 1 then becomes 0 and
        // is stored as 0x7FFF.
        if (navigation.audioSyncLimit != 0 && value >= 0 &&
            static_cast<int64_t>(vobu.startSector) + magnitude > navigation.audioSyncLimit) {
            magnitude -= 1;
        }
        if (magnitude == 0 || magnitude > 0x7FFF) {
            magnitude = 0x7FFF;
        }
        pack[kAudioSync + 2 * table] = static_cast<uint8_t>(((magnitude >> 8) & 0x7F) | sign);
        pack[kAudioSync + 2 * table + 1] = static_cast<uint8_t>(magnitude & 0xFF);
    }

    for (size_t table = 0; table < navigation.subpictureSync.size(); ++table) {
        const auto& values = navigation.subpictureSync[table];
        uint32_t address = 0x7FFFFFFF;
        if (static_cast<size_t>(index) < values.size() &&
            values[static_cast<size_t>(index)] < vobu.startSector) {
            // Walks back to the VOBU that holds the target sector, no further than the file's
            // first. With VOBUs starting at 0, 100 and 250, the one at 250 and target 120 stop at
            // 100, giving 250 - 100 + 1 = 151, stored as 0x80000097.
            const int32_t target = values[static_cast<size_t>(index)];
            int32_t k = index;
            while (target < navigation.vobus[static_cast<size_t>(k)].startSector && k > file.firstVobu) {
                --k;
            }
            address = static_cast<uint32_t>(vobu.startSector -
                                            navigation.vobus[static_cast<size_t>(k)].startSector + 1) |
                      kVideoBit;
        }
        PutBigEndian32(pack, kSubpictureSync + 4 * table, address);
    }
}

void PatchFile(const Navigation& navigation, const NavigationFile& file) {
    const int fd = ::open(kr::PathToUtf8(file.name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    uint8_t pack[kSectorSize];
    const int64_t end = static_cast<int64_t>(file.firstVobu) + file.vobuCount;
    for (int64_t index = file.firstVobu; index < end && index < static_cast<int64_t>(navigation.vobus.size());
         ++index) {
        // Widened before multiplying: sector 1,048,576 already lies 2^31 bytes into the file, more
        // than an int32_t holds.
        const off_t offset = static_cast<off_t>(navigation.vobus[static_cast<size_t>(index)].startSector) *
                             static_cast<off_t>(kSectorSize);
        // The read leaves the descriptor one sector further on, so it is set back before the
        // patched pack is written.
        if (offset < 0 || ::lseek(fd, offset, SEEK_SET) == -1 ||
            ReadFully(fd, pack, kSectorSize) != kSectorSize || ::lseek(fd, offset, SEEK_SET) == -1) {
            break;
        }
        PatchPack(navigation, file, static_cast<int32_t>(index), pack);
        if (WriteFully(fd, pack, kSectorSize) != kSectorSize) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace Reelkit::dvd
