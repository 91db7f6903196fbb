#pragma once
// The base of objects implemented here: one reference count for all the object's
// interfaces, QueryInterface over the listed interfaces (each names its identifier in
// `iid`), deletion at the last Release. Objects are free-threaded: nothing is marshaled,
// so IMarshal is never offered.

#include <atomic>
#include <tuple>
#include <utility>

#include "com/ComPtr.h"
#include "com/Unknown.h"

namespace com {

template <typename... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "an object offers at least one interface");

public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(const IID& riid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        if (riid == IID_IUnknown) {
            *out = FirstInterface();
        } else {
            *out = FindListed(riid);
            if (!*out) {
                *out = QueryExtraInterface(riid);
            }
        }
        if (!*out) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        const uint32_t count = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // The object's identity: the unknown of its first interface.
    IUnknown* Identity() {
        using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
        return static_cast<IUnknown*>(static_cast<First*>(this));
    }

protected:
    virtual ~Object() = default;
    // For an interface that is not in the list (one reached through a member, say);
    // the returned pointer gets its reference from QueryInterface.
    virtual void* QueryExtraInterface(const IID&) { return nullptr; }

private:
    void* FindListed(const IID& riid) {
        void* found = nullptr;
        ((found == nullptr && riid == Interfaces::iid ? void(found = static_cast<Interfaces*>(this))
                                                      : void()),
         ...);
        return found;
    }
    void* FirstInterface() {
        using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
        return static_cast<First*>(this);
    }

    std::atomic<uint32_t> m_count{0};
};

// Creates an object and holds its first reference.
template <typename T, typename... Args>
ComPtr<T> MakeObject(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace com
