#pragma once
// CoCreateInstance over an in-process table of classes: stand-ins register a maker
// for each class identifier they serve, and callers create objects by identifier as
// they would through COM. There are no apartments and no out-of-process servers, so
// the context argument is accepted and ignored.

#include <functional>

#include "com/Guid.h"
#include "com/Result.h"
#include "com/Unknown.h"

namespace com {

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

// Makes a new object and answers QueryInterface(iid, out) on it.
using ClassMaker = std::function<HRESULT(const IID& iid, void** out)>;

// Creates an object of class `clsid` and asks it for `iid`. Aggregation is not
// offered (a non-null `outer` gives CLASS_E_NOAGGREGATION); an unknown class gives
// REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out);

// Registers a maker for `clsid` for as long as the returned registration lives.
// A later registration of the same class hides the earlier one until it ends.
class ClassRegistration {
public:
    ClassRegistration() = default;
    ClassRegistration(const CLSID& clsid, ClassMaker maker);
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;
    ClassRegistration(ClassRegistration&& other) noexcept;
    ClassRegistration& operator=(ClassRegistration&& other) noexcept;
    ~ClassRegistration();

    bool IsActive() const { return m_token != 0; }
    void Revoke();

private:
    CLSID m_clsid{};
    uint64_t m_token = 0;
};

// A maker for a class whose objects are made by `make` (returning a ComPtr or a
// pointer holding one reference).
template <typename Make>
ClassMaker MakerFor(Make make) {
    return [make = std::move(make)](const IID& iid, void** out) -> HRESULT {
        auto object = make();
        if (!object) {
            return E_OUTOFMEMORY;
        }
        return object->QueryInterface(iid, out);
    };
}

}  // namespace com
