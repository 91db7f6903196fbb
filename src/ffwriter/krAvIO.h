#pragma once
// Lets FFmpeg's muxers write through the library's own files: an AVIOContext whose
// read, write and seek callbacks go to a krsdk file (the page-cached file for writing,
// a plain file for reading or on request).

#include <cstdint>
#include <memory>
#include <string>

#include "AvLib.h"
#include "ffwriter/FfmpegCompat.h"
#include "krFile/IFile.h"
#include "reelkit/Error.h"

namespace Reelkit {

class krAvIO {
public:
    using FreeFunction = void (*)(AVIOContext*);
    struct Context {
        FreeFunction free;
        AVIOContext* context;
    };

    krAvIO() = default;
    ~krAvIO() { Reset(); }
    krAvIO(const krAvIO&) = delete;
    krAvIO& operator=(const krAvIO&) = delete;

    // Opens `path` (UTF-8) in `mode` (1 write, 2 read) and builds the context over it; the
    // adapter keeps the context, whose opaque word is the adapter itself.
    Context CreateAVIO(const std::string& path, int32_t mode, bool plainFile, kr::IError& err);
    // Writes every cached page to the disk; false with the file's error when it cannot.
    bool Commit(kr::IError& err);
    // Releases the file (which closes it) and frees the context.
    void Reset();
    bool HasFile() const { return m_file != nullptr; }
    // The full text of the first failed read, write or seek since the file was opened.
    const std::string& GetFailure() const { return m_failure; }
    // Prints a failed file operation and keeps its text when it is the first.
    void NoteFailure(const char* what, kr::IError& err);
    AVIOContext* GetContext() const { return m_context; }

    static void FreeContext(AVIOContext* context);

private:
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int Write(void* opaque, ffcompat::AvioWriteData buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    int32_t m_mode = 0;
    std::shared_ptr<krsdk::IFile> m_file;
    int64_t m_sizeAtOpening = 0;
    FreeFunction m_free = FreeContext;
    AVIOContext* m_context = nullptr;
    bool m_plainFileOpen = false;
    std::string m_failure;
};

}  // namespace Reelkit
