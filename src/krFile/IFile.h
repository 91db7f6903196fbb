#pragma once
// The library's own file interface, under which its large media files are read and
// written: a plain timed file (KRFile) or a page cache in front of one (KRCachedFile).

#include <cfloat>
#include <cstdint>
#include <string>

#include "reelkit/Error.h"

namespace krsdk {

// Access modes.
inline constexpr int32_t kAccessCreateReadWrite = 1;  // create or truncate
inline constexpr int32_t kAccessRead = 2;             // an existing file
inline constexpr int32_t kAccessReadWrite = 3;        // an existing file
// Share modes: stored only, Linux never refuses a sharer.
inline constexpr int32_t kShareRead = 1;
inline constexpr int32_t kShareWrite = 2;
// Flag bits.
inline constexpr int32_t kFlagRandomAccess = 2;
inline constexpr int32_t kFlagSequential = 4;
inline constexpr int32_t kFlagNoBuffering = 8;
// Seek origins.
inline constexpr int32_t kOriginBegin = 0;
inline constexpr int32_t kOriginCurrent = 1;
inline constexpr int32_t kOriginEnd = 2;

struct IOStatistics {
    struct Entry {
        int64_t bytes = 0;
        double seconds = 0;
        double lowestRate = 0;  // bytes per second
        double highestRate = 0;
    };
    // Reads since the last report, reads in total, writes since the last report, writes in total.
    Entry entries[4];
};

// Transfer counters: bytes, time and the range of transfer rates.
class IOCounters {
public:
    struct Counter {
        int64_t bytes = 0;
        int64_t nanoseconds = 0;
        double lowestRate = DBL_MAX;
        double highestRate = 0;
    };
    enum Index { kReadsSinceReport, kReadsTotal, kWritesSinceReport, kWritesTotal };

    // The steady clock in nanoseconds, which times every transfer.
    static int64_t Now();

    void AddRead(int64_t bytes, int64_t nanoseconds) { Add(kReadsSinceReport, bytes, nanoseconds); }
    void AddWrite(int64_t bytes, int64_t nanoseconds) { Add(kWritesSinceReport, bytes, nanoseconds); }
    // The four counters; the two that run since the last report start again.
    IOStatistics Report();
    void Reset();
    const Counter& Get(Index index) const { return m_counters[index]; }

private:
    void Add(Index sinceReport, int64_t bytes, int64_t nanoseconds);

    Counter m_counters[4];
};

class IFile {
public:
    virtual ~IFile() = default;
    virtual bool Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                        kr::IError& err) = 0;
    virtual std::wstring GetFileName() const = 0;
    virtual bool IsOpen() const = 0;
    virtual int64_t GetSize() = 0;
    virtual int64_t Read(void* buffer, int64_t bytes, kr::IError& err) = 0;
    virtual int64_t Write(const void* buffer, int64_t bytes, kr::IError& err) = 0;
    virtual bool Seek(int64_t offset, int32_t origin, kr::IError& err) = 0;
    virtual int64_t Tell() = 0;
    virtual bool SetSize(int64_t size, kr::IError& err) = 0;
    virtual void Flush() = 0;
    virtual void Close() = 0;
    virtual uint32_t GetPageSize() const = 0;
    virtual void ResetStatistics() = 0;
    virtual IOStatistics GetStatistics() = 0;
    virtual void SetMode(bool mode) = 0;
};

}  // namespace krsdk
