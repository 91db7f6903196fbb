// The demultiplexer base: the factory, the codec check, the default time code and the end-of-stream marks.
#include "mc/kr_demuxer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <locale>

#include "ErrorReport.h"
#include "mc/kr_bmx_demuxer.h"
#include "mc/kr_mc_demuxer.h"

namespace Reelkit {

namespace {

// The name up to its length, or up to a NUL inside it: callers need not terminate their views.
std::string NameOfView(kr::SimpleView<char> view) {
    std::string name = kr::ToString(view);
    const size_t nul = name.find('\0');
    if (nul != std::string::npos) {
        name.resize(nul);
    }
    return name;
}

}  // namespace

// Only the owner pointer is set here; every other member starts from its initialiser in the
// header, including `track_host`, which is bound to this object.
kr_demuxer::kr_demuxer(mc_base* owner_record) : owner(owner_record) {}

// Works on a lowered copy, narrowing it step by step: "D:\Media\Clip.MXF:info" becomes
// "clip.mxf:info" after the last separator, then "clip.mxf" at the colon, and the text from its
// last dot matches. "clip.mxf.tmp" fails because only the last extension counts.
bool kr_demuxer::HasMxfExtension(const std::string& file_name) {
    std::string lowered = file_name;
    const std::locale locale;
    for (char& c : lowered) {
        c = std::tolower(c, locale);
    }
    const size_t separator = lowered.find_last_of("\\/");
    std::string part = separator == std::string::npos ? lowered : lowered.substr(separator + 1);
    const size_t colon = part.find(':');
    if (colon != std::string::npos) {
        part.resize(colon);
    }
    if (part == "." || part == "..") {
        return false;
    }
    const size_t dot = part.rfind('.');
    // A dot in first place starts a hidden name, not an extension, so a file called just ".mxf" is
    // refused.
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    return part.compare(dot, std::string::npos, ".mxf") == 0;
}

std::shared_ptr<kr_demuxer> kr_demuxer::create(kr::SimpleView<char> view, const MovieOpenParams& params,
                                               mc_base* owner, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_demuxer::create";
    // Clears what an earlier call left, so an error found after an empty result belongs to this
    // call.
    err.Clear();
    if (!HasMxfExtension(NameOfView(view))) {
        KR_SET_ERROR(err, kr::E_FAIL, "Could not deduce input format from file extension.", kFunction);
        return {};
    }
    std::shared_ptr<kr_demuxer> demuxer;
    switch (params.demuxerKind) {
        case 1:
            demuxer = std::make_shared<kr_bmx_demuxer>(owner);
            break;
        case 0:
            demuxer = std::make_shared<kr_mc_demuxer>(owner);
            break;
        default:
            KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "Unknown demuxer kind.", kFunction);
            return {};
    }
    // On failure the local pointer is the only one held here, so returning empty drops the
    // unopened demuxer; the error is left as `OpenFile` set it.
    if (!demuxer->OpenFile(view, params, err)) {
        return {};
    }
    return demuxer;
}

int32_t kr_demuxer::GetStreamCount() {
    return file_info.stream_count;
}

bool kr_demuxer::IsVideoCodecSupported() {
    static constexpr std::array<uint32_t, 16> kSupported = {
        MakeFourcc("DVSD"), MakeFourcc("H264"), MakeFourcc("KR50"), MakeFourcc("DVH1"),
        MakeFourcc("ai12"), MakeFourcc("MPG2"), MakeFourcc("ai15"), MakeFourcc("KR25"),
        MakeFourcc("ai55"), MakeFourcc("MX5P"), MakeFourcc("KRIF"), MakeFourcc("MX3P"),
        MakeFourcc("MX4P"), MakeFourcc("KRDV"), MakeFourcc("ai1q"), MakeFourcc("ai5q"),
    };
    // The match is on the exact packed value, so letter case matters: the list holds "ai12", not
    // "AI12".
    const uint32_t fourcc = GetVideoFourCC();
    return std::find(kSupported.begin(), kSupported.end(), fourcc) != kSupported.end();
}

double kr_demuxer::GetFrameRateValue() {
    const Rational rate = GetFrameRate();
    // The cast comes before the division to keep the fraction: 30000/1001 gives about 29.97, not
    // 29.
    return static_cast<double>(rate.num) / rate.den;
}

Timecode kr_demuxer::GetDefaultTimecode() {
    const Rational rate = GetFrameRate();
    Timecode timecode{};
    // A missing rate gives the zeroed time code, and this test also keeps the integer division
    // below from dividing by zero.
    if (rate.num == 0 || rate.den == 0) {
        return timecode;
    }
    const double value = static_cast<double>(rate.num) / rate.den;
    // The tolerance lets rounded rates count too: 2997/100 is 29.97, about 0.00003 from
    // 30000/1001, so it is drop-frame, while 30/1 and 24000/1001 are not.
    timecode.dropFrame =
        (std::fabs(value - 30000.0 / 1001.0) < 1e-4 || std::fabs(value - 60000.0 / 1001.0) < 1e-4);
    // Adding half the denominator rounds to the nearest whole rate: (30000 + 500) / 1001 gives 30,
    // where plain division would give 29.
    timecode.base = (rate.num + rate.den / 2) / rate.den;
    return timecode;
}

bool kr_demuxer::IsGrowing() {
    return file_info.growing != 0 && file_info.end_flag == 0;
}

bool kr_demuxer::IsGrowingAtOpen() {
    return growing_at_open;
}

void kr_demuxer::SetEndOfStream(int32_t parser, bool ended) {
    // Zero or a negative parser means all parsers: every mark is dropped, whatever `ended` says.
    if (parser <= 0) {
        eos_map.clear();
        return;
    }
    // Passing false keeps an entry in the map, so `HasEndOfStreamMarks` still answers true
    // afterwards; only the clearing call empties it.
    eos_map[parser] = ended;
}

bool kr_demuxer::IsEndOfStream(int32_t parser) const {
    // Looks up with `find` so that asking adds no entry; a parser without a mark counts as not
    // ended.
    const auto found = eos_map.find(parser);
    return found != eos_map.end() && found->second;
}

bool kr_demuxer::IsValidVideoPosition(int64_t position) {
    // While the file grows, `duration` is no upper limit. Otherwise a duration of 250 allows 0 to
    // 249.
    return position >= 0 && (IsGrowing() || position < duration);
}

RecordingWriterWatch::Senses kr_demuxer::WriterWatchSenses() {
    constexpr uint32_t kLogDemuxer = 0x40;
    RecordingWriterWatch::Senses senses;
    // The callback captures `this`, so it must not be called after the demuxer is gone.
    senses.log = [this](const std::string& line) { logger.log(kLogDemuxer, "{}\n", line); };
    return senses;
}

bool kr_demuxer::IsAudioIndexInRange(int32_t index) const {
    // Tests against `audio_streams`, the reader's streams, not the native `audio_tracks`, whose
    // count may differ.
    return index >= 0 && static_cast<size_t>(index) < audio_streams.size();
}

}  // namespace Reelkit

namespace Reelkit {

// These forwarders reach the virtual operations, so a track decoder holding the host gets the
// behaviour of the demuxer implementation that was opened.
int32_t kr_demuxer_track_host::CreateParser(kr::IError& err) {
    return m_demuxer.CreateParser(err);
}
void kr_demuxer_track_host::DeleteParser(int32_t parser) {
    m_demuxer.DeleteParser(parser);
}
bool kr_demuxer_track_host::AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) {
    return m_demuxer.AddStream(parser, record, err);
}
void kr_demuxer_track_host::RemoveStream(int32_t parser, const StreamAttachRecord& record) {
    m_demuxer.RemoveStream(parser, record);
}
int32_t kr_demuxer_track_host::UpdateStreamRange(int32_t parser, int32_t reserved) {
    return m_demuxer.UpdateStreamRange(parser, reserved);
}
int32_t kr_demuxer_track_host::Push(int32_t parser, kr::IError& err) {
    return m_demuxer.Push(parser, err);
}
DemuxerPositions kr_demuxer_track_host::SetPositions(int32_t parser, int64_t time, int64_t referenceTime,
                                                     int32_t flag, kr::IError& err) {
    // The demuxer returns a bare time, which is wrapped here in the record the host's interface
    // uses.
    return DemuxerPositions{m_demuxer.SetPositions(parser, time, referenceTime, flag, err)};
}
void kr_demuxer_track_host::UpdateFileInfo(kr::IError& err) {
    m_demuxer.UpdateFileInfo(err);
}
Rational kr_demuxer_track_host::GetFrameRate() {
    return m_demuxer.GetFrameRate();
}
AudioFormat kr_demuxer_track_host::GetAudioStreamFormatNative(int32_t stream, kr::IError& err) {
    return m_demuxer.GetAudioStreamFormatNative(stream, err);
}
AudioInfo kr_demuxer_track_host::GetAudioStreamInfoNative(int32_t stream, kr::IError& err) {
    return m_demuxer.GetAudioStreamInfoNative(stream, err);
}
void kr_demuxer_track_host::SetEndOfStream(int32_t parser, bool ended) {
    // Marks land in the demuxer's shared map, so a parser of zero or below clears those of all
    // tracks.
    m_demuxer.SetEndOfStream(parser, ended);
}

}  // namespace Reelkit
