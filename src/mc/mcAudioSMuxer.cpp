/*
 * Joins several mono tracks into one multi-channel stream. The constructor checks the tracks and
 * adopts them, PrepareStream opens each as mono float and sets up one shared resampler, and
 * PeekData then collects one equally long buffer per track in m_planes and converts them together
 * into m_scratch. Skip and SetPos are repeated on the tracks in turn, which keeps the channels
 * aligned. The state climbs from kInitialized to kPrepared and falls back in ReleaseStreams, so
 * PeekData and SetPos are refused until PrepareStream has succeeded.
 */
#include "mc/mcAudioSMuxer.h"

#include <string>

#include <fmt/format.h>

#include "AvLib.h"
#include "ErrorReport.h"

namespace Reelkit {
// The result of InitStream is dropped here, so a refused track list shows only in err and in
// IsInitialized, which stays false.
mcAudioSMuxer::mcAudioSMuxer(int64_t streamIndex, DemuxerTrackHost* owner,
                             std::vector<std::shared_ptr<decoder_audio>> tracks, kr::IError& err)
    : mcAudioStreamMuxerBase(streamIndex, owner) {
    InitStream(std::move(tracks), err);
}

// Adopts the tracks only when all of them pass; on failure m_tracks stays empty and the state
// stays kNotInitialized.
bool mcAudioSMuxer::InitStream(std::vector<std::shared_ptr<decoder_audio>> tracks, kr::IError& err) {
    const size_t count = tracks.size();
    bool valid = count >= 2 && count <= kMaxTracks && count % 2 == 0;
    AudioFormat first{};
    for (size_t i = 0; valid && i < count; ++i) {
        if (!tracks[i]) {
            valid = false;
            break;
        }
        kr::Error local;
        const AudioFormat format = tracks[i]->GetFormat(local);
        if (i == 0) {
            // The first track sets the reference and must be mono; the others are compared with
            // it, so the mono rule reaches them too.
            first = format;
            valid = local.IsOk() && format.channels == 1;
        } else {
            valid = local.IsOk() && format.sampleRate == first.sampleRate &&
                    format.channels == first.channels && format.sampleFormat == first.sampleFormat;
        }
        // Streams own consecutive runs of audio ordinals: stream 1 with 4 tracks takes 1 * 4 + 0
        // to 1 * 4 + 3, so its tracks must report 4, 5, 6 and 7 in that order.
        valid = valid && tracks[i]->GetAudioOrdinal() ==
                             m_streamIndex * static_cast<int64_t>(count) + static_cast<int64_t>(i);
    }
    if (!valid) {
        return KR_SET_ERROR(err, kr::E_FAIL, "invalid params.", "Reelkit::mcAudioSMuxer::InitStream");
    }
    m_tracks = std::move(tracks);
    std::fill(std::begin(m_planes), std::end(m_planes), nullptr);
    m_state = kInitialized;
    return true;
}

// Closes the tracks but keeps them, so the stream can be prepared again. Data returned by an
// earlier PeekData must not be used after this.
void mcAudioSMuxer::ReleaseStreams() {
    mcAudioStreamMuxerBase::ReleaseStreams();
    for (const std::shared_ptr<decoder_audio>& track : m_tracks) {
        track->Close();
    }
    m_scratch.clear();
}

bool mcAudioSMuxer::PrepareStream(int64_t index, const AudioFormat& output, const int64_t* duration,
                                  const int64_t* markIn, const int64_t* markOut, const int64_t* reserved1,
                                  const int64_t* reserved2, bool flag, kr::IError& err) {
    err.Clear();
    // The base version calls the virtual ReleaseStreams, so tracks left open by an earlier
    // preparation are closed before they are opened again.
    if (!mcAudioStreamMuxerBase::PrepareStream(index, output, duration, markIn, markOut, reserved1, reserved2,
                                               flag, err)) {
        return false;
    }
    const auto trackCount = static_cast<int32_t>(m_tracks.size());
    // The base check lets 1 to 8 channels through; this one narrows it. With 6 tracks an output of
    // 1, 2 or 6 channels passes and 4 is refused.
    if (output.channels != 1 && output.channels != 2 && output.channels != trackCount) {
        const std::string message = fmt::format(
            "Invalid output Format: {}, Output Format channels must be between 1 and 2 or number of native "
            "streams",
            AudioFormatToString(output));
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(),
                            "Reelkit::mcAudioSMuxer::PrepareStream");
    }
    // A failure can come after some tracks have been opened, so all are closed again.
    if (!PrepareTracks(output, duration, markIn, markOut, reserved1, reserved2, err)) {
        ReleaseStreams();
        return false;
    }
    m_flag = flag;
    m_outputFormat = output;
    m_state = kPrepared;
    return true;
}

bool mcAudioSMuxer::PrepareTracks(const AudioFormat& output, const int64_t* duration, const int64_t* markIn,
                                  const int64_t* markOut, const int64_t* reserved1, const int64_t* reserved2,
                                  kr::IError& err) {
    // Only the channel and sample format fields change. The rate stays that of the output, so the
    // mixing step below has equal rates on both sides.
    AudioFormat trackFormat = output;
    trackFormat.channels = 1;
    trackFormat.channelLayout = static_cast<int32_t>(DefaultChannelLayout(1));
    trackFormat.sampleFormat = kSampleFormatFloat;
    const auto trackCount = static_cast<int64_t>(m_tracks.size());
    for (int64_t i = 0; i < trackCount; ++i) {
        const int64_t ordinal = m_streamIndex * trackCount + i;
        decoder_audio& track = *m_tracks[static_cast<size_t>(i)];
        if (track.GetAudioOrdinal() != ordinal) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                                "Reelkit::mcAudioSMuxer::PrepareStream");
        }
        if (!track.PrepareStream(trackFormat, duration, markIn, markOut, reserved1, reserved2, false, ordinal,
                                 err)) {
            return false;
        }
    }
    // A packed mono buffer is laid out just like one plane of planar audio, so the track buffers
    // can serve as the planes of an N-channel input without being copied.
    AudioFormat mixing{};
    mixing.channels = static_cast<int32_t>(trackCount);
    mixing.sampleRate = output.sampleRate;
    mixing.channelLayout = static_cast<int32_t>(DefaultChannelLayout(mixing.channels));
    mixing.sampleFormat = kSampleFormatFloatPlanar;
    return m_resampler.Init(output, mixing, m_volume, 0, nullptr, err);
}

AudioPeek mcAudioSMuxer::PeekData(int64_t count, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::mcAudioSMuxer::PeekData";
    err.Clear();
    if (!IsPrepared()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Stream not prepared.", kFunction);
        return AudioPeek{kAudioPeekEnded};
    }
    // A track that is neither ready nor ended holds the whole stream back, wherever it is
    // in the list.
    bool ended = false;
    for (const std::shared_ptr<decoder_audio>& track : m_tracks) {
        if (track->FillUntil(count)) {
            continue;
        }
        // A track without an extractor has no more input to wait for, so it counts as ended.
        if (track->HasExtractor() && !track->GetExtractor()->IsEOF()) {
            return AudioPeek{kAudioPeekNotReady};
        }
        ended = true;
    }
    if (ended) {
        return AudioPeek{kAudioPeekEnded};
    }
    std::fill(std::begin(m_planes), std::end(m_planes), nullptr);
    int64_t firstSize = 0;
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        const AudioBytes bytes = m_tracks[i]->GetData(count, err);
        m_planes[i] = bytes.data;
        // FillUntil has already accepted this count, so an empty buffer is reported as an error; a
        // message is added only if the track gave none.
        if (bytes.size == 0) {
            if (err.IsOk()) {
                KR_SET_ERROR(err, kr::E_FAIL, "invalid state.", kFunction);
            }
            return AudioPeek{kAudioPeekEnded};
        }
        // Convert takes one sample count for all planes, so a track with a shorter buffer would be
        // read past its end.
        if (i == 0) {
            firstSize = bytes.size;
        } else if (bytes.size != firstSize) {
            KR_SET_ERROR(err, kr::E_FAIL, "invalid state.", kFunction);
            return AudioPeek{kAudioPeekEnded};
        }
    }
    const int32_t inCount = static_cast<int32_t>(count);
    // swr_get_out_samples gives an upper limit, not the exact count; a negative answer is an error
    // code and must not become a huge size in the resize.
    const int32_t bound = AvLib::Instance().swr_get_out_samples(m_resampler.Context(), inCount);
    const int64_t block = m_outputFormat.BytesPerFrame();
    m_scratch.resize(static_cast<size_t>(std::max(bound, 0)) * static_cast<size_t>(block));
    uint8_t* outputs[1] = {m_scratch.data()};
    const int32_t produced = m_resampler.Convert(outputs, bound, m_planes, inCount, err);
    if (!err.IsOk()) {
        return AudioPeek{kAudioPeekEnded};
    }
    // The size counts what was produced, not the room reserved: 480 stereo 16-bit frames make 480
    // * 4 = 1920 bytes. The pointer stays usable until the next PeekData or ReleaseStreams.
    return AudioPeek{kAudioPeekReady, m_scratch.data(), produced * block};
}

bool mcAudioSMuxer::Skip(int64_t count, kr::IError& err) {
    err.Clear();
    for (const std::shared_ptr<decoder_audio>& track : m_tracks) {
        if (!track->Skip(count, err)) {
            return false;
        }
    }
    return true;
}

bool mcAudioSMuxer::SetPos(int64_t position, int64_t referenceTime, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::mcAudioSMuxer::SetPos";
    err.Clear();
    if (position < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Invalid posittion.", kFunction);
    }
    if (!IsPrepared()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Stream not prepared.", kFunction);
    }
    for (const std::shared_ptr<decoder_audio>& track : m_tracks) {
        if (!track->SetPos(position, referenceTime, err)) {
            return false;
        }
    }
    return true;
}

AudioFormat mcAudioSMuxer::GetFormat(kr::IError& err) {
    err.Clear();
    if (m_tracks.empty()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::mcAudioSMuxer::GetFormat");
        return AudioFormat{};
    }
    // InitStream accepted only tracks of one format, so the first stands for all; just the
    // channels and the layout change. Four mono tracks at 48000 Hz are reported as 4 channels at
    // 48000 Hz.
    AudioFormat format = m_tracks.front()->GetFormat(err);
    if (err.IsOk()) {
        format.channels = static_cast<int32_t>(m_tracks.size());
        format.channelLayout = static_cast<int32_t>(DefaultChannelLayout(format.channels));
    }
    return format;
}

AudioInfo mcAudioSMuxer::GetStreamInfo(kr::IError& err) {
    err.Clear();
    if (m_tracks.empty()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::mcAudioSMuxer::GetStreamInfo");
        return AudioInfo{};
    }
    AudioInfo info = m_tracks.front()->GetStreamInfo(err);
    if (!err.IsOk()) {
        return AudioInfo{};
    }
    info.streamNumber = static_cast<int32_t>(m_streamIndex);
    info.sourceTrack =
        m_tracks.size() == 1 ? m_tracks.front()->GetStreamIndex() : static_cast<int32_t>(m_streamIndex);
    info.format = GetFormat(err);
    return info;
}

bool mcAudioSMuxer::HasTrack(int32_t streamIndex) {
    for (const std::shared_ptr<decoder_audio>& track : m_tracks) {
        if (track->GetStreamIndex() == streamIndex) {
            return true;
        }
    }
    return false;
}

}  // namespace Reelkit
