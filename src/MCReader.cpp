// The movie reader: the object, opening, file information, marks and the indexing interface.
#include "MCReader.h"

#include <algorithm>
#include <cmath>

#include "ErrorReport.h"
#include "kr/Rescale.h"
#include "kr/TextConversion.h"
#include "mc/kr_demuxer.h"

namespace Reelkit {

namespace {

constexpr const char* kNotValidState = "Not valid state";
constexpr const char* kRateNotImplemented = "Set target frame rate is not implemented";
// The file-access flags the indexer asks of the codec SDK demuxer when its caller gives none.
constexpr int32_t kDefaultIndexingAccessFlags = 20;

// Whether two rates are the same within 1e-4; both denominators must be set.
bool SameRate(Rational a, Rational b) {
    if (a.den == 0 || b.den == 0) {
        return false;
    }
    return std::fabs(static_cast<double>(a.num) / a.den - static_cast<double>(b.num) / b.den) < 1e-4;
}

// Runs `body`, turning anything it throws into the caller's error and `fallback`.
template <typename Result, typename Body>
Result Guarded(kr::IError& err, const char* function, Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KR_REPORT_EXCEPTION(err, function);
        return fallback;
    }
}

}  // namespace

MCReader::MCReader()
    : m_reservedTimeA(kr::RescaleRnd(3, kr::kHnsPerSecond, 25, kr::kRoundNearest)),
      m_reservedTimeB(m_reservedTimeA) {}

MCReader::~MCReader() = default;

kr::IKRUnknown* MCReader::FindInterface(const kr::GUID& iid) {
    if (kr::IsEqualGUID(iid, IID_IKRMovieReader)) {
        return static_cast<IKRMovieReader*>(this);
    }
    if (kr::IsEqualGUID(iid, IID_IKRMovieReader2)) {
        return static_cast<IKRMovieReader2*>(this);
    }
    if (kr::IsEqualGUID(iid, IID_IKRMovieIndexer)) {
        return static_cast<IKRMovieIndexer*>(this);
    }
    return nullptr;
}

// ---- Conversions ----

int64_t MCReader::FrameOfTime(int64_t time) const {
    return kr::HnsToFrames(time, m_frameRate);
}

int64_t MCReader::TimeOfFrame(int64_t frame) const {
    return kr::FramesToHns(frame, m_frameRate);
}

int64_t MCReader::GetMarkInFrame() {
    return FrameOfTime(GetMarkIn());
}

int64_t MCReader::GetMarkOutFrame() {
    return FrameOfTime(GetMarkOut());
}

int64_t MCReader::SamplesAtFrame(int64_t frame) const {
    return kr::RescaleRnd(frame, int64_t{m_audioSampleRate} * m_frameRate.den, m_frameRate.num,
                          kr::kRoundNearest);
}

// ---- Opening ----

void MCReader::CloseFile() {
    m_demuxer.reset();
    m_fileName.clear();
}

bool MCReader::Init(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::Init";
    err.Clear();
    // A failed open of the file reaches the caller as its error, never as an exception through the
    // interface; the reader is then closed again.
    try {
        return Open(fileName, params, err);
    } catch (...) {
        KR_REPORT_EXCEPTION(err, kFunction);
        CloseFile();
        return false;
    }
}

bool MCReader::Open(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::Init";
    std::string name = kr::ToString(fileName);
    name.resize(std::min(name.size(), name.find('\0')));
    if (name.empty()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "file name not present", kFunction);
    }
    if (m_demuxer) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, kNotValidState, kFunction);
    }
    struct CloseOnError {
        MCReader& reader;
        kr::IError& err;
        ~CloseOnError() {
            if (!err.IsOk()) {
                reader.CloseFile();
            }
        }
    } guard{*this, err};

    m_demuxer = kr_demuxer::create(kr::MakeView(name), params, this, err);
    if (!err.IsOk() || !m_demuxer) {
        return false;
    }
    const VideoFormat format = m_demuxer->GetVideoStreamFormat(0, err);
    if (!err.IsOk()) {
        return false;
    }
    const Rational fileRate{format.rateNum, format.rateDen};
    if (params.targetFrameRate.num >= 1 && !SameRate(params.targetFrameRate, fileRate)) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, kRateNotImplemented, kFunction);
    }
    m_fileName = m_demuxer->GetFileName();
    std::replace(m_fileName.begin(), m_fileName.end(), '\\', '/');
    m_frameRate = params.targetFrameRate.num >= 1 ? params.targetFrameRate : fileRate;
    if (m_frameRate.num <= 0 || m_frameRate.den <= 0) {
        // Every position of the reader is counted at this rate: a file without a usable one cannot play.
        return KR_SET_ERROR(err, kr::E_FAIL, "invalid frame rate of the video stream", kFunction);
    }
    SetMarkIn(params.markIn, err);
    if (err.IsOk()) {
        SetMarkOut(params.markOut, err);
    }
    return err.IsOk();
}

// ---- Information ----

int64_t MCReader::GetDuration() {
    if (!m_demuxer) {
        return 0;
    }
    return m_demuxer->IsGrowing() ? INT64_MAX : m_demuxer->GetDuration();
}

int64_t MCReader::GetMaxPosition() {
    return m_demuxer ? m_demuxer->GetMaxPosition() : 0;
}

void MCReader::ReservedMethod(int64_t, kr::IError& err) {
    err.Clear();
}

bool MCReader::CheckOpen(kr::IError& err, const char* function) {
    if (!m_demuxer) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, kNotValidState, function);
    }
    return true;
}

MovieInfo MCReader::GetInfo(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::GetInfo";
    err.Clear();
    return Guarded(err, kFunction, MovieInfo{}, [&] {
        if (!CheckOpen(err, kFunction)) {
            return MovieInfo{};
        }
        return BuildInfo(err);
    });
}

MovieInfo MCReader::BuildInfo(kr::IError& err) {
    const VideoFormat format = m_demuxer->GetVideoStreamFormat(0, err);
    if (!err.IsOk()) {
        return MovieInfo{};
    }
    MovieInfo info{};
    info.kind = 4;
    info.videoStreams = 1;
    info.audioStreams = static_cast<int32_t>(m_demuxer->GetAudioStreamCount());
    info.video = format;
    info.videoFourcc = static_cast<int32_t>(m_demuxer->GetVideoFourCC());
    info.growing = m_demuxer->IsGrowing();
    info.readerFlag = false;
    info.framesBetweenMarks = FrameOfTime(GetMarkOut() - GetMarkIn());
    info.markIn = GetMarkIn();
    info.markOut = GetMarkOut();
    const Rational fileRate{format.rateNum, format.rateDen};
    info.durationFrames = static_cast<int32_t>(kr::HnsToFrames(m_demuxer->GetDuration(), fileRate));
    if (info.audioStreams > 0) {
        const AudioFormat audio = m_demuxer->GetAudioStreamFormat(0, err);
        if (err.IsOk()) {
            info.audioSampleRate = audio.sampleRate;
            info.audioChannels = audio.channels;
        }
    }
    info.reserved108 = 0;
    info.reserved112 = 1;
    info.duration = m_demuxer->GetDuration();
    return info;
}

MovieInfo MCReader::UpdateInfo(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::UpdateInfo";
    err.Clear();
    return Guarded(err, kFunction, MovieInfo{}, [&] {
        if (!m_demuxer || m_demuxer->IsVideoStreamPrepared()) {
            return GetInfo(err);
        }
        // Opening the video stream refreshes a growing file's information.
        m_demuxer->CreateVideoStream(0xFFFFFFFFu, false, err);
        if (!err.IsOk()) {
            return MovieInfo{};
        }
        m_demuxer->ReleaseVideoStream();
        m_demuxer->UpdateStreamRanges();
        return GetInfo(err);
    });
}

AudioInfo MCReader::GetAudioInfo(int32_t audioStream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::GetAudioInfo";
    err.Clear();
    return Guarded(err, kFunction, AudioInfo{}, [&] {
        if (!CheckOpen(err, kFunction)) {
            return AudioInfo{};
        }
        AudioInfo info = m_demuxer->GetAudioStreamInfo(audioStream, err);
        if (err.IsOk()) {
            const Rational fileRate = m_demuxer->GetFrameRate();
            AudioInfoDetails details = LoadAudioInfoDetails(info);
            details.frames = kr::RescaleRnd(details.frames, int64_t{m_frameRate.num} * fileRate.den,
                                            int64_t{m_frameRate.den} * fileRate.num, kr::kRoundNearest);
            StoreAudioInfoDetails(info, details);
        }
        return info;
    });
}

bool MCReader::SetTargetFrameRate(Rational rate, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::SetTargetFrameRate";
    err.Clear();
    return Guarded(err, kFunction, false, [&] {
        if (!CheckOpen(err, kFunction)) {
            return false;
        }
        if (rate.num < 1 || SameRate(rate, m_demuxer->GetFrameRate())) {
            return true;
        }
        return KR_SET_ERROR(err, kr::E_NOTIMPL, kRateNotImplemented, kFunction);
    });
}

Timecode MCReader::GetStartTimecode() {
    return m_demuxer ? m_demuxer->GetStartTimecode() : Timecode{};
}

// ---- Marks ----

int64_t MCReader::GetMarkIn() {
    return std::max<int64_t>(m_markIn, 0);
}

int64_t MCReader::GetMarkOut() {
    return m_markOut > 0 ? m_markOut : GetDuration();
}

bool MCReader::SetMarkIn(int64_t markIn, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::SetMarkIn";
    err.Clear();
    return Guarded(err, kFunction, false, [&] {
        if (!m_demuxer || m_demuxer->IsVideoStreamPrepared()) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Invalid state", kFunction);
        }
        if (markIn >= GetDuration()) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "MarkIn greater then duration", kFunction);
        }
        m_markIn = markIn;
        return true;
    });
}

bool MCReader::SetMarkOut(int64_t markOut, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::SetMarkOut";
    err.Clear();
    return Guarded(err, kFunction, false, [&] {
        if (!m_demuxer || m_demuxer->IsVideoStreamPrepared()) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Invalid state", kFunction);
        }
        if (markOut > 0 && markOut >= GetDuration()) {
            return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "MarkOut greater then duration", kFunction);
        }
        m_markOut = std::max<int64_t>(markOut, 0);
        return true;
    });
}

// ---- Indexing ----

bool MCReader::StartIndexing(kr::SimpleView<char> fileName, const IndexParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::StartIndexing";
    MovieOpenParams open{};
    open.targetFrameRate = Rational{0, 1};
    open.timeBase = 0;
    open.channelsPerGroup = 0;
    open.demuxerKind = params.demuxerKind;
    open.forIndexing = true;
    open.demuxerCount = params.demuxerCount != 0 ? params.demuxerCount : kDefaultIndexingAccessFlags;
    if (!Init(fileName, open, err)) {
        return false;
    }
    return Guarded(err, kFunction, false, [&] {
        struct CloseOnError {
            MCReader& reader;
            kr::IError& err;
            ~CloseOnError() {
                if (!err.IsOk()) {
                    reader.CloseFile();
                }
            }
        } guard{*this, err};
        if (!m_demuxer->PrepareIndexing(err)) {
            return false;
        }
        m_indexing = true;
        return err.IsOk();
    });
}

bool MCReader::StopIndexing(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::StopIndexing";
    err.Clear();
    return Guarded(err, kFunction, false, [&] {
        if (!m_demuxer || !m_indexing) {
            return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, kNotValidState, kFunction);
        }
        m_demuxer->StopIndexing(err);
        m_indexing = false;
        return err.IsOk();
    });
}

IndexProgress MCReader::ReadNext(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::MCReader::ReadNext";
    err.Clear();
    IndexProgress finished{};
    finished.finished = true;
    return Guarded(err, kFunction, finished, [&] {
        if (!m_demuxer || !m_indexing) {
            KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, kNotValidState, kFunction);
            return finished;
        }
        return m_demuxer->ReadIndexing(err);
    });
}

}  // namespace Reelkit
