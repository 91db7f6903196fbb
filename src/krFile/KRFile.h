#pragma once
// A plain file over POSIX descriptors that times every transfer.

#include <memory>
#include <string>

#include "krFile/FileIo.h"
#include "krFile/IFile.h"

namespace krsdk {
namespace posix {

// Owns one descriptor; -1 when nothing is open.
class CHandle {
public:
    explicit CHandle(std::shared_ptr<IFileIo> io) : m_io(std::move(io)) {}
    ~CHandle() { Reset(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    void Reset(int fd = -1) {
        if (m_fd != -1) {
            m_io->Close(m_fd);
        }
        m_fd = fd;
    }
    int Fd() const { return m_fd; }
    IFileIo& Io() const { return *m_io; }
    const std::shared_ptr<IFileIo>& SharedIo() const { return m_io; }

private:
    std::shared_ptr<IFileIo> m_io;
    int m_fd = -1;
};

}  // namespace posix

class KRFile : public IFile {
public:
    explicit KRFile(std::shared_ptr<IFileIo> io = PosixFileIo());
    ~KRFile() override = default;

    // Always returns the object; whether it opened is in `err`.
    static std::shared_ptr<KRFile> Make(const std::wstring& name, int32_t access, int32_t share,
                                        int32_t flags, kr::IError& err,
                                        std::shared_ptr<IFileIo> io = PosixFileIo());

    bool Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                kr::IError& err) override;
    std::wstring GetFileName() const override { return m_name; }
    bool IsOpen() const override { return m_handle.Fd() != -1; }
    int64_t GetSize() override;
    int64_t Read(void* buffer, int64_t bytes, kr::IError& err) override;
    int64_t Write(const void* buffer, int64_t bytes, kr::IError& err) override;
    bool Seek(int64_t offset, int32_t origin, kr::IError& err) override;
    int64_t Tell() override;
    bool SetSize(int64_t size, kr::IError& err) override;
    void Flush() override;
    void Close() override;
    uint32_t GetPageSize() const override { return m_handle.Io().PageSize(); }
    void ResetStatistics() override { m_counters.Reset(); }
    IOStatistics GetStatistics() override { return m_counters.Report(); }
    void SetMode(bool) override {}

    const std::shared_ptr<IFileIo>& Io() const { return m_handle.SharedIo(); }

private:
    // Opens `name` into the handle; on failure reports as `function` and leaves it closed.
    bool Open(const std::wstring& name, int openFlags, int32_t flags, kr::IError& err);

    template <typename Move>
    int64_t Transfer(int64_t bytes, Move move, const char* step, const char* function, kr::IError& err);

    posix::CHandle m_handle;
    std::wstring m_name;
    int32_t m_access = 0;
    int32_t m_share = 0;
    int32_t m_flags = 0;
    IOCounters m_counters;
};

}  // namespace krsdk
