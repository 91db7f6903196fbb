// The in-memory FIFO: its contiguous spans across the end of the ring, its refusals,
// and that no byte is lost or repeated across any number of wraps.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

// The FIFO and its two faces, freed at the end of the test.
class Fifo {
public:
    Fifo(uint32_t capacity, uint32_t chunk) : m_write(open_fifo_bufstream(capacity, chunk)) {}
    ~Fifo() { close_fifo_bufstream(m_write); }
    bufstream* write() const { return m_write; }
    bufstream* read() const { return m_write + 1; }
    uint32_t Stored() const { return read()->usable_bytes(read()); }

    // Writes the next `count` bytes of the running sequence by copy.
    uint32_t Copy(uint32_t count) {
        std::vector<uint8_t> bytes(count);
        for (auto& byte : bytes) {
            byte = m_next++;
        }
        const uint32_t moved = write()->copybytes(write(), bytes.data(), count);
        m_next = static_cast<uint8_t>(m_next - (count - moved));
        return moved;
    }
    // Requests `count` bytes, fills them with the running sequence and confirms them.
    bool Produce(uint32_t count) {
        uint8_t* target = write()->request(write(), count);
        if (!target) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            target[i] = m_next++;
        }
        write()->confirm(write(), count);
        return true;
    }
    // Takes `count` bytes through a read request and checks they continue the sequence.
    bool Consume(uint32_t count) {
        const uint8_t* source = read()->request(read(), count);
        if (!source) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(source[i], m_expected) << "byte " << m_consumed + i;
            ++m_expected;
        }
        m_consumed += count;
        EXPECT_EQ(read()->confirm(read(), count), count);
        return true;
    }
    uint32_t CopyOut(uint32_t count) {
        std::vector<uint8_t> bytes(count);
        const uint32_t moved = read()->copybytes(read(), bytes.data(), count);
        for (uint32_t i = 0; i < moved; ++i) {
            EXPECT_EQ(bytes[i], m_expected) << "byte " << m_consumed + i;
            ++m_expected;
        }
        m_consumed += moved;
        return moved;
    }
    void Skip(uint32_t count) {
        EXPECT_EQ(read()->confirm(read(), count), count);
        m_expected = static_cast<uint8_t>(m_expected + count);
        m_consumed += count;
    }

private:
    bufstream* m_write;
    uint8_t m_next = 0;
    uint8_t m_expected = 0;
    uint64_t m_consumed = 0;
};

TEST(FifoBufstreamTest, AWriteSpanCrossesTheEndThroughThePrefix) {
    Fifo fifo(10, 4);
    ASSERT_NE(fifo.write(), nullptr);
    EXPECT_EQ(fifo.Copy(8), 8u);
    fifo.Skip(6);
    EXPECT_TRUE(fifo.Produce(5));
    EXPECT_EQ(fifo.Stored(), 7u);
    EXPECT_EQ(fifo.read()->request(fifo.read(), 7), nullptr);
    fifo.Skip(1);
    EXPECT_TRUE(fifo.Consume(6));
    EXPECT_EQ(fifo.Stored(), 0u);
}

TEST(FifoBufstreamTest, AWriteRequestThatWouldReachTheReadIndexIsRefused) {
    Fifo fifo(10, 4);
    EXPECT_EQ(fifo.Copy(8), 8u);
    fifo.Skip(2);
    EXPECT_EQ(fifo.write()->usable_bytes(fifo.write()), 3u);
    EXPECT_EQ(fifo.write()->request(fifo.write(), 4), nullptr);
    EXPECT_TRUE(fifo.Produce(3));
    EXPECT_EQ(fifo.Stored(), 9u);
    // The write index now sits one behind the read index: nothing more fits.
    EXPECT_EQ(fifo.write()->usable_bytes(fifo.write()), 0u);
    EXPECT_EQ(fifo.write()->request(fifo.write(), 1), nullptr);
    EXPECT_EQ(fifo.Copy(5), 0u);
    EXPECT_TRUE(fifo.Consume(6));
    EXPECT_EQ(fifo.CopyOut(3), 3u);
}

TEST(FifoBufstreamTest, ACapacityBelowTheChunkIsRefused) {
    EXPECT_EQ(open_fifo_bufstream(4, 10), nullptr);
    close_fifo_bufstream(nullptr);
}

TEST(FifoBufstreamTest, TheFacesDescribeThemselves) {
    Fifo fifo(100, 16);
    EXPECT_EQ(fifo.write()->flags, 1u);
    EXPECT_EQ(fifo.read()->flags, 0u);
    EXPECT_EQ(fifo.write()->chunksize(fifo.write()), 15u);
    EXPECT_EQ(fifo.read()->chunksize(fifo.read()), 15u);
    EXPECT_EQ(fifo.write()->split, nullptr);
    EXPECT_EQ(fifo.write()->free, nullptr);
    EXPECT_EQ(fifo.read()->free, nullptr);
    EXPECT_EQ(fifo.write()->usable_bytes(fifo.write()), 100u);
    fifo.write()->done(fifo.write(), 0);
    EXPECT_EQ(fifo.Copy(100), 100u);
    EXPECT_EQ(fifo.write()->usable_bytes(fifo.write()), 0u);
}

struct Received {
    std::vector<uint32_t> ids;
    void* owner = nullptr;
};

uint32_t ConsumerAuxinfo(bufstream* bs, uint32_t, uint32_t infoId, void*, uint32_t) {
    auto* received = static_cast<Received*>(bs->context);
    received->ids.push_back(infoId);
    return infoId == kAuxChunkInfo ? kBufstreamFailure : 0;
}

TEST(FifoBufstreamTest, TheProducersAuxinfoReachesTheConsumersCallback) {
    Fifo fifo(100, 16);
    EXPECT_EQ(fifo.write()->auxinfo(fifo.write(), 0, kAuxSampleInfo, nullptr, 0), 0u);
    Received received;
    fifo.read()->context = &received;
    fifo.read()->auxinfo = ConsumerAuxinfo;
    EXPECT_EQ(fifo.write()->auxinfo(fifo.write(), 0, kAuxTimecodeInfo, nullptr, 0), 0u);
    EXPECT_EQ(fifo.write()->auxinfo(fifo.write(), 0, kAuxChunkInfo, nullptr, 0), kBufstreamFailure);
    EXPECT_EQ(received.ids, (std::vector<uint32_t>{kAuxTimecodeInfo, kAuxChunkInfo}));
}

// Producer and consumer of varying sizes run the ring round many times; every byte
// arrives once and in order, and the counts always agree.
TEST(FifoBufstreamTest, NoByteIsLostOrRepeatedAcrossTheWrap) {
    for (const auto& [capacity, chunk] : {std::pair{10u, 4u}, std::pair{37u, 8u}, std::pair{64u, 1u},
                                          std::pair{100u, 100u}, std::pair{1000u, 120u}}) {
        SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " chunk " << chunk);
        Fifo fifo(capacity, chunk);
        uint32_t state = 12345;
        auto next = [&state](uint32_t limit) {
            state = state * 1103515245u + 12345u;
            return (state >> 16) % (limit + 1);
        };
        uint64_t produced = 0;
        uint64_t consumed = 0;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t before = fifo.Stored();
            const uint32_t room = fifo.write()->usable_bytes(fifo.write());
            // One byte stays free behind the read index; a read span mirrored into the
            // prefix frees its place in the ring early.
            ASSERT_GE(before + room, capacity - 1) << step;
            ASSERT_LE(before, capacity + chunk) << step;
            switch (next(3)) {
                case 0:
                    produced += fifo.Copy(next(chunk + 2));
                    break;
                case 1: {
                    const uint32_t count = next(chunk);
                    produced += fifo.Produce(count) ? count : 0;
                    break;
                }
                case 2: {
                    const uint32_t count = next(chunk);
                    consumed += fifo.Consume(count) ? count : 0;
                    break;
                }
                default:
                    consumed += fifo.CopyOut(next(chunk + 2));
                    break;
            }
            ASSERT_EQ(fifo.Stored(), produced - consumed) << step;
        }
        EXPECT_GT(produced, 10u * capacity);
        while (fifo.Stored() > 0) {
            // Spans up to the prefix length always come out whole, wherever they lie.
            const uint32_t got = fifo.CopyOut(std::min(fifo.Stored(), std::max(1u, chunk - 1)));
            ASSERT_GT(got, 0u);
            consumed += got;
        }
        EXPECT_EQ(produced, consumed);
    }
}

}  // namespace
}  // namespace Reelkit
