// The in-memory FIFO that joins a parser to a decoder and an encoder to the muxer. One
// ring with a prefix of chunk - 1 bytes in front of it: a span that crosses the ring's
// end is mirrored into the prefix, so both faces hand out contiguous pointers.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streams/Bufstreams.h"

namespace {

struct fifo_ring {
    uint8_t* data = nullptr;
    int64_t totalBytes = 0;
    int64_t elementSize = 1;
    uint32_t start = 0;    // P: the prefix length; the ring proper runs from P to E
    uint32_t read = 0;     // R
    uint32_t write = 0;    // W
    uint32_t end = 0;      // E
    uint32_t pending = 0;  // X: where the last write request began

    uint32_t Stored() const { return write >= read ? write - read : (end - read) + (write - start); }

    // What a write can take now: the ring never fills up to the read index from behind,
    // so that a full ring is never taken for an empty one.
    uint32_t Free() const {
        if (write < read) {
            return read - write - 1;
        }
        return (end - write) + (read > start ? read - start - 1 : 0);
    }

    uint8_t* ReadRequest(uint32_t count) {
        if (write < read) {
            const uint32_t tail = end - read;
            if (count <= tail) {
                return data + read;
            }
            if (tail > start) {
                return nullptr;
            }
            std::memcpy(data + start - tail, data + read, tail);
            read = start - tail;
        }
        if (read + static_cast<uint64_t>(count) > write) {
            return nullptr;
        }
        return data + read;
    }

    uint32_t Consume(uint32_t count) {
        if (write < read) {
            count = std::min(count, Stored());
            if (end - read < count) {
                read = start - (end - read);
            }
            read += count;
        } else {
            count = std::min(count, write - read);
            read += count;
        }
        return count;
    }

    uint8_t* WriteRequest(uint32_t count) {
        if (write < read) {
            if (count < read - write) {
                pending = write;
                return data + write;
            }
            pending = 0;
            return nullptr;
        }
        const uint32_t tail = end - write;
        if (count <= tail) {
            pending = write;
            return data + write;
        }
        const uint32_t wrapped = read > start ? read - start : 0;
        if (tail >= start || count >= tail + static_cast<uint64_t>(wrapped)) {
            pending = 0;
            return nullptr;
        }
        // The span starts in the prefix and runs on at P; confirm moves its head to W.
        pending = start - tail;
        return data + pending;
    }

    uint32_t WriteConfirm(uint32_t count) {
        if (pending == write) {
            write += count;
        } else if (pending + count < start) {
            std::memcpy(data + write, data + pending, count);
            write += count;
        } else {
            std::memcpy(data + write, data + pending, start - pending);
            write = pending + count;
        }
        return count;
    }

    uint32_t WriteCopy(const uint8_t* source, uint32_t count) {
        if (count == 0) {
            return 0;
        }
        if (write < read) {
            const uint32_t moved = std::min(count, read - write - 1);
            std::memcpy(data + write, source, moved);
            write += moved;
            return moved;
        }
        const uint32_t tail = end - write;
        const uint32_t room = read > start ? tail + (read - start) - 1 : tail;
        const uint32_t moved = std::min(count, room);
        if (moved <= tail) {
            std::memcpy(data + write, source, moved);
            write += moved;
        } else {
            std::memcpy(data + write, source, tail);
            std::memcpy(data + start, source + tail, moved - tail);
            write = start + moved - tail;
        }
        return moved;
    }
};

struct FifoBlock {
    bufstream writeFace;
    bufstream readFace;
    fifo_ring* ring;
};
static_assert(offsetof(FifoBlock, readFace) == sizeof(bufstream));

fifo_ring& RingOf(bufstream* bs) {
    return *static_cast<FifoBlock*>(bs->priv)->ring;
}

// A face's callback that runs ring operation `Operation` on the ring behind the face.
template <auto Operation, typename... Args>
auto OnRing(bufstream* bs, Args... args) {
    return (RingOf(bs).*Operation)(args...);
}

uint32_t ChunkSize(bufstream* bs) {
    return RingOf(bs).start;
}
// What the producer sends goes to whatever the consumer installed on the read face.
uint32_t WriteAuxinfo(bufstream* bs, uint32_t offs, uint32_t infoId, void* data, uint32_t size) {
    bufstream* readFace = &static_cast<FifoBlock*>(bs->priv)->readFace;
    return readFace->auxinfo ? readFace->auxinfo(readFace, offs, infoId, data, size) : 0;
}
void DoNothing(bufstream*, int32_t) {}

uint32_t ReadCopy(bufstream* bs, uint8_t* target, uint32_t count) {
    fifo_ring& ring = RingOf(bs);
    const uint8_t* source = count == 0 ? nullptr : ring.ReadRequest(count);
    if (!source) {
        return 0;
    }
    std::memcpy(target, source, count);
    return ring.Consume(count);
}
uint32_t ReadAuxinfo(bufstream*, uint32_t, uint32_t, void*, uint32_t) {
    return 0;
}

}  // namespace

bufstream* open_fifo_bufstream(uint32_t capacity, uint32_t chunk) {
    if (capacity < chunk) {
        return nullptr;
    }
    const uint32_t prefix = chunk == 0 ? 0 : chunk - 1;
    const uint64_t total = static_cast<uint64_t>(capacity) + prefix;
    if (total > UINT32_MAX) {
        return nullptr;
    }
    auto* block = new (std::nothrow) FifoBlock{};
    auto* ring = new (std::nothrow) fifo_ring{};
    auto* data = static_cast<uint8_t*>(std::calloc(total == 0 ? 1 : total, 1));
    if (!block || !ring || !data) {
        delete block;
        delete ring;
        std::free(data);
        return nullptr;
    }
    ring->data = data;
    ring->totalBytes = static_cast<int64_t>(total);
    ring->start = prefix;
    ring->read = prefix;
    ring->write = prefix;
    ring->end = static_cast<uint32_t>(total);
    block->ring = ring;

    bufstream& w = block->writeFace;
    w.usable_bytes = OnRing<&fifo_ring::Free>;
    w.request = OnRing<&fifo_ring::WriteRequest>;
    w.confirm = OnRing<&fifo_ring::WriteConfirm>;
    w.copybytes = OnRing<&fifo_ring::WriteCopy>;
    w.chunksize = ChunkSize;
    w.auxinfo = WriteAuxinfo;
    w.done = DoNothing;
    w.priv = block;
    w.flags = 1;

    bufstream& r = block->readFace;
    r.usable_bytes = OnRing<&fifo_ring::Stored>;
    r.request = OnRing<&fifo_ring::ReadRequest>;
    r.confirm = OnRing<&fifo_ring::Consume>;
    r.copybytes = ReadCopy;
    r.chunksize = ChunkSize;
    r.auxinfo = ReadAuxinfo;
    r.done = DoNothing;
    r.priv = block;
    r.flags = 0;
    return &block->writeFace;
}

void close_fifo_bufstream(bufstream* fifo) {
    if (!fifo) {
        return;
    }
    auto* block = static_cast<FifoBlock*>(fifo->priv);
    if (block->ring) {
        std::free(block->ring->data);
        delete block->ring;
    }
    delete block;
}
