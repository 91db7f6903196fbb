/*
 * Turns player states into reported status indexes, maps each head record to its player, partner
 * record and partner player, and clears a record; the partner lookups need a record from 0 to 3.
 */
#include "channel/PlayerTask.h"

int PlayerStatusIndex(int state) {
    switch (state) {
        case eChBox_Cued:
        case eChBox_Skipping:
        case eChBox_Wait4Starting:
        case eChBox_Starting:
            return 1;
        case eChBox_Playing:
        case eChBox_Paused:
        case eChBox_Stopping:
        case eChBox_CuedNext:
            return 3;
        case eChBox_Stopped:
            return 4;
        case eChBox_CuedPlay:
            return 2;
        default:
            return 0;
    }
}

int PlayerOfTask(int record) {
    return record >= 2 ? 2 : record;
}

int PartnerTask(int record) {
    static constexpr int kPartner[kPlayerTaskCount] = {1, 0, 3, 2};
    return kPartner[record];
}

int PartnerPlayer(int record) {
    static constexpr int kPartner[kPlayerTaskCount] = {1, 0, 2, 2};
    return kPartner[record];
}

void sPlayerTask::Reset() {
    // Carried across the wipe, since assigning a fresh record would zero it too.
    const int64_t startedAt = nStartedAt;
    *this = sPlayerTask{};
    nStartedAt = startedAt;
}
