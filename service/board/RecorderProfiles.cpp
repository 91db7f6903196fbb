/*
 * Looks up the fixed profile table by exact name or by index, clamped so that index 9 reads row 3.
 */
#include "board/RecorderProfiles.h"

#include <algorithm>

int GetRecProfileIndex(std::string_view name) {
    for (size_t i = 0; i < kRecorderProfiles.size(); ++i) {
        if (kRecorderProfiles[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

const sRecorderProfile& RecorderProfileAt(uint16_t index) {
    return kRecorderProfiles[std::min<size_t>(index, kRecorderProfiles.size() - 1)];
}
