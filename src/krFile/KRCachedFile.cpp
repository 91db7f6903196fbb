#include "krFile/KRCachedFile.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "ErrorReport.h"
#include "Logging.h"
#include "kr/TextConversion.h"

namespace krsdk {
namespace {

int64_t RoundUp(int64_t value, int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

unsigned char* KRAllocator<unsigned char>::valloc(size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
}

void KRAllocator<unsigned char>::vfree(unsigned char* block, size_t size) {
    if (block) {
        munmap(block, size);
    }
}

KRAllocator<unsigned char>::Block KRAllocator<unsigned char>::ualloc(size_t size) {
    return Block(valloc(size), [size](unsigned char* block) { vfree(block, size); });
}

KRCachedFile::KRCachedFile(std::shared_ptr<IFileIo> io) : m_file(std::move(io)) {}

KRCachedFile::~KRCachedFile() {
    Close();
}

std::shared_ptr<KRCachedFile> KRCachedFile::Make(const std::wstring& name, int32_t access, int32_t share,
                                                 int32_t flags, uint32_t pageSize, int32_t pageCount,
                                                 kr::IError& err, std::shared_ptr<IFileIo> io) {
    auto file = std::make_shared<KRCachedFile>(std::move(io));
    file->Create(name, access, share, flags, pageSize, pageCount, err);
    return file;
}

bool KRCachedFile::Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                          kr::IError& err) {
    return Create(name, access, share, flags, kDefaultPageSize, kDefaultPageCount, err);
}

bool KRCachedFile::Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                          uint32_t pageSize, int32_t pageCount, kr::IError& err) {
    Close();
    if (pageCount < 1) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "A cache needs at least one page",
                            "krsdk::KRCachedFile::Create");
    }
    if (!m_file.Create(name, access, share, flags, err)) {
        return false;
    }
    m_systemPageSize = m_file.GetPageSize();
    m_pageSize = std::max(m_systemPageSize, pageSize - pageSize % m_systemPageSize);
    // The sizes come first, so that a failure below closes without cutting the file.
    const int64_t size = m_file.GetSize();
    m_extent = RoundUp(size, m_systemPageSize);
    m_size = size;
    m_access = access;
    m_flags = flags;
    m_pages.resize(static_cast<size_t>(pageCount));
    for (Page& page : m_pages) {
        page.buffer = KRAllocator<unsigned char>::ualloc(m_pageSize);
        if (!page.buffer) {
            Close();
            return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Failed to allocate page",
                                "krsdk::KRCachedFile::Create");
        }
        page.capacity = m_pageSize;
        page.valid = 0;
    }
    if (!Seek(0, kOriginBegin, err)) {
        Close();
        return false;
    }
    return true;
}

size_t KRCachedFile::SelectSlot(int64_t pageStart) {
    size_t slot = 0;
    auto held = std::find_if(m_pages.begin(), m_pages.end(),
                             [&](const Page& page) { return page.offset == pageStart; });
    if (held != m_pages.end()) {
        slot = static_cast<size_t>(held - m_pages.begin());
    } else {
        // Least recently selected; never-used slots (-1) first, the first one on a tie.
        for (size_t i = 1; i < m_pages.size(); ++i) {
            if (m_pages[i].stamp < m_pages[slot].stamp) {
                slot = i;
            }
        }
    }
    m_pages[slot].stamp = m_useCounter++;
    return slot;
}

bool KRCachedFile::WriteBack(Page& page, kr::IError& err) {
    if (!IsOpen()) {
        return false;
    }
    if (IsReadOnly() || !page.dirty) {
        return true;
    }
    if (!m_file.Seek(page.offset, kOriginBegin, err)) {
        return false;
    }
    const int64_t written = m_file.Write(page.buffer.get(), page.valid, err);
    if (!err.IsOk() || written != page.valid) {
        return false;
    }
    page.dirty = false;
    m_extent = std::max(m_extent, page.offset + page.valid);
    return true;
}

bool KRCachedFile::LoadPage(size_t slot, int64_t pageStart, kr::IError& err) {
    Page& page = m_pages[slot];
    if (!WriteBack(page, err)) {
        // The slot keeps its unwritten page; no page is current any more.
        m_currentPage = -1;
        return false;
    }
    page.valid = m_pageSize;
    if (IsReadOnly() && pageStart + m_pageSize > m_extent) {
        page.valid = static_cast<uint32_t>(m_extent - pageStart);
    }
    page.offset = pageStart;
    int64_t filled = 0;
    if (pageStart < m_extent) {
        if (m_file.Seek(pageStart, kOriginBegin, err)) {
            filled = m_file.Read(page.buffer.get(), std::min<int64_t>(m_extent - pageStart, page.valid), err);
        }
        if (!err.IsOk()) {
            page.offset = Page::kEmpty;
            page.valid = 0;
            page.dirty = false;
            m_currentPage = -1;
            return false;
        }
    }
    // Whatever the file did not supply reads as zeros, never as an older page's bytes.
    std::memset(page.buffer.get() + filled, 0, page.capacity - static_cast<size_t>(filled));
    page.dirty = false;
    return true;
}

bool KRCachedFile::MoveTo(int64_t position, bool reload, kr::IError& err) {
    const int64_t pageStart = position - position % m_pageSize;
    const size_t slot = SelectSlot(pageStart);
    m_currentPage = static_cast<int64_t>(slot);
    m_positionInPage = position % m_pageSize;
    if (m_pages[slot].offset == pageStart && !reload) {
        return true;
    }
    return LoadPage(slot, pageStart, err);
}

int64_t KRCachedFile::CurrentPosition() const {
    const int64_t pageStart = m_currentPage == -1 ? 0 : m_pages[static_cast<size_t>(m_currentPage)].offset;
    return pageStart + m_positionInPage;
}

bool KRCachedFile::Seek(int64_t offset, int32_t origin, kr::IError& err) {
    if (!IsOpen()) {
        return false;
    }
    int64_t target = 0;
    switch (origin) {
        case kOriginBegin:
            target = offset;
            break;
        case kOriginCurrent:
            target = CurrentPosition() + offset;
            break;
        case kOriginEnd:
            target = m_size + offset;
            break;
        default:
            return false;
    }
    if (target < 0 || (IsReadOnly() && target >= m_extent)) {
        return false;
    }
    return MoveTo(target, target >= m_extent, err);
}

int64_t KRCachedFile::Tell() {
    return m_currentPage == -1 ? 0 : CurrentPosition();
}

int64_t KRCachedFile::Read(void* buffer, int64_t bytes, kr::IError& err) {
    err.Clear();
    if (!IsOpen()) {
        return 0;
    }
    const int64_t start = IOCounters::Now();
    auto* target = static_cast<unsigned char*>(buffer);
    int64_t done = 0;
    while (done < bytes) {
        if (m_currentPage == -1 || m_positionInPage >= m_pages[static_cast<size_t>(m_currentPage)].valid) {
            const int64_t position = CurrentPosition();
            if (position < 0 || (IsReadOnly() && position >= m_extent)) {
                break;
            }
            if (!MoveTo(position, position >= m_extent, err)) {
                break;
            }
        }
        if (m_currentPage == -1) {
            KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Unknown error reading from file",
                         "krsdk::KRCachedFile::Read");
            break;
        }
        const Page& page = m_pages[static_cast<size_t>(m_currentPage)];
        const int64_t count = std::min({m_size - (page.offset + m_positionInPage),
                                        static_cast<int64_t>(page.valid) - m_positionInPage, bytes - done});
        if (count < 1) {
            break;
        }
        std::memcpy(target + done, page.buffer.get() + m_positionInPage, static_cast<size_t>(count));
        m_positionInPage += count;
        done += count;
    }
    if (done > 0) {
        m_counters.AddRead(done, IOCounters::Now() - start);
    }
    return done;
}

int64_t KRCachedFile::Write(const void* buffer, int64_t bytes, kr::IError& err) {
    err.Clear();
    if (!IsOpen() || IsReadOnly()) {
        return 0;
    }
    const int64_t start = IOCounters::Now();
    const auto* source = static_cast<const unsigned char*>(buffer);
    int64_t done = 0;
    while (done < bytes) {
        if (m_currentPage == -1 || m_positionInPage >= m_pages[static_cast<size_t>(m_currentPage)].valid) {
            // Its writer is a C callback (FFmpeg's I/O): a failure is handed back, never thrown.
            kr::Error local;
            if (!Seek(0, kOriginCurrent, local)) {
                if (!local.IsOk()) {
                    err.Assign(local);
                }
                break;
            }
        }
        if (m_currentPage == -1) {
            KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "Unknown error writing to file",
                         "krsdk::KRCachedFile::Write");
            break;
        }
        Page& page = m_pages[static_cast<size_t>(m_currentPage)];
        const int64_t count = std::min(static_cast<int64_t>(page.valid) - m_positionInPage, bytes - done);
        std::memcpy(page.buffer.get() + m_positionInPage, source + done, static_cast<size_t>(count));
        page.dirty = true;
        m_positionInPage += count;
        done += count;
        m_size = std::max(m_size, CurrentPosition());
    }
    if (done > 0) {
        m_counters.AddWrite(done, IOCounters::Now() - start);
    }
    return done;
}

bool KRCachedFile::WriteBackAll(kr::IError& err) {
    // One error object for the pass: after a failure the later pages stay dirty.
    bool all = true;
    for (Page& page : m_pages) {
        all = WriteBack(page, err) && all;
    }
    return all;
}

void KRCachedFile::LogFailure(const char* method, const char* step, const kr::IError& err) const {
    // A short transfer fails without an error text of its own.
    const std::string reason = err.IsOk() ? std::string("short write")
                                          : kr::ToString(err.GetMessageText()) + " (code " +
                                                std::to_string(err.GetCode().Value()) + ")";
    Reelkit::LogFailure("krsdk::KRCachedFile::{}: {} of '{}' failed: {}\n", method, step,
                        kr::PathToUtf8(GetFileName()), reason);
}

void KRCachedFile::Flush() {
    kr::Error local;
    if (!WriteBackAll(local)) {
        LogFailure("Flush", "writing back the cached pages", local);
    }
}

bool KRCachedFile::SetSize(int64_t size, kr::IError& err) {
    if (!IsOpen() || size < 0 || IsReadOnly()) {
        return false;
    }
    for (Page& page : m_pages) {
        if (!WriteBack(page, err)) {
            return false;
        }
    }
    m_size = size;
    return true;
}

void KRCachedFile::Close() {
    if (!IsOpen()) {
        return;
    }
    // Close has no caller to tell: what does not reach the disk is logged.
    kr::Error writeBack;
    if (!WriteBackAll(writeBack)) {
        LogFailure("Close", "writing back the cached pages", writeBack);
    }
    m_pages.clear();
    kr::Error cut;
    // A refused size (a read-only file) reports nothing and is no failure.
    if (!m_file.SetSize(m_size, cut) && !cut.IsOk()) {
        LogFailure("Close", "setting the size", cut);
    }
    m_file.Close();
    m_access = 0;
    m_flags = 0;
    m_mode = true;
    m_systemPageSize = 0;
    m_pageSize = 0;
    m_extent = 0;
    m_size = 0;
    m_positionInPage = 0;
    m_currentPage = -1;
    m_useCounter = 0;
    m_counters.Reset();
}

}  // namespace krsdk
