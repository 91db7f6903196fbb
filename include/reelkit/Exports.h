#pragma once
// The library's four factories. Each returns a new object's unknown with its count
// at 0: the caller's first QueryInterface takes the first reference.

#include "reelkit/Com.h"

extern "C" {
using CreateObjectFunction = kr::IKRUnknown* (*)();

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegReader();
REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegWriter();
REELKIT_EXPORT kr::IKRUnknown* CreateMCReader();
REELKIT_EXPORT kr::IKRUnknown* CreateMCWriter();
}
