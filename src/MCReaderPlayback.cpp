// The movie reader's stream preparation, positioning and frame delivery.
#include <algorithm>
#include <set>

#include "ErrorReport.h"
#include "MCReader.h"
#include "PixelFormats.h"
#include "SWResampler.h"
#include "kr/Rescale.h"
#include "mc/kr_demuxer.h"

namespace Reelkit {

namespace {

constexpr const char* kInvalidAudio = "Invalid audio parameters";
constexpr int32_t kMinAudioRate = 4000;
constexpr int32_t kMaxAudioRate = 192000;

// Runs the body of an interface call and turns whatever it throws into an error in err plus the
// fallback. Result is deduced from the fallback, which is why callers write int64_t{-1}: a plain
// -1 would make it int and narrow 64-bit times.
template <typename Result, typename Body>
Result Guarded(kr::IError& err, const char* function, Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KR_REPORT_EXCEPTION(err, function);
        return fallback;
    }
}

AudioFrame NoAudio(int32_t status) {
    AudioFrame frame{};
    frame.status = status;
    return frame;
}

VideoFrame NoVideo(int32_t status) {
    VideoFrame frame{};
    frame.status = status;
    return frame;
}

// Moves `value` behind the caller's other choices: the entries after it close up until a -1 or the end.
void MoveToEnd(std::array<int32_t, 4>& list, int32_t value) {
    // The search leaves out the last slot, since a value there is already at the end, and stops at
    // the first -1. With {8, 5, 7, -1} and value 8 the match is at 0; 5 and 7 close up and 8 lands
    // in slot 2: {5, 7, 8, -1}.
    size_t found = 0;
    for (; found < 3; ++found) {
        if (list[found] == -1) {
            return;
        }
        if (list[found] == value) {
            break;
        }
    }
    if (found == 3) {
        return;
    }
    size_t place = found;
    while (place + 1 < list.size() && list[place + 1] != -1) {
        list[place] = list[place + 1];
        ++place;
    }
    list[place] = value;
}

}  // namespace

std::array<int32_t, 4> MCReader::BuildPixelFormatOrder(const int32_t (&codes)[4]) {
    std::array<int32_t, 4> order{codes[0], codes[1], codes[2], codes[3]};
    // Only formats the caller listed are reordered; none is added. Each call puts its value behind
    // the rest, so the order of the calls matters: the last two turn {7, 8, 5, -1} into {7, 5, 8,
    // -1} and then {5, 8, 7, -1}.
    MoveToEnd(order, kPixelFormatUyvy);
    MoveToEnd(order, 8);  // BGRA
    MoveToEnd(order, 7);  // BGR3
    return order;
}

// Counts from the mark-in, not from the file's start: standing on frame 12 with the mark-in at
// frame 10 gives 2.
int64_t MCReader::GetFramePosition() {
    return m_demuxer ? m_currentFrame - GetMarkInFrame() : 0;
}

// ---- Preparation ----

bool MCReader::Prepare(PrepareParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::Prepare";
    err.Clear();
    Unprepare();
    // Covers every failed way out, including a SetPosition that fails after the streams were made.
    // It looks only at err, so a failing step must report there. It stands outside the try and so
    // runs after the catch block has filled err.
    struct UnprepareOnError {
        MCReader& reader;
        kr::IError& err;
        ~UnprepareOnError() {
            if (!err.IsOk()) {
                reader.Unprepare();
            }
        }
    } guard{*this, err};
    m_audioOption = params.option != 0;
    try {
        if (params.audioEntryCount > 0 &&
            !AudioStreamsPrepare(params.audioEntries, params.audioEntryCount, params.audioSampleRate,
                                 params.audioSampleFormat, err)) {
            return false;
        }
        const std::array<int32_t, 4> order = BuildPixelFormatOrder(params.preferredPixelFormats);
        params.swapFields = VideoStreamPrepare(params.fieldOrder, order, params.useOwnPixelFormat, err);
        // VideoStreamPrepare returns whether fields need swapping, so only err tells of a failure.
        // The check must come before SetPosition, which clears err on entry and would wipe the
        // failure out.
        if (!err.IsOk()) {
            return false;
        }
        params.preparedPixelFormat = m_outputPixelFormat;
        SetPosition(0, err);
        return err.IsOk();
    } catch (...) {
        return KR_SET_ERROR(err, kr::E_FAIL, "Unknown error.", kFunction);
    }
}

bool MCReader::ValidateAudioStreams(const PrepareAudioEntry* entries, int32_t count, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::ValidateAudioStreams";
    if (count > kMaxAudioStreams) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, kInvalidAudio, kFunction);
    }
    // A single entry for stream 0 passes without asking how many streams the file has. A file
    // without sound can so be prepared; AudioStreamPrepare then creates nothing for it.
    if (count == 1 && entries[0].streamIndex == 0) {
        return true;
    }
    const int64_t available = static_cast<int64_t>(m_demuxer->GetAudioStreamCount());
    if (count > available) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, kInvalidAudio, kFunction);
    }
    std::set<int32_t> seen;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t index = entries[i].streamIndex;
        // insert reports false for a number already in the set, so {1, 1} is refused at its second
        // entry even when the file has two streams. Each slot thus has a demuxer stream of its
        // own.
        if (index < 0 || index >= available || !seen.insert(index).second) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, kInvalidAudio, kFunction);
        }
    }
    return true;
}

bool MCReader::AudioStreamsPrepare(const PrepareAudioEntry* entries, int32_t count, int32_t rate,
                                   int32_t format, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::AudioStreamsPrepare";
    if (rate < kMinAudioRate || rate > kMaxAudioRate) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, kInvalidAudio, kFunction);
    }
    m_audioStreamCount = 0;
    if (!ValidateAudioStreams(entries, count, err)) {
        return false;
    }
    m_audioSampleFormat = format;
    m_audioSampleRate = rate;
    for (int32_t i = 0; i < count; ++i) {
        AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(i)];
        slot.demuxerIndex = entries[i].streamIndex;
        const int32_t layout = entries[i].channelLayout != 0
                                   ? entries[i].channelLayout
                                   : static_cast<int32_t>(DefaultChannelLayout(entries[i].channels));
        slot.output = AudioFormat{entries[i].channels, rate, layout, format};
        // Counted before it is prepared, so that Unprepare also releases a stream whose preparation failed.
        ++m_audioStreamCount;
        if (!AudioStreamPrepare(i, err)) {
            return false;
        }
        slot.prepared = true;
    }
    return true;
}

bool MCReader::AudioStreamPrepare(int32_t index, kr::IError& err) {
    if (!CheckOpen(err, "Reelkit::MCReader::AudioStreamPrepare")) {
        return false;
    }
    AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(index)];
    slot.frameCounter = GetMarkInFrame();
    slot.samplePosition = SamplesAtFrame(slot.frameCounter);
    if (m_demuxer->GetAudioStreamCount() == 0) {
        return true;
    }
    int64_t duration = GetDuration();
    int64_t markIn = GetMarkIn();
    int64_t markOut = GetMarkOut();
    m_demuxer->CreateAudioStream(slot.output, &duration, &markIn, &markOut, &m_reservedTimeA,
                                 &m_reservedTimeB, m_audioOption, static_cast<size_t>(slot.demuxerIndex),
                                 err);
    return err.IsOk();
}

// Fields are swapped when the wanted order and the file's order differ and neither is progressive.
// A progressive request is answered without asking the demuxer.
bool MCReader::SwapForFieldOrder(int32_t wanted) {
    if (wanted == kFieldOrderProgressive) {
        return false;
    }
    const int32_t file = m_demuxer->GetVideoFieldOrder();
    return file != kFieldOrderProgressive && file != wanted;
}

bool MCReader::VideoStreamPrepare(int32_t wantedFieldOrder, const std::array<int32_t, 4>& order,
                                  bool ownFirst, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::VideoStreamPrepare";
    try {
        bool swap = SwapForFieldOrder(wantedFieldOrder);
        m_currentFrame = GetMarkInFrame();
        // Drops the video stream once err holds a failure. An exception unwinds past this guard
        // before the catch blocks fill err; then the guard in Prepare does the release through
        // Unprepare.
        struct ReleaseOnError {
            kr_demuxer& demuxer;
            kr::IError& err;
            ~ReleaseOnError() {
                if (!err.IsOk()) {
                    demuxer.ReleaseVideoStream();
                }
            }
        } guard{*m_demuxer, err};
        // Keeps the errors of single attempts apart from err, so a refused format does not fail
        // the whole preparation when a later one is accepted.
        kr::Error attempt;
        bool prepared = false;
        // 0xFFFFFFFF is what pixel format -1 turns into, the request for the decoder's own format.
        // The stream counts only if its format can be read back and has a code; otherwise the
        // listed formats are tried.
        if (ownFirst && m_demuxer->CreateVideoStream(0xFFFFFFFFu, false, attempt)) {
            const VideoFormat format = m_demuxer->GetVideoStreamFormat(0, attempt);
            if (attempt.IsOk() && format.pixelFormat != -1) {
                m_outputPixelFormat = format.pixelFormat;
                prepared = true;
            }
        }
        for (size_t i = 0; !prepared && i < order.size(); ++i) {
            if (m_demuxer->CreateVideoStream(static_cast<uint32_t>(PixelFormatToFourcc(order[i])), false,
                                             attempt)) {
                m_outputPixelFormat = order[i];
                prepared = true;
            }
        }
        if (!prepared) {
            err.Assign(attempt);
        }
        if (err.IsOk()) {
            // Asked again now that the stream exists, so the answer follows the field order the
            // demuxer reports after creation, not the one before.
            swap = SwapForFieldOrder(wantedFieldOrder);
        }
        return swap;
    } catch (const kr::Exception&) {
        KR_REPORT_EXCEPTION(err, kFunction);
        return false;
    } catch (...) {
        KR_SET_ERROR(err, kr::E_FAIL, "VideoStreamPrepare: unknown error", kFunction);
        return false;
    }
}

// Also runs without an open file, when only the reader's own slots are reset. Afterwards the audio
// count is 0, so a second run finds no slots to release. The marks and the current frame stay as
// they are.
void MCReader::Unprepare() {
    if (m_demuxer) {
        m_demuxer->ReleaseVideoStream();
    }
    m_audioSampleRate = -1;
    m_audioSampleFormat = kSampleFormatS16;
    for (int32_t i = 0; i < m_audioStreamCount; ++i) {
        AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(i)];
        if (m_demuxer) {
            m_demuxer->ReleaseAudioStream(slot.demuxerIndex);
        }
        slot = AudioStreamSlot{};
    }
    m_audioStreamCount = 0;
}

// ---- Positioning ----

bool MCReader::CheckPosition(int64_t position, kr::IError& err, const char* function) {
    if (!CheckOpen(err, function)) {
        return false;
    }
    if (position < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "pos must be positive", function);
    }
    // Positions count from the mark-in, and the mark-out itself is outside. With marks at 400000
    // and 2000000, position 1600000 is refused and 1599999 passes.
    if (position + GetMarkIn() >= GetMarkOut()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "position is greater then mark out", function);
    }
    return true;
}

void MCReader::SetAudioStreamPosition(AudioStreamSlot& slot, int64_t frame, int64_t refTime,
                                      kr::IError& err) {
    slot.frameCounter = frame;
    slot.samplePosition = SamplesAtFrame(frame);
    if (slot.prepared) {
        m_demuxer->SetPosAudio(slot.demuxerIndex, slot.samplePosition, refTime, err);
    }
}

void MCReader::SetVideoStreamPosition(int64_t frame, int64_t refTime, kr::IError& err) {
    m_demuxer->SetPosVideo(TimeOfFrame(frame), refTime, err);
    m_currentFrame = frame;
}

bool MCReader::PositionAt(int64_t frame, int64_t time, int64_t refTime, bool needsGlobalPosition,
                          kr::IError& err) {
    if (needsGlobalPosition && time < refTime) {
        // A reference behind the wanted frame is moved onto the file's own frame grid near it.
        const Rational file = m_demuxer->GetFrameRate();
        const int64_t hnsPerFile = int64_t{file.den} * kr::kHnsPerSecond;
        // At 25 frames per second a file frame lasts 400000 units, half of it 200000. A wanted
        // time of 400000 with a reference of 1400000 gives 1200000 / 400000 = 3 frames, and the
        // reference becomes 200000. Without the added half, rounding down could leave the
        // reference after the wanted time.
        const int64_t half = kr::RescaleRnd(1, hnsPerFile, file.num, kr::kRoundNearest) / 2;
        const int64_t frames = kr::RescaleRnd(refTime - time + half, file.num, hnsPerFile, kr::kRoundNearest);
        refTime -= kr::RescaleRnd(frames, hnsPerFile, file.num, kr::kRoundNearest);
    }
    // Each step stops the positioning at its failure, so no stream reads on from a place it never reached.
    if (!m_demuxer->SetGlobalPosition(refTime, err)) {
        return false;
    }
    if (m_audioSampleRate != 0) {
        for (int32_t i = 0; i < m_audioStreamCount; ++i) {
            SetAudioStreamPosition(m_audioSlots[static_cast<size_t>(i)], frame, refTime, err);
            if (!err.IsOk()) {
                return false;
            }
        }
    }
    // Video comes last, so a failure in the global or audio step leaves m_currentFrame where it
    // was.
    SetVideoStreamPosition(frame, refTime, err);
    return err.IsOk();
}

bool MCReader::SetPosition(int64_t position, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::SetPosition";
    err.Clear();
    return Guarded(err, kFunction, false, [&] {
        if (!CheckPosition(position, err, kFunction)) {
            return false;
        }
        // The position is snapped to the frame grid before the demuxer is asked. At 25 frames per
        // second, with the mark-in at 400000, position 500000 becomes 900000, which is 2.25
        // frames: frame 2, time 800000.
        const int64_t frame = FrameOfTime(position + GetMarkIn());
        const int64_t time = TimeOfFrame(frame);
        const RefTimeAndKeyFrame found = m_demuxer->FindRefTimeAndKeyFrame(time, 0, err);
        if (!err.IsOk()) {
            return false;
        }
        return PositionAt(frame, time, found.ref_time, found.needs_global_position, err);
    });
}

MCReader::KeyFrameAnswer MCReader::FindKeyFrame(int64_t time, int32_t direction, int64_t* refTime,
                                                bool* needsGlobal, kr::IError& err) {
    const RefTimeAndKeyFrame found = m_demuxer->FindRefTimeAndKeyFrame(time, direction, err);
    if (!err.IsOk()) {
        return {};
    }
    KeyFrameAnswer answer;
    answer.ok = true;
    // A key frame may lie before the mark-in; the answer is then raised to the mark-in frame,
    // while the reference time is handed on as the demuxer gave it.
    answer.frame = std::max(FrameOfTime(found.key_time), GetMarkInFrame());
    answer.time = TimeOfFrame(answer.frame);
    *refTime = found.ref_time;
    *needsGlobal = found.needs_global_position;
    return answer;
}

// Works like SetPosition but stands on the key frame found for the position. The answer is that
// key frame's time from the file's start. A refused position gives 0 and a failed search -1, so
// err has to be read before the number.
int64_t MCReader::SetKFramePosition(int64_t position, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::SetKFramePosition";
    err.Clear();
    return Guarded(err, kFunction, int64_t{-1}, [&]() -> int64_t {
        if (!CheckPosition(position, err, kFunction)) {
            return 0;
        }
        int64_t refTime = 0;
        bool needsGlobal = false;
        const KeyFrameAnswer key = FindKeyFrame(position + GetMarkIn(), 0, &refTime, &needsGlobal, err);
        if (!key.ok) {
            return -1;
        }
        PositionAt(key.frame, key.time, refTime, needsGlobal, err);
        return key.time;
    });
}

// Does not move the reader to the key frame, and its answer counts from the mark-in: a key frame
// at 800000 with the mark-in at 400000 gives 400000.
int64_t MCReader::FindKeyFramePosition(int64_t position, int32_t mode, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::FindKeyFramePosition";
    err.Clear();
    return Guarded(err, kFunction, int64_t{-1}, [&]() -> int64_t {
        if (!CheckPosition(position, err, kFunction)) {
            return 0;
        }
        const int64_t standing = GetFramePosition();
        int64_t refTime = 0;
        bool needsGlobal = false;
        const KeyFrameAnswer key = FindKeyFrame(position + GetMarkIn(), mode, &refTime, &needsGlobal, err);
        if (!key.ok) {
            return -1;
        }
        if (m_demuxer->KeyframeSearchPositions() == 0) {
            // The search may have moved the parser: stand where the reader stood before it.
            kr::Error ignored;
            // The standing frame counts from the mark-in, as SetPosition expects. A separate error
            // object keeps the return trip from touching err, which belongs to the search.
            SetPosition(TimeOfFrame(standing), ignored);
        }
        return key.time - GetMarkIn();
    });
}

// ---- Delivery ----

VideoFrame MCReader::GetFrameAndNext(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::GetFrameAndNext";
    err.Clear();
    return Guarded(err, kFunction, NoVideo(kFrameNone), [&] {
        if (!CheckOpen(err, kFunction)) {
            return NoVideo(kFrameNone);
        }
        if (!m_demuxer->IsVideoStreamPrepared()) {
            KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Video stream was not prepared", kFunction);
            return NoVideo(kFrameNone);
        }
        if (m_currentFrame >= GetMarkOutFrame()) {
            return NoVideo(kFrameMarkOut);
        }
        VideoFrame frame = m_demuxer->GetVideoFrame(err);
        if (err.IsOk() && frame.status != kFrameNotReady && frame.status != kFrameMarkOut) {
            // A picture that stands in for a lost one carries the time of the picture it repeats: the
            // frame's place gives both its number and its time.
            frame.frameNumber = m_currentFrame - GetMarkInFrame();
            // At 25 frames per second, with the mark-in at frame 10 and the reader on frame 12,
            // the number is 2 and the time 4800000 - 4000000 = 800000.
            frame.time = TimeOfFrame(m_currentFrame) - GetMarkIn();
            // The place moves only when the demuxer answers 0; otherwise the next call delivers
            // under this same frame number again.
            if (m_demuxer->IncrementVideoFrame(TimeOfFrame(m_currentFrame + 1), err) == 0) {
                ++m_currentFrame;
            }
        }
        return frame;
    });
}

int64_t MCReader::AudioSamplesForNextFrame(int32_t index) {
    const AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(index)];
    const int64_t next = slot.frameCounter + 1;
    // Only AudioSkip can receive this 0, because GetAudioFrameAndNext has already returned at the
    // mark-out.
    if (next > GetMarkOutFrame()) {
        return 0;
    }
    // Measuring to the next frame boundary, not adding a fixed count, keeps rounding from piling
    // up. At 48000 Hz and 30000/1001 frames per second the boundaries are 1602, 3203, 4805, 6406
    // and 8008, so frames hold 1602 or 1601 samples and five of them make exactly 8008.
    return SamplesAtFrame(next) - slot.samplePosition;
}

AudioFrame MCReader::GetAudioFrameAndNext(int32_t audioStream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::GetAudioFrameAndNext";
    err.Clear();
    return Guarded(err, kFunction, NoAudio(kFrameNone), [&] {
        if (!CheckOpen(err, kFunction)) {
            return NoAudio(kFrameNone);
        }
        if (!IsAudioIndexValid(audioStream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid index", kFunction);
            return NoAudio(kFrameNone);
        }
        AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(audioStream)];
        if (!m_demuxer->IsAudioStreamPrepared(slot.demuxerIndex)) {
            return NoAudio(kFrameNone);
        }
        if (slot.frameCounter >= GetMarkOutFrame()) {
            return NoAudio(kFrameMarkOut);
        }
        const int64_t samples = AudioSamplesForNextFrame(audioStream);
        AudioFrame frame = m_demuxer->AudioGetNext(slot.demuxerIndex, samples, err);
        // A stream that is not ready yet keeps its place, like the video: the caller asks again.
        if (frame.status == kFrameDelivered || (err.IsOk() && frame.status != kFrameNotReady)) {
            ++slot.frameCounter;
            slot.samplePosition += samples;
        }
        return frame;
    });
}

// Answers 0 when the reader moved one frame, 1 at the mark-out, and otherwise what the demuxer
// returned. A failed check or an exception also gives 0, so err must be read as well.
int32_t MCReader::VideoSkip(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::VideoSkip";
    err.Clear();
    return Guarded(err, kFunction, int32_t{0}, [&]() -> int32_t {
        if (!CheckOpen(err, kFunction)) {
            return 0;
        }
        if (!m_demuxer->IsVideoStreamPrepared()) {
            KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Video stream was not prepared", kFunction);
            return 0;
        }
        if (m_currentFrame >= GetMarkOutFrame()) {
            return 1;
        }
        const int32_t result = m_demuxer->IncrementVideoFrame(TimeOfFrame(m_currentFrame + 1), err);
        if (result == 0) {
            ++m_currentFrame;
        }
        return result;
    });
}

// Answers 0 when the demuxer skipped, 1 when it did not, and 2 when the skip was not tried or
// ended in an exception.
int32_t MCReader::AudioSkip(int32_t audioStream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::AudioSkip";
    err.Clear();
    return Guarded(err, kFunction, int32_t{2}, [&]() -> int32_t {
        if (!CheckOpen(err, kFunction)) {
            return 2;
        }
        if (!IsAudioIndexValid(audioStream)) {
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid index", kFunction);
            return 2;
        }
        AudioStreamSlot& slot = m_audioSlots[static_cast<size_t>(audioStream)];
        if (!m_demuxer->IsAudioStreamPrepared(slot.demuxerIndex)) {
            return 2;
        }
        const int64_t samples = AudioSamplesForNextFrame(audioStream);
        const int32_t result = m_demuxer->AudioSkip(slot.demuxerIndex, samples, err) ? 0 : 1;
        // Only a refused skip that also set err holds the slot; a refusal without an error still
        // moves it on by one frame.
        if (err.IsOk() || result == 0) {
            ++slot.frameCounter;
            slot.samplePosition += samples;
        }
        return result;
    });
}

}  // namespace Reelkit
