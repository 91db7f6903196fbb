#include "AvLib.h"

#include <cstdarg>
#include <cstdio>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include "ErrorReport.h"
#include "module/DynamicModule.h"

namespace Reelkit {
namespace {

class DynamicLoadedModule final : public ILoadedModule {
public:
    explicit DynamicLoadedModule(kr::DynamicModule module) : m_module(std::move(module)) {}
    void* Symbol(const char* name) override { return m_module.Symbol(name); }

private:
    kr::DynamicModule m_module;
};

// An address inside this library, to find the folder its file lies in.
void AnchorOfThisLibrary() {}

__attribute__((format(printf, 1, 2))) void PrintWithoutTable(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AvLib::VPrintMessage(stdout, format, arguments);
    va_end(arguments);
}

}  // namespace

std::string AvLib::FileName(Library library) {
    switch (library) {
        case Library::Avutil:
            return "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
        case Library::Swresample:
            return "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);
        case Library::Swscale:
            return "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
        case Library::Avcodec:
            return "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
        case Library::Avformat:
            return "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    }
    return {};
}

ModuleLoader AvLib::SystemLoader(const std::string& folder) {
    return [folder](const std::string& fileName, std::string& error) -> std::unique_ptr<ILoadedModule> {
        kr::DynamicModule module = kr::DynamicModule::OpenInFolder(folder, fileName);
        if (!module) {
            error = module.LastError();
            return nullptr;
        }
        return std::make_unique<DynamicLoadedModule>(std::move(module));
    };
}

AvLib& AvLib::Instance() {
    static AvLib instance(
        SystemLoader(kr::DynamicModule::FolderOf(reinterpret_cast<const void*>(&AnchorOfThisLibrary))));
    return instance;
}

AvLib::AvLib(const ModuleLoader& loader) {
    for (Library library :
         {Library::Avutil, Library::Swresample, Library::Swscale, Library::Avcodec, Library::Avformat}) {
        std::string error;
        std::unique_ptr<ILoadedModule> module = loader(FileName(library), error);
        if (!module) {
            UnloadAll();
            ReportLoadError(FileName(library) + ": " + (error.empty() ? "not found" : error));
            return;
        }
        m_modules[static_cast<int>(library)] = std::move(module);
    }
    BindEntries();
    if (const char* missing = FirstMissingEntry()) {
        UnloadAll();
        ReportLoadError(std::string("no entry ") + missing);
    } else {
        m_status = kr::S_OK;
    }
}

void AvLib::ReportLoadError(std::string error) {
    m_loadError = std::move(error);
    PrintWithoutTable("AvLib: FFmpeg cannot be loaded: %s\n", m_loadError.c_str());
}

const char* AvLib::FirstMissingEntry() const {
#define REELKIT_AVLIB_FIND_MISSING(library, name) \
    if (name == nullptr) {                        \
        return #name;                             \
    }
    REELKIT_AVLIB_ENTRIES(REELKIT_AVLIB_FIND_MISSING)
#undef REELKIT_AVLIB_FIND_MISSING
    return nullptr;
}

AvLib::~AvLib() {
    UnloadAll();
}

void AvLib::BindEntries() {
#define REELKIT_AVLIB_BIND(library, name) name = Lookup<decltype(name)>(Module(Library::library), #name);
    REELKIT_AVLIB_ENTRIES(REELKIT_AVLIB_BIND)
#undef REELKIT_AVLIB_BIND
}

void AvLib::ForgetEntries() {
#define REELKIT_AVLIB_FORGET(library, name) name = nullptr;
    REELKIT_AVLIB_ENTRIES(REELKIT_AVLIB_FORGET)
#undef REELKIT_AVLIB_FORGET
}

bool AvLib::IsComplete() const {
    for (const auto& module : m_modules) {
        if (!module) {
            return false;
        }
    }
    bool complete = true;
#define REELKIT_AVLIB_CHECK(library, name) complete = complete && name != nullptr;
    REELKIT_AVLIB_ENTRIES(REELKIT_AVLIB_CHECK)
#undef REELKIT_AVLIB_CHECK
    return complete;
}

void AvLib::UnloadAll() {
    // Entries pointing into an unloaded library would be calls into nothing.
    ForgetEntries();
    m_status = kr::E_NOTIMPL;
    for (Library library :
         {Library::Avformat, Library::Avcodec, Library::Avutil, Library::Swresample, Library::Swscale}) {
        m_modules[static_cast<int>(library)].reset();
    }
}

void FreeSwrContext(SwrContext* context) {
    if (context && AvLib::Instance().swr_free) {
        AvLib::Instance().swr_free(&context);
    }
}

void FreeAudioFifo(AVAudioFifo* fifo) {
    if (fifo && AvLib::Instance().av_audio_fifo_free) {
        AvLib::Instance().av_audio_fifo_free(fifo);
    }
}

void FreeAvPacket(AVPacket* packet) {
    if (packet && AvLib::Instance().av_packet_free) {
        AvLib::Instance().av_packet_free(&packet);
    }
}

void FreeSwsContext(SwsContext* context) {
    if (context && AvLib::Instance().sws_freeContext) {
        AvLib::Instance().sws_freeContext(context);
    }
}

namespace detail {

bool CheckAvLib(kr::IError& err, const char* function, const char* file, int line) {
    if (AvLib::Instance().GetStatus() == kr::S_OK) {
        return true;
    }
    return err.SetError(kr::E_NOTIMPL, &GetErrorCodeFactory(), "AvLib library's not found", file, function,
                        line);
}

}  // namespace detail
}  // namespace Reelkit
