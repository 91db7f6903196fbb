// The demultiplexer base's video stream and audio streams: grouping the native
// audio tracks, preparing, positioning, delivering and releasing, and the
// readable ranges of a growing file.
#include <algorithm>

#include "ErrorReport.h"
#include "mc/decoder_audio.h"
#include "mc/decoder_video.h"
#include "mc/fake_stream.h"
#include "mc/kr_demuxer.h"
#include "mc/mcAudioSMuxer.h"
#include "mc/mcAudioSMuxerSimple.h"
#include "mc/mcAudioStreamMuxerBase.h"

namespace Reelkit {

namespace {

// Passes calls for one video stream and a list of audio streams on to the video decoder and the
// audio stream objects, after checking index, position and whether the stream is prepared.
// BuildAudioStreams makes the audio stream objects from the tracks; CreateAudioStream prepares
// one, and SetPosAudio, AudioGetNext and AudioSkip need it prepared. Playback and indexing share
// this demuxer and exclude each other: PrepareIndexing refuses while video is prepared, and
// CreateVideoStream and CreateAudioStream refuse while indexing is set. Indexing runs as
// PrepareIndexing, ReadIndexing repeated until it reports finished, then StopIndexing.
constexpr uint32_t kLogDemuxer = 0x40;

}  // namespace

// Releases users before what they use: the sinks were initialised with this demuxer, and the audio
// streams were built over the tracks, so both go before the tracks and the decoder.
kr_demuxer::~kr_demuxer() {
    index_sinks.clear();
    audio_streams.clear();
    audio_tracks.clear();
    video_decoder.reset();
}

// ---- Formats and rates ----

Rational kr_demuxer::GetFrameRate() {
    // The time conversions divide by the numerator of this rate, so a file without video still
    // needs a usable one. At 25/1 a frame lasts 40 ms.
    if (!video_decoder) {
        return Rational{25, 1};
    }
    return video_decoder->FrameRate();
}

VideoFormat kr_demuxer::GetVideoStreamFormat(int32_t index, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::GetVideoStreamFormat";
    if (index >= 1) {
        KR_SET_ERROR(err, kr::E_NOTIMPL, "only one stream of video supported.", kFunction);
        return {};
    }
    if (!video_decoder) {
        KR_SET_ERROR(err, kr::E_NOTIMPL, "video is not present.", kFunction);
        return {};
    }
    // Refreshed first because a growing file may have changed since the last call; a failed
    // refresh ends the call with that error instead of a format from old data.
    UpdateFileInfo(err);
    if (!err.IsOk()) {
        logger.log(kLogDemuxer, "Unable to get file info\n");
        return {};
    }
    if (!IsVideoCodecSupported()) {
        logger.log(kLogDemuxer, "video codec not supported.\n");
        KR_SET_ERROR(err, kr::E_NOTIMPL, "video codec not supported.", kFunction);
        return {};
    }
    return video_decoder->GetVideoStreamFormat(err);
}

int32_t kr_demuxer::GetVideoFieldOrder() {
    return video_decoder ? video_decoder->GetFieldOrder() : kFieldOrderUnknown;
}

uint32_t kr_demuxer::GetVideoFourCC() {
    return video_decoder ? video_decoder->GetFourCC() : 0;
}

// ---- Audio grouping ----

void kr_demuxer::BuildAudioStreams(int32_t channels_per_group, kr::IError& err) {
    // Leaves audio_streams as it is; a file without audio is not an error.
    if (audio_tracks.empty()) {
        return;
    }
    const size_t track_count = audio_tracks.size();
    // A group cannot hold more tracks than there are: 8 channels asked of a file with 2 tracks
    // become a group of 2.
    int32_t group = std::min<int64_t>(channels_per_group, static_cast<int64_t>(track_count));
    // Runs at most twice. The first pass tries the requested grouping; when that fails, group
    // becomes 0, the second pass finds it not groupable and leaves for the one-stream-per-track
    // code below.
    for (;;) {
        kr::Error format_error;
        const AudioFormat first = audio_tracks.front()->GetFormat(format_error);
        // Grouping needs mono tracks and an even group of 2 to 8 that divides the track count
        // exactly. Eight mono tracks in groups of 2 give four streams, while six tracks in groups
        // of 4 leave two over and are not grouped. The test for at least 2 must stay in front,
        // since it keeps a group of 0 away from the modulo at the end.
        const bool groupable = group >= 2 && group <= 8 && group % 2 == 0 && first.channels == 1 &&
                               track_count % 2 == 0 && track_count % static_cast<size_t>(group) == 0;
        if (!groupable) {
            break;
        }
        bool same_format = true;
        // Tracks merged into one stream must agree in channel count, sample rate and sample
        // format; one that differs rules out grouping for the whole file, not just for its own
        // group.
        for (const auto& track : audio_tracks) {
            const AudioFormat format = track->GetFormat(format_error);
            if (format.channels != first.channels || format.sampleRate != first.sampleRate ||
                format.sampleFormat != first.sampleFormat) {
                same_format = false;
                break;
            }
        }
        if (!same_format) {
            group = 0;
            continue;
        }
        bool all_initialised = true;
        for (size_t g = 0; g < track_count / static_cast<size_t>(group); ++g) {
            // Takes consecutive tracks in file order: with groups of 2, g = 1 covers tracks 2 and
            // 3.
            std::vector<std::shared_ptr<decoder_audio>> tracks(
                audio_tracks.begin() + static_cast<ptrdiff_t>(g * group),
                audio_tracks.begin() + static_cast<ptrdiff_t>((g + 1) * group));
            auto stream = std::make_shared<mcAudioSMuxer>(static_cast<int64_t>(g), &track_host, tracks, err);
            if (!stream->IsInitialized()) {
                all_initialised = false;
                break;
            }
            audio_streams.push_back(std::move(stream));
        }
        if (all_initialised) {
            return;
        }
        // Drops the groups already built, so that grouped and single streams are not mixed and no
        // track is served twice.
        audio_streams.clear();
        group = 0;
    }
    // One stream per track; the grouping's failure is not the caller's.
    err.Clear();
    for (const auto& track : audio_tracks) {
        // Each track gets its own error object, so one that cannot be initialised is left out
        // without failing the others. The index of a stream in audio_streams can therefore be
        // lower than the ordinal of its track.
        kr::Error stream_error;
        auto stream =
            std::make_shared<mcAudioSMuxerSimple>(track->GetAudioOrdinal(), &track_host, track, stream_error);
        if (stream->IsInitialized()) {
            audio_streams.push_back(std::move(stream));
        }
    }
}

// ---- Video stream ----

bool kr_demuxer::CreateVideoStream(uint32_t output, bool refuse, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::CreateVideoStream";
    err.Clear();
    if (output != MakeFourcc("UYVY") && output != MakeFourcc("YUY2") && output != MakeFourcc("BGRA") &&
        output != MakeFourcc("BGR3") && output != 0xFFFFFFFFu) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Output format is not supported.", kFunction);
    }
    // Stored before the checks below, so the chosen format is kept even when the call goes on to
    // refuse.
    output_fourcc = output;
    if (!video_decoder || refuse) {
        return KR_SET_ERROR(err, kr::E_NOTIMPL, "MC Demuxer: There is no valid video was found.", kFunction);
    }
    // Indexing reads the video track through its own parser and sinks; StopIndexing has to run
    // before the stream can be prepared for playback.
    if (indexing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "indexing mode is active.", kFunction);
    }
    video_decoder->PrepareVideoStream(output, err);
    return err.IsOk();
}

// Prepared means that the decoder exists and is attached. Positioning, key frame search and
// PrepareIndexing all rest on this test.
bool kr_demuxer::IsVideoStreamPrepared() {
    return video_decoder && video_decoder->IsAttached();
}

void kr_demuxer::ReleaseVideoStream() {
    if (video_decoder) {
        video_decoder->Close();
    }
}

// The position is checked before the stream state, so an out-of-range position is reported as such
// even when nothing is prepared. The decoder does the actual move.
bool kr_demuxer::SetPosVideo(int64_t position, int64_t ref_time, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::SetPosVideo";
    if (!IsValidVideoPosition(position)) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid video position.", kFunction);
    }
    if (!IsVideoStreamPrepared()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "video stream is not prepared.", kFunction);
    }
    return video_decoder->SetPos(position, ref_time, err);
}

RefTimeAndKeyFrame kr_demuxer::FindRefTimeAndKeyFrame(int64_t position, int32_t direction, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::FindRefTimeAndKeyFrame";
    err.Clear();
    if (!IsValidVideoPosition(position)) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid video position.", kFunction);
        return {};
    }
    if (!IsVideoStreamPrepared()) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "video stream is not prepared.", kFunction);
        return {};
    }
    const KeyFramePosition found = video_decoder->FindRefTimeAndKeyFrame(position, direction, err);
    // The decoder's answer is passed on together with needs_global_position, so the caller learns
    // from one result both where to go and whether a global position is wanted.
    return RefTimeAndKeyFrame{needs_global_position, found.keyTime, found.referenceTime};
}

VideoFrame kr_demuxer::GetVideoFrame(kr::IError& err) {
    err.Clear();
    VideoFrame frame{};
    if (!video_decoder) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "video stream is not prepared.",
                     "Reelkit::kr_demuxer::GetVideoFrame");
        return frame;
    }
    frame.status = video_decoder->DecodeUntilFrame(err);
    // Any other status goes back in an otherwise empty frame; the picture is fetched only after
    // the decoder reports one.
    if (frame.status != kFrameDelivered) {
        return frame;
    }
    // A recording found finished while this frame was decoded may end before it: a frame of a file cut
    // inside a group of pictures whose picture the file does not hold is not played.
    if (!IsGrowing() && duration > 0 && video_decoder->Position() >= duration) {
        // Reported as the end of the range rather than as an error. With a duration of 100 frames,
        // a decoder standing at frame 100 is already past the last one, which is 99.
        frame.status = kFrameMarkOut;
        return frame;
    }
    return video_decoder->GetFrame(err);
}

int32_t kr_demuxer::IncrementVideoFrame(int64_t next_position, kr::IError& err) {
    if (!video_decoder) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "video stream is not prepared.",
                     "Reelkit::kr_demuxer::IncrementVideoFrame");
        return kFrameNone;
    }
    return video_decoder->IncrementFrame(next_position, err);
}

// ---- Audio streams ----

size_t kr_demuxer::GetAudioStreamCount() {
    return audio_streams.size();
}

bool kr_demuxer::CreateAudioStream(const AudioFormat& output, int64_t* duration_value, int64_t* mark_in,
                                   int64_t* mark_out, int64_t* reserved_a, int64_t* reserved_b, bool option,
                                   size_t index, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::CreateAudioStream";
    if (index >= audio_streams.size()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid audio index.", kFunction);
    }
    mcAudioStreamMuxerBase& stream = *audio_streams[index];
    // Audio is refused without a video decoder as well as for a stream whose index is -1, and both
    // cases share one message.
    if (stream.GetStreamIndex() == -1 || !video_decoder) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument,
                            "MC Demuxer: There is no valid video was found or invalid audio index.",
                            kFunction);
    }
    if (indexing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "indexing mode is active.", kFunction);
    }
    stream.PrepareStream(static_cast<int64_t>(index), output, duration_value, mark_in, mark_out, reserved_a,
                         reserved_b, option, err);
    return err.IsOk();
}

// Checks the range before touching the vector, so callers may pass an index that is out of range
// and simply get false.
bool kr_demuxer::IsAudioStreamPrepared(int32_t index) {
    return IsAudioIndexInRange(index) && audio_streams[static_cast<size_t>(index)]->IsPrepared();
}

AudioFormat kr_demuxer::GetAudioStreamFormat(int32_t index, kr::IError& err) {
    if (!IsAudioIndexInRange(index)) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::kr_demuxer::GetAudioStreamFormat");
        return AudioFormat{};
    }
    return audio_streams[static_cast<size_t>(index)]->GetFormat(err);
}

AudioInfo kr_demuxer::GetAudioStreamInfo(int32_t index, kr::IError& err) {
    if (!IsAudioIndexInRange(index)) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::kr_demuxer::GetAudioStreamInfo");
        return AudioInfo{};
    }
    return audio_streams[static_cast<size_t>(index)]->GetStreamInfo(err);
}

// Only a negative sample position is refused here; an upper limit is left to the stream's own
// SetPos.
bool kr_demuxer::SetPosAudio(int32_t index, int64_t sample_position, int64_t ref_time, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::SetPosAudio";
    if (sample_position < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid audio position.", kFunction);
    }
    if (!IsAudioStreamPrepared(index)) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "audio stream is not prepared.", kFunction);
    }
    return audio_streams[static_cast<size_t>(index)]->SetPos(sample_position, ref_time, err);
}

AudioFrame kr_demuxer::AudioGetNext(int32_t index, int64_t sample_count, kr::IError& err) {
    AudioFrame frame{};
    frame.status = kFrameNone;
    if (!IsAudioStreamPrepared(index)) {
        logger.log(kLogDemuxer, "Stream is't prepared\n");
        KR_SET_ERROR(err, kr::E_FAIL, "Stream is't prepared", "Reelkit::kr_demuxer::AudioGetNext");
        // An unprepared stream answers with the mark-out status besides the error, so a loop that
        // looks only at the status also stops.
        frame.status = kFrameMarkOut;
        return frame;
    }
    mcAudioStreamMuxerBase& stream = *audio_streams[static_cast<size_t>(index)];
    const auto data = stream.PeekData(sample_count, err);
    frame.status = data.status;
    if (data.status == kFrameDelivered) {
        // The frame borrows the stream's buffer: no copy is made here, and the const is cast away
        // just to fit the plane type. Callers should treat the samples as read-only.
        frame.planes[0] = const_cast<uint8_t*>(data.data);
        frame.planeSizes[0] = static_cast<int32_t>(data.size);
        frame.format = *stream.GetOutputFormat();
        // This is the count that was asked for, not one worked out from the size of the data.
        frame.samples = static_cast<int32_t>(sample_count);
    }
    return frame;
}

// Returns 1 when the stream skipped the samples and 0 when it did not or was not prepared; err
// tells the refusal apart.
uint8_t kr_demuxer::AudioSkip(int32_t index, int64_t sample_count, kr::IError& err) {
    if (!IsAudioStreamPrepared(index)) {
        KR_SET_ERROR(err, kr::E_FAIL, "Stream is't prepared", "Reelkit::kr_demuxer::AudioSkip");
        return 0;
    }
    return audio_streams[static_cast<size_t>(index)]->Skip(sample_count, err) ? 1 : 0;
}

// An index out of range is ignored, so releasing needs no check by the caller. The stream object
// stays in the list and only its streams are released.
void kr_demuxer::ReleaseAudioStream(int32_t index) {
    if (IsAudioIndexInRange(index)) {
        audio_streams[static_cast<size_t>(index)]->ReleaseStreams();
    }
}

void kr_demuxer::ReleaseAllAudioStreams() {
    for (const auto& stream : audio_streams) {
        stream->ReleaseStreams();
    }
}

// ---- Readable ranges ----

void kr_demuxer::UpdateStreamRanges() {
    // While indexing, one parser carries the video and audio tracks together, so a single update
    // covers them and the decoders are not asked.
    if (indexing) {
        UpdateStreamRange(index_parser, 0);
        return;
    }
    if (video_decoder) {
        video_decoder->UpdateRange();
    }
    for (const auto& track : audio_tracks) {
        track->UpdateRange();
    }
}

// ---- Indexing ----

bool kr_demuxer::PrepareIndexing(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::PrepareIndexing";
    err.Clear();
    if (IsVideoStreamPrepared()) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "video prepared.", kFunction);
    }
    // Clears what an earlier indexing left, so that calling this twice does not leave a second
    // parser or a doubled set of sinks.
    StopIndexing(err);
    if (!err.IsOk()) {
        return false;
    }
    if (!video_decoder) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "video stream is not present.", kFunction);
    }
    // A half-prepared indexing is undone whenever this ends with an error.
    struct UndoOnError {
        kr_demuxer& demuxer;
        kr::IError& err;
        ~UndoOnError() {
            if (!err.IsOk()) {
                // StopIndexing clears the error it is given. With the caller's err it would wipe
                // out the very failure that started the undo.
                kr::Error own;
                demuxer.StopIndexing(own);
            }
        }
    } undo{*this, err};
    index_parser = CreateParser(err);
    if (!err.IsOk()) {
        return false;
    }
    // Set before the sinks are attached, because StopIndexing returns at once while this is false
    // and the undo would then leave the parser behind.
    indexing = true;
    // Gives one stream a sink on the shared parser. The sink is listed only after Init succeeds,
    // so index_sinks holds no half-made entries.
    auto attach = [&](int32_t stream) {
        auto sink = std::make_shared<fake_stream>(&logger);
        if (!sink->Init(this, stream, index_parser, err)) {
            return false;
        }
        index_sinks.push_back(std::move(sink));
        return true;
    };
    // Video and audio tracks all get a sink on the one parser, which lets each Push in
    // ReadIndexing advance through the file for all of them together.
    if (!attach(video_track)) {
        return false;
    }
    for (const auto& track : audio_tracks) {
        if (!attach(track->GetStreamIndex())) {
            return false;
        }
    }
    return err.IsOk();
}

IndexProgress kr_demuxer::ReadIndexing(kr::IError& err) {
    err.Clear();
    IndexProgress progress{};
    // Starts as finished so that a caller looping until the end also stops on the early error
    // returns; only a complete step overwrites it.
    progress.finished = true;
    if (!indexing) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "indexing is not prepared.",
                     "Reelkit::kr_demuxer::ReadIndexing");
        return progress;
    }
    // Push returns -1 on error, so err is checked before the result is added to the running total.
    const int32_t pushed = Push(index_parser, err);
    if (!err.IsOk()) {
        return progress;
    }
    index_total += pushed;
    // The file may have grown during the push, and the size reported below has to be the current
    // one.
    UpdateFileInfo(err);
    if (!err.IsOk()) {
        return progress;
    }
    progress.bytesPushed = index_total;
    // Holds the file size, not a fraction; the share done is bytesPushed divided by this value.
    progress.progress = file_info.file_size;
    // Push waits for a growing file by itself, so a result of 0 here means there is nothing more
    // to come.
    progress.finished = pushed == 0;
    return progress;
}

void kr_demuxer::StopIndexing(kr::IError& err) {
    err.Clear();
    // Makes the call harmless when nothing is being indexed, which PrepareIndexing and the undo
    // both rely on.
    if (!indexing) {
        return;
    }
    // The sinks were initialised with this parser and are let go while it still exists.
    index_sinks.clear();
    if (index_parser > 0) {
        DeleteParser(index_parser);
    }
    index_sinks.shrink_to_fit();
    index_parser = 0;
    index_total = 0;
    indexing = false;
}

}  // namespace Reelkit
