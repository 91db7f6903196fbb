/*
 * Attaches a null stream to one demuxer track so that the track's data is accepted and dropped.
 * Init opens the stream, points its callbacks at free functions and hands it to the demuxer; those
 * functions find the object again through the stream's context pointer. Close undoes this in
 * reverse and also runs from the destructor and from the guard in Init when an error is set.
 */
#include "mc/fake_stream.h"

#include "mc/decoder_video.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

fake_stream* SinkOf(bufstream* bs) {
    return static_cast<fake_stream*>(bs->context);
}
uint32_t RouteCopybytes(bufstream* bs, uint8_t* data, uint32_t size) {
    return SinkOf(bs)->copybytes(bs, data, size);
}
uint32_t RouteAuxinfo(bufstream* bs, uint32_t offset, uint32_t infoId, void* data, uint32_t size) {
    return SinkOf(bs)->auxinfo(bs, offset, infoId, data, size);
}
uint32_t RouteBufferSize(bufstream* bs) {
    return SinkOf(bs)->GetBufferSize();
}

}  // namespace

fake_stream::fake_stream(const mc_logger* logger) : m_logger(logger) {}

fake_stream::~fake_stream() {
    Close();
    ReleaseBufstream(&m_inputNullStream);
}

bool fake_stream::Init(kr_demuxer* demuxer, int32_t track, int32_t parserId, kr::IError& err) {
    err.Clear();
    m_demuxer = demuxer;
    m_track = track;
    // Declared before the first step that can fail, so later exits with an error set detach and
    // release what was built.
    ResetOnError guard(*this, err);
    m_parserId = parserId;
    if (m_parserId <= 0 || !err.IsOk() || !m_demuxer) {
        if (m_logger) {
            m_logger->log(0x4000, "Error: demuxer can't create video parser.\n");
        }
        return err.IsOk();
    }
    ReleaseBufstream(&m_inputNullStream);
    m_inputNullStream = open_null_bufstream();
    if (!m_inputNullStream) {
        return err.SetErrno(kr::kErrnoNotEnoughMemory, "no memory for the indexing sink.",
                            "src/mc/fake_stream", "Reelkit::fake_stream::Init", __LINE__);
    }
    // The context must be in place before AddStream, because the routing functions cast it without
    // a check.
    m_inputNullStream->context = this;
    m_inputNullStream->copybytes = RouteCopybytes;
    m_inputNullStream->auxinfo = RouteAuxinfo;
    m_inputNullStream->usable_bytes = RouteBufferSize;
    m_attachRecord.sink = m_inputNullStream;
    m_attachRecord.streamIndex = track;
    if (!m_demuxer->AddStream(m_parserId, m_attachRecord, err)) {
        return false;
    }
    return err.IsOk();
}

int32_t fake_stream::Close() {
    if (m_attachRecord.sink && m_demuxer) {
        // Detach before releasing: otherwise the demuxer would keep a pointer to a freed stream.
        m_demuxer->RemoveStream(m_parserId, m_attachRecord);
    }
    ReleaseBufstream(&m_inputNullStream);
    m_parserId = 0;
    // Clearing the record makes IsAttached false and lets a repeated Close skip the detaching.
    m_attachRecord = StreamAttachRecord{};
    return 0;
}

uint32_t fake_stream::copybytes(bufstream*, uint8_t*, uint32_t size) {
    // Reporting the full size tells the sender that nothing is left over to send again.
    return size;
}

uint32_t fake_stream::auxinfo(bufstream*, uint32_t, uint32_t infoId, void*, uint32_t size) {
    return CheckSideInformation(infoId, size);
}

uint32_t fake_stream::GetBufferSize() {
    return kDefaultDecoderBufferSize;
}

}  // namespace Reelkit
