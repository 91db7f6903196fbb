#pragma once
// The base of the encoders: at once the codec SDK stream record an SDK encoder writes
// into, and the producer side of one muxer input (a FIFO whose read face the muxer
// reads). Its stream callbacks pass everything on to the FIFO's write face.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "codecsdk/bufstream.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"

namespace Reelkit {

// Handlers called with the data of every auxinfo of their id that passes through.
class subscribable {
public:
    void subscribe(uint32_t infoId, std::function<void(void*)> handler) {
        m_handlers[infoId].push_back(std::move(handler));
    }

protected:
    void notify(uint32_t infoId, void* data) const;

private:
    std::map<uint32_t, std::vector<std::function<void(void*)>>> m_handlers;
};

class stream_base : public subscribable, public bufstream {
    friend struct StreamForwarders;

public:
    static constexpr int32_t kDefaultFifoCapacity = 18'000'000;
    static constexpr int32_t kDefaultFifoChunk = 120'000;
    static constexpr size_t kFormatRecordSize = 216;
    static constexpr size_t kStreamRecordOffset = kEncoderRecordSize;

    stream_base(int32_t streamNumber, mc_callbacks* callbacks);
    virtual ~stream_base() = default;
    stream_base(const stream_base&) = delete;
    stream_base& operator=(const stream_base&) = delete;

    // `done` below hides the record's field of that name: reach the callback itself as
    // output()->done.
    virtual void init(int32_t frameRateCode, kr::IError& err) = 0;
    virtual void flush() = 0;
    virtual void done(int32_t abort) = 0;
    virtual void set_time_base(Rational timeBase) { m_timeBase = timeBase; }

    // The read face of the muxer input, made on the first call from the FIFO sizes;
    // null when it cannot be made.
    bufstream* mux_input();

    // The record this stream's SDK encoder writes into.
    bufstream* output() { return static_cast<bufstream*>(this); }
    int32_t stream_number() const { return m_streamNumber; }
    const uint8_t* format_record() const { return m_format.data(); }

protected:
    void keep_encoder_record(const void* data);

    int32_t m_streamNumber;
    // The FIFO's write face, which the stream callbacks feed.
    std::unique_ptr<bufstream, void (*)(bufstream*)> m_muxInput;
    mc_callbacks* m_callbacks;
    std::array<uint8_t, kFormatRecordSize> m_format{};
    Rational m_timeBase{25, 1};
    int32_t m_fifoCapacity = kDefaultFifoCapacity;
    int32_t m_fifoChunk = kDefaultFifoChunk;
};

}  // namespace Reelkit
