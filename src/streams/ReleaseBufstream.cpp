/*
 * Calls the stream's own free, if set, then nulls the holder, so a repeated call does nothing.
 */
#include "streams/Bufstreams.h"

void ReleaseBufstream(bufstream** holder) {
    if (holder && *holder) {
        if ((*holder)->free) {
            (*holder)->free(*holder);
        }
        *holder = nullptr;
    }
}
