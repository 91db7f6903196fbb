/*
 * Resolves procedures by module name and procedure name, loading a module when it is first asked
 * for and answering repeats from lists. Find holds the mutex for the whole lookup, the load
 * included, and Entry::GetProc relies on that, as it takes no lock itself. The counters rise only
 * when dlopen or dlsym is really called.
 */
#include "kr/ModuleRegistry.h"

#include <dlfcn.h>

#include <cstring>

namespace kr {

void* ModuleRegistry::Entry::GetProc(const char* procedure) {
    const size_t length = std::strlen(procedure);
    for (const auto& [name, address] : m_procedures) {
        if (name.size() == length && std::memcmp(name.data(), procedure, length) == 0) {
            return address;
        }
    }
    void* address = dlsym(m_module, procedure);
    ++m_counters->lookups;
    // A null from dlsym is stored too, so a missing procedure costs one lookup, not one per call.
    m_procedures.emplace_back(procedure, address);
    return address;
}

ModuleRegistry& ModuleRegistry::Instance() {
    // The list's memory goes at exit; the modules themselves are never unloaded, so
    // every address handed out stays valid for the life of the process.
    static ModuleRegistry registry;
    return registry;
}

void* ModuleRegistry::GetProc(const char* dll, const char* procedure) {
    return Instance().Find(dll, procedure);
}

void* ModuleRegistry::Find(const char* dll, const char* procedure) {
    std::lock_guard lock(m_mutex);
    const size_t length = std::strlen(dll);
    for (auto& entry : m_entries) {
        const std::string& name = entry.Name();
        if (name.size() == length && std::memcmp(name.data(), dll, length) == 0) {
            return entry.GetProc(procedure);
        }
    }
    // Counts attempts, so a module that fails to load raises it again on every call.
    ++m_counters.loads;
    // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
    void* module = dlopen(dll, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        return nullptr;
    }
    return m_entries.emplace_back(dll, module, m_counters).GetProc(procedure);
}

ModuleRegistry::Counters ModuleRegistry::GetCounters() {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

size_t ModuleRegistry::EntryCount() {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace kr
