/*
 * Serves a stream that comes from a single track by checking the arguments and the state and then
 * handing the request to that track. PrepareStream gives the track the caller's output format as
 * it is, so PeekData can return the track's own buffer with no second conversion. The track has to
 * be adopted by InitStream first, and PrepareStream must succeed before PeekData or SetPos is
 * accepted.
 */
#include "mc/mcAudioSMuxerSimple.h"

#include "ErrorReport.h"

namespace Reelkit {

mcAudioSMuxerSimple::mcAudioSMuxerSimple(int64_t streamIndex, DemuxerTrackHost* owner,
                                         std::shared_ptr<decoder_audio> track, kr::IError& err)
    : mcAudioStreamMuxerBase(streamIndex, owner) {
    InitStream(std::move(track), err);
}

bool mcAudioSMuxerSimple::InitStream(std::shared_ptr<decoder_audio> track, kr::IError& err) {
    err.Clear();
    // With one track per stream, the stream index and the audio ordinal are the same number:
    // stream 2 needs the track with ordinal 2. On refusal m_track stays empty, which the other
    // methods have to allow for.
    if (!track || track->GetAudioOrdinal() != m_streamIndex) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                            "Reelkit::mcAudioSMuxerSimple::InitStream");
    }
    m_track = std::move(track);
    m_state = kInitialized;
    return true;
}

void mcAudioSMuxerSimple::ReleaseStreams() {
    mcAudioStreamMuxerBase::ReleaseStreams();
    // The base PrepareStream calls this before the track has been tested, so m_track may still be
    // empty here.
    if (m_track) {
        m_track->Close();
    }
}

bool mcAudioSMuxerSimple::PrepareStream(int64_t index, const AudioFormat& output, const int64_t* duration,
                                        const int64_t* markIn, const int64_t* markOut,
                                        const int64_t* reserved1, const int64_t* reserved2, bool flag,
                                        kr::IError& err) {
    err.Clear();
    if (!mcAudioStreamMuxerBase::PrepareStream(index, output, duration, markIn, markOut, reserved1, reserved2,
                                               flag, err)) {
        return false;
    }
    if (!m_track || index != m_track->GetAudioOrdinal()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::mcAudioSMuxerSimple::PrepareStream");
        ReleaseStreams();
        return false;
    }
    // On failure the track is closed and the state is left at kInitialized, so a new attempt can
    // follow.
    if (!m_track->PrepareStream(output, duration, markIn, markOut, reserved1, reserved2, flag, index, err)) {
        ReleaseStreams();
        return false;
    }
    m_outputFormat = output;
    m_state = kPrepared;
    return true;
}

AudioPeek mcAudioSMuxerSimple::PeekData(int64_t count, kr::IError& err) {
    err.Clear();
    if (!IsPrepared()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Stream not prepared.",
                     "Reelkit::mcAudioSMuxerSimple::PeekData");
        return AudioPeek{kAudioPeekEnded};
    }
    if (m_track->FillUntil(count)) {
        const AudioBytes bytes = m_track->GetData(count, err);
        return AudioPeek{kAudioPeekReady, bytes.data, bytes.size};
    }
    // Reached only after FillUntil has refused count, so data still buffered at the end of input
    // is served first. Without an extractor nothing more can arrive.
    const bool ended = !m_track->HasExtractor() || m_track->GetExtractor()->IsEOF();
    return AudioPeek{ended ? kAudioPeekEnded : kAudioPeekNotReady};
}

bool mcAudioSMuxerSimple::Skip(int64_t count, kr::IError& err) {
    err.Clear();
    if (!m_track) {
        return KR_SET_ERROR(err, kr::E_FAIL, "Stream is not prepared", "Reelkit::decoder_audio::Skip");
    }
    return m_track->Skip(count, err);
}

bool mcAudioSMuxerSimple::SetPos(int64_t position, int64_t referenceTime, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::mcAudioSMuxerSimple::SetPos";
    err.Clear();
    if (position < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid posittion.", kFunction);
    }
    if (!IsPrepared()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Stream not prepared.", kFunction);
    }
    return m_track->SetPos(position, referenceTime, err);
}

AudioFormat mcAudioSMuxerSimple::GetFormat(kr::IError& err) {
    err.Clear();
    if (!m_track) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::mcAudioSMuxerSimple::GetFormat");
        return AudioFormat{};
    }
    return m_track->GetFormat(err);
}

AudioInfo mcAudioSMuxerSimple::GetStreamInfo(kr::IError& err) {
    if (!m_track) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::mcAudioSMuxerSimple::GetStreamInfo");
        return AudioInfo{};
    }
    return m_track->GetStreamInfo(err);
}

bool mcAudioSMuxerSimple::HasTrack(int32_t streamIndex) {
    // The test of m_track comes first, so a stream without a track answers false.
    return m_track && m_track->GetStreamIndex() == streamIndex;
}

}  // namespace Reelkit
