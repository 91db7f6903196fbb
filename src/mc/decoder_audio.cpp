/*
 * Feeds one audio track from a demuxer parser to a sample extractor through a FIFO that has a
 * write face and a read face. PrepareStream hooks the write face to the parser as its sink and
 * installs a callback on the read face. When the parser reports a chunk there, auxinfo turns its
 * timestamp into a sample position and ServeChunk moves the buffered bytes into the extractor.
 * Readers call FillUntil, which pushes the parser until enough samples are ready, and then
 * GetData. Seeks, skips and parser changes work on the same extractor, FIFO and parser id, so
 * PrepareStream has to succeed before them.
 */
#include "mc/decoder_audio.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "kr/Rescale.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

constexpr uint32_t kLogAudio = 0x400;
constexpr uint32_t kLogDecoderError = 0x4000;
constexpr int32_t kMinBufferSize = 2048;
// Window sizes are either 2048 or a power of two from here up; nothing between 2048 and 4096 is
// produced.
constexpr int32_t kFirstPowerOfTwo = 4096;
// The FIFO holds ten windows and its capacity is a 32-bit count.
constexpr int32_t kMaxBufferSize = 1 << 24;
constexpr uint32_t kFifoWindows = 10;

const char* SampleFormatName(int32_t sampleFormat) {
    // Indexed by the format's numeric value, so the order of the names has to follow the order of
    // those values. A value outside the table gives "unk".
    static constexpr const char* kNames[] = {"u8",  "s16",  "s24",  "s32",  "f32",  "f64",
                                             "u8p", "s16p", "s24p", "s32p", "f32p", "f64p"};
    if (sampleFormat == kSampleFormatNone) {
        return "def(unk)";
    }
    if (sampleFormat >= 0 && sampleFormat < static_cast<int32_t>(std::size(kNames))) {
        return kNames[sampleFormat];
    }
    return "unk";
}

// The FIFO read face's auxinfo: the decoder is the face's context. Nothing may escape
// into the demuxer that called.
uint32_t AuxinfoCallback(bufstream* bs, uint32_t offset, uint32_t infoId, void* info, uint32_t infoSize) {
    try {
        return static_cast<decoder_audio*>(bs->context)->auxinfo(offset, infoId, info, infoSize);
    } catch (const std::exception& exception) {
        LogFailure("decoder_audio::auxinfo: {}\n", exception.what());
    } catch (...) {
        LogFailure("decoder_audio::auxinfo: unknown exception\n");
    }
    return kBufstreamFailure;
}

template <typename T>
T ReadField(const void* record, size_t offset) {
    T value;
    // The record is raw bytes and the field may lie at an unaligned offset; memcpy reads it
    // without an alignment or aliasing violation. T has to be trivially copyable.
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

bufstream* ReadFace(bufstream* fifo) {
    // The FIFO is a pair of adjacent bufstreams: the pointer that was opened is the sink the
    // demuxer writes to, and the one after it is the face to read from. Only the first is ever
    // passed to the release function.
    return fifo + 1;
}

}  // namespace

decoder_audio::decoder_audio(DemuxerTrackHost* owner, int64_t audioOrdinal, int32_t streamIndex,
                             mc_logger* logger)
    : m_owner(owner), m_logger(logger), m_audioOrdinal(audioOrdinal), m_streamIndex(streamIndex) {}

// Releases the extractor and the FIFO but makes no call on the owner: taking the track off its
// parser is the work of Close or DetachParser.
decoder_audio::~decoder_audio() {
    m_extractor.reset();
    FreeInputStream();
}

// Works in the order parser, native format, extractor, FIFO, attachment, and returns at the first
// failure. What was created up to then stays in the members, where Close finds the parser and the
// FIFO and releases them.
bool decoder_audio::PrepareStream(const AudioFormat& output, const int64_t* duration, const int64_t* markIn,
                                  const int64_t* markOut, const int64_t* reserved1, const int64_t* reserved2,
                                  bool, int64_t, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::decoder_audio::PrepareStream";
    if (!m_owner) {
        return false;
    }
    m_parserId = m_owner->CreateParser(err);
    if (!err.IsOk()) {
        if (m_logger) {
            m_logger->log(kLogAudio, "Error: demuxer can't create audio parser.\n");
        }
        return false;
    }
    const AudioFormat native = GetFormat(err);
    if (!err.IsOk()) {
        return false;
    }
    // Mono and stereo are accepted for any source; another channel count has to equal the native
    // one. A 6-channel track can thus be asked for 1, 2 or 6 channels, but not for 4.
    if (output.channels != 1 && output.channels != 2 && output.channels != native.channels) {
        const std::string message =
            fmt::format("Invalid output Format: {}, Output Format channels must be number of native streams",
                        AudioFormatToString(output));
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, message.c_str(), kFunction);
    }
    std::shared_ptr<IMCAudioExtractor> extractor =
        CreateAudioExtractor(native, output, duration, markIn, markOut, reserved1, reserved2, err);
    if (!err.IsOk()) {
        if (m_logger) {
            m_logger->log(kLogAudio, "Error: demuxer can't create audio extractor.\n");
        }
        return false;
    }
    m_bufferSize = ComputeBufferSize(native);
    m_nativeBlock = native.BytesPerFrame();
    FreeInputStream();
    m_input = open_fifo_bufstream(kFifoWindows * static_cast<uint32_t>(m_bufferSize),
                                  static_cast<uint32_t>(m_bufferSize));
    if (!m_input) {
        return KR_SET_ERRNO(err, kr::kErrnoNotEnoughMemory, "not enough memory for the audio input stream.",
                            kFunction);
    }
    m_releaseInput = close_fifo_bufstream;
    m_attach.streamIndex = m_streamIndex;
    m_attach.sink = m_input;
    bufstream* readFace = ReadFace(m_input);
    // The callback and its context are set before AddStream, so a chunk report finds its handler
    // from the moment the parser knows the sink. The context is this object, which therefore has
    // to stay at its address while attached.
    readFace->auxinfo = AuxinfoCallback;
    readFace->context = this;
    if (!m_owner->AddStream(m_parserId, m_attach, err)) {
        return false;
    }
    // Stored only once the stream is attached, so on a first preparation a failed attempt leaves
    // HasExtractor false and GetData, SetPos and Skip refuse to work.
    m_extractor = std::move(extractor);
    return true;
}

// Sizes the window to hold the sound of one video frame, rounded up to a power of two. With 4
// bytes per sample frame at 48000 Hz and 25 frames a second that is 7680 bytes, so the window is
// 8192 and the FIFO 81920. A missing owner or an invalid rate counts as 25 frames a second.
int32_t decoder_audio::ComputeBufferSize(const AudioFormat& native) {
    Rational rate = m_owner ? m_owner->GetFrameRate() : Rational{25, 1};
    double framesPerSecond = rate.den > 0 && rate.num > 0 ? static_cast<double>(rate.num) / rate.den : 25.0;
    // A rate below one frame a second would size the FIFO for minutes of sound.
    framesPerSecond = std::max(framesPerSecond, 1.0);
    const double frameBytes =
        static_cast<double>(native.BytesPerFrame()) * native.sampleRate / framesPerSecond + 0.499;
    // Written as a negated comparison so that a NaN would also end at the minimum instead of
    // passing on to the loop.
    if (!(frameBytes > kMinBufferSize)) {
        return kMinBufferSize;
    }
    int32_t size = kFirstPowerOfTwo;
    while (size < frameBytes && size < kMaxBufferSize) {
        size *= 2;
    }
    return size;
}

// Answers 0 for success and for ids it does not handle. Timecode and sample reports only have
// their size checked; chunk reports alone move data.
uint32_t decoder_audio::auxinfo(uint32_t, uint32_t infoId, void* info, uint32_t infoSize) {
    switch (infoId) {
        case kAuxChunkInfo: {
            if (infoSize != kChunkInfoSize || !info) {
                return kBufstreamFailure;
            }
            const uint32_t length = ReadField<uint32_t>(info, kChunkInfoLengthOffset);
            const int64_t pts = ReadField<int64_t>(info, kChunkInfoPtsOffset);
            int64_t position = 0;
            if (m_extractor) {
                // Two steps, both rounding toward zero: 27 MHz ticks to 100 ns units, then to
                // samples at the input rate. A pts of 27000000 becomes 10000000 and, at 48000 Hz,
                // position 48000. Without an extractor the position stays 0 and the chunk is only
                // drained.
                const int64_t time = kr::RescaleRnd(pts, 10, 27, kr::kRoundZero);
                const auto rate = static_cast<int64_t>(m_extractor->GetInputSampleRate());
                position = kr::RescaleRnd(time, rate, kr::kHnsPerSecond, kr::kRoundZero);
            }
            return ServeChunk(position, length);
        }
        case kAuxTimecodeInfo:
            return infoSize == kTimecodeInfoSize ? 0 : kBufstreamFailure;
        case kAuxSampleInfo:
            return infoSize == kSampleInfoSize ? 0 : kBufstreamFailure;
        default:
            return 0;
    }
}

// A chunk normally reaches the extractor in one piece straight from the FIFO. One that
// is longer than the window, or whose bytes did not all reach the FIFO, would never be
// handed out whole and would block every chunk behind it: what is buffered of it is
// converted in window-sized pieces and consumed, and a short one is answered as failed.
uint32_t decoder_audio::ServeChunk(int64_t inputPosition, uint32_t length) {
    if (!m_input) {
        return kBufstreamFailure;
    }
    bufstream* readFace = ReadFace(m_input);
    const uint32_t buffered = readFace->usable_bytes(readFace);
    const uint32_t available = std::min(length, buffered);
    // A position of INT64_MIN cannot be placed in the track: such a chunk is still consumed, so
    // that the next one can be read, but it is not converted and is answered as failed.
    const bool convertible = m_extractor && inputPosition != INT64_MIN;
    const auto block = static_cast<uint32_t>(std::max<int64_t>(m_nativeBlock, 1));
    // The largest whole number of sample frames that fits the window, and at least one frame. With
    // 6-byte frames and a window of 8192 it is 8190, so no piece splits a frame between two
    // PutData calls.
    const uint32_t window = std::max(static_cast<uint32_t>(m_bufferSize) / block * block, block);
    uint32_t served = 0;
    while (available - served >= block) {
        // A 20000-byte chunk of 6-byte frames goes out as 8190, 8190 and 3618 bytes, at 0, 1365
        // and 2730 frames past the chunk's position. The last 2 bytes are left to the confirm
        // after the loop.
        const uint32_t piece = std::min((available - served) / block * block, window);
        const uint8_t* bytes = readFace->request(readFace, piece);
        if (!bytes) {
            break;
        }
        if (convertible) {
            m_extractor->PutData(inputPosition + served / block, AudioBytes{bytes, piece});
        }
        // Confirming comes after PutData because it gives the bytes back to the FIFO, and the
        // pointer from request refers to them.
        readFace->confirm(readFace, piece);
        served += piece;
    }
    // A partial sample frame at the end cannot be converted; it goes with its chunk.
    served += readFace->confirm(readFace, available - served);
    if (available < length || inputPosition == INT64_MIN) {
        LogFailure(
            "decoder_audio::auxinfo: stream {}: a chunk of {} bytes at {} had {} bytes buffered; {} "
            "served.\n",
            m_streamIndex, length, inputPosition, buffered, served);
        return kBufstreamFailure;
    }
    return 0;
}

// Each push lets the demuxer deliver chunks, which reach the extractor through auxinfo before the
// next check. A count of 0 answers false without pushing. The push error stays local, so a caller
// can't tell a failure from the end by the result.
bool decoder_audio::FillUntil(int64_t count) {
    if (count == 0) {
        return false;
    }
    for (;;) {
        if (m_extractor && m_extractor->HasData(count)) {
            return true;
        }
        if (!m_extractor || m_extractor->IsEOF()) {
            return false;
        }
        kr::Error pushError;
        // The owner needs no check here: an extractor exists only after PrepareStream, which
        // refuses to run without an owner.
        const int32_t pushed = m_owner->Push(m_parserId, pushError);
        if (pushed < 0) {
            return false;
        }
        if (pushed == 0) {
            // The loop goes round once more after this, so samples the extractor can hand out only
            // once it knows the end still satisfy the request before IsEOF ends it.
            SetEndOfStream();
        }
    }
}

void decoder_audio::SetEndOfStream() {
    if (m_extractor) {
        m_extractor->SetEOF();
    }
    if (m_owner && m_parserId > 0) {
        kr::Error ignored;
        m_owner->UpdateFileInfo(ignored);
        m_owner->SetEndOfStream(m_parserId, true);
    }
}

// Takes only what the extractor already holds and never pushes the parser; call FillUntil first to
// have `count` samples ready.
AudioBytes decoder_audio::GetData(int64_t count, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::decoder_audio::GetData";
    err.Clear();
    if (count < 1) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid params.", kFunction);
        return {};
    }
    if (!m_extractor) {
        KR_SET_ERROR(err, kr::E_FAIL, "invalid state.", kFunction);
        return {};
    }
    return m_extractor->GetData(count);
}

AudioFormat decoder_audio::GetFormat(kr::IError& err) {
    if (m_streamIndex == -1 || !m_owner) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::decoder_audio::GetFormat");
        return AudioFormat{};
    }
    return m_owner->GetAudioStreamFormatNative(m_streamIndex, err);
}

AudioInfo decoder_audio::GetStreamInfo(kr::IError& err) {
    if (!m_owner) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range.",
                     "Reelkit::decoder_audio::GetStreamInfo");
        return AudioInfo{};
    }
    AudioInfo info = m_owner->GetAudioStreamInfoNative(m_streamIndex, err);
    // The number the owner filled in is replaced by this track's ordinal among the audio tracks,
    // which can differ from its stream index.
    info.streamNumber = static_cast<int32_t>(m_audioOrdinal);
    return info;
}

// The position counts samples at the output rate, unlike the input-rate positions of arriving
// chunks. At 48000 Hz, position 96000 becomes 20000000 in 100 ns units for the demuxer.
bool decoder_audio::SetPos(int64_t position, int64_t referenceTime, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::decoder_audio::SetPos";
    if (position < 0) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "invalid params.", kFunction);
    }
    if (!m_extractor || !m_owner) {
        return KR_SET_ERROR(err, kr::E_FAIL, "invalid state.", kFunction);
    }
    const auto rate = static_cast<int64_t>(m_extractor->GetOutputSampleRate());
    const int64_t time = kr::RescaleRnd(position, kr::kHnsPerSecond, rate, kr::kRoundNearest);
    m_extractor->DiscardTo(-1);
    m_owner->SetPositions(m_parserId, time, referenceTime, 0, err);
    if (!err.IsOk()) {
        return false;
    }
    // Reset follows the demuxer's move, so the extractor takes the new position only when the seek
    // succeeded.
    m_extractor->Reset(position);
    return true;
}

// Drops samples in the extractor alone; the demuxer is not moved.
bool decoder_audio::Skip(int64_t count, kr::IError& err) {
    if (!m_owner || m_parserId <= 0 || !m_input || !m_extractor) {
        return KR_SET_ERROR(err, kr::E_FAIL, "Stream is not prepared", "Reelkit::decoder_audio::Skip");
    }
    m_extractor->DiscardSamples(count);
    return true;
}

void decoder_audio::Close() {
    if (m_input) {
        if (m_owner) {
            // The demuxer holds the FIFO as its sink, so it has to let go before the FIFO is
            // freed. Clearing the sink afterwards turns later DetachParser and AttachParser calls
            // away from the freed stream.
            m_owner->RemoveStream(m_parserId, m_attach);
        }
        FreeInputStream();
        m_attach.sink = nullptr;
    }
    m_extractor.reset();
    DeleteParser();
}

// Only a parser this track created is freed: freeing id 0 would reach the demuxer's
// end marks of every parser.
void decoder_audio::DeleteParser() {
    if (m_owner && m_parserId > 0) {
        m_owner->DeleteParser(m_parserId);
    }
    m_parserId = 0;
}

// Gives up the parser but keeps the FIFO, the attach record and the extractor, so that
// AttachParser can hook the same sink to a new parser.
void decoder_audio::DetachParser() {
    if (m_attach.sink && m_owner) {
        m_owner->RemoveStream(m_parserId, m_attach);
    }
    DeleteParser();
}

// Call it after DetachParser, as the parser id is overwritten. A track without a sink, never
// prepared or already closed, has nothing to attach and counts as success.
bool decoder_audio::AttachParser(kr::IError& err) {
    if (!m_attach.sink || !m_owner) {
        return true;
    }
    m_parserId = m_owner->CreateParser(err);
    if (m_parserId > 0 && err.IsOk()) {
        return m_owner->AddStream(m_parserId, m_attach, err);
    }
    if (m_logger) {
        m_logger->log(kLogDecoderError, "Error: demuxer can't create audio parser.\n");
    }
    return err.IsOk();
}

void decoder_audio::UpdateRange() {
    if (m_owner) {
        m_owner->UpdateStreamRange(m_parserId, 0);
    }
}

// Clears both pointers, so a repeated call does nothing.
void decoder_audio::FreeInputStream() {
    if (m_input && m_releaseInput) {
        m_releaseInput(m_input);
    }
    m_input = nullptr;
    m_releaseInput = nullptr;
}

std::string AudioFormatToString(const AudioFormat& format) {
    return fmt::format("[{}, {} ch, {} Hz]", SampleFormatName(format.sampleFormat), format.channels,
                       format.sampleRate);
}

std::string ChunkInfoFlagsToString(uint32_t flags) {
    struct FlagName {
        uint32_t bit;
        const char* text;
    };
    static constexpr FlagName kNames[] = {
        {0x1, "MCDMUX_FLAGS_UNIT_START;"},
        {0x2, "MCDMUX_FLAGS_LPCM_FRAME_FOUND;"},
        {0x4, "MCDMUX_FLAGS_UNIT_END;"},
        {0x8, "MCDMUX_FLAGS_KEYFRAME;MCDMUX_FLAGS_I_TYPE;"},
        {0x10, "MCDMUX_FLAGS_P_TYPE;"},
        {0x20, "MCDMUX_FLAGS_B_TYPE;"},
        {0x40, "MCDMUX_FLAGS_SPS_FLAG;"},
        {0x80, "MCDMUX_FLAGS_PROG_FLAG;"},
        {0x100, "MCDMUX_FLAGS_INTERLACED_FLAG;"},
        {0x200, "MCDMUX_FLAGS_IDR_FLAG;"},
        {0x1000, "MCDMUX_FLAGS_LPCM;"},
        {0x10000, "MCDMUX_FLAGS_DVD_LPCM;"},
        {0x20000, "MCDMUX_FLAGS_HDMV_LPCM;"},
        {0x40000, "MCDMUX_FLAGS_AES3_302M;"},
        {0x80000, "MCDMUX_FLAGS_AES3_331M;"},
        {0x100000, "MCDMUX_FLAGS_AES3_382M;"},
        {0x200000, "MCDMUX_FLAGS_TWOS_LPCM;"},
        {0x400000, "MCDMUX_FLAGS_QT_PCM;"},
        {0x1000000, "MCDMUX_FLAGS_AES3_382M_IS_INTERLEAVED;"},
        {0x2000000, "MCDMUX_FLAGS_AIFF;"},
        {0x4000000, "MCDMUX_FLAGS_ALAW;"},
    };
    std::string text = "ChunkInfoFlags:";
    // Bits without an entry are left out, and 0x8 adds two names. Flags of 0x5 give
    // "ChunkInfoFlags:MCDMUX_FLAGS_UNIT_START;MCDMUX_FLAGS_UNIT_END;", and 0 gives the prefix
    // alone.
    for (const FlagName& name : kNames) {
        if ((flags & name.bit) != 0) {
            text += name.text;
        }
    }
    return text;
}

}  // namespace Reelkit
