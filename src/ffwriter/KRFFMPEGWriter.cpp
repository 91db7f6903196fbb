#include "ffwriter/KRFFMPEGWriter.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "ErrorReport.h"
#include "FfmpegErrorText.h"
#include "OptionStrings.h"
#include "ffwriter/AudioOutStream.h"
#include "ffwriter/VideoOutStream.h"

namespace Reelkit {
namespace {

constexpr int32_t kModeWrite = 1;
constexpr AVRational kDefaultRate{25, 1};

// A view's text within its length, up to a NUL inside it: the caller's buffer is never
// read beyond the length it gave.
std::string TextOf(kr::SimpleView<char> view) {
    if (!view.data || view.size == 0) {
        return {};
    }
    const size_t length = strnlen(view.data, static_cast<size_t>(view.size));
    return std::string(view.data, length);
}

// Frees a dictionary when it goes out of scope.
struct DictionaryHolder {
    AVDictionary* dictionary = nullptr;
    ~DictionaryHolder() { AvLib::Instance().av_dict_free(&dictionary); }
};

}  // namespace

KRFFMPEGWriter::~KRFFMPEGWriter() {
    Close();
}

kr::IKRUnknown* KRFFMPEGWriter::FindInterface(const kr::GUID& iid) {
    if (kr::IsEqualGUID(iid, IID_IKRMovieWriter)) {
        return static_cast<IKRMovieWriter*>(this);
    }
    if (kr::IsEqualGUID(iid, IID_IKRMovieWriter2)) {
        return static_cast<IKRMovieWriter2*>(this);
    }
    return nullptr;
}

void KRFFMPEGWriter::Teardown() {
    kr::Error scratch;
    CompleteWrite(scratch);
}

AVDictionary* KRFFMPEGWriter::ParseOptions(kr::SimpleView<char> text) {
    return kr::ParseOptionText(text);
}

bool KRFFMPEGWriter::Create(kr::SimpleView<char> fileName, kr::SimpleView<char> format,
                            kr::SimpleView<char> options, kr::SimpleView<char> metadata, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::Create";
    err.Clear();
    std::printf("Create\n");
    std::fflush(stdout);
    AvLib& av = AvLib::Instance();
    if (av.GetStatus() != 0) {
        return KR_SET_ERROR(err, av.GetStatus(), "AvLib library's not found", kFunction);
    }
    const std::string name = TextOf(fileName);
    if (name.empty()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "null pointer", kFunction);
    }
    if (m_formatContext) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Not valid state", kFunction);
    }
    av.av_dict_free(&m_formatOptions);
    m_formatOptions = ParseOptions(options);
    DictionaryHolder metadataHolder{ParseOptions(metadata)};
    // An empty format text lets FFmpeg deduce the container from the file name.
    const std::string formatName = TextOf(format);
    AVFormatContext* context = nullptr;
    av.avformat_alloc_output_context2(&context, nullptr, formatName.empty() ? nullptr : formatName.c_str(),
                                      name.c_str());
    if (!context) {
        return KR_SET_ERROR(err, kr::E_FAIL, "Could not deduce output format from file extension.",
                            kFunction);
    }
    m_formatContext.reset(context,
                          [](AVFormatContext* owned) { AvLib::Instance().avformat_free_context(owned); });
    m_formatContext->metadata = metadataHolder.dictionary;
    metadataHolder.dictionary = nullptr;
    return true;
}

// FFmpeg sets a stream up for muxing only when the header is written: a stream added
// once writing has begun would never be set up.
bool KRFFMPEGWriter::ReadyForStream(const char* function, kr::IError& err) const {
    if (!m_formatContext || m_writing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Not valid state", function);
    }
    return true;
}

int32_t KRFFMPEGWriter::CreateStreamVideo(const VideoFormat& format, kr::SimpleView<char> codec,
                                          int32_t encoderPixelFormat, kr::SimpleView<char> codecOptions,
                                          kr::SimpleView<char> streamOptions, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::CreateStreamVideo";
    err.Clear();
    if (!ReadyForStream(kFunction, err)) {
        return -1;
    }
    if (m_formatContext->oformat->video_codec == AV_CODEC_ID_NONE) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "file format does not support video stream", kFunction);
        return -1;
    }
    DictionaryHolder codecDictionary{ParseOptions(codecOptions)};
    DictionaryHolder streamDictionary{ParseOptions(streamOptions)};
    auto stream = std::make_shared<CVideoOutStream>(m_formatContext);
    stream->create(format, codec, encoderPixelFormat, &codecDictionary.dictionary,
                   &streamDictionary.dictionary, err);
    if (!err.IsOk()) {
        return -1;
    }
    m_videoStreams.push_back(std::move(stream));
    return static_cast<int32_t>(m_videoStreams.size()) - 1;
}

int32_t KRFFMPEGWriter::CreateStreamVideoEncoded(const VideoFormat& format, kr::SimpleView<char> codec,
                                                 kr::SimpleView<char> codecOptions,
                                                 kr::SimpleView<char> streamOptions,
                                                 const kr::SimpleView<unsigned char>* extradata,
                                                 kr::IError& err) {
    err.Clear();
    if (!ReadyForStream("Reelkit::KRFFMPEGWriter::CreateStreamVideoEncoded", err)) {
        return -1;
    }
    DictionaryHolder codecDictionary{ParseOptions(codecOptions)};
    DictionaryHolder streamDictionary{ParseOptions(streamOptions)};
    auto stream = std::make_shared<CVideoOutStream>(m_formatContext);
    stream->create_encoded(format, codec, &codecDictionary.dictionary, &streamDictionary.dictionary,
                           extradata, err);
    if (!err.IsOk()) {
        return -1;
    }
    m_videoStreams.push_back(std::move(stream));
    return static_cast<int32_t>(m_videoStreams.size()) - 1;
}

int32_t KRFFMPEGWriter::CreateStreamAudio(const AudioFormat& format, kr::SimpleView<char> codec,
                                          kr::SimpleView<char> codecOptions,
                                          kr::SimpleView<char> streamOptions, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::CreateStreamAudio";
    err.Clear();
    if (!ReadyForStream(kFunction, err)) {
        return -1;
    }
    if (m_formatContext->oformat->audio_codec == AV_CODEC_ID_NONE) {
        KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "file format does not support audio stream", kFunction);
        return -1;
    }
    DictionaryHolder codecDictionary{ParseOptions(codecOptions)};
    DictionaryHolder streamDictionary{ParseOptions(streamOptions)};
    auto stream = std::make_shared<CAudioOutStream>(m_formatContext);
    stream->create(format, codec, &codecDictionary.dictionary, &streamDictionary.dictionary, err);
    if (!err.IsOk()) {
        return -1;
    }
    m_audioStreams.push_back(std::move(stream));
    return static_cast<int32_t>(m_audioStreams.size()) - 1;
}

bool KRFFMPEGWriter::BeginWrite(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::BeginWrite";
    err.Clear();
    AvLib& av = AvLib::Instance();
    if (!m_formatContext || m_writing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Not valid state", kFunction);
    }
    AVFormatContext* context = m_formatContext.get();
    av.av_dump_format(context, 0, context->url, 1);
    if ((context->oformat->flags & AVFMT_NOFILE) == 0) {
        const krAvIO::Context io = m_io.CreateAVIO(context->url ? context->url : "", kModeWrite, false, err);
        context->pb = io.context;
        if (!io.context) {
            const int result = av.avio_open(&context->pb, context->url, AVIO_FLAG_WRITE);
            if (result < 0) {
                const std::string message = fmt::format(
                    "Could not open '{}': {}\n", context->url ? context->url : "", ffmpeg_error_text(result));
                return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
            }
            // The adapter's failure was overcome: it must not read as this call's outcome.
            err.Clear();
        }
    }
    const AVRational rate = m_videoStreams.empty() ? kDefaultRate : m_videoStreams.front()->frame_rate();
    context->start_time = m_startMicroseconds;
    const int result = av.avformat_write_header(context, &m_formatOptions);
    if (result < 0) {
        const std::string message =
            fmt::format("Error occurred when write_header: {}\n", ffmpeg_error_text(result));
        return KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
    }
    for (const Streams* streams : {&m_videoStreams, &m_audioStreams}) {
        for (const std::shared_ptr<COutputStream>& stream : *streams) {
            if (!stream->start(m_startMicroseconds, &rate, err)) {
                return false;
            }
        }
    }
    m_writing = true;
    return true;
}

bool KRFFMPEGWriter::BeginWriteSetFile(kr::SimpleView<char> fileName, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::BeginWriteSetFile";
    err.Clear();
    if (!m_formatContext || m_writing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Not valid state", kFunction);
    }
    const std::string name = TextOf(fileName);
    if (name.empty()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "file name problem", kFunction);
    }
    AvLib& av = AvLib::Instance();
    av.av_freep(&m_formatContext->url);
    m_formatContext->url = av.av_strdup(name.c_str());
    return BeginWrite(err);
}

bool KRFFMPEGWriter::CheckWrite(int32_t index, const Streams& streams, const char* function,
                                kr::IError& err) const {
    if (!m_formatContext || !m_writing) {
        return KR_SET_ERRNO(err, kr::kErrnoStateNotRecoverable, "Not valid state", function);
    }
    if (index < 0 || static_cast<size_t>(index) >= streams.size()) {
        return KR_SET_ERRNO(err, kr::kErrnoInvalidArgument, "index out of range", function);
    }
    return true;
}

bool KRFFMPEGWriter::WriteFrameVideo(int32_t stream, const VideoFrame& frame, kr::IError& err) {
    err.Clear();
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!CheckWrite(stream, m_videoStreams, "Reelkit::KRFFMPEGWriter::WriteFrameVideo", err)) {
        return false;
    }
    return m_videoStreams[static_cast<size_t>(stream)]->write_frame(frame, err);
}

bool KRFFMPEGWriter::WriteFrameAudio(int32_t stream, const AudioFrame& frame, kr::IError& err) {
    err.Clear();
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!CheckWrite(stream, m_audioStreams, "Reelkit::KRFFMPEGWriter::WriteFrameAudio", err)) {
        return false;
    }
    return m_audioStreams[static_cast<size_t>(stream)]->write_frame(frame, err);
}

bool KRFFMPEGWriter::WriteChunkVideo(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t,
                                     kr::IError& err) {
    err.Clear();
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!CheckWrite(stream, m_videoStreams, "Reelkit::KRFFMPEGWriter::WriteChunkVideo", err)) {
        return false;
    }
    return m_videoStreams[static_cast<size_t>(stream)]->write_chunk(bytes, err);
}

bool KRFFMPEGWriter::WriteChunkAudio(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t,
                                     kr::IError& err) {
    err.Clear();
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!CheckWrite(stream, m_audioStreams, "Reelkit::KRFFMPEGWriter::WriteChunkAudio", err)) {
        return false;
    }
    return m_audioStreams[static_cast<size_t>(stream)]->write_chunk(bytes, err);
}

bool KRFFMPEGWriter::WriteBitstreamVideo(int32_t stream, const BitstreamPacket* packet, kr::IError& err) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!CheckWrite(stream, m_videoStreams, "Reelkit::KRFFMPEGWriter::WriteBitstreamVideo", err)) {
        return false;
    }
    return m_videoStreams[static_cast<size_t>(stream)]->write_chunk(packet, err);
}

bool KRFFMPEGWriter::SetStartTimeCodeSec(double seconds, kr::IError& err) {
    err.Clear();
    m_startSeconds = seconds;
    m_startMicroseconds = static_cast<int64_t>(seconds * 1000000.0);
    if (m_formatContext) {
        m_formatContext->start_time = m_startMicroseconds;
    }
    return true;
}

bool KRFFMPEGWriter::CompleteWrite(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRFFMPEGWriter::CompleteWrite";
    err.Clear();
    if (!m_formatContext) {
        return true;
    }
    if (m_writing) {
        for (const Streams* streams : {&m_videoStreams, &m_audioStreams}) {
            for (const std::shared_ptr<COutputStream>& stream : *streams) {
                kr::Error scratch;
                stream->flush(scratch);
            }
        }
        const int result = AvLib::Instance().av_write_trailer(m_formatContext.get());
        // The pages still cached must reach the disk before the file counts as written.
        kr::Error commit;
        const bool committed = m_io.Commit(commit);
        if (!committed && m_io.GetFailure().empty()) {
            m_io.NoteFailure("write", commit);
        }
        // A failure of the file itself says more than FFmpeg's code for it.
        const std::string& failure = m_io.GetFailure();
        if (result < 0) {
            const std::string message =
                fmt::format("Error during av_write_trailer. {}\n{}", ffmpeg_error_text(result), failure);
            KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
        } else if (!committed || !failure.empty()) {
            const std::string message = fmt::format("Could not write the file: {}", failure);
            KR_SET_ERROR(err, kr::E_FAIL, message.c_str(), kFunction);
        }
    }
    Close();
    return err.IsOk();
}

void KRFFMPEGWriter::Close() {
    m_writing = false;
    for (Streams* streams : {&m_videoStreams, &m_audioStreams}) {
        for (const std::shared_ptr<COutputStream>& stream : *streams) {
            stream->close();
        }
        streams->clear();
    }
    AvLib& av = AvLib::Instance();
    if (m_formatContext && (m_formatContext->oformat->flags & AVFMT_NOFILE) == 0) {
        if (m_io.HasFile()) {
            m_io.Reset();
            m_formatContext->pb = nullptr;
        }
        av.avio_closep(&m_formatContext->pb);
    }
    av.av_dict_free(&m_formatOptions);
    m_formatContext.reset();
}

}  // namespace Reelkit
