// A stand-in for the media library in the loader's tests: its factories make objects
// that answer only the unknown slots, count themselves, and refuse every interface when
// COUNTED_REELKIT_REFUSE is set.

#include <atomic>
#include <cstdlib>

#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace {

std::atomic<int> g_live{0};

class CountedObject final : public kr::IKRUnknown {
public:
    explicit CountedObject(const kr::IID& iid) : m_iid(iid), m_refuse(std::getenv("COUNTED_REELKIT_REFUSE")) {
        ++g_live;
    }
    ~CountedObject() { --g_live; }

    kr::HRESULT QueryInterface(const kr::GUID& iid, void** out) override {
        *out = nullptr;
        if (m_refuse || !(iid == m_iid || iid == kr::IID_IUnknown)) {
            return kr::E_NOINTERFACE;
        }
        AddRef();
        *out = this;
        return kr::S_OK;
    }
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override {
        const uint32_t count = --m_count;
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    kr::IID m_iid;
    bool m_refuse;
    std::atomic<uint32_t> m_count{0};
};

}  // namespace

extern "C" {
REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegReader() {
    return nullptr;
}
REELKIT_EXPORT kr::IKRUnknown* CreateFFMpegWriter() {
    return nullptr;
}
REELKIT_EXPORT kr::IKRUnknown* CreateMCReader() {
    return new CountedObject(IID_IKRMovieReader);
}
REELKIT_EXPORT kr::IKRUnknown* CreateMCWriter() {
    return new CountedObject(IID_IKRMovieWriter);
}
REELKIT_EXPORT int CountedReelkitLiveObjects() {
    return g_live.load();
}
}
