/*
 * Bridges FFmpeg's AVIOContext to a krsdk file. CreateAVIO opens the file and builds a context
 * whose opaque pointer is the adapter; FFmpeg then calls the static Read, Write and Seek, which
 * find the adapter through that pointer. They can return only a number, so the text of the first
 * file error stays in the adapter. After writing, the order is to flush FFmpeg's buffer, then
 * Commit, then Reset, which drops the file.
 */
#include "ffwriter/krAvIO.h"

#include <cstdio>

#include "ErrorReport.h"
#include "kr/TextConversion.h"
#include "krFile/KRCachedFile.h"
#include "krFile/KRFile.h"

namespace Reelkit {
namespace {

constexpr int32_t kModeRead = 2;
constexpr int kBufferSize = 1 << 20;
constexpr uint32_t kCachePageSize = 1 << 20;
constexpr int32_t kCachePageCount = 4;
constexpr int32_t kShareReadWrite = 3;
constexpr int32_t kPlainFileFlags = 20;

void PrintFileError(const char* what, kr::IError& err) {
    std::fprintf(stderr, "Error: can't %s file: %s\n", what, kr::ToString(err.GetFullText()).c_str());
}

}  // namespace

krAvIO::Context krAvIO::CreateAVIO(const std::string& path, int32_t mode, bool plainFile, kr::IError& err) {
    err.Clear();
    // The earlier file and context go first, so a context returned by a previous call is dangling
    // after this one.
    Reset();
    AvLib& av = AvLib::Instance();
    const std::wstring name = kr::Utf8ToWide(kr::MakeView(path));
    std::shared_ptr<krsdk::IFile> file;
    if (mode == kModeRead || plainFile) {
        file = krsdk::KRFile::Make(name, mode, kShareReadWrite, kPlainFileFlags, err);
        if (!err.IsOk()) {
            PrintFileError("open", err);
        }
        m_plainFileOpen = file->IsOpen();
    } else {
        file = krsdk::KRCachedFile::Make(name, mode, kShareReadWrite, krsdk::kFlagNoBuffering, kCachePageSize,
                                         kCachePageCount, err);
        if (!err.IsOk()) {
            PrintFileError("open", err);
            return {m_free, nullptr};
        }
    }
    m_sizeAtOpening = file->GetSize();
    m_file = std::move(file);
    m_mode = mode;
    auto* buffer = static_cast<unsigned char*>(av.av_malloc(kBufferSize));
    // The context takes over the buffer only on success; on failure it is still owned here and
    // freed below.
    m_context = av.avio_alloc_context(buffer, buffer ? kBufferSize : 0, mode == kModeRead ? 0 : 1, this, Read,
                                      Write, Seek);
    if (!m_context) {
        av.av_freep(&buffer);
        m_file.reset();
        KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Failed to allocate avio context",
                     "Reelkit::krAvIO::CreateAVIO");
        return {m_free, nullptr};
    }
    return {m_free, m_context};
}

// False needs both a refused SetSize and an error in `err`; with no file or in read mode there is
// nothing to write back.
bool krAvIO::Commit(kr::IError& err) {
    if (!m_file || m_mode == kModeRead) {
        return true;
    }
    // Setting the size it already has writes back every page and reports what fails.
    return m_file->SetSize(m_file->GetSize(), err) || err.IsOk();
}

void krAvIO::Reset() {
    m_mode = 0;
    m_file.reset();
    m_sizeAtOpening = 0;
    m_plainFileOpen = false;
    m_failure.clear();
    if (m_context) {
        // The free function does not flush, so bytes FFmpeg still holds in its buffer are dropped
        // here.
        m_free(m_context);
        m_context = nullptr;
    }
}

void krAvIO::NoteFailure(const char* what, kr::IError& err) {
    PrintFileError(what, err);
    if (m_failure.empty()) {
        m_failure = kr::ToString(err.GetFullText());
    }
}

void krAvIO::FreeContext(AVIOContext* context) {
    if (!context) {
        return;
    }
    AvLib& av = AvLib::Instance();
    // FFmpeg may have swapped the buffer since it was allocated, so the context's current one is
    // freed, and before the context that points to it. `context` is a local copy, so Reset clears
    // m_context itself.
    av.av_freep(&context->buffer);
    av.av_freep(&context);
}

// FFmpeg takes 0 from a read as "try again", 0 from a write as "nothing written" and -1
// from a seek as "not permitted": the end of the file and failures get FFmpeg's own
// codes, so a failed write fails the file instead of vanishing.
int krAvIO::Read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<krAvIO*>(opaque);
    if (!self->m_file) {
        return AVERROR(EIO);
    }
    kr::Error err;
    const int64_t read = self->m_file->Read(buffer, size, err);
    if (!err.IsOk()) {
        self->NoteFailure("read", err);
        return AVERROR(EIO);
    }
    return read > 0 ? static_cast<int>(read) : AVERROR_EOF;
}

int krAvIO::Write(void* opaque, ffcompat::AvioWriteData buffer, int size) {
    auto* self = static_cast<krAvIO*>(opaque);
    if (!self->m_file) {
        return AVERROR(EIO);
    }
    kr::Error err;
    const int64_t written = self->m_file->Write(buffer, size, err);
    if (!err.IsOk()) {
        self->NoteFailure("write", err);
        return AVERROR(EIO);
    }
    // A short count is a failure as well: 1000 bytes written of 4096 gives EIO, since FFmpeg would
    // otherwise take the rest as stored.
    return written == size ? static_cast<int>(written) : AVERROR(EIO);
}

int64_t krAvIO::Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<krAvIO*>(opaque);
    if (!self->m_file) {
        return -9;
    }
    // AVSEEK_SIZE is a bit that asks for the size only, so no seek is made. Otherwise `offset`
    // counts from the start of the file, whatever `whence` holds.
    if ((whence & AVSEEK_SIZE) != 0) {
        return self->m_file->GetSize();
    }
    kr::Error err;
    if (!self->m_file->Seek(offset, krsdk::kOriginBegin, err)) {
        self->NoteFailure("seek", err);
        return AVERROR(EIO);
    }
    return offset;
}

}  // namespace Reelkit
