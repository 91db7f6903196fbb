/*
 * Creates reader and writer objects of the media library through factory functions looked up by
 * name at run time. CreateObject asks a holder for its factory, calls it and queries the new
 * object for the wanted interface, whose reference passes to the caller. The reader and writer
 * holders share no state: each loads the module and resolves its own export on its first request,
 * then answers from that stored result.
 */
#include "board/MovieLibrary.h"

#include <functional>
#include <mutex>
#include <optional>

#include "common/Logging.h"
#include "common/TextConversion.h"
#include "reelkit/Exports.h"

namespace {

// One process-wide holder: the module and one factory, made once under its own lock.
class LibraryHolder {
public:
    explicit LibraryHolder(const char* exportName) : m_exportName(exportName) {}

    CreateObjectFunction Factory(const std::wstring& directory) {
        std::lock_guard lock(m_mutex);
        // The first call decides for the life of the process: a later call with another directory
        // gets the factory already stored, or null if that first attempt failed.
        if (!m_record) {
            Record record;
            record.module = LoadMovieLibrary(directory, "Reelkit");
            if (record.module) {
                record.factory = record.module.SymbolAs<CreateObjectFunction>(m_exportName);
            }
            if (!record.factory) {
                DebugPrint("CreateMovieObject ERROR - no %s: %s\n", m_exportName,
                           record.module.LastError().c_str());
            }
            // Kept also without a library, so that a missing library is looked for once.
            m_record.emplace(std::move(record));
        }
        return m_record->factory;
    }

private:
    // Module and factory are stored together because the function pointer is usable only while the
    // library that contains it stays loaded.
    struct Record {
        kr::DynamicModule module;
        CreateObjectFunction factory = nullptr;
    };

    // Held as a bare pointer, so the text must outlive the holder; both holders pass string
    // literals.
    const char* m_exportName;
    std::mutex m_mutex;
    std::optional<Record> m_record;  // freed at process exit
};

LibraryHolder& ReaderHolder() {
    static LibraryHolder holder("CreateMCReader");
    return holder;
}

LibraryHolder& WriterHolder() {
    static LibraryHolder holder("CreateMCWriter");
    return holder;
}

template <typename Interface>
Interface* CreateObject(LibraryHolder& holder, const std::wstring& directory, const kr::IID& iid) {
    const CreateObjectFunction factory = holder.Factory(directory);
    if (!factory) {
        return nullptr;
    }
    kr::IKRUnknown* unknown = factory();
    if (!unknown) {
        return nullptr;
    }
    void* object = nullptr;
    if (kr::Failed(unknown->QueryInterface(iid, &object)) || !object) {
        // The new object came with no reference: take and drop one so that it is freed.
        unknown->AddRef();
        unknown->Release();
        return nullptr;
    }
    return static_cast<Interface*>(object);
}

}  // namespace

kr::DynamicModule LoadMovieLibrary(const std::wstring& directory, const std::string& baseName) {
    std::string folder = WideToUtf8(directory);
    if (folder.empty()) {
        folder = kr::DynamicModule::FolderOf(reinterpret_cast<const void*>(&LoadMovieLibrary));
    } else if (folder.back() != '/') {
        folder += '/';
    }
    return kr::DynamicModule::OpenInFolder(folder, "lib" + baseName + ".so");
}

IKRMovieReader* CreateMovieReader(const std::wstring& directory) {
    return CreateObject<IKRMovieReader>(ReaderHolder(), directory, IID_IKRMovieReader);
}

IKRMovieWriter* CreateMovieWriter(const std::wstring& directory) {
    return CreateObject<IKRMovieWriter>(WriterHolder(), directory, IID_IKRMovieWriter);
}
