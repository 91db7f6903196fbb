// A buffered file stream over descriptors, through which the MXF writer writes its
// output. Write mode hands the SDK pointers into its buffer and writes only when the
// buffer cannot take a request; read mode refills the buffer from the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "Logging.h"
#include "kr/TextConversion.h"
#include "streams/Bufstreams.h"
#include "streams/DescriptorIo.h"

namespace {

using AllocateFn = void* (*)(size_t);
using ReleaseFn = void (*)(void*);

// The mode decides where the descriptor stands: in write mode it trails `position` by the
// `bufferPosition` bytes still waiting, in read mode it leads by the `held - bufferPosition` bytes
// read ahead. With position 5000 and 200 bytes waiting, the file is written up to 4800. Code that
// moves the descriptor has to empty the buffer as well, or the two no longer match.
struct FileStreamBlock {
    int fd = -1;
    uint8_t* buffer = nullptr;
    uint32_t bufferPosition = 0;  // write: bytes waiting; read: bytes taken
    uint32_t capacity = 0;
    uint32_t held = 0;  // read mode
    uint32_t chunk = 0;
    int64_t position = 0;
    int64_t highest = 0;
    uint8_t readMode = 0;
    AllocateFn allocate = nullptr;
    ReleaseFn release = nullptr;
};

FileStreamBlock& BlockOf(bufstream* bs) {
    return *static_cast<FileStreamBlock*>(bs->priv);
}

// Called when bytes are confirmed or copied, not by a seek, so seeking ahead alone does not raise
// the mark.
void RaiseHighest(FileStreamBlock& block) {
    if (block.position > block.highest) {
        block.highest = block.position;
    }
}

// Writes the waiting bytes; true when all of them reached the file.
bool WriteWaiting(FileStreamBlock& block) {
    // `bufferPosition` stays as it is; the caller has to zero it after a success, or the same
    // bytes would be written twice.
    return Reelkit::WriteFully(block.fd, block.buffer, block.bufferPosition) == block.bufferPosition;
}

// In write mode this is the room left before the next flush, not the largest request: WriteRequest
// can empty the buffer and then grant up to the whole capacity.
uint32_t Usable(bufstream* bs) {
    const FileStreamBlock& block = BlockOf(bs);
    return block.capacity - block.bufferPosition;
}

uint32_t Confirm(bufstream* bs, uint32_t count) {
    FileStreamBlock& block = BlockOf(bs);
    // Never past what the buffer holds: a later write or read would leave it.
    const uint32_t limit =
        block.readMode ? block.held - block.bufferPosition : block.capacity - block.bufferPosition;
    // With a capacity of 1000 and 900 bytes waiting, confirming 200 accepts and returns 100.
    if (count > limit) {
        count = limit;
    }
    block.bufferPosition += count;
    block.position += count;
    RaiseHighest(block);
    return count;
}

uint32_t ChunkSize(bufstream* bs) {
    return BlockOf(bs).chunk;
}

// Only hands out a pointer; the bytes count once Confirm is called. With a capacity of 4096 and
// 4000 bytes waiting, a request for 200 first writes the 4000 and then starts again at the front.
// Bytes placed at an earlier pointer but not confirmed are lost by that.
uint8_t* WriteRequest(bufstream* bs, uint32_t count) {
    FileStreamBlock& block = BlockOf(bs);
    if (count > block.capacity) {
        return nullptr;
    }
    if (block.bufferPosition + static_cast<uint64_t>(count) <= block.capacity) {
        return block.buffer + block.bufferPosition;
    }
    if (!WriteWaiting(block)) {
        return nullptr;
    }
    block.bufferPosition = 0;
    return block.buffer;
}

uint32_t WriteCopy(bufstream* bs, uint8_t* bytes, uint32_t count) {
    FileStreamBlock& block = BlockOf(bs);
    // The waiting bytes come earlier in the stream, so they have to go out before `bytes`, which
    // bypass the buffer.
    const bool flushed = WriteWaiting(block);
    block.bufferPosition = 0;
    if (!flushed) {
        return 0;
    }
    const size_t written = Reelkit::WriteFully(block.fd, bytes, count);
    // A short write answers 0, but the position still advances by what reached the file, to stay
    // level with the descriptor.
    block.position += static_cast<int64_t>(written);
    RaiseHighest(block);
    return written == count ? count : 0;
}

uint8_t* ReadRequest(bufstream* bs, uint32_t count) {
    FileStreamBlock& block = BlockOf(bs);
    if (block.bufferPosition + static_cast<uint64_t>(count) <= block.held) {
        return block.buffer + block.bufferPosition;
    }
    if (block.bufferPosition == block.held) {
        block.bufferPosition = 0;
        block.held = 0;
    }
    // Makes the span contiguous by moving the unread bytes to the front. With a capacity of 100,
    // 70 taken of 90 held and a request for 40, the 20 unread bytes move to 0 and up to 80 more
    // can be read behind them.
    if (block.bufferPosition + static_cast<uint64_t>(count) > block.capacity) {
        std::memmove(block.buffer, block.buffer + block.bufferPosition, block.held - block.bufferPosition);
        block.held -= block.bufferPosition;
        block.bufferPosition = 0;
    }
    const ssize_t got = Reelkit::ReadSome(block.fd, block.buffer + block.held, block.capacity - block.held);
    if (got > 0) {
        block.held += static_cast<uint32_t>(got);
    }
    // A null answer loses nothing: what was read stays in the buffer, and ReadCopy can still
    // deliver a remainder shorter than the request.
    if (block.held - block.bufferPosition < count) {
        return nullptr;
    }
    return block.buffer + block.bufferPosition;
}

uint32_t ReadCopy(bufstream* bs, uint8_t* target, uint32_t count) {
    FileStreamBlock& block = BlockOf(bs);
    if (count == 0) {
        return 0;
    }
    uint32_t delivered = 0;
    if (block.bufferPosition == block.held) {
        block.bufferPosition = 0;
        block.held = 0;
        delivered = static_cast<uint32_t>(Reelkit::ReadFully(block.fd, target, count));
    } else if (block.held - block.bufferPosition >= count) {
        std::memcpy(target, block.buffer + block.bufferPosition, count);
        block.bufferPosition += count;
        delivered = count;
    } else {
        // The descriptor already stands behind the buffered bytes, so the file continues exactly
        // where they end: with 20 left and 50 wanted, 20 come from the buffer and 30 from the
        // file.
        const uint32_t available = block.held - block.bufferPosition;
        std::memcpy(target, block.buffer + block.bufferPosition, available);
        block.bufferPosition = 0;
        block.held = 0;
        delivered = available + static_cast<uint32_t>(
                                    Reelkit::ReadFully(block.fd, target + available, count - available));
    }
    block.position += delivered;
    RaiseHighest(block);
    return delivered;
}

// Moves to an absolute position computed from `origin`; the descriptor and the logical
// position agree afterwards, with the buffer empty.
bool SeekTo(FileStreamBlock& block, int64_t offset, uint32_t origin) {
    // Waiting bytes belong at the old position and have to be written before the descriptor moves.
    // In read mode the bytes read ahead are simply dropped below.
    if (!block.readMode) {
        if (!WriteWaiting(block)) {
            return false;
        }
        block.bufferPosition = 0;
    }
    int64_t target = 0;
    switch (origin) {
        case 0:
            target = offset;
            break;
        case 1:
            // Relative to the logical position, because in read mode the descriptor is ahead of it
            // by what is buffered.
            target = block.position + offset;
            break;
        case 2: {
            const off_t end = ::lseek(block.fd, 0, SEEK_END);
            if (end == -1) {
                return false;
            }
            target = end + offset;
            break;
        }
        default:
            return false;
    }
    if (target < 0 || ::lseek(block.fd, target, SEEK_SET) == -1) {
        return false;
    }
    block.bufferPosition = 0;
    block.held = 0;
    block.position = target;
    return true;
}

bool WriteAt(FileStreamBlock& block, const uint8_t* record) {
    int64_t target = 0;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    // Copied out bytewise, since fields of a packed record need not be aligned for their types.
    std::memcpy(&target, record + kWriteAtPositionOffset, sizeof target);
    std::memcpy(&bytes, record + kWriteAtBytesOffset, sizeof bytes);
    std::memcpy(&count, record + kWriteAtCountOffset, sizeof count);
    if (!block.readMode && !WriteWaiting(block)) {
        return false;
    }
    // Emptying the buffer keeps the descriptor at the logical position in both modes.
    block.bufferPosition = 0;
    block.held = 0;
    const bool written = target >= 0 && (count == 0 || bytes) && ::lseek(block.fd, target, SEEK_SET) != -1 &&
                         Reelkit::WriteFully(block.fd, bytes, count) == count;
    // Tried even when the write failed, so that the stream can go on from its own position.
    const bool back = ::lseek(block.fd, block.position, SEEK_SET) != -1;
    return written && back;
}

void InstallModeCallbacks(bufstream* bs) {
    const bool read = BlockOf(bs).readMode != 0;
    bs->request = read ? ReadRequest : WriteRequest;
    bs->copybytes = read ? ReadCopy : WriteCopy;
}

bool SwitchMode(bufstream* bs, bool read) {
    FileStreamBlock& block = BlockOf(bs);
    if ((block.readMode != 0) == read) {
        return true;
    }
    // Has to come before the mode changes: SeekTo writes the waiting bytes only in write mode, and
    // `bufferPosition` means something else in the new one.
    if (!SeekTo(block, block.position, 0)) {
        return false;
    }
    block.readMode = read ? 1 : 0;
    InstallModeCallbacks(bs);
    return true;
}

// For a seek, `offs` carries the origin. Unhandled ids, null data and sizes that do not match
// answer 0 with nothing done; kBufstreamFailure tells of an operation that was tried and failed.
uint32_t Auxinfo(bufstream* bs, uint32_t offs, uint32_t infoId, void* data, uint32_t size) {
    FileStreamBlock& block = BlockOf(bs);
    switch (infoId) {
        case kAuxGetPosition:
        case kAuxGetHighestPosition:
            if (data && size == sizeof(int64_t)) {
                const int64_t value = infoId == kAuxGetPosition ? block.position : block.highest;
                std::memcpy(data, &value, sizeof value);
            }
            return 0;
        case kAuxSeek:
            if (data && size == sizeof(int64_t)) {
                int64_t offset = 0;
                std::memcpy(&offset, data, sizeof offset);
                return SeekTo(block, offset, offs) ? 0 : kBufstreamFailure;
            }
            return 0;
        case kAuxWriteAt:
            // Senders pass the packed size; the naturally aligned one is accepted too.
            if (data && (size == kWriteAtSize || size == kWriteAtSize + 4)) {
                return WriteAt(block, static_cast<const uint8_t*>(data)) ? 0 : kBufstreamFailure;
            }
            return 0;
        case kAuxSwitchToWrite:
            return SwitchMode(bs, false) ? 0 : kBufstreamFailure;
        case kAuxSwitchToRead:
            return SwitchMode(bs, true) ? 0 : kBufstreamFailure;
        default:
            return 0;
    }
}

void Done(bufstream* bs, int32_t abort) {
    FileStreamBlock& block = BlockOf(bs);
    // Makes a second call harmless, which Free relies on: it calls Done itself, whether or not the
    // holder already has. A nonzero `abort` drops the waiting bytes.
    if (block.fd == -1) {
        return;
    }
    // `done` has no answer: bytes that do not reach the file are logged.
    if (!block.readMode && abort == 0 && !WriteWaiting(block)) {
        Reelkit::LogFailure("FileBufstream done: writing the last {} bytes failed: {}\n",
                            block.bufferPosition, std::generic_category().message(errno));
    }
    block.bufferPosition = 0;
    if (::close(block.fd) != 0) {
        Reelkit::LogFailure("FileBufstream done: closing the file failed: {}\n",
                            std::generic_category().message(errno));
    }
    block.fd = -1;
}

void Free(bufstream* bs) {
    auto* block = static_cast<FileStreamBlock*>(bs->priv);
    // Taken out of the block first, because it is still needed for the record after the block is
    // gone.
    const ReleaseFn release = block ? block->release : std::free;
    if (block) {
        Done(bs, 0);
        release(block->buffer);
        release(block);
    }
    release(bs);
}

}  // namespace

bufstream* open_file_bufstream(const wchar_t* path, uint32_t bufferSize, bool read,
                               bufstream_resource_fn resource) {
    if (!path || bufferSize == 0) {
        return nullptr;
    }
    const std::string name = kr::PathToUtf8(path);
    struct stat status {};
    const bool exists = ::stat(name.c_str(), &status) == 0;

    AllocateFn allocate = std::malloc;
    ReleaseFn release = std::free;
    if (resource) {
        auto* customAllocate = reinterpret_cast<AllocateFn>(resource("malloc"));
        auto* customRelease = reinterpret_cast<ReleaseFn>(resource("free"));
        // Taken as a pair or not at all, so that memory is not released by a function from another
        // allocator.
        if (customAllocate && customRelease) {
            allocate = customAllocate;
            release = customRelease;
        }
    }
    auto* bs = static_cast<bufstream*>(allocate(sizeof(bufstream)));
    auto* block = static_cast<FileStreamBlock*>(allocate(sizeof(FileStreamBlock)));
    if (!bs || !block) {
        release(bs);
        release(block);
        return nullptr;
    }
    std::memset(bs, 0, sizeof *bs);
    // The allocator gives raw memory, so the block is constructed in place to get its defaults,
    // such as `fd` -1.
    new (block) FileStreamBlock{};
    block->allocate = allocate;
    block->release = release;

    int fd = -1;
    if (read) {
        if (exists) {
            block->highest = status.st_size;
            // Opened for writing too, since the stream may later switch modes or be asked to write
            // at a position. A missing file leaves `fd` at -1 and fails below.
            fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        }
    } else {
        // The recording is for everyone the umask lets read it.
        fd = exists ? ::open(name.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC)
                    : ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    block->buffer = fd == -1 ? nullptr : static_cast<uint8_t*>(allocate(bufferSize));
    // Covers both failures, since no buffer is allocated without a descriptor. In write mode the
    // file has been created or emptied by then.
    if (!block->buffer) {
        if (fd != -1) {
            ::close(fd);
        }
        release(block);
        release(bs);
        return nullptr;
    }
    block->fd = fd;
    block->capacity = bufferSize;
    block->chunk = bufferSize;
    block->readMode = read ? 1 : 0;

    bs->priv = block;
    bs->usable_bytes = Usable;
    bs->confirm = Confirm;
    bs->chunksize = ChunkSize;
    bs->auxinfo = Auxinfo;
    bs->done = Done;
    bs->free = Free;
    bs->split = nullptr;
    bs->flags = 1;
    // Needs `priv` and `readMode` to be set, as it picks the callbacks from the block.
    InstallModeCallbacks(bs);
    return bs;
}
