// The play thread of a timeline: reads the file ahead of air time into the region's shot
// FIFO and sound FIFOs, carries out skips, tracks the prepared time and follows files that
// are still being recorded.

#include <algorithm>
#include <chrono>

#include "board/HBTimeline.h"
#include "com/ClassRegistry.h"
#include "common/Logging.h"

using com::ComPtr;
using com::HRESULT;
using namespace hbsdk;

namespace {

// Region sound is stereo 32-bit float at 48 kHz.
constexpr int64_t kSoundBytesPerSample = 8;
constexpr int64_t kSoundBytesPerSecond = 384'000;
constexpr int64_t kSampleRate = 48'000;
constexpr int64_t kNoAudioLimit = 33'177'600'000;   // 24 hours of sound
// Lies above kNoAudioLimit, so a language whose sound has ended passes every limit test and holds
// nothing up. kVideoFinished stands one above kNoVideoLimit for the same purpose. A stream that
// has merely reached a mark-out normally stays below these values, which is how an ended stream is
// told from a paused one.
constexpr int64_t kAudioFinished = 33'177'600'008;  // one sample frame beyond
constexpr int64_t kVideoFinished = 4'320'000;
constexpr int64_t kNoVideoLimit = 4'319'999;
// Sound is written when the FIFO has more free bytes than this. At 8 bytes a sample frame it is
// 2,020 samples, about 42 ms.
constexpr uint32_t kSmallestSoundWrite = 16'160;
constexpr int kSkipAttempts = 5;
constexpr int kFifoReportAfter = 25;
constexpr int32_t kFifoFullnessStart = 5;
constexpr auto kFifoReportInterval = std::chrono::nanoseconds(1'001'000'000);
constexpr int64_t kIdleWait = 330'000;  // 33 ms of board time
constexpr auto kIdlePoll = std::chrono::milliseconds(5);

// Gives each reader call an error object of its own and hands the result through. Callers test no
// error result, because DoPlayFile catches what is thrown and logs it with the current step
// number.
template <typename Call>
auto Checked(Call call) {
    kr::ThrowError err;
    return call(err);
}

}  // namespace

// Working state of one play run. It lives on the play thread's stack and is touched by that thread
// alone, so it needs no lock. What other threads may read is copied into the timeline's members
// under m_mutex.
struct HBTimeline::PlayRun {
    struct AudioPair {
        uint32_t language = 0;
        AudioFrame frame;
        bool hasFrame = false;
        uint32_t frameOffset = 0;  // bytes of the frame already sent
        int64_t bytesSent = 0;     // since the start position
    };

    ComPtr<IKRMovieReader> reader;
    int64_t startPosition = 0;
    int64_t roundStart = 0;  // board time at the start of the round
    AudioPair pairs[kMaxLanguages];
    int pairCount = 0;
    VideoFrame video;
    bool hasVideo = false;
    int64_t framesSent = 0;    // since the start position; kVideoFinished once video ended
    // Kept apart from framesSent because that counter jumps to kVideoFinished at the end of the
    // video, while the prepared time needs the true number of pictures.
    int64_t framesQueued = 0;  // pictures really queued since the start position
    // The value of framesSent just before it was set to kVideoFinished, kept for the finish line
    // in the log.
    int64_t lastFrame = 0;
    // Holds until the first m_prepareFrames pictures and prepareBytes of sound are queued.
    // Clearing it is what moves the file state from 1 to 2.
    bool preparing = true;
    bool finished = false;  // everything up to the mark-out is queued
    bool growingCheck = true;
    int64_t growingLineAt = 0;
    int32_t fullnessMin = kFifoFullnessStart;
    int64_t fullnessMinAt = 0;
    std::chrono::steady_clock::time_point lastFullnessReport;
    int64_t prepareBytes = 0;
    int64_t preparedFrames = 0;
    // One frame beyond the covered part. It replaces the running prepared time once everything up
    // to the limit is queued.
    int64_t endTime = 0;
    ComPtr<IStretchImage> scaler;
    bool scalerTried = false;

    // Puts back all that is counted from the start position and drops any picture or sound frame
    // still held. It must go with every change of startPosition, or old data would be queued under
    // new frame numbers. The preparing flag is left to the caller.
    void RestartStreams() {
        framesSent = 0;
        framesQueued = 0;
        hasVideo = false;
        preparedFrames = 0;
        endTime = 0;
        for (AudioPair& pair : pairs) {
            pair.hasFrame = false;
            pair.frameOffset = 0;
            pair.bytesSent = 0;
        }
    }
    // True when there are no languages at all, so a file without usable sound is prepared and
    // finished by its pictures alone.
    bool AudioDone(int64_t limit) const {
        for (int i = 0; i < pairCount; ++i) {
            if (pairs[i].bytesSent < limit) {
                return false;
            }
        }
        return true;
    }
};

// Body of the play thread. No exception may leave it, since one escaping a thread function ends
// the process. PlayFileLocal keeps `step` up to date, so a caught error can be logged with the
// place it came from.
void HBTimeline::DoPlayFile(ComPtr<IKRMovieReader> reader, int64_t startPosition) {
    int step = 0;
    bool finished = false;
    {
        PlayRun run;
        run.reader = std::move(reader);
        run.startPosition = startPosition;
        try {
            finished = PlayFileLocal(run, step);
        } catch (const kr::Exception& e) {
            LogPrintUtf8(m_logger, eLogLevel_Error, "HBTimeline::DoPlayFile() - ERROR on step %d : %s\n",
                         step, e.what());
        } catch (const std::exception& e) {
            LogPrint(m_logger, eLogLevel_Error,
                     "\n!!!!! C++ Exception in HBTimeline::DoPlayFile on step=%d, what='%s' !!!!!\n", step,
                     e.what());
        } catch (...) {
            LogPrint(m_logger, eLogLevel_Error,
                     "\n!!!!! C++ Exception in HBTimeline::DoPlayFile on step=%d !!!!!\n", step);
        }
        // A stopped run comes here as well as a failed one, since PlayFileLocal returns false for
        // both. Only a file played to the end of its streams keeps its state.
        if (!finished) {
            std::lock_guard lock(m_mutex);
            m_fileState = 0;
        }
        // The run's reader reference and scaler go here, before the thread says it is done.
    }
    {
        // Changed under the wait mutex so that a thread testing the flag before it sleeps cannot
        // miss the notification that follows.
        std::lock_guard lock(m_waitMutex);
        m_threadActive = false;
    }
    m_waitChanged.notify_all();
}

// Runs rounds until the streams end or m_run falls. A round takes a pending skip, works out the
// limits, then offers the region one sound frame per language and one picture. While anything
// moves, the next round follows at once; otherwise the thread idles. Returns true only when video
// and all sound have ended.
bool HBTimeline::PlayFileLocal(PlayRun& run, int& step) {
    run.roundStart = BoardNow();
    if (!StartPlay(run, step)) {
        return false;
    }
    while (m_run) {
        // Taken before any work, because the idle wait is measured from here. A round that itself
        // used 20 ms of board time leaves 13 ms to wait.
        run.roundStart = BoardNow();
        // The request is cleared before the skip begins, so one that arrives during the skip is
        // kept for the next round.
        if (m_skipRequest.exchange(false)) {
            PerformSkip(run, step);
        }
        // Read afresh every round, which lets a changed mark-out take effect while the file is
        // playing. A value below 1 means there is none.
        int64_t markOut = 0;
        {
            std::lock_guard lock(m_mutex);
            markOut = m_markOut;
        }
        int64_t audioLimit = kNoAudioLimit;
        int64_t videoLimit = kNoVideoLimit;
        if (markOut >= 1) {
            const int64_t span = markOut - run.startPosition;
            // Rounds to whole samples first and multiplies by the sample size last, so the limit
            // never splits a sample frame. A span of 400,000 (40 ms) gives 1,920 samples, or
            // 15,360 bytes, which is one frame of video at 25 frames a second.
            audioLimit = kSoundBytesPerSample * ((span * kSampleRate + 4'999'999) / 10'000'000);
            videoLimit = TimeToFrames(span);
        }

        const bool audioBusy = SendAudio(run, step, audioLimit);
        const bool videoBusy = m_run && SendVideo(run, step, videoLimit);
        if (!m_run) {
            break;
        }
        if (audioBusy || videoBusy) {
            UpdatePreparedTime(run);
            continue;
        }

        // Both streams have reached their limit, be it a mark-out or the end of the file. The
        // block below runs once for each time the limit is reached, guarded by run.finished.
        if (run.framesSent >= videoLimit && run.AudioDone(audioLimit)) {
            if (!run.finished) {
                if (run.growingCheck) {
                    // The last read of a file that was growing gives it its duration.
                    CheckGrowing(run, step);
                }
                LogPrint(m_logger, eLogLevel_Trace,
                         "HBTimeline::PlayFileLocal - FINISH at frame=%lld(%lld)  .\n",
                         static_cast<long long>(run.framesSent < m_prepareFrames ? run.framesSent : -1),
                         static_cast<long long>(run.lastFrame));
                std::lock_guard lock(m_mutex);
                // A clip shorter than the prepare length becomes prepared here, as it can never
                // meet the test on m_prepareFrames further down. State 0 is left alone.
                if (m_fileState == 1) {
                    m_fileState = 2;
                }
                m_preparedTime = run.endTime;
                run.finished = true;
            }
            // The thread may end only if the sources themselves are used up, because then no later
            // mark-out could bring more.
            if (run.framesSent >= kVideoFinished && run.AudioDone(kAudioFinished)) {
                return true;
            }
            // Only the mark-out ends play here: a later mark-out goes on from this frame.
            IdleWait(run.roundStart);
            continue;
        }
        // Work remains below the limit again, for instance after the mark-out was moved later, so
        // the finish steps must run once more at the new limit.
        run.finished = false;
        if (run.preparing && run.framesSent >= m_prepareFrames && run.AudioDone(run.prepareBytes)) {
            run.preparing = false;
            std::lock_guard lock(m_mutex);
            if (m_fileState == 1) {
                m_fileState = 2;
            }
        }
        if (run.growingCheck) {
            CheckGrowing(run, step);
        }
        IdleWait(run.roundStart);
    }
    step = 98;
    return false;
}

// Readies the reader and the run before the first round. The streams are described first, because
// Prepare takes the chosen sound entries and the field order; the start position is set after
// Prepare. Returns false, with a log line, for a file that cannot be played as it is.
bool HBTimeline::StartPlay(PlayRun& run, int& step) {
    IKRMovieReader& reader = *run.reader;
    step = 1;
    MovieInfo info = Checked([&](kr::IError& err) { return reader.GetInfo(err); });
    if (info.videoStreams == 0) {
        LogPrint(m_logger, eLogLevel_Error, "HBTimeline::PlayFileLocal() - NO VIDEO!\n");
        return false;
    }

    PrepareParams params;
    params.audioSampleRate = static_cast<int32_t>(kSampleRate);
    params.audioSampleFormat = kSampleFormatFloat;
    int chosen = 0;
    for (int32_t stream = 0; stream < info.audioStreams && m_run; ++stream) {
        // Each language takes one stereo stream, so the choice ends at the number of languages.
        if (chosen * 2 >= 2 * m_languageCount || chosen >= kMaxLanguages) {
            LogPrint(
                m_logger, eLogLevel_Warning,
                "HBTimeline::PlayFileLocal - SKIP audio channels: use %d streams with %d channels only.\n",
                chosen, chosen * 2);
            break;
        }
        step = 11 + stream;
        const AudioInfo audio = Checked([&](kr::IError& err) { return reader.GetAudioInfo(stream, err); });
        // A stream that is not stereo ends the choice rather than being passed over. The chosen
        // streams are therefore the first ones of the file without gaps, and entry number and
        // stream number agree.
        if (audio.format.channels != 2) {
            LogPrint(m_logger, eLogLevel_Warning,
                     "HBTimeline::PlayFileLocal ERROR - audio stream[%d].channel_cnt=%d != 2 !!!\n", stream,
                     audio.format.channels);
            break;
        }
        params.audioEntries[chosen] = {2, audio.format.channelLayout, stream};
        ++chosen;
    }
    params.audioEntryCount = chosen;
    params.fieldOrder = info.video.fieldOrder;

    step = 21;
    Checked([&](kr::IError& err) { return reader.Prepare(params, err); });
    // Pictures are handed to the region as UYVY without conversion, so any other result of Prepare
    // than format 0 is refused.
    if (params.preparedPixelFormat != 0) {
        LogPrint(m_logger, eLogLevel_Error,
                 "HBTimeline::PlayFileLocal - ERROR #1 on Prepare - video_format=%d != %d\n",
                 params.preparedPixelFormat, 0);
        return false;
    }
    if (params.swapFields) {
        LogPrint(m_logger, eLogLevel_Error,
                 "HBTimeline::PlayFileLocal - ERROR #2 on Prepare, need swap fields !!!.\n");
        return false;
    }

    step = 22;
    // Asked again after Prepare. A duration is stored only if the file has stopped growing; for a
    // growing file CheckGrowing supplies it later.
    info = Checked([&](kr::IError& err) { return reader.GetInfo(err); });
    if (!info.growing && info.duration >= 1) {
        std::lock_guard lock(m_mutex);
        m_duration = info.duration;
    }
    step = 23;
    const int64_t maxPosition = reader.GetMaxPosition();
    // A maximum position of 0 sets no bound. Positions are in units of 100 ns and are divided by
    // 10,000 to log milliseconds.
    if (maxPosition != 0 && run.startPosition > maxPosition) {
        LogPrint(m_logger, eLogLevel_Error,
                 "HBTimeline::PlayFileLocal - ERROR #3 on Prepare - startPos=%lld > %lld=maxPos\n",
                 static_cast<long long>(run.startPosition / 10'000),
                 static_cast<long long>(maxPosition / 10'000));
        return false;
    }
    step = 26;
    Checked([&](kr::IError& err) { return reader.SetPosition(run.startPosition, err); });

    run.pairCount = std::min(chosen, m_languageCount);
    // Languages go to streams by order: the first chosen stream plays as m_languageIds[0], and so
    // on.
    for (int i = 0; i < run.pairCount; ++i) {
        run.pairs[i].language = m_languageIds[i];
    }
    // Covers every language of the region, including those for which this file has no stream.
    for (int i = 0; i < m_languageCount; ++i) {
        m_audio->ResetLanguage(static_cast<int32_t>(m_languageIds[i]), 0);
    }
    run.RestartStreams();
    run.preparing = true;
    run.growingCheck = true;
    run.fullnessMin = kFifoFullnessStart;
    run.lastFullnessReport = std::chrono::steady_clock::now();
    // Sound needed to match the prepare frames. Five frames at 25/1 give (5,000 + 12) / 25 = 200
    // ms, hence 9,600 samples and 76,800 bytes.
    const int64_t prepareMs =
        (static_cast<int64_t>(m_prepareFrames) * m_rateDen * 1000 + m_rateNum / 2) / m_rateNum;
    run.prepareBytes = kSoundBytesPerSample * ((prepareMs * kSampleRate + 499) / 1000);
    return true;
}

// Moves the start position far enough into the file to make up for a late start. Seeking takes
// time while the board runs on, so after each seek the board frame is read again, and if the
// position found is already too early the skip is tried again with a larger margin, up to
// kSkipAttempts times.
void HBTimeline::PerformSkip(PlayRun& run, int& step) {
    step = 60;
    {
        std::lock_guard lock(m_mutex);
        m_fileState = 1;
    }
    const int64_t target = m_skipTarget;
    // m_skipFrames works in both directions: it brings in the least delay asked for and later
    // carries out the number of frames really skipped.
    int64_t minimumDelay = m_skipFrames.exchange(0);
    int64_t position = run.startPosition;
    bool markOutReached = false;
    for (int attempt = 0; attempt < kSkipAttempts; ++attempt) {
        const int64_t margin = 3 * (attempt + 1);
        KRTitleRegionParams status;
        ReadRegionStatus(status);
        // Frames the start is late, plus a margin of 3, 6, 9, 12 or 15 for the seek itself. With
        // target 1000, board frame 1010 and no minimum, the first try asks for 13 frames. If the
        // key frame found lies 20 frames in and the board then stands at 1012, 20 > 12 and the
        // skip is accepted; at 1021 it would be tried again.
        int64_t delay = status.currentFrame - target + minimumDelay + margin;
        if (delay < 0) {
            LogPrint(
                m_logger, eLogLevel_Error,
                "HBTimeline::PlayFileLocal - BAD skip delay=%lld<0 !!!  nMinDelay=%lld curFr=%d needFr=%lld "
                "i=%d\n",
                static_cast<long long>(delay), static_cast<long long>(minimumDelay), status.currentFrame,
                static_cast<long long>(target), attempt);
            // The start is further off than minimum and margin together. The minimum is cut by the
            // shortfall, not below 0, so that the test after the seek uses the reduced value too.
            // A minimum of 5 with a delay of -12 becomes 0.
            minimumDelay = std::max<int64_t>(0, minimumDelay + delay);
            delay = 0;
        }
        // Counted from the old start position, which stays unchanged until the loop is over, so
        // attempts replace each other and do not add up.
        const int64_t wanted = run.startPosition + FramesToTime(delay);
        int64_t markOut = 0;
        {
            std::lock_guard lock(m_mutex);
            markOut = m_markOut;
        }
        IKRMovieReader& reader = *run.reader;
        // Beyond the mark-out there is nothing to play, so the reader goes to the mark-out and no
        // further attempt is made.
        if (markOut >= 1 && wanted > markOut) {
            step = 61 + attempt;
            position = Checked([&](kr::IError& err) { return reader.SetKFramePosition(markOut, err); });
            markOutReached = true;
        } else {
            step = 71 + attempt;
            const int64_t keyFrame =
                Checked([&](kr::IError& err) { return reader.FindKeyFramePosition(wanted, 1, err); });
            step = 81 + attempt;
            position = Checked([&](kr::IError& err) { return reader.SetKFramePosition(keyFrame, err); });
        }
        const int64_t skipped = TimeToFrames(position - run.startPosition);
        m_skipFrames = skipped;
        ReadRegionStatus(status);
        if (markOutReached || skipped > status.currentFrame - target + minimumDelay || !m_run) {
            break;
        }
    }
    // From here every count is relative to the new position. The region is flushed and the
    // counters restarted before the next round queues anything, and the next picture is stamped 0
    // again.
    run.startPosition = position;
    m_region->Flush();
    run.RestartStreams();
    for (int i = 0; i < run.pairCount; ++i) {
        m_audio->ResetLanguage(static_cast<int32_t>(run.pairs[i].language), 0);
    }
    {
        std::lock_guard lock(m_mutex);
        m_startPosition = position;
        m_preparedTime = 0;
    }
    run.preparing = true;
    // Set last, so whoever sees it true also finds the new start position and the skipped frames
    // in place.
    m_skipDone = true;
}

// Gives each language at most one write per call. A sound frame is held in its pair until the
// region has taken all of it. Returns true if a frame was fetched or sound was accepted; waiting
// for room or for data is not progress and lets the thread idle.
bool HBTimeline::SendAudio(PlayRun& run, int& step, int64_t audioLimit) {
    bool busy = false;
    for (int i = 0; i < run.pairCount && m_run; ++i) {
        PlayRun::AudioPair& pair = run.pairs[i];
        if (pair.bytesSent >= audioLimit) {
            continue;
        }
        if (!pair.hasFrame) {
            step = 101 + i;
            pair.frame = Checked([&](kr::IError& err) { return run.reader->GetAudioFrameAndNext(i, err); });
            if (pair.frame.status == kFrameDelivered) {
                pair.hasFrame = true;
                pair.frameOffset = 0;
                busy = true;
            } else if (pair.frame.status != kFrameNotReady) {
                LogPrint(m_logger, eLogLevel_Error,
                         "HBTimeline::PlayFileLocal - No more data for stereo audio steam [%d], state=%d, "
                         "pos=%lld. "
                         "!!!\n",
                         i, pair.frame.status, static_cast<long long>(pair.bytesSent));
                pair.bytesSent = kAudioFinished;
            }
        }
        if (!pair.hasFrame) {
            continue;
        }
        const int64_t frameBytes = kSoundBytesPerSample * std::max(0, pair.frame.samples);
        const int64_t remaining = frameBytes - pair.frameOffset;
        // A frame with no samples or no data is dropped, and the next round fetches the one after
        // it.
        if (remaining <= 0 || !pair.frame.planes[0]) {
            pair.hasFrame = false;
            continue;
        }
        step = 121 + i;
        uint32_t freeBytes = 0;
        if (com::Failed(m_audio->GetFreeBytes(static_cast<int32_t>(pair.language), &freeBytes)) ||
            freeBytes <= kSmallestSoundWrite) {
            continue;
        }
        step = 141 + i;
        // A frame may be larger than the free space. With 38,400 bytes held and 20,000 free,
        // 20,000 are offered; if all are taken, frameOffset becomes 20,000 and 18,400 wait for a
        // later round.
        const auto bytes = static_cast<uint32_t>(std::min<int64_t>(freeBytes, remaining));
        uint32_t written = 0;
        const HRESULT hr = m_audio->AddSound(static_cast<int32_t>(pair.language), bytes,
                                             pair.frame.planes[0] + pair.frameOffset, &written);
        if (hr == com::S_OK) {
            busy = true;
            pair.bytesSent += written;
            if (written >= remaining) {
                pair.hasFrame = false;
            } else {
                pair.frameOffset += written;
            }
        } else if (com::Failed(hr)) {
            LogPrint(m_logger, eLogLevel_Error,
                     "HBTimeline::PlayFileLocal - ERROR on m_pIRegionALng->AddSound() for audio steam [%d], "
                     "hr=0x%X/%d. !!!\n",
                     i, static_cast<unsigned>(hr), static_cast<int>(hr));
            pair.bytesSent = kAudioFinished;
            pair.hasFrame = false;
        }
    }
    return busy;
}

// Queues at most one picture per call. A picture already read stays in run.video until the region
// has room, since the reader has moved on and would not give it again. Returns true if a picture
// was fetched or queued.
bool HBTimeline::SendVideo(PlayRun& run, int& step, int64_t videoLimit) {
    if (run.framesSent >= videoLimit) {
        return false;
    }
    bool busy = false;
    if (!run.hasVideo) {
        step = 51;
        run.video = Checked([&](kr::IError& err) { return run.reader->GetFrameAndNext(err); });
        if (run.video.status == kFrameNotReady) {
            return false;
        }
        if (run.video.status != kFrameDelivered) {
            LogPrint(m_logger, eLogLevel_Error,
                     "HBTimeline::PlayFileLocal - No more data for video, state=%d, frame=%lld. !!!\n",
                     run.video.status, static_cast<long long>(run.framesSent));
            // The true count is saved before framesSent is raised to the end mark, which satisfies
            // any limit.
            run.lastFrame = run.framesSent;
            run.framesSent = kVideoFinished;
            return false;
        }
        run.hasVideo = true;
        busy = true;
    }
    step = 52;
    int32_t room = 0;
    // With a picture held over from an earlier round `busy` is still false here, so a full FIFO
    // lets the thread idle instead of spinning.
    if (com::Failed(m_region->HasRoom(2, &room)) || room != 1) {
        return busy;
    }
    step = 53;
    const VideoFrame& frame = run.video;
    const KRTitleShot shot{0,
                           HBShotFormat_UYVY,
                           static_cast<int32_t>(run.framesSent),
                           frame.format.width,
                           frame.format.height,
                           255,
                           0};
    // Stays in force if the picture fails the check below, so such a picture takes the failure
    // path and ends the video. UYVY needs 2 bytes a pixel: a width of 1920 requires a stride of at
    // least 3,840.
    HRESULT hr = com::E_INVALIDARG;
    // A frame whose picture does not cover its own size would be read beyond its end.
    if (frame.planes[0] && frame.format.width > 0 && frame.format.height > 0 &&
        frame.strides[0] >= frame.format.width * 2) {
        hr = QueuePicture(run, shot, frame.format.width, frame.format.height, frame.strides[0],
                          frame.planes[0]);
    }
    if (hr == com::S_OK) {
        DeliverFirstPicture(frame);
        if (run.framesSent > kFifoReportAfter) {
            ReportFifoFullness(run, videoLimit);
        }
        ++run.framesSent;
        ++run.framesQueued;
        run.hasVideo = false;
        return true;
    }
    // As with sound, a success code other than S_OK keeps the picture for a later round.
    if (com::Failed(hr)) {
        LogPrint(m_logger, eLogLevel_Error,
                 "HBTimeline::PlayFileLocal - ERROR on m_pIRegionV->AddShot(%lld), hr=0x%X/%d. !!!\n",
                 static_cast<long long>(run.framesSent), static_cast<unsigned>(hr), static_cast<int>(hr));
        run.lastFrame = run.framesSent;
        run.framesSent = kVideoFinished;
        run.hasVideo = false;
    }
    return busy;
}

// Hands one picture to the region, stretched to the output width if its own differs. The height is
// passed on unchanged. Stretching writes straight into a shot buffer of the region, which
// CommitShot then queues; without a scaler or a buffer the picture goes in at its own width.
HRESULT HBTimeline::QueuePicture(PlayRun& run, const KRTitleShot& shot, int32_t width, int32_t height,
                                 int32_t stride, const uint8_t* data) {
    if (width != m_width) {
        // Creation is tried once per run, so a missing scaler does not cost an attempt for every
        // picture.
        if (!run.scalerTried) {
            run.scalerTried = true;
            com::CoCreateInstance(CLSID_HBImageScaler, nullptr, com::CLSCTX_ALL, IStretchImage::iid,
                                  run.scaler.ReleaseAndGetVoidAddress());
        }
        if (run.scaler) {
            // Size of the stretched picture: a 1440 x 1080 source on a 1920 wide output needs 1920
            // * 1080 * 2 = 4,147,200 bytes.
            const uint32_t size = static_cast<uint32_t>(m_width) * static_cast<uint32_t>(height) * 2;
            void* buffer = nullptr;
            if (m_region->GetShotBuffer(size, &buffer) == com::S_OK && buffer) {
                run.scaler->Stretch(buffer, data, m_width, height, width, height, m_width * 2, stride,
                                    HBStretchFormat_UYVY);
                KRTitleShot scaled = shot;
                scaled.width = m_width;
                return m_region->CommitShot(0, size, &scaled);
            }
        }
    }
    return m_region->AddShot(HBShotFormat_UYVY, data,
                             static_cast<uint32_t>(height) * static_cast<uint32_t>(stride), stride, &shot);
}

// Swapping with an empty pointer takes the callback out of the timeline, so it is called once per
// SetFrameCallback. The call is made after the lock is released, which lets the receiver call back
// into the timeline without a deadlock.
void HBTimeline::DeliverFirstPicture(const VideoFrame& frame) {
    ComPtr<KRTMPlaybackLib::IKRTMFirstFrameCallback> callback;
    {
        std::lock_guard lock(m_mutex);
        callback.Swap(m_frameCallback);
    }
    if (callback) {
        callback->SetImage(
            frame.planes[0],
            static_cast<uint32_t>(frame.format.height) * static_cast<uint32_t>(frame.strides[0]),
            frame.strides[0], frame.format.width, frame.format.height, 0);
    }
}

// Keeps the lowest lead of queued over played pictures and warns at most once per interval if it
// fell below 3. With 120 sent and 118 played the lead is 2, which is reported. The interval is
// real time, not board time.
void HBTimeline::ReportFifoFullness(PlayRun& run, int64_t videoLimit) {
    KRTitleRegionParams status;
    if (!ReadRegionStatus(status)) {
        return;
    }
    const int64_t fullness = run.framesSent - status.playedFrames;
    if (fullness < run.fullnessMin) {
        run.fullnessMin = static_cast<int32_t>(fullness);
        run.fullnessMinAt = run.framesSent;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - run.lastFullnessReport < kFifoReportInterval) {
        return;
    }
    if (run.fullnessMin < 3) {
        int64_t duration = 0;
        {
            std::lock_guard lock(m_mutex);
            duration = m_duration;
        }
        // The total is taken from the file's duration if that is known and lies past the start
        // position, otherwise from the current limit.
        const int64_t total =
            duration > run.startPosition ? TimeToFrames(duration - run.startPosition) : videoLimit;
        LogPrint(m_logger, eLogLevel_Warning,
                 "HBTimeline::PlayFileLocal - VFifo fullness = %d frames near frame %lld/%lld.\n",
                 run.fullnessMin, static_cast<long long>(run.fullnessMinAt), static_cast<long long>(total));
    }
    run.fullnessMin = kFifoFullnessStart;
    run.lastFullnessReport = now;
}

// Publishes how far both pictures and sound are queued, going by the language that is furthest
// behind. Ended languages count as kNoAudioLimit and so drop out; if none is left, the pictures
// alone decide.
void HBTimeline::UpdatePreparedTime(PlayRun& run) {
    int64_t soundBytes = kNoAudioLimit;
    for (int i = 0; i < run.pairCount; ++i) {
        soundBytes = std::min(soundBytes, run.pairs[i].bytesSent);
    }
    // Frames covered by both pictures and sound.
    int64_t covered = run.framesQueued;
    if (soundBytes <= 0) {
        covered = 0;
    } else if (soundBytes < kNoAudioLimit) {
        // Turns bytes into frames, rounding up, so a frame whose sound has begun counts as
        // covered. At 25 frames a second 15,360 bytes give 1 frame and 15,361 give 2.
        covered = std::min(
            covered,
            (soundBytes - 1) * m_rateNum / (static_cast<int64_t>(m_rateDen) * kSoundBytesPerSecond) + 1);
    }
    // The prepared time only moves forward within a run; RestartStreams sets the base back to 0
    // after a skip.
    if (covered > run.preparedFrames) {
        run.preparedFrames = covered;
        run.endTime = FramesToTime(covered + 1);
        std::lock_guard lock(m_mutex);
        m_preparedTime = FramesToTime(covered);
    }
}

// Asks the reader whether the file is still being recorded. Once it has stopped and has a
// duration, that is stored and run.growingCheck is cleared, which ends the asking. Until then a
// progress line is logged every 100 frames or more.
bool HBTimeline::CheckGrowing(PlayRun& run, int& step) {
    step = 31;
    const MovieInfo info = Checked([&](kr::IError& err) { return run.reader->GetInfo(err); });
    if (!info.growing && info.duration >= 1) {
        {
            std::lock_guard lock(m_mutex);
            m_duration = info.duration;
        }
        run.growingCheck = false;
        if (run.framesSent > 10) {
            LogPrint(m_logger, eLogLevel_Log,
                     "HBTimeline::PlayFileLocal - file stop growing at frame %lld/%lld.\n",
                     static_cast<long long>(run.framesSent),
                     static_cast<long long>(TimeToFrames(info.duration - run.startPosition)));
        }
        return false;
    }
    if (info.growing && run.framesSent >= run.growingLineAt + 100) {
        run.growingLineAt = run.framesSent;
        LogPrint(m_logger, eLogLevel_Log, "HBTimeline::PlayFileLocal played %lld frames from growing file\n",
                 static_cast<long long>(run.framesSent));
    }
    return true;
}

// Waits until 33 ms of board time have passed since the round began, or until a wake or a stop.
// The board cannot signal the condition variable, so its clock is polled every few milliseconds of
// real time.
void HBTimeline::IdleWait(int64_t roundStart) {
    std::unique_lock lock(m_waitMutex);
    if (m_wakeRequested) {
        // Something came in during the round: go round again at once.
        m_wakeRequested = false;
        return;
    }
    // The start of the round is published, not the present time: if the board moved on during the
    // round, there may be new work that this round did not see.
    m_idleSince = roundStart;
    lock.unlock();
    m_waitChanged.notify_all();
    lock.lock();
    while (m_run && !m_wakeRequested) {
        m_waitChanged.wait_for(lock, kIdlePoll);
        if (!m_run || m_wakeRequested) {
            break;
        }
        // The 5 ms poll above and these 28 ms together make up the usual 33 ms.
        if (!m_times) {
            // Without the board's times the wait is on the system's clock.
            m_waitChanged.wait_for(lock, std::chrono::milliseconds(28));
            break;
        }
        // The board is asked without the lock, so a thread that wants to wake this one is not held
        // up by the call.
        lock.unlock();
        const int64_t now = BoardNow();
        lock.lock();
        if (now - roundStart >= kIdleWait) {
            break;
        }
    }
    // The wake is used up here, and kBusy marks the thread as working again before the lock is
    // released.
    m_wakeRequested = false;
    m_idleSince = kBusy;
}
