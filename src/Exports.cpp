// The four factories of the library. Each returns the new object's unknown with a
// reference count of 0, or null on any failure.
#include "reelkit/Exports.h"

#include "FFMPEGReader.h"
#include "KRMCWriter.h"
#include "ffwriter/KRFFMPEGWriter.h"
#include "kr/ObjectFactory.h"

extern "C" {

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegReader() {
    return kr::CreateObject<Reelkit::FFMPEGReader>();
}

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegWriter() {
    return kr::CreateObject<Reelkit::KRFFMPEGWriter>();
}

// The reader is not part of this build yet: like any failed creation it gives null,
// which callers already handle.
REELKIT_EXPORT kr::IKRUnknown* CreateMCReader() {
    return nullptr;
}
REELKIT_EXPORT kr::IKRUnknown* CreateMCWriter() {
    return kr::CreateObject<Reelkit::KRMCWriter>();
}
}
