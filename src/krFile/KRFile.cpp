#include "krFile/KRFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "kr/TextConversion.h"

namespace krsdk {
namespace {

// Files failures carry the system's own error number, without a code factory.
#define KR_SET_SYSTEM_ERROR(err, code, message, function) \
    (err).SetError((code), nullptr, (message), __FILE__, (function), __LINE__)

// The largest single system transfer; longer requests go in pieces.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// open(2) flags of an access mode; -1 for an unknown mode.
int AccessFlags(int32_t access) {
    switch (access) {
        case kAccessCreateReadWrite:
            return O_RDWR | O_CREAT | O_TRUNC;
        case kAccessRead:
            return O_RDONLY;
        case kAccessReadWrite:
            return O_RDWR;
        default:
            return -1;
    }
}

}  // namespace

KRFile::KRFile(std::shared_ptr<IFileIo> io) : m_handle(std::move(io)) {}

std::shared_ptr<KRFile> KRFile::Make(const std::wstring& name, int32_t access, int32_t share, int32_t flags,
                                     kr::IError& err, std::shared_ptr<IFileIo> io) {
    auto file = std::make_shared<KRFile>(std::move(io));
    file->Create(name, access, share, flags, err);
    return file;
}

bool KRFile::Open(const std::wstring& name, int openFlags, int32_t flags, kr::IError& err) {
    m_handle.Reset();
    IFileIo& io = m_handle.Io();
    const std::string path = kr::PathToUtf8(name);
    int fd = -1;
    if (openFlags == -1) {
        errno = EINVAL;
    } else {
        openFlags |= O_CLOEXEC;
        if ((flags & kFlagNoBuffering) != 0) {
            fd = io.Open(path, openFlags | O_DIRECT, 0666);
        }
        // Some file systems (tmpfs) refuse direct I/O; the cache's alignment is then merely unneeded.
        if (fd == -1 && ((flags & kFlagNoBuffering) == 0 || errno == EINVAL)) {
            fd = io.Open(path, openFlags, 0666);
        }
    }
    if (fd == -1) {
        const std::string message = "Can't open file: '" + path + "'\n";
        KR_SET_SYSTEM_ERROR(err, errno, message.c_str(), "krsdk::KRFile::Create");
        return false;
    }
    if ((flags & kFlagRandomAccess) != 0) {
        io.Advise(fd, POSIX_FADV_RANDOM);
    } else if ((flags & kFlagSequential) != 0) {
        io.Advise(fd, POSIX_FADV_SEQUENTIAL);
    }
    m_handle.Reset(fd);
    return true;
}

bool KRFile::Create(const std::wstring& name, int32_t access, int32_t share, int32_t flags, kr::IError& err) {
    Close();
    if (Open(name, AccessFlags(access), flags, err)) {
        m_name = name;
        m_access = access;
        m_share = share;
        m_flags = flags;
    }
    return err.IsOk();
}

int64_t KRFile::GetSize() {
    int64_t size = 0;
    if (!IsOpen() || m_handle.Io().Size(m_handle.Fd(), size) != 0) {
        return 0;
    }
    return size;
}

// Moves `bytes` in pieces, over interruptions and partial transfers, until done, the
// end of the file or an error; `move` makes one system call.
template <typename Move>
int64_t KRFile::Transfer(int64_t bytes, Move move, const char* step, const char* function, kr::IError& err) {
    int64_t done = 0;
    while (done < bytes) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(bytes - done, kMaxTransfer));
        const ssize_t count = move(done, piece);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            KR_SET_SYSTEM_ERROR(err, errno, step, function);
            return 0;
        }
        if (count == 0) {
            break;
        }
        done += count;
    }
    return done;
}

int64_t KRFile::Read(void* buffer, int64_t bytes, kr::IError& err) {
    const int64_t start = IOCounters::Now();
    auto* target = static_cast<uint8_t*>(buffer);
    const int64_t done = Transfer(
        bytes,
        [&](int64_t at, size_t piece) { return m_handle.Io().Read(m_handle.Fd(), target + at, piece); },
        "ReadFile", "krsdk::KRFile::Read", err);
    if (done > 0) {
        m_counters.AddRead(done, IOCounters::Now() - start);
    }
    return done;
}

int64_t KRFile::Write(const void* buffer, int64_t bytes, kr::IError& err) {
    const int64_t start = IOCounters::Now();
    const auto* source = static_cast<const uint8_t*>(buffer);
    const int64_t done = Transfer(
        bytes,
        [&](int64_t at, size_t piece) { return m_handle.Io().Write(m_handle.Fd(), source + at, piece); },
        "WriteFile", "krsdk::KRFile::Write", err);
    if (done > 0) {
        m_counters.AddWrite(done, IOCounters::Now() - start);
    }
    return done;
}

bool KRFile::Seek(int64_t offset, int32_t origin, kr::IError& err) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < kOriginBegin || origin > kOriginEnd) {
        return KR_SET_SYSTEM_ERROR(err, EINVAL, "Seek", "krsdk::KRFile::Seek");
    }
    if (m_handle.Io().Seek(m_handle.Fd(), offset, kWhence[origin]) == -1) {
        return KR_SET_SYSTEM_ERROR(err, errno, "Seek", "krsdk::KRFile::Seek");
    }
    return true;
}

int64_t KRFile::Tell() {
    const off_t position = m_handle.Io().Seek(m_handle.Fd(), 0, SEEK_CUR);
    return position == -1 ? 0 : position;
}

bool KRFile::SetSize(int64_t size, kr::IError& err) {
    if (size < 0 || m_access == kAccessRead) {
        return false;
    }
    const bool noBuffering = (m_flags & kFlagNoBuffering) != 0;
    // A direct-I/O descriptor cannot cut the file at an unaligned size: cut it through a
    // buffered one, then open it direct again.
    if (noBuffering) {
        Flush();
        if (!Open(m_name, O_RDWR, m_flags & ~kFlagNoBuffering, err)) {
            return false;
        }
    }
    if (!Seek(size, kOriginBegin, err)) {
        return false;
    }
    if (m_handle.Io().Truncate(m_handle.Fd(), size) != 0) {
        return KR_SET_SYSTEM_ERROR(err, errno, "SetEndOfFile", "krsdk::KRFile::SetSize");
    }
    if (noBuffering && !Open(m_name, O_RDWR, m_flags, err)) {
        return false;
    }
    return true;
}

void KRFile::Flush() {
    if (IsOpen()) {
        m_handle.Io().Sync(m_handle.Fd());
    }
}

void KRFile::Close() {
    m_handle.Reset();
    m_name.clear();
    m_access = 0;
    m_share = 0;
    m_flags = 0;
}

}  // namespace krsdk
