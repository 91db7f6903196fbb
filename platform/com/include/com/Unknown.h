#pragma once
// The three-slot unknown every object answers: binary-identical to COM's IUnknown
// (no virtual destructor, 32-bit counts), so objects pass to and from any COM-shaped code.

#include "com/Guid.h"
#include "com/Result.h"

namespace com {

inline constexpr IID IID_IUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
// Asked by remoting code; no object here offers it, as nothing is marshaled in-process.
inline constexpr IID IID_IMarshal = MakeGuid("00000003-0000-0000-C000-000000000046");

struct IUnknown {
    static constexpr IID iid = IID_IUnknown;

    virtual HRESULT QueryInterface(const IID& riid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

}  // namespace com
