#pragma once
// The process-wide cache of shared objects loaded by name and of the entry points
// looked up in them. Entries are only appended and modules are never unloaded, so
// an address handed out stays valid for the life of the process.

#include <list>
#include <mutex>
#include <string>
#include <utility>

namespace kr {

class ModuleRegistry {
public:
    // Counts of real loader calls, so that the caching can be observed.
    struct Counters {
        unsigned loads = 0;
        unsigned lookups = 0;
    };

    class Entry {
    public:
        Entry(std::string name, void* module, Counters& counters)
            : m_name(std::move(name)), m_module(module), m_counters(&counters) {}
        const std::string& Name() const { return m_name; }
        // The procedure's address, looked up once even when it is missing.
        void* GetProc(const char* procedure);

    private:
        std::string m_name;
        void* m_module;
        Counters* m_counters;
        std::list<std::pair<std::string, void*>> m_procedures;
    };

    // The address of `procedure` in the module named `dll` (loaded on first use),
    // or null. A module that fails to load is not remembered, so a later call retries.
    static void* GetProc(const char* dll, const char* procedure);

    // The one registry of the process.
    static ModuleRegistry& Instance();
    void* Find(const char* dll, const char* procedure);

    Counters GetCounters();
    size_t EntryCount();

private:
    std::mutex m_mutex;
    std::list<Entry> m_entries;
    Counters m_counters;
};

}  // namespace kr
