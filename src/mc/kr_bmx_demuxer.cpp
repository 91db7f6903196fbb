// The demultiplexer over our MXF reading classes: opening, file information,
// stream detection, reading and key frames.
#include "mc/kr_bmx_demuxer.h"

#include "mc/GrowingEssenceReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ErrorReport.h"
#include "codecsdk/StoredPictureOrder.h"
#include "kr/Rescale.h"
#include "kr/TextConversion.h"
#include "mc/EndOfDataWaits.h"
#include "mc/GrowingEssenceReader.h"
#include "mc/decoder_audio.h"
#include "mc/decoder_video.h"
#include "mxfl/AES3.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Log.h"

namespace Reelkit {

namespace {

constexpr uint32_t kLogDetail = 0x20;
constexpr uint32_t kLogDemuxer = 0x40;
constexpr uint32_t kChunkFlagUnitEnd = 0x4;
constexpr uint32_t kChunkFlagLpcm = 0x1000;

using Clock = std::chrono::steady_clock;

// The steady clock does not follow changes of the system time, so such a change can neither make a
// span negative nor fake a long read.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The UTF-8 name of a view up to its length or a NUL inside it, with every '\'
// made a '/'.
std::string PathOfView(kr::SimpleView<char> view) {
    std::string name = kr::ToString(view);
    const size_t nul = name.find('\0');
    if (nul != std::string::npos) {
        name.resize(nul);
    }
    // The conversion comes after the cut at the NUL, so bytes behind the end of the name never
    // reach it.
    name = kr::ToUtf8(kr::MakeView(name));
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// memcpy copes with an unaligned target and writes the host's byte order, which gives a
// little-endian field on a little-endian machine.
void StoreLE32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}
void StoreLE64(uint8_t* at, int64_t value) {
    std::memcpy(at, &value, sizeof value);
}

// Hands one frame's chunk record to a sink.
void SendChunkInfo(bufstream* sink, uint32_t length, uint32_t flags, int64_t file_position, int64_t pts) {
    // The record starts zeroed, so the fields not stored below reach the sink as 0.
    uint8_t chunk[kChunkInfoSize] = {};
    StoreLE32(chunk + kChunkInfoLengthOffset, length);
    StoreLE32(chunk + kChunkInfoFlagsOffset, flags);
    StoreLE64(chunk + kChunkInfoFilePosOffset, file_position);
    StoreLE64(chunk + kChunkInfoPtsOffset, pts);
    if (sink->auxinfo) {
        sink->auxinfo(sink, 0, kAuxChunkInfo, chunk, kChunkInfoSize);
    }
}

// A frame's position in 27 MHz ticks.
int64_t FramePts(const mxfl::Frame& frame) {
    if (!frame.edit_rate.IsValid()) {
        return 0;
    }
    // The position is first turned into 100 ns units and then into ticks. At 25/1, position 10
    // gives 4,000,000 units and 10,800,000 ticks, which is 0.4 s. At 30000/1001, position 1 rounds
    // to 333,667 units and the integer division brings it to 900,900 ticks.
    const int64_t time =
        kr::RescaleRnd(frame.position, int64_t{frame.edit_rate.denominator} * kr::kHnsPerSecond,
                       frame.edit_rate.numerator, kr::kRoundNearest);
    return time * 27 / 10;
}

int64_t SoundFramePts(const mxfl::MXFTrackInfo* info, const mxfl::Frame& frame) {
    // The cast is unchecked, so callers must pass the information of a sound track. Without a
    // valid edit rate and a whole-number sampling rate the time comes from the edit unit alone.
    const auto* sound = static_cast<const mxfl::MXFSoundTrackInfo*>(info);
    if (!frame.edit_rate.IsValid() || !sound->sampling_rate.IsValid() ||
        sound->sampling_rate.denominator != 1) {
        return FramePts(frame);
    }
    return SoundChunkPts(frame.position, frame.edit_rate.numerator, frame.edit_rate.denominator,
                         sound->sampling_rate.numerator);
}

std::string OpenFailure(const std::string& path, int result) {
    return fmt::format("MXFFileReader can't open input file: '{}', error: {}", path,
                       mxfl::MXFFileReader::ResultToString(result));
}

// Whether a reader opened on a recording without index finds its edit units from its content packages:
// frame-wrapped essence whose first element is known.
bool PlaysFromItsEssence(mxfl::MXFFileReader& reader) {
    mxfl::EssenceReader* essence = reader.GetEssenceReader();
    return essence && reader.GetWrappingType() == mxfl::WrappingType::Frame &&
           essence->GetEssenceChunkHelper().IsComplete() &&
           !essence->GetEssenceChunkHelper().GetFirstElementKey().IsNull();
}

}  // namespace

// ---- Construction and logging ----

kr_bmx_demuxer::kr_bmx_demuxer(mc_base* owner_record) : kr_demuxer(owner_record) {
    needs_global_position = true;
    keyframe_search_positions = 1;
    // Starts at warnings, so the library's information lines are dropped until somebody lowers the
    // level.
    SetBmxLogLevel(mxfl::WARN_LOG);
    ConnectBmxLogging();
}

kr_bmx_demuxer::~kr_bmx_demuxer() {
    // The streams go first, while the reader still exists: RemoveStream looks tracks up through
    // the reader and returns without doing anything once Close has dropped it.
    ReleaseVideoStream();
    ReleaseAllAudioStreams();
    Close();
    track_sinks.clear();
}

void kr_bmx_demuxer::SetBmxLogLevel(int32_t level) {
    // Levels outside the library's range are pulled to its ends: -1 becomes 0 and 7 becomes 3.
    mxfl::SetLogLevel(static_cast<mxfl::LogLevel>(std::clamp(level, 0, 3)));
}

void kr_bmx_demuxer::ConnectBmxLogging() {
    // The hook captures no demuxer, so it stays usable after the object that installed it is gone.
    mxfl::SetLogHook([](mxfl::LogLevel level, const char* source, const char* format, va_list args) {
        BmxVLog2(level, source, format, args);
    });
}

void kr_bmx_demuxer::BmxLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BmxVLog2(level, nullptr, format, args);
    va_end(args);
}

void kr_bmx_demuxer::BmxVLog(int level, const char* format, va_list args) {
    BmxVLog2(level, nullptr, format, args);
}

void kr_bmx_demuxer::BmxVLog2(int level, const char* source, const char* format, va_list args) {
    // A message at exactly the current level passes; only lower ones are dropped.
    if (level < mxfl::GetLogLevel()) {
        return;
    }
    WriteBmxLogLine(level, source, format, args);
}

const char* kr_bmx_demuxer::BmxLogLevelName(int level) {
    switch (level) {
        case mxfl::INFO_LOG:
            return "Info    ";
        case mxfl::WARN_LOG:
            return "Warning ";
        case mxfl::ERROR_LOG:
            return "ERROR   ";
        default:
            return "";
    }
}

void kr_bmx_demuxer::WriteBmxLogLine(int level, const char* source, const char* format, va_list args) {
    char prefix[64] = "";
    // Level 0 and below are written without a prefix, so such a line appears just as the library
    // formatted it.
    if (level > 0) {
        if (source) {
            std::snprintf(prefix, sizeof prefix, "%s (%s): ", BmxLogLevelName(level), source);
        } else {
            std::snprintf(prefix, sizeof prefix, "%s: ", BmxLogLevelName(level));
        }
    }
    // Longer messages are cut to 1023 characters, since vsnprintf keeps room for the terminating
    // NUL.
    char message[1024];
    std::vsnprintf(message, sizeof message, format, args);
    // A leading line break is moved in front of the prefix, so the prefix starts the new line
    // instead of ending the old one: "\nfoo" as a warning comes out as a line break followed by
    // "Warning : foo". The text is passed as an argument, so percent signs in it are not read as
    // formats.
    if (message[0] == '\n' || message[0] == '\r') {
        AvLib::Instance().PrintMessage(1, "%c%s%s", message[0], prefix, message + 1);
    } else {
        AvLib::Instance().PrintMessage(1, "%s%s", prefix, message);
    }
}

void kr_bmx_demuxer::Wait(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Supplies a new reader for each open attempt, so no state of a failed attempt carries over into
// the next.
std::unique_ptr<mxfl::MXFFileReader> kr_bmx_demuxer::MakeReader() {
    return std::make_unique<GrowingMXFFileReader>();
}

// ---- Opening ----

bool kr_bmx_demuxer::OpenFile(kr::SimpleView<char> view, const MovieOpenParams& params, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::OpenFile";
    // The mask is taken over at open. Push and the key frame search test logger.mask, so a later
    // change of log_mask has no effect on them by itself.
    logger.mask = log_mask;
    // Whatever way OpenFile is left, a failure closes the reader again and the
    // marks start afresh.
    struct ExitGuard {
        kr_bmx_demuxer& demuxer;
        kr::IError& err;
        ~ExitGuard() {
            if (!err.IsOk()) {
                demuxer.Close();
            }
            demuxer.eos_map.clear();
        }
    } guard{*this, err};

    const std::string path = PathOfView(view);
    const Clock::time_point start = Clock::now();
    {
        kr::ThrowError open_error;
        std::unique_ptr<mxfl::MXFFileReader> opened = CreateDemuxer(path, open_error);
        reader = std::move(opened);
        if (!open_error.IsOk()) {
            err.Assign(open_error);
        }
    }  // a failed open leaves here as kr::Exception
    // A recording that is still marked as growing but has lost its writer is finished before its
    // information is read. stopped_duration is then set, so detect_streams sees the counted length
    // and a file that no longer grows.
    if (reader->IsGrowing() &&
        writer_watch->WriterStoppedAfterALook(
            [this](std::chrono::milliseconds step) { Wait(static_cast<int>(step.count())); },
            std::chrono::milliseconds(kOpenRetryMs))) {
        FinishStoppedRecording(writer_watch->Reason());
    }
    // stopped_duration is -1 while the recording counts as running, and such a file may be opened
    // before it holds data. Only a finished count of 0 fails here.
    if (stopped_duration == 0 && reader->GetAvailableDuration() <= 0) {
        // Neither an index nor a whole content package: nothing of the recording can be played.
        const std::string message = OpenFailure(path, mxfl::MXFFileReader::MXF_RESULT_INCOMPLETE_INDEX);
        logger.log(kLogDemuxer, "Error: {}\n", message);
        return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
    }
    // A probe whose result is thrown away; detect_streams reads the information again into
    // file_info.
    DemuxerFileInfo scratch{};
    if (!ReadFileInfo(reader.get(), scratch)) {
        return KR_SET_ERROR(err, kr::E_FAIL, "bmx reader: Unable to get file info", kFunction);
    }
    if (!detect_streams(params.channelsPerGroup, err)) {
        return false;
    }
    logger.log(kLogDetail, "mxf detect_streams() time:{}\n", SecondsSince(start));
    return err.IsOk();
}

std::unique_ptr<mxfl::MXFFileReader> kr_bmx_demuxer::CreateDemuxer(const std::string& path, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::CreateDemuxer";
    const Clock::time_point start = Clock::now();
    int result = mxfl::MXFFileReader::MXF_RESULT_FAIL;
    // The attempts wait for a writer to complete the file; a file nobody writes any more stays as it is, and
    // waiting on it would only hold the caller for seconds before the same failure. The watch goes on
    // following the recording once it is open.
    writer_watch.emplace(path, kWriterQuietLimit, WriterWatchSenses());
    RecordingWriterWatch& watch = *writer_watch;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        std::unique_ptr<mxfl::MXFFileReader> candidate = MakeReader();
        // The reader and its package resolver get the address of the demuxer's own factory, so the
        // demuxer must outlive the reader. The destructor keeps to this by calling Close.
        candidate->SetFileFactory(&file_factory, false);
        candidate->GetPackageResolver()->SetFileFactory(&file_factory, false);
        candidate->SetReadAllPartitions(true);
        const int opened = candidate->Open(path, 0);
        const bool complete = opened == 0 && candidate->IsComplete();
        if (complete) {
            logger.log(kLogDemuxer, "{} time:{}\n", "CreateDemuxer", SecondsSince(start));
            file_name = path;
            return candidate;
        }
        // The file opened, is not complete and does not grow, so another attempt would find the
        // same state. The loop ends with the missing index as the reason.
        if (opened == 0 && !candidate->IsGrowing()) {
            result = mxfl::MXFFileReader::MXF_RESULT_NO_ESSENCE_INDEX;
            break;
        }
        // These two results concern what the file contains, so they are passed on at once instead
        // of being retried.
        if (opened == mxfl::MXFFileReader::MXF_RESULT_NOT_SUPPORTED ||
            opened == mxfl::MXFFileReader::MXF_RESULT_NO_ESSENCE) {
            result = opened;
            break;
        }
        // While the writer is still active this branch is passed over and the attempt is repeated,
        // because the index may yet appear.
        if (opened == 0 && watch.WriterStopped() && PlaysFromItsEssence(*candidate)) {
            // A recording stopped before its writer wrote an index: its content packages say where its edit
            // units lie, as they do for the units a growing file's index has not reached yet.
            logger.log(kLogDemuxer,
                       "{}: the recording '{}' has no index; it is read from its essence ({}).\n", kFunction,
                       path, watch.Reason());
            file_name = path;
            return candidate;
        }
        // An open that succeeded on an incomplete file has the result 0, which would read as
        // success in the message, so it is replaced by the incomplete index code.
        result = opened == 0 ? mxfl::MXFFileReader::MXF_RESULT_INCOMPLETE_INDEX : opened;
        logger.log(kLogDemuxer, "Error: {}\n",
                   fmt::format("MXFFileReader can't open input file: '{}', is "
                               "complete: {}, error: {}",
                               path, candidate->IsComplete(), mxfl::MXFFileReader::ResultToString(result)));
        // The file is let go before the pause and is not held open while waiting.
        candidate.reset();
        if (watch.WriterStopped()) {
            break;
        }
        // No pause follows the last attempt, so the number of waits is one less than the number of
        // attempts. The watch is told about each pause because Wait does not report to it.
        if (attempt + 1 < kOpenAttempts) {
            Wait(kOpenRetryMs);
            watch.Waited(std::chrono::milliseconds(kOpenRetryMs));
        }
    }
    const std::string message = OpenFailure(path, result);
    logger.log(kLogDemuxer, "Error: {}\n", message);
    KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
    return {};
}

uint8_t kr_bmx_demuxer::OperationalPatternCode(const mxfl::UL& label) {
    static constexpr uint8_t kPrefix[12] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01,
                                            0x01, 0x00, 0x0D, 0x01, 0x02, 0x01};
    for (int i = 0; i < 12; ++i) {
        // Byte 7 holds the version of the label registry and may differ between files with the
        // same pattern, so it is left out of the comparison.
        if (i != 7 && label.b[i] != kPrefix[i]) {
            return 0;
        }
    }
    const uint8_t items = label.b[12];
    const uint8_t packages = label.b[13];
    // 0x10 marks OP-Atom, which has no package complexity to evaluate and gets the code 1.
    if (items == 0x10) {
        return 1;
    }
    if (items >= 1 && items <= 3 && packages >= 1 && packages <= 3) {
        // The nine generalized patterns are numbered row by row: OP1a (1, 1) gives 2, OP1b (1, 2)
        // gives 3, OP2a (2, 1) gives 5 and OP3c (3, 3) gives 10. A label that fits nowhere gives
        // 0.
        return static_cast<uint8_t>(2 + (items - 1) * 3 + (packages - 1));
    }
    return 0;
}

bool kr_bmx_demuxer::ReadFileInfo(mxfl::MXFFileReader* file_reader, DemuxerFileInfo& info) {
    info = DemuxerFileInfo{};
    if (!file_reader || !file_reader->GetFile()) {
        return false;
    }
    // The full number of tracks is stored; detect_streams and UpdateFileInfo apply the limit
    // kMaxDemuxerStreams themselves.
    info.stream_count = static_cast<int32_t>(file_reader->GetNumTrackReaders());
    info.duration = file_reader->GetDuration();
    info.file_type = kGenericMxfFileType;
    info.file_size = file_reader->GetFile()->size();
    // Once a count of the stopped recording exists, the file no longer reports as growing,
    // whatever the reader still says.
    info.growing = file_reader->IsGrowing() && stopped_duration < 0 ? 1 : 0;
    // The count replaces the reader's duration, since a recording without a footer may never have
    // had its final length written.
    if (stopped_duration >= 0 && file_reader == reader.get()) {
        info.duration = stopped_duration;
    }
    info.end_flag = 0;
    info.operational_pattern = OperationalPatternCode(file_reader->GetOPLabel());
    return true;
}

Timecode kr_bmx_demuxer::ReadStartTimecode() {
    Timecode timecode{};
    if (!reader) {
        return timecode;
    }
    const mxfl::Timecode start = reader->GetTimecode(0);
    timecode.dropFrame = start.drop_frame ? 1 : 0;
    timecode.hours = start.hour;
    timecode.minutes = start.min;
    timecode.seconds = start.sec;
    timecode.frames = start.frame;
    timecode.base = start.rounded_base;
    return timecode;
}

int64_t kr_bmx_demuxer::EditUnitsToTime(int64_t edit_units) {
    const Rational rate = GetFrameRate();
    // A missing rate would divide by zero, and a negative count stands for no known length; both
    // give time 0.
    if (rate.num <= 0 || rate.den <= 0 || edit_units < 0) {
        return 0;
    }
    // At 25/1, 250 edit units become 100,000,000 units of 100 ns, which is 10 s.
    return kr::RescaleRnd(edit_units, rate.den * kr::kHnsPerSecond, rate.num, kr::kRoundNearest);
}

bool kr_bmx_demuxer::detect_streams(int32_t channels_per_group, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::detect_streams";
    err.Clear();
    video_decoder.reset();
    try {
        if (!ReadFileInfo(reader.get(), file_info)) {
            logger.log(kLogDemuxer, "Unable to get file info\n");
            return KR_SET_ERROR(err, kr::E_FAIL, "bmx reader: Unable to get file info", kFunction);
        }
        // Tracks beyond the limit are ignored from here on. file_info keeps the uncapped number,
        // so later comparisons must cap it in the same way.
        stream_count = std::min(file_info.stream_count, kMaxDemuxerStreams);
        for (int32_t i = 0; i < stream_count; ++i) {
            mxfl::MXFTrackReader* track = reader->GetTrackReader(static_cast<size_t>(i));
            const mxfl::MXFTrackInfo* info = track->GetTrackInfo();
            if (!info) {
                logger.log(kLogDemuxer, "Unable to get track info\n");
                return KR_SET_ERROR(err, kr::E_FAIL, "bmx reader: Unable to get track info", kFunction);
            }
            if (info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture)) {
                if (!video_decoder) {
                    // A corrupt edit rate would divide by zero in every conversion: such
                    // a track counts at the default rate.
                    Rational rate{info->edit_rate.numerator, info->edit_rate.denominator};
                    if (!info->edit_rate.IsValid()) {
                        logger.log(kLogDemuxer, "Invalid edit rate {}/{} of track {}, 25/1 is used\n",
                                   rate.num, rate.den, i);
                        rate = Rational{25, 1};
                    }
                    // The first picture track that yields a decoder is used; further picture
                    // tracks get none. video_track is the index in the file, or -1 when no decoder
                    // came out.
                    video_decoder = decoder_video::create(this, i, rate, logger, err);
                    video_track = video_decoder ? i : -1;
                }
            } else if (info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Sound)) {
                // Two numbers go in: the position among the sound tracks and the index in the
                // file. With a picture at 0 and sound at 1 and 2, the decoders get (0, 1) and (1,
                // 2).
                audio_tracks.push_back(std::make_shared<decoder_audio>(
                    &track_host, static_cast<int64_t>(audio_tracks.size()), i, &logger));
            }
            // Each track starts disabled, and AddStream turns on those that have a sink, so the
            // reader is not asked for data nobody takes.
            track->SetEnable(false);
        }
    } catch (const mxfl::MXFException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("MXF exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (const mxfl::BMXException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("BMX exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (const fmt::format_error& exception) {
        logger.log(kLogDemuxer, "Format error: {}\n", exception.what());
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("Format error: {}", exception.what()).c_str(), kFunction);
    }
    // A file with sound but no usable picture is refused, because the demuxer takes its timing
    // from the video.
    if (!video_decoder) {
        return KR_SET_ERROR(err, kr::E_NOTIMPL, "bmx reader: Unable to find video stream", kFunction);
    }
    // Grouping channels needs the complete list of sound tracks, so it waits until the loop is
    // through.
    if (err.IsOk() && !audio_tracks.empty()) {
        BuildAudioStreams(channels_per_group, err);
    }
    if (err.IsOk()) {
        duration = EditUnitsToTime(file_info.duration);
    }
    if (err.IsOk()) {
        start_timecode = ReadStartTimecode();
    }
    return err.IsOk();
}

void kr_bmx_demuxer::UpdateFileInfo(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::UpdateFileInfo";
    if (!reader) {
        return;
    }
    if (!ReadFileInfo(reader.get(), file_info)) {
        logger.log(kLogDemuxer, "Unable to update file info\n");
        KR_SET_ERROR(err, kr::E_FAIL, "bmx reader: Unable to update file info", kFunction);
        return;
    }
    // Only the first 32 streams are in use, so a file with more compares its
    // capped count.
    if (std::min(file_info.stream_count, kMaxDemuxerStreams) != stream_count) {
        logger.log(kLogDemuxer, "Unable to update file info. stream count problem\n");
        KR_SET_ERROR(err, kr::E_FAIL, "bmx reader: Unable to update file info. stream count problem",
                     kFunction);
        return;
    }
    duration = EditUnitsToTime(file_info.duration);
    // The readable end can lie before the full duration while a file grows. The larger of the
    // reader's figure and the count is taken: 0 available and a count of 250 give 250, and a count
    // of -1 never wins over a valid figure. GetKeyFramePositionInternal refuses times at or beyond
    // this value.
    max_position = EditUnitsToTime(std::max(reader->GetAvailableDuration(), stopped_duration));
    start_timecode = ReadStartTimecode();
    err.Clear();
}

void kr_bmx_demuxer::Close() {
    // The member is emptied before the reader is destroyed, so code that runs during the
    // destruction already finds no reader. Calling Close again moves a null pointer and changes
    // nothing.
    std::unique_ptr<mxfl::MXFFileReader> closing = std::move(reader);
    closing.reset();
    file_name.clear();
    writer_watch.reset();
    // Back to -1, not 0: 0 would mean a finished recording without content and would make the next
    // open fail.
    stopped_duration = -1;
}

// ---- Parsers and reading ----

mxfl::MXFTrackReader* kr_bmx_demuxer::TrackReader(int32_t stream) const {
    // Null covers a closed reader, a negative index and an index past the last track, so callers
    // need just one check before they use the track.
    if (!reader || stream < 0 || static_cast<size_t>(stream) >= reader->GetNumTrackReaders()) {
        return nullptr;
    }
    return reader->GetTrackReader(static_cast<size_t>(stream));
}

int32_t kr_bmx_demuxer::CreateParser(kr::IError& err) {
    err.Clear();
    if (!reader) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "reader is nullptr",
                     "Reelkit::kr_bmx_demuxer::CreateParser");
        return -1;
    }
    // There is a single parser, the reader itself, so its number is constant and nothing is
    // allocated. For the same reason DeleteParser has nothing to release.
    return 1;
}

void kr_bmx_demuxer::DeleteParser(int32_t) {}

bool kr_bmx_demuxer::AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::AddStream";
    err.Clear();
    if (!reader || parser < 1) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable,
                            "Error: demuxer is nullptr or parser_num <= 0", kFunction);
    }
    mxfl::MXFTrackReader* track = TrackReader(record.streamIndex);
    if (record.streamIndex < 0 || record.streamIndex >= GetStreamCount() || !track) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument,
                            "Error: demuxer can't add stream to parser, invalid stream index.", kFunction);
    }
    track->SetEnable(true);
    // A second sink for the same track replaces the first; a track has one receiver at a time.
    track_sinks[record.streamIndex] = record;
    // Clearing the mark lets Push read again, even if the parser had reached its end before this
    // stream was added.
    SetEndOfStream(parser, false);
    return true;
}

void kr_bmx_demuxer::RemoveStream(int32_t parser, const StreamAttachRecord& record) {
    mxfl::MXFTrackReader* track = TrackReader(record.streamIndex);
    // Detaching something that is not there is ignored without an error, which lets cleanup code
    // call this after a failed AddStream.
    if (parser <= 0 || !track || record.streamIndex >= GetStreamCount()) {
        return;
    }
    track->SetEnable(false);
    track_sinks.erase(record.streamIndex);
    // The mark belongs to the parser, not to the track. After one stream leaves, Push returns 0
    // until the mark is cleared, which AddStream does.
    SetEndOfStream(parser, true);
}

int32_t kr_bmx_demuxer::UpdateStreamRange(int32_t, int32_t) {
    // The reader follows the file by itself, so there is no range to move; Push and
    // GetKeyFramePosition call this without depending on the result.
    return 0;
}

int32_t kr_bmx_demuxer::Push(int32_t parser, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::Push";
    // An empty eos_map means that no stream has been attached since the file was opened, so there
    // is nobody to read for.
    if (parser <= 0 || !reader || eos_map.empty() || IsEndOfStream(parser)) {
        return 0;
    }
    const bool log_enabled = (logger.mask & kLogDemuxer) != 0;
    const auto FileSize = [this] { return reader->GetFile() ? reader->GetFile()->size() : -1; };
    EndOfDataWaits waits(kGrowRetries);
    try {
        // One call delivers at most one successful read. The loop repeats only while a growing
        // file has no data yet, or once more after such a file was declared finished.
        for (;;) {
            const Clock::time_point start = Clock::now();
            // One read moves all enabled tracks on together and leaves their frames in the tracks'
            // buffers, which are emptied below.
            const uint32_t read = reader->Read(1);
            const double seconds = SecondsSince(start);
            if (seconds * 1000.0 > long_read_ms) {
                LogIf(log_enabled, "\n{} LONG read !!! {} sec.\n", kFunction, seconds);
            }
            if (read > 0) {
                if (waits.Count() > 0) {
                    LogIf(log_enabled, "\n");
                }
                const int32_t streams = GetStreamCount();
                for (int32_t i = 0; i < streams; ++i) {
                    mxfl::MXFTrackReader* track = TrackReader(i);
                    if (!track) {
                        continue;
                    }
                    const mxfl::MXFTrackInfo* info = track->GetTrackInfo();
                    const auto sink = track_sinks.find(i);
                    // Buffers are emptied even for tracks without a sink, so frames cannot pile up
                    // there. A frame is destroyed at the end of its round, so a sink must be done
                    // with the bytes when its callback returns.
                    while (std::unique_ptr<mxfl::Frame> frame = track->GetFrameBuffer()->PopFrame()) {
                        if (frame->num_samples == 0 || sink == track_sinks.end()) {
                            continue;
                        }
                        if (info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Sound)) {
                            PushSoundFrame(info, *frame, sink->second);
                        } else if (info->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture)) {
                            PushPictureFrame(info, *frame, sink->second);
                        }
                    }
                }
                // A positive result means that data went out. 0 covers the end, a failure and a
                // parser without streams; err and the end mark tell them apart.
                return static_cast<int32_t>(read);
            }
            const bool growing = IsGrowing();
            // In a growing file a read error may just be a unit that is half written, so it falls
            // through to the waiting below. In a finished file it ends the stream.
            if (reader->ReadError() && !growing) {
                LogIf(log_enabled, "\n{}\n",
                      fmt::format("Error during pushing data to demuxer, reason:{}. "
                                  "Stop parsing.",
                                  reader->ReadErrorMessage()));
                SetEndOfStream(parser, true);
                return 0;
            }
            // The watch is asked before the file size test because it can give its own reason.
            // After the recording is finished the loop reads again, since the count may have
            // opened up units that the index did not show.
            if (growing && writer_watch && writer_watch->WriterStopped()) {
                FinishStoppedRecording(writer_watch->Reason());
                continue;
            }
            if (growing && waits.StoodStill()) {
                FinishStoppedRecording(fmt::format("no new data for {} ms", kWriterQuietLimit.count()));
                continue;
            }
            if (!growing || waits.GivenUp()) {
                LogIf(log_enabled,
                      "\n{} File is not growing anymore, exiting.. end of stream. "
                      "is_growing:{}\n",
                      "Push", growing);
                SetEndOfStream(parser, true);
                return 0;
            }
            // The size is noted before the first pause; without it the first comparison would have
            // nothing to compare with.
            if (waits.Count() == 0) {
                waits.Begin(FileSize());
            }
            Wait(kGrowRetryMs);
            waits.Waited(FileSize());
            if (writer_watch) {
                writer_watch->Waited(std::chrono::milliseconds(kGrowRetryMs));
            }
            UpdateStreamRange(parser, 0);
            // The refresh may fail while the writer is in the middle of an update. The error is
            // dropped, and the next round tries again.
            UpdateFileInfo(err);
            err.Clear();
            // The first wait opens a new line and the following ones go back to its start, so the
            // counter is overwritten in place. A successful read then closes the line.
            LogIf(log_enabled, "{}{} growing try_cnt:{}. is_growing:{} ", waits.Count() == 1 ? "\n" : "\r",
                  "Push", waits.Count(), IsGrowing());
        }
    } catch (const mxfl::MXFException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("MXF exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (const mxfl::BMXException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("BMX exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (...) {
        KR_REPORT_EXCEPTION(err, kFunction);
    }
    return 0;
}

void kr_bmx_demuxer::PushPictureFrame(const mxfl::MXFTrackInfo*, const mxfl::Frame& frame,
                                      const StreamAttachRecord& record) {
    bufstream* sink = record.sink;
    if (!sink) {
        return;
    }
    // The sink's signature takes writable bytes, hence the cast. The number the sink accepted, not
    // the frame's size, goes into the chunk record.
    const uint32_t copied =
        sink->copybytes ? sink->copybytes(sink, const_cast<uint8_t*>(frame.GetBytes()), frame.GetSize()) : 0;
    // The record follows the bytes it describes, in the order in which the sink receives data
    // elsewhere in this class.
    SendChunkInfo(sink, copied, kChunkFlagUnitEnd, frame.file_position, FramePts(frame));
}

void kr_bmx_demuxer::PushSoundFrame(const mxfl::MXFTrackInfo* info, const mxfl::Frame& frame,
                                    const StreamAttachRecord& record) {
    bufstream* sink = record.sink;
    if (!sink) {
        return;
    }
    constexpr uint32_t kFlags = kChunkFlagUnitEnd | kChunkFlagLpcm;
    // This essence carries packed AES3 words that have to be unpacked into plain PCM; other sound
    // is passed on as stored.
    if (info->essence_type == mxfl::D10_AES3_PCM) {
        const auto* sound = static_cast<const mxfl::MXFSoundTrackInfo*>(info);
        const uint32_t samples = mxfl::GetAES3SampleCount(frame.GetBytes(), frame.GetSize());
        // A frame without samples still sends a record with length 0, so its position and time
        // reach the sink.
        if (samples == 0) {
            SendChunkInfo(sink, 0, kFlags, frame.file_position, SoundFramePts(info, frame));
            return;
        }
        // Bits are rounded up to whole bytes: 1920 samples of 24 bits in 8 channels take 3 * 1920
        // * 8 = 46,080 bytes, and 20 bits also use 3. The product is formed in 64 bits so that the
        // test below can catch a size too large for the 32-bit callbacks.
        const uint64_t size = uint64_t{(sound->bits_per_sample + 7) / 8} * samples * sound->channel_count;
        if (size == 0 || size > UINT32_MAX || !sink->request || !sink->confirm) {
            return;
        }
        // The conversion writes straight into space lent by the sink, which avoids a buffer in
        // between. If the sink has no room, the frame is dropped without a record.
        uint8_t* target = sink->request(sink, static_cast<uint32_t>(size));
        if (!target) {
            return;
        }
        mxfl::ConvertAES3ToPCM(frame.GetBytes(), frame.GetSize(), sound->bits_per_sample,
                               sound->channel_count, target, static_cast<uint32_t>(size));
        // The bytes are confirmed before their record is sent, so the record describes data the
        // sink already counts as its own.
        sink->confirm(sink, static_cast<uint32_t>(size));
        SendChunkInfo(sink, static_cast<uint32_t>(size), kFlags, frame.file_position,
                      SoundFramePts(info, frame));
        return;
    }
    const uint32_t copied =
        sink->copybytes ? sink->copybytes(sink, const_cast<uint8_t*>(frame.GetBytes()), frame.GetSize()) : 0;
    SendChunkInfo(sink, copied, kFlags, frame.file_position, SoundFramePts(info, frame));
}

bool kr_bmx_demuxer::Seek(int32_t parser, int64_t position, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::Seek";
    err.Clear();
    if (!reader || parser < 1) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "reader is nullptr or parser_num <= 0",
                            kFunction);
    }
    try {
        // The position goes to the reader unchanged, as a stored position. The conversion from
        // display order is done in SetGlobalPosition, not here.
        reader->Seek(position);
    } catch (const mxfl::MXFException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("MXF exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (const mxfl::BMXException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("BMX exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (...) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("Error: demuxer seek to file_pos:{}", position).c_str(),
                     kFunction);
    }
    return err.IsOk();
}

bool kr_bmx_demuxer::SetGlobalPosition(int64_t time, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::SetGlobalPosition";
    err.Clear();
    if (!reader) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "reader is nullptr", kFunction);
    }
    const Rational rate = GetFrameRate();
    const int64_t frame = kr::RescaleRnd(time, rate.num, rate.den * kr::kHnsPerSecond, kr::kRoundNearest);
    // Converting there and back must return the same time, so only exact frame times pass. At
    // 25/1, 4,000,000 is frame 10; 4,000,001 also rounds to frame 10, comes back as 4,000,000 and
    // is refused.
    if (kr::RescaleRnd(frame, rate.den * kr::kHnsPerSecond, rate.num, kr::kRoundNearest) != time) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "refTime is not rounded src frame rate",
                            kFunction);
    }
    // A seek that raised leaves the reader where it was: the caller must not read
    // on as if it had moved.
    try {
        // The reader counts in stored order while the caller's time means the frame as shown, so
        // the position is translated first.
        reader->Seek(StoredPosition(frame));
    } catch (const mxfl::MXFException& exception) {
        return KR_SET_ERROR(err, kr::E_FAIL,
                            fmt::format("MXF exception caught: {}", exception.what()).c_str(), kFunction);
    } catch (const mxfl::BMXException& exception) {
        return KR_SET_ERROR(err, kr::E_FAIL,
                            fmt::format("BMX exception caught: {}", exception.what()).c_str(), kFunction);
    }
    return true;
}

int64_t kr_bmx_demuxer::SetPositions(int32_t parser, int64_t, int64_t ref_time, int32_t, kr::IError& err) {
    err.Clear();
    if (!reader || parser < 1) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "reader is nullptr or parser_num <= 0",
                     "Reelkit::kr_bmx_demuxer::SetPositions");
        return 0;
    }
    // The reader is not moved and the time comes back as given; SetGlobalPosition does the actual
    // seek.
    return ref_time;
}

KeyFramePosition kr_bmx_demuxer::GetKeyFramePosition(int32_t parser, int32_t stream, int64_t time,
                                                     int32_t direction, kr::IError& err) {
    err.Clear();
    if (!reader || parser < 1) {
        KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "reader is nullptr or parser_num <= 0",
                     "Reelkit::kr_bmx_demuxer::GetKeyFramePosition");
        return {};
    }
    UpdateStreamRange(parser, 0);
    // The refresh brings max_position up to date for a growing file. Its failure goes into a
    // separate error, so the search still runs and err keeps the search's own result.
    kr::Error scratch;
    UpdateFileInfo(scratch);
    const KeyFramePosition frames = GetKeyFramePositionInternal(stream, time, direction, err);
    if (!err.IsOk()) {
        return {};
    }
    // The search answers in edit units, and this is where they become times. Both members must be
    // converted, or the caller would mix frames with 100 ns units.
    return KeyFramePosition{EditUnitsToTime(frames.referenceTime), EditUnitsToTime(frames.keyTime)};
}

KeyFramePosition kr_bmx_demuxer::GetKeyFramePositionInternal(int32_t stream, int64_t time, int32_t direction,
                                                             kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::GetKeyFramePositionInternal";
    err.Clear();
    // max_position itself is excluded: with 250 readable units at 25/1 it is 100,000,000, and the
    // last valid time is that of unit 249.
    if (time >= max_position) {
        LogIf((logger.mask & kLogDemuxer) != 0, "\nError {}\n", "GetKeyFramePositionInternal");
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid video position.", kFunction);
        return {};
    }
    try {
        const Rational rate = GetFrameRate();
        const int64_t reference =
            kr::RescaleRnd(time, rate.num, rate.den * kr::kHnsPerSecond, kr::kRoundNearest);
        mxfl::MXFTrackReader* track = TrackReader(stream);
        if (!track) {
            // Thrown so that the handlers below turn it into err in the same way as a failure
            // inside the library.
            throw mxfl::BMXException("track index out of range");
        }
        const auto previous = [&] {
            // The precharge is 0 or negative: the distance back to the key frame. With reference
            // 17 and precharge -5 the key is 12, and the second value is the first later frame
            // that decodes from 12. A reference that needs no earlier frame is returned twice.
            const int64_t precharge = Precharge(track, reference);
            if (precharge == 0) {
                return KeyFramePosition{reference, reference};
            }
            const int64_t key = reference + precharge;
            return KeyFramePosition{key, FindDependentPosition(track, key, reference)};
        };
        if (direction == 0) {
            return previous();
        }
        if (direction == 1) {
            // Bounds the forward search to 100 seconds of frames, 2500 at 25 per second, since
            // each step queries the index.
            const int64_t limit = static_cast<int64_t>(GetFrameRateValue() * 100);
            // Past the readable end every frame looks like a key frame; a position there cannot be stood on.
            const int64_t end =
                kr::RescaleRnd(max_position, rate.num, rate.den * kr::kHnsPerSecond, kr::kRoundNearest);
            int64_t i = reference;
            // Moves on until a frame decodes from a key frame at or after the reference. With key
            // frames at 12 and 24 and reference 17, frames 17 to 23 lead back to 12 and the loop
            // stops at 24. A reference that is itself a key frame stops it at once.
            while (i < end && i + Precharge(track, i) < reference && i < reference + limit) {
                ++i;
            }
            if (i >= end) {
                // No key frame after the position in what can be read: the one the position decodes from.
                return previous();
            }
            return KeyFramePosition{i, FindDependentPosition(track, i, reference)};
        }
        // Any other direction gives an empty result with no error set.
        return {};
    } catch (const mxfl::MXFException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("MXF exception caught: {}", exception.what()).c_str(),
                     kFunction);
    } catch (const mxfl::BMXException& exception) {
        KR_SET_ERROR(err, kr::E_FAIL, fmt::format("BMX exception caught: {}", exception.what()).c_str(),
                     kFunction);
    }
    return {};
}

int64_t kr_bmx_demuxer::StoredPosition(int64_t display) {
    mxfl::EssenceReader* essence = reader ? reader->GetEssenceReader() : nullptr;
    mxfl::EditUnitInfo unit;
    if (!essence || display < 0 || !essence->GetIndexTableHelper().GetEditUnit(display, &unit)) {
        return display;
    }
    // The index is asked by display position and gives the distance to the place in the file. For
    // pictures stored as I P B B and shown as I B B P, position 1 has offset +1 and lies at 2,
    // while position 3 has offset -2 and lies at 1. Without an entry the position is returned as
    // it came.
    return display + unit.temporalOffset;
}

int64_t kr_bmx_demuxer::KeyFrameDisplayPosition(int64_t display) {
    mxfl::EssenceReader* essence = reader ? reader->GetEssenceReader() : nullptr;
    if (!essence) {
        return display;
    }
    const mxfl::IndexTableHelper& index = essence->GetIndexTableHelper();
    mxfl::EditUnitInfo unit;
    int64_t stored = StoredPosition(display);
    // A frame shown before its key frame (a leading picture of an open GOP) needs the key frame before
    // that one: walk back until the key frame is shown at or before the frame.
    for (int guard = 0; guard < kMaxKeyFrameWalk && stored >= 0; ++guard) {
        if (!index.GetEditUnit(stored, &unit)) {
            return display;
        }
        const int64_t key_stored = index.KeyFrameOf(stored);
        // The index leads from shown to stored, so the way back is a search. A key frame is shown
        // no earlier than its stored place, and it is looked for up to kMaxReorder positions
        // later.
        for (int64_t shown = key_stored; shown <= key_stored + kMaxReorder; ++shown) {
            if (StoredPosition(shown) == key_stored) {
                if (shown <= display) {
                    return shown;
                }
                break;
            }
        }
        // Continues with the picture stored just before this key frame. Say a key stored at 12 is
        // shown at 14, and its leading pictures are shown at 12 and 13. For display 13 the search
        // finds 14, which is too late, steps to stored 11 and arrives at the earlier key frame,
        // such as 0.
        stored = key_stored - 1;
    }
    // If no suitable key frame turns up, the frame stands for itself, which Precharge turns into
    // 0.
    return display;
}

int64_t kr_bmx_demuxer::Precharge(mxfl::MXFTrackReader* track, int64_t position) {
    // Only pictures are decoded from a key frame; the positions are those of the frames as shown.
    if (track->GetPrecharge(position, true) == 0) {
        return 0;
    }
    // Limited to 0, so a caller that adds it never moves forward. A key frame shown at 0 for
    // position 13 gives -13.
    return std::min<int64_t>(KeyFrameDisplayPosition(position) - position, 0);
}

int64_t kr_bmx_demuxer::FindDependentPosition(mxfl::MXFTrackReader* track, int64_t key_frame, int64_t end) {
    int64_t j = key_frame + 1;
    // With nothing between the key frame and the end, the frame after the key frame is the answer,
    // even if it lies beyond the end. The forward search relies on this: key 24 with end 17 gives
    // 25.
    if (j >= end) {
        return j;
    }
    for (; j < end; ++j) {
        // Frames that lead back to an earlier key frame, such as leading pictures, are passed
        // over. With key 12 and end 17, frame 13 is returned if its precharge is -1; if no frame
        // fits, the end is returned.
        if (j + Precharge(track, j) == key_frame) {
            return j;
        }
    }
    return end;
}

void kr_bmx_demuxer::FinishStoppedRecording(const std::string& reason) {
    // The count is made once for each open; a later call keeps the first result. Close resets it.
    if (stopped_duration >= 0 || !reader) {
        return;
    }
    // Set before UpdateFileInfo runs, because ReadFileInfo takes the duration and the growing flag
    // from it.
    stopped_duration = ReadableEditUnits();
    logger.log(kLogDemuxer,
               "Reelkit::kr_bmx_demuxer: the recording '{}' is finished: {}; it has no footer and ends after "
               "{} edit units.\n",
               file_name, reason, stopped_duration);
    // At open the streams are not counted yet; their detection reads the file information itself.
    if (stream_count > 0) {
        kr::Error scratch;
        UpdateFileInfo(scratch);
    }
}

int64_t kr_bmx_demuxer::ReadableEditUnits() {
    static constexpr const char* kFunction = "Reelkit::kr_bmx_demuxer::ReadableEditUnits";
    mxfl::EssenceReader* essence = reader->GetEssenceReader();
    if (essence) {
        // Told before the count starts, so the essence reader treats the data present as final and
        // does not expect more.
        essence->SetNoMoreData();
    }
    const int64_t standing = reader->GetPosition();
    // The count reads ahead of where the reader stands; playing goes on from there, however the count ends.
    struct PositionRestorer {
        kr_bmx_demuxer& demuxer;
        int64_t position;
        ~PositionRestorer() {
            // The destructor also runs while an exception from the count is passing through. A
            // second one leaving it would end the program, so a failed seek is logged instead.
            try {
                demuxer.reader->Seek(position);
            } catch (const std::exception& error) {
                demuxer.logger.log(kLogDemuxer, "{}: going back to edit unit {} failed: {}\n", kFunction,
                                   position, error.what());
            }
        }
    } restore{*this, standing};
    // A negative figure from the reader counts as no indexed units.
    const int64_t indexed = std::max<int64_t>(reader->GetAvailableDuration(), 0);
    // The count gets both the indexed length and the farther of that and the reader's position.
    // With 200 units indexed and the reader at 240 it receives 200 and 240, so units already read
    // beyond the index are taken into account. Without an essence reader, unit 0 serves as the key
    // frame.
    return codecsdk::WholeEditUnitsOfFinishedFile(
        *reader, indexed, std::max(indexed, standing), [essence](int64_t stored) {
            return essence ? essence->GetIndexTableHelper().KeyFrameOf(stored) : 0;
        });
}

bool kr_bmx_demuxer::ReopenDemuxer(kr::IError& err) {
    // The open reader is kept and nothing is reopened, so this succeeds and clears an earlier
    // error.
    err.Clear();
    return true;
}

}  // namespace Reelkit
