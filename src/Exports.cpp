// The four factories of the library. Each returns the new object's unknown with a
// reference count of 0, or null on any failure.
#include "reelkit/Exports.h"

extern "C" {

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegReader() { return nullptr; }
REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegWriter() { return nullptr; }
REELKIT_EXPORT kr::IKRUnknown* CreateMCReader() { return nullptr; }
REELKIT_EXPORT kr::IKRUnknown* CreateMCWriter() { return nullptr; }

}
