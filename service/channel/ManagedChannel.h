#pragma once
// The face a channel shows the manager: the host makes channels through a ChannelMaker and
// drives them through IManagedChannel, without knowing the controller behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel/ChannelConfig.h"
#include "common/Logging.h"

// A channel as the manager drives it.
class IManagedChannel {
public:
    virtual ~IManagedChannel() = default;
    virtual bool Init(CLogOwner& logOwner, const std::string& logsFolder) = 0;
    virtual void Stop() = 0;
    // True once the channel has given up serving (its work keeps failing); it stays so until Stop.
    virtual bool HasFailed() const = 0;
};

// Makes the channel with `index` for one configuration record; null when it cannot.
using ChannelMaker = std::function<std::unique_ptr<IManagedChannel>(int32_t index, const sChannelBoxConfig&)>;

// The channels this build can make.
ChannelMaker DefaultChannelMaker();
