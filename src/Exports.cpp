// The four factories of the library. Each returns the new object's unknown with a
// reference count of 0, or null on any failure.
#include "reelkit/Exports.h"

#include "FFMPEGReader.h"
#include "KRMCWriter.h"
#include "MCReader.h"
#include "ffwriter/KRFFMPEGWriter.h"
#include "kr/ObjectFactory.h"

extern "C" {

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegReader() {
    return kr::CreateObject<Reelkit::FFMPEGReader>();
}

REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegWriter() {
    return kr::CreateObject<Reelkit::KRFFMPEGWriter>();
}

REELKIT_EXPORT kr::IKRUnknown* CreateMCReader() {
    return kr::CreateObject<Reelkit::MCReader>();
}

REELKIT_EXPORT kr::IKRUnknown* CreateMCWriter() {
    return kr::CreateObject<Reelkit::KRMCWriter>();
}
}
