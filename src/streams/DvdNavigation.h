#pragma once
// DVD-Video navigation collected while a multiplexer writes through the append stream,
// and the patching of the navigation pack at the head of every video object unit (VOBU)
// once the files are complete.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Reelkit::dvd {

inline constexpr size_t kMaxVobus = 50'400;
inline constexpr size_t kMaxCells = 999;
inline constexpr size_t kMaxAudioSyncTables = 8;
inline constexpr size_t kMaxSubpictureSyncTables = 32;
inline constexpr size_t kSectorSize = 2048;

struct Vobu {
    int32_t startSector;  // within its file
    int32_t duration;     // 90 kHz ticks
    int32_t flags;        // bit 0: holds video
};

struct NavigationFile {
    int32_t firstVobu = 0;
    int32_t vobuCount = 0;
    int32_t endTime = 0;  // 90 kHz
    std::wstring name;
};

struct Navigation {
    std::vector<Vobu> vobus;
    std::list<NavigationFile> files;  // the last one is current
    std::vector<int32_t> cellStarts;  // VOBU indices at which a cell starts
    std::vector<std::vector<int32_t>> audioSync;
    std::vector<std::vector<int32_t>> subpictureSync;
    int32_t audioSyncLimit = 0;  // sector, 0: none
    bool highlight = false;
};

// Rewrites the navigation pack of each VOBU of `file` in place. A file that cannot be
// opened, or a short transfer, leaves the rest of that file as it is.
void PatchFile(const Navigation& navigation, const NavigationFile& file);

// The navigation fields of VOBU `index` written into its 2048-byte pack.
void PatchPack(const Navigation& navigation, const NavigationFile& file, int32_t index, uint8_t* pack);

}  // namespace Reelkit::dvd
