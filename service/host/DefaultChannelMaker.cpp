#include "host/Manager.h"

// The channel controller is not part of this build yet: no channel can be made, so
// every configured channel fails its start and the service runs on without channels.
ChannelMaker DefaultChannelMaker() {
    return [](int32_t, const sChannelBoxConfig&) { return std::unique_ptr<IManagedChannel>(); };
}
