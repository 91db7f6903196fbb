#pragma once
// A sink for a track nobody needs while a file is indexed: it takes every byte and
// drops it, checks the side information the parser sends and keeps nothing.

#include <cstdint>

#include "Logging.h"
#include "codecsdk/bufstream.h"
#include "mc/kr_demuxer.h"
#include "reelkit/Error.h"

namespace Reelkit {

class fake_stream final {
public:
    explicit fake_stream(const mc_logger* logger);
    ~fake_stream();
    fake_stream(const fake_stream&) = delete;
    fake_stream& operator=(const fake_stream&) = delete;

    bool Init(kr_demuxer* demuxer, int32_t track, int32_t parserId, kr::IError& err);
    int32_t Close();

    virtual uint32_t copybytes(bufstream* stream, uint8_t* data, uint32_t size);
    virtual uint32_t auxinfo(bufstream* stream, uint32_t offset, uint32_t infoId, void* data, uint32_t size);
    virtual uint32_t GetBufferSize();

    int32_t ParserId() const { return m_parserId; }
    bool IsAttached() const { return m_attachRecord.sink != nullptr; }

private:
    kr_demuxer* m_demuxer = nullptr;
    const mc_logger* m_logger = nullptr;
    int32_t m_track = -1;
    int32_t m_parserId = 0;
    StreamAttachRecord m_attachRecord{};
    bufstream* m_inputNullStream = nullptr;
};

// Closes the sink when it leaves its scope with a failure in the error object.
class ResetOnError {
public:
    ResetOnError(fake_stream& sink, kr::IError& err) : m_sink(sink), m_err(err) {}
    ~ResetOnError() {
        if (!m_err.IsOk()) {
            m_sink.Close();
        }
    }
    ResetOnError(const ResetOnError&) = delete;
    ResetOnError& operator=(const ResetOnError&) = delete;

private:
    fake_stream& m_sink;
    kr::IError& m_err;
};

}  // namespace Reelkit
