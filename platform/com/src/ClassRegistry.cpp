#include "com/ClassRegistry.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace com {

namespace {

// The process's class table. Later registrations of a class hide earlier ones, so a
// test can put its own board in place of the default one for its duration.
class ClassTable {
public:
    static ClassTable& Instance() {
        // Leaked on purpose: registrations held by static objects may end after main.
        static ClassTable* table = new ClassTable;
        return *table;
    }

    uint64_t Add(const CLSID& clsid, ClassMaker maker) {
        std::lock_guard lock(m_mutex);
        const uint64_t token = ++m_lastToken;
        m_entries.push_back({clsid, token, std::make_shared<ClassMaker>(std::move(maker))});
        return token;
    }

    void Remove(uint64_t token) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [token](const Entry& entry) { return entry.token == token; });
    }

    std::shared_ptr<ClassMaker> Find(const CLSID& clsid) {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
            if (it->clsid == clsid) {
                return it->maker;
            }
        }
        return nullptr;
    }

private:
    struct Entry {
        CLSID clsid;
        uint64_t token;
        std::shared_ptr<ClassMaker> maker;
    };

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    uint64_t m_lastToken = 0;
};

}  // namespace

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t /*context*/, const IID& iid,
                         void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    if (outer) {
        return CLASS_E_NOAGGREGATION;
    }
    // The maker runs outside the table's lock, so it may itself create objects.
    std::shared_ptr<ClassMaker> maker = ClassTable::Instance().Find(clsid);
    if (!maker) {
        return REGDB_E_CLASSNOTREG;
    }
    const HRESULT hr = (*maker)(iid, out);
    if (Failed(hr)) {
        *out = nullptr;
    }
    return hr;
}

ClassRegistration::ClassRegistration(const CLSID& clsid, ClassMaker maker)
    : m_clsid(clsid), m_token(ClassTable::Instance().Add(clsid, std::move(maker))) {}

ClassRegistration::ClassRegistration(ClassRegistration&& other) noexcept
    : m_clsid(other.m_clsid), m_token(std::exchange(other.m_token, 0)) {}

ClassRegistration& ClassRegistration::operator=(ClassRegistration&& other) noexcept {
    if (this != &other) {
        Revoke();
        m_clsid = other.m_clsid;
        m_token = std::exchange(other.m_token, 0);
    }
    return *this;
}

ClassRegistration::~ClassRegistration() {
    Revoke();
}

void ClassRegistration::Revoke() {
    if (m_token != 0) {
        ClassTable::Instance().Remove(std::exchange(m_token, 0));
    }
}

}  // namespace com
