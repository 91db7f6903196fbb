#include "channel/DskLayerState.h"

void sDskLayerState::Reset() {
    const int64_t playStart = nPlayStart;
    *this = sDskLayerState{};
    nPlayStart = playStart;
}
