#pragma once
// FFmpeg bound at run time: one process-wide table of the FFmpeg entry points the
// library calls, each a typed pointer named after its function. The table is usable
// (GetStatus() == 0) only when every entry is bound; users check before calling.
// The same object is the library's console log sink (PrintMessage).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>

// Exported by FFmpeg but declared in no public header.
struct PixelFormatTag {
    enum AVPixelFormat pix_fmt;
    unsigned int fourcc;
};
int avpriv_set_systematic_pal2(uint32_t pal[256], enum AVPixelFormat pix_fmt);
const struct PixelFormatTag* avpriv_get_raw_pix_fmt_tags(void);
}

#include "AvLibEntries.h"
#include "reelkit/Com.h"
#include "reelkit/Error.h"

namespace Reelkit {

// A loaded FFmpeg library as the table sees it; destroying it unloads the library.
class ILoadedModule {
public:
    virtual ~ILoadedModule() = default;
    virtual void* Symbol(const char* name) = 0;
};

// Loads one library by file name ("libavutil.so.57"); null when it cannot be found, with the
// reason in `error`.
using ModuleLoader =
    std::function<std::unique_ptr<ILoadedModule>(const std::string& fileName, std::string& error)>;

class AvLib {
public:
    // In the order the libraries are loaded.
    enum class Library { Avutil, Swresample, Swscale, Avcodec, Avformat };
    static constexpr int kLibraryCount = 5;

    // The table of the process, built on first use from the libraries found beside the
    // library's own file, in its lib sub-folders or by the standard search.
    static AvLib& Instance();

    // The file name of `library` for the FFmpeg headers compiled against.
    static std::string FileName(Library library);
    // Loads through kr::DynamicModule from `folder` and the usual places.
    static ModuleLoader SystemLoader(const std::string& folder);

    explicit AvLib(const ModuleLoader& loader);
    ~AvLib();
    AvLib(const AvLib&) = delete;
    AvLib& operator=(const AvLib&) = delete;

    // 0 when the table may be used, else E_NOTIMPL.
    kr::HRESULT GetStatus() const { return m_status; }
    // Why the table could not be built (the loader's text, or the missing entry); empty when it was.
    const std::string& GetLoadError() const { return m_loadError; }
    bool IsComplete() const;
    // Unloads every library and forgets every entry; the table is unusable afterwards.
    void UnloadAll();
    bool IsLoaded(Library library) const { return Module(library) != nullptr; }

    // The console sink: prints when `level` is at least the threshold (0).
    void PrintMessage(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Writes one message: unchanged to the debugger output, and with the local time to
    // `stream`. Reads nothing of the table.
    static void VPrintMessage(FILE* stream, const char* format, va_list arguments)
        __attribute__((format(printf, 2, 0)));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define REELKIT_AVLIB_POINTER(library, name) decltype(&::name) name = nullptr;
    REELKIT_AVLIB_ENTRIES(REELKIT_AVLIB_POINTER)
#undef REELKIT_AVLIB_POINTER
#pragma GCC diagnostic pop

private:
    template <typename Function>
    static Function Lookup(ILoadedModule* module, const char* name) {
        return module ? reinterpret_cast<Function>(module->Symbol(name)) : nullptr;
    }
    ILoadedModule* Module(Library library) const {
        return m_modules[static_cast<int>(library)].get();
    }
    void BindEntries();
    void ForgetEntries();
    // The name of the first entry that was not found; null when all were.
    const char* FirstMissingEntry() const;

    std::unique_ptr<ILoadedModule> m_modules[kLibraryCount];
    // Prints the load error once, straight to the console: the table is not there to print through.
    void ReportLoadError(std::string error);

    kr::HRESULT m_status = kr::E_NOTIMPL;
    std::string m_loadError;
    int32_t m_threshold = 0;
};

// Owning-pointer deleters for FFmpeg objects, calling through the table.
void FreeSwrContext(SwrContext* context);
void FreeAudioFifo(AVAudioFifo* fifo);
void FreeAvPacket(AVPacket* packet);
void FreeSwsContext(SwsContext* context);

// The check every user of the table makes first: false with E_NOTIMPL and
// "AvLib library's not found" when FFmpeg is not usable.
namespace detail {
bool CheckAvLib(kr::IError& err, const char* function, const char* file, int line);
}
#define KR_CHECK_AVLIB(err, function) ::Reelkit::detail::CheckAvLib((err), (function), __FILE__, __LINE__)

}  // namespace Reelkit
