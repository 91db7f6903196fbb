#pragma once
// The COM-compatible object model of the library's exported objects: one reference
// count shared by all interfaces of an object, QueryInterface by IID, and an optional
// aggregated free-threaded marshaler.

#include <atomic>
#include <cstdint>
#include <mutex>

#include <exception>

#include "Logging.h"
#include "reelkit/Com.h"

namespace kr {

// The inner unknown of an aggregatable object. Its slots have the shapes of
// IKRUnknown's; the object hands out an inner unknown that answers through them.
struct IKRNonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t NonDelegatingAddRef() = 0;
    virtual uint32_t NonDelegatingRelease() = 0;

protected:
    ~IKRNonDelegatingUnknown() = default;
};

class KRUnknown : public IKRNonDelegatingUnknown, public std::recursive_mutex {
public:
    KRUnknown() = default;
    KRUnknown(const KRUnknown&) = delete;
    KRUnknown& operator=(const KRUnknown&) = delete;
    virtual ~KRUnknown() = default;

    HRESULT NonDelegatingQueryInterface(const GUID& iid, void** out) final {
        if (!out) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown)) {
            NonDelegatingAddRef();
            *out = &m_inner;
            return S_OK;
        }
        if (IKRUnknown* offered = FindInterface(iid)) {
            offered->AddRef();
            *out = offered;
            return S_OK;
        }
        if (m_marshaler && IsEqualGUID(iid, IID_IMarshal)) {
            return m_marshaler->QueryInterface(iid, out) == S_OK ? S_OK : E_NOINTERFACE;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    uint32_t NonDelegatingAddRef() override {
        const int32_t count = m_count.fetch_add(1, std::memory_order_acq_rel) + 1;
        return count < 1 ? 1u : static_cast<uint32_t>(count);
    }

    uint32_t NonDelegatingRelease() override {
        const int32_t count = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count != 0) {
            return count < 1 ? 1u : static_cast<uint32_t>(count);
        }
        // Reads 1 while the object is torn down, so a nested AddRef/Release pair
        // cannot delete it a second time.
        m_count.fetch_add(1, std::memory_order_acq_rel);
        DeleteThis();
        return 0;
    }

    IKRUnknown* OuterUnknown() const { return m_outer; }
    IKRUnknown** MarshalerSlot() { return &m_marshaler; }
    int32_t ReferenceCount() const { return m_count.load(std::memory_order_acquire); }

    // Runs the class's own teardown (Unprepare, CompleteWrite...) and frees the object.
    virtual void DeleteThis() = 0;

protected:
    // The class's own interface for `iid` (its pointer, not yet referenced), or null.
    virtual IKRUnknown* FindInterface(const GUID& iid) = 0;

    void ReleaseMarshaler() {
        if (m_marshaler) {
            m_marshaler->Release();
            m_marshaler = nullptr;
        }
    }

private:
    // The object's own unknown as a real IKRUnknown: it answers with the
    // non-delegating slots, which is what the aggregation idiom's cast of the inner
    // table would do, without calling through a pointer of the wrong type.
    class InnerUnknown final : public IKRUnknown {
    public:
        explicit InnerUnknown(KRUnknown& owner) : m_owner(owner) {}
        HRESULT QueryInterface(const GUID& iid, void** out) override {
            return m_owner.NonDelegatingQueryInterface(iid, out);
        }
        uint32_t AddRef() override { return m_owner.NonDelegatingAddRef(); }
        uint32_t Release() override { return m_owner.NonDelegatingRelease(); }

    private:
        KRUnknown& m_owner;
    };

    InnerUnknown m_inner{*this};
    IKRUnknown* m_outer = &m_inner;
    std::atomic<int32_t> m_count{0};
    IKRUnknown* m_marshaler = nullptr;
};

// Adds to T the delegating unknown of every interface T offers and the deleting
// destructor. T derives from KRUnknown and its interfaces and implements
// FindInterface and `void Teardown()` (what must happen before the members go: a
// writer completes its file there).
template <typename T>
class KRClass final : public T {
public:
    using T::T;

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return this->OuterUnknown()->QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return this->OuterUnknown()->AddRef(); }
    uint32_t Release() override { return this->OuterUnknown()->Release(); }

    void DeleteThis() override {
        // The last Release has no caller to report to: a failed teardown (a file that could
        // not be completed) is printed, and the object goes all the same.
        try {
            this->Teardown();
        } catch (const std::exception& exception) {
            ::Reelkit::LogIf(true, "kr::KRClass::DeleteThis #1 ERROR - teardown failed: {}",
                             exception.what());
        } catch (...) {
            ::Reelkit::LogIf(true, "kr::KRClass::DeleteThis #2 ERROR - teardown failed");
        }
        this->ReleaseMarshaler();
        delete this;
    }
};

}  // namespace kr
