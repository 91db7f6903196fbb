#pragma once
// An owning pointer to a reference-counted object: it holds one reference and gives
// it back when it is reset or destroyed. Works with any type that has AddRef/Release
// and COM's QueryInterface, also the media library's interfaces.

#include <cstddef>
#include <utility>

namespace com {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on `pointer`.
    explicit ComPtr(T* pointer) : m_pointer(pointer) { AddRefHeld(); }
    ComPtr(const ComPtr& other) : m_pointer(other.m_pointer) { AddRefHeld(); }
    ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    template <typename U>
    ComPtr(const ComPtr<U>& other) : m_pointer(other.Get()) {
        AddRefHeld();
    }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Adopts a reference the caller already owns (as an out parameter hands one over).
    static ComPtr Adopt(T* pointer) {
        ComPtr result;
        result.m_pointer = pointer;
        return result;
    }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(m_pointer, nullptr); }

    void Reset() {
        if (T* pointer = std::exchange(m_pointer, nullptr)) {
            pointer->Release();
        }
    }
    void Swap(ComPtr& other) noexcept { std::swap(m_pointer, other.m_pointer); }

    T* Get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    T& operator*() const { return *m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }

    // For out parameters: releases what is held and gives the slot to fill.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &m_pointer;
    }
    // The same, typed for QueryInterface-style out parameters.
    void** ReleaseAndGetVoidAddress() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    // Asks the object for interface U by its identifier `U::iid`; empty on failure.
    template <typename U>
    ComPtr<U> As() const {
        return As<U>(U::iid);
    }
    // Asks the object for the interface with identifier `iid`, returned as U.
    template <typename U, typename Id>
    ComPtr<U> As(const Id& iid) const {
        ComPtr<U> result;
        if (m_pointer) {
            void* out = nullptr;
            if (m_pointer->QueryInterface(iid, &out) >= 0 && out) {
                result = ComPtr<U>::Adopt(static_cast<U*>(out));
            }
        }
        return result;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.m_pointer == b.m_pointer; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.m_pointer == nullptr; }

private:
    void AddRefHeld() {
        if (m_pointer) {
            m_pointer->AddRef();
        }
    }

    T* m_pointer = nullptr;
};

}  // namespace com
