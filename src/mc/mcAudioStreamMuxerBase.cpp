/*
 * Holds the checks and the state step that the stream classes share: PrepareStream tests the index
 * and the output format and leaves opening the tracks and setting kPrepared to the derived class.
 */
#include "mc/mcAudioStreamMuxerBase.h"

#include <string>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "mc/decoder_audio.h"

namespace Reelkit {

void mcAudioStreamMuxerBase::ReleaseStreams() {
    // A stream that was never initialized must not be lifted to kInitialized here.
    if (m_state > kNotInitialized) {
        m_state = kInitialized;
    }
}

bool mcAudioStreamMuxerBase::PrepareStream(int64_t index, const AudioFormat& output, const int64_t*,
                                           const int64_t*, const int64_t*, const int64_t*, const int64_t*,
                                           bool, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::mcAudioStreamMuxerBase::PrepareStream";
    err.Clear();
    if (index != m_streamIndex) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.", kFunction);
    }
    // A virtual call, so the derived class closes its tracks too. It runs before the format test,
    // so a refused format also leaves the stream unprepared, while a wrong index leaves it as it
    // was.
    ReleaseStreams();
    const bool knownFormat = output.sampleFormat == kSampleFormatS16 ||
                             output.sampleFormat == kSampleFormatS32 ||
                             output.sampleFormat == kSampleFormatFloat;
    if (output.channels < 1 || output.channels > 8 || !knownFormat) {
        const std::string message = fmt::format(
            "Invalid output Format: {}, Output Format must be not planar and 16 bit, 32 bit int or 32 "
            "bit float and channels must be between 1 and 8",
            AudioFormatToString(output));
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(), kFunction);
    }
    return true;
}

}  // namespace Reelkit
