/*
 * Connects an encoder's output to a muxer input: the constructor sets the stream's callbacks to
 * forwarders that pass calls to a FIFO's write face. mux_input() creates that FIFO, so calls made
 * earlier get 0 or do nothing. Auxinfo calls also reach the subscribers and, for encoder records,
 * m_format, whether or not the FIFO exists.
 */
#include "streams/StreamBase.h"

#include <algorithm>

#include "streams/Bufstreams.h"

namespace Reelkit {
void subscribable::notify(uint32_t infoId, void* data) const {
    const auto found = m_handlers.find(infoId);
    if (found == m_handlers.end()) {
        return;
    }
    // Handlers run in subscription order, inside the call. One must not subscribe to the same id
    // meanwhile, as the vector may reallocate under this loop.
    for (const auto& handler : found->second) {
        handler(data);
    }
}

// The stream callbacks: each call goes unchanged to the muxer input's write face, or
// answers 0 (null) while there is none.
struct StreamForwarders {
    // A stream callback always receives the stream itself, never null.
    static stream_base& StreamOf(bufstream* bs) { return static_cast<stream_base&>(*bs); }
    static bufstream* Target(bufstream* bs) { return StreamOf(bs).m_muxInput.get(); }

    // Callback `Callback` of the write face with the same arguments; 0 (null) without one.
    template <auto Callback, typename... Args>
    static auto Forward(bufstream* bs, Args... args) {
        // May be null: the decltype below is not evaluated, and the call is made only after the
        // test.
        bufstream* target = Target(bs);
        using Result = decltype((target->*Callback)(target, args...));
        return target ? (target->*Callback)(target, args...) : Result{};
    }

    static uint32_t Auxinfo(bufstream* bs, uint32_t offs, uint32_t infoId, void* data, uint32_t size) {
        stream_base& stream = StreamOf(bs);
        // Kept before notify, so a handler already finds the new record in format_record(). A
        // record that is too short is not kept but still goes on to the handlers and the FIFO.
        if (infoId == kAuxEncoderRecord && data && size >= kEncoderRecordSize) {
            stream.keep_encoder_record(data);
        }
        stream.notify(infoId, data);
        bufstream* target = Target(bs);
        return target && target->auxinfo ? target->auxinfo(target, offs, infoId, data, size) : 0;
    }
    static void Done(bufstream* bs, int32_t abort) {
        bufstream* target = Target(bs);
        if (target) {
            target->done(target, abort);
        }
    }
};

stream_base::stream_base(int32_t streamNumber, mc_callbacks* callbacks)
    : bufstream{},
      m_streamNumber(streamNumber),
      m_muxInput(nullptr, close_fifo_bufstream),
      m_callbacks(callbacks) {
    bufstream& record = *this;
    record.usable_bytes = StreamForwarders::Forward<&bufstream::usable_bytes>;
    record.request = StreamForwarders::Forward<&bufstream::request>;
    record.confirm = StreamForwarders::Forward<&bufstream::confirm>;
    record.copybytes = StreamForwarders::Forward<&bufstream::copybytes>;
    record.chunksize = StreamForwarders::Forward<&bufstream::chunksize>;
    record.auxinfo = StreamForwarders::Auxinfo;
    record.done = StreamForwarders::Done;
    record.split = nullptr;
    // With free null, ReleaseBufstream only clears the pointer; the stream's owner destroys it.
    record.free = nullptr;
    record.priv = nullptr;
}

void stream_base::keep_encoder_record(const void* data) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::copy(bytes, bytes + kEncoderRecordSize, m_format.begin());
}

bufstream* stream_base::mux_input() {
    if (!m_muxInput) {
        bufstream* fifo =
            open_fifo_bufstream(static_cast<uint32_t>(m_fifoCapacity), static_cast<uint32_t>(m_fifoChunk));
        if (!fifo) {
            return nullptr;
        }
        m_muxInput.reset(fifo);
    }
    // The FIFO is a pair of adjacent records, write face first, read face next. m_muxInput owns
    // both, so the caller must not close the returned one.
    return m_muxInput.get() + 1;
}

}  // namespace Reelkit
