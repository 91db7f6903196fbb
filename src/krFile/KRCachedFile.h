#pragma once
// A write-back LRU cache of a few page-aligned pages in front of a KRFile. Callers read,
// write and seek in pieces of any size; the file sees only whole system pages at
// page-aligned offsets, as a file opened without system buffering demands.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krFile/KRFile.h"

namespace krsdk {

template <typename T>
struct KRAllocator;

// Page-aligned, zeroed blocks straight from the system.
template <>
struct KRAllocator<unsigned char> {
    using Block = std::unique_ptr<unsigned char, std::function<void(unsigned char*)>>;
    static Block ualloc(size_t size);
    static unsigned char* valloc(size_t size);
    static void vfree(unsigned char* block, size_t size);
};

class KRCachedFile : public IFile {
public:
    struct Page {
        static constexpr int64_t kEmpty = INT64_MAX;
        int64_t offset = kEmpty;
        KRAllocator<unsigned char>::Block buffer;
        uint32_t valid = 0;
        uint32_t capacity = 0;
        int64_t stamp = -1;
        bool dirty = false;
    };

    static constexpr uint32_t kDefaultPageSize = 0x10000;
    static constexpr int32_t kDefaultPageCount = 4;

    explicit KRCachedFile(std::shared_ptr<IFileIo> io = PosixFileIo());
    ~KRCachedFile() override;
    KRCachedFile(const KRCachedFile&) = delete;
    KRCachedFile& operator=(const KRCachedFile&) = delete;

    // Always returns the object; whether it opened is in `err`.
    static std::shared_ptr<KRCachedFile> Make(const std::wstring& name, int32_t access, int32_t share,
                                              int32_t flags, uint32_t pageSize, int32_t pageCount,
                                              kr::IError& err, std::shared_ptr<IFileIo> io = PosixFileIo());

    // Opens with 4 pages of 64 KiB.
    bool Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                kr::IError& err) override;
    bool Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags, uint32_t pageSize,
                int32_t pageCount, kr::IError& err);
    std::wstring GetFileName() const override { return m_file.GetFileName(); }
    bool IsOpen() const override { return m_file.IsOpen(); }
    int64_t GetSize() override { return m_size; }
    int64_t Read(void* buffer, int64_t bytes, kr::IError& err) override;
    // Never throws: a failed page load ends the write with its error in `err`.
    int64_t Write(const void* buffer, int64_t bytes, kr::IError& err) override;
    bool Seek(int64_t offset, int32_t origin, kr::IError& err) override;
    int64_t Tell() override;
    bool SetSize(int64_t size, kr::IError& err) override;
    void Flush() override;
    void Close() override;
    uint32_t GetPageSize() const override { return m_file.GetPageSize(); }
    void ResetStatistics() override { m_counters.Reset(); }
    IOStatistics GetStatistics() override { return m_counters.Report(); }
    void SetMode(bool mode) override { m_mode = mode; }

    // The cache's page size (a multiple of the system page).
    uint32_t CachePageSize() const { return m_pageSize; }
    int64_t Extent() const { return m_extent; }

private:
    size_t SelectSlot(int64_t pageStart);
    bool WriteBack(Page& page, kr::IError& err);
    // Writes back every dirty page with one error object; false when any page failed.
    bool WriteBackAll(kr::IError& err);
    // Logs a failure that `method` has no caller to report to.
    void LogFailure(const char* method, const char* step, const kr::IError& err) const;
    bool LoadPage(size_t slot, int64_t pageStart, kr::IError& err);
    // Moves to `position`: selects its page, loading it when the slot does not hold it
    // or when `reload` asks (a position at or beyond the extent).
    bool MoveTo(int64_t position, bool reload, kr::IError& err);
    int64_t CurrentPosition() const;
    bool IsReadOnly() const { return m_access == kAccessRead; }

    KRFile m_file;
    int32_t m_access = 0;
    int32_t m_flags = 0;
    bool m_mode = true;
    uint32_t m_systemPageSize = 0;
    uint32_t m_pageSize = 0;
    int64_t m_extent = 0;
    int64_t m_size = 0;
    std::vector<Page> m_pages;
    int64_t m_positionInPage = 0;
    int64_t m_currentPage = -1;
    int64_t m_useCounter = 0;
    IOCounters m_counters;
};

}  // namespace krsdk
