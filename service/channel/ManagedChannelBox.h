#pragma once
// The channel controller as the manager drives it.

#include "channel/ChannelComponents.h"
#include "channel/ManagedChannel.h"

// Makes one CChannelBox per configuration entry, its components made by `components`.
ChannelMaker ChannelBoxMaker(sChannelComponents components = {});
