#include "KRMCWriter.h"

#include <fmt/format.h>

#include <filesystem>

#include "AvLib.h"
#include "ErrorReport.h"
#include "OptionStrings.h"
#include "kr/TextConversion.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

constexpr uint32_t kOutputBufferSize = 65536;

std::wstring ToWide(kr::SimpleView<char> text) {
    return std::filesystem::u8path(kr::ToUtf8(text)).wstring();
}

}  // namespace

KRMCWriter::~KRMCWriter() {
    ReleaseBufstream(&m_output);
}

kr::IKRUnknown* KRMCWriter::FindInterface(const kr::GUID& iid) {
    if (kr::IsEqualGUID(iid, IID_IKRMovieWriter))
        return static_cast<IKRMovieWriter*>(this);
    return nullptr;
}

void KRMCWriter::Teardown() {
    kr::Error scratch;
    CompleteWrite(scratch);
}

std::shared_ptr<AVDictionary> KRMCWriter::ParseOptions(kr::SimpleView<char> text) {
    return std::shared_ptr<AVDictionary>(kr::ParseOptionText(text), [](AVDictionary* dictionary) {
        if (dictionary)
            AvLib::Instance().av_dict_free(&dictionary);
    });
}

std::string KRMCWriter::DumpOptions(const std::shared_ptr<AVDictionary>& options) {
    if (!options)
        return {};
    AvLib& av = AvLib::Instance();
    char* text = nullptr;
    if (av.av_dict_get_string(options.get(), &text, '=', '\n') >= 0 && text) {
        std::string result = text;
        av.av_free(text);
        return result;
    }
    std::string result;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av.av_dict_get(options.get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
        result += fmt::format("{}={}\n", entry->key, entry->value);
    return result;
}

bool KRMCWriter::Create(kr::SimpleView<char> fileName, kr::SimpleView<char> format,
                        kr::SimpleView<char> options, kr::SimpleView<char> metadata, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRMCWriter::Create";
    err.Clear();
    if (fileName.empty())
        return KR_SET_ERRNO(err, 22, "null pointer", kFunction);
    if (m_muxer)
        return KR_SET_ERRNO(err, 127, "Not valid state", kFunction);
    m_options = ParseOptions(options);
    const std::shared_ptr<AVDictionary> metadata_options = ParseOptions(metadata);
    m_muxer = kr_mc_muxer::create(kr::ToUtf8(fileName), kr::ToString(format), m_options, metadata_options,
                                  callbacks(), err);
    if (err.IsOk())
        m_fileName = ToWide(fileName);
    return err.IsOk();
}

int32_t KRMCWriter::CreateStreamVideo(const VideoFormat& format, kr::SimpleView<char> codec, int32_t unused,
                                      kr::SimpleView<char> codecOptions, kr::SimpleView<char> streamOptions,
                                      kr::IError& err) {
    err.Clear();
    // A stream added while writing would never be started by the muxer.
    if (!m_muxer || m_begun)
        return KR_SET_ERRNO(err, 127, "Not valid state", "Reelkit::KRMCWriter::CreateStreamVideo"), -1;
    const auto codec_options = ParseOptions(codecOptions);
    const auto stream_options = ParseOptions(streamOptions);
    auto stream = std::make_shared<MCVideoOutStream>(m_muxer, callbacks());
    if (!stream->create(format, codec, unused, codec_options.get(), stream_options.get(), err) || !err.IsOk())
        return -1;
    m_videoStreams.push_back(stream);
    return static_cast<int32_t>(m_videoStreams.size()) - 1;
}

int32_t KRMCWriter::CreateStreamAudio(const AudioFormat& format, kr::SimpleView<char> codec,
                                      kr::SimpleView<char> codecOptions, kr::SimpleView<char> streamOptions,
                                      kr::IError& err) {
    err.Clear();
    if (!m_muxer || m_begun)
        return KR_SET_ERRNO(err, 127, "Not valid state", "Reelkit::KRMCWriter::CreateStreamAudio"), -1;
    const auto codec_options = ParseOptions(codecOptions);
    const auto stream_options = ParseOptions(streamOptions);
    auto stream = std::make_shared<MCAudioOutStream>(m_muxer, callbacks());
    if (!stream->create(format, codec, codec_options.get(), stream_options.get(), err) || !err.IsOk())
        return -1;
    m_audioStreams.push_back(stream);
    return static_cast<int32_t>(m_audioStreams.size()) - 1;
}

bool KRMCWriter::BeginWrite(kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::KRMCWriter::BeginWrite";
    err.Clear();
    if (!m_muxer || m_begun)
        return KR_SET_ERRNO(err, 127, "Not valid state", kFunction);
    ReleaseBufstream(&m_output);
    m_output = open_file_bufstream(m_fileName.c_str(), kOutputBufferSize, false, nullptr);
    if (!m_output) {
        std::error_code error;
        std::filesystem::path path = std::filesystem::absolute(m_fileName, error);
        if (error)
            path = m_fileName;
        return KR_SET_ERROR(err, kr::E_FAIL,
                            fmt::format("Could not open file '{}'\n", kr::PathToUtf8(path.wstring())).c_str(),
                            kFunction);
    }
    if (!m_muxer->init(m_fileName, m_startTime, m_output, err))
        return false;
    const Rational rate = m_muxer->rate();
    for (const auto& stream : m_videoStreams)
        if (!stream->start(m_startTime, rate, err))
            return false;
    for (const auto& stream : m_audioStreams)
        if (!stream->start(m_startTime, rate, err))
            return false;
    m_begun = true;
    return true;
}

bool KRMCWriter::BeginWriteSetFile(kr::SimpleView<char> fileName, kr::IError& err) {
    err.Clear();
    if (!m_muxer || m_begun)
        return KR_SET_ERRNO(err, 127, "Not valid state", "Reelkit::KRMCWriter::BeginWriteSetFile");
    if (fileName.empty())
        return KR_SET_ERRNO(err, 22, "file name problem", "Reelkit::KRMCWriter::BeginWriteSetFile");
    m_fileName = ToWide(fileName);
    return BeginWrite(err);
}

template <typename Stream, typename WriteCall>
bool KRMCWriter::Write(std::vector<std::shared_ptr<Stream>>& streams, int32_t index, const char* function,
                       kr::IError& err, WriteCall write) {
    std::lock_guard lock(m_mutex);
    if (!m_muxer || !m_begun)
        return KR_SET_ERRNO(err, 127, "Not valid state", function);
    if (index < 0 || static_cast<size_t>(index) >= streams.size())
        return KR_SET_ERRNO(err, 22, "index out of range", function);
    return write(*streams[static_cast<size_t>(index)]);
}

bool KRMCWriter::WriteChunkVideo(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t,
                                 kr::IError& err) {
    return Write(m_videoStreams, stream, "Reelkit::KRMCWriter::WriteChunkVideo", err,
                 [&](MCVideoOutStream& target) { return target.write_chunk(bytes, err); });
}

bool KRMCWriter::WriteChunkAudio(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t,
                                 kr::IError& err) {
    err.Clear();
    return Write(m_audioStreams, stream, "Reelkit::KRMCWriter::WriteChunkAudio", err,
                 [&](MCAudioOutStream& target) { return target.write_chunk(bytes, err); });
}

bool KRMCWriter::WriteFrameVideo(int32_t stream, const VideoFrame& frame, kr::IError& err) {
    err.Clear();
    return Write(m_videoStreams, stream, "Reelkit::KRMCWriter::WriteFrameVideo", err,
                 [&](MCVideoOutStream& target) { return target.write_frame(frame, err); });
}

bool KRMCWriter::WriteFrameAudio(int32_t stream, const AudioFrame& frame, kr::IError& err) {
    err.Clear();
    return Write(m_audioStreams, stream, "Reelkit::KRMCWriter::WriteFrameAudio", err,
                 [&](MCAudioOutStream& target) { return target.write_frame(frame, err); });
}

bool KRMCWriter::CompleteWrite(kr::IError& err) {
    err.Clear();
    if (!m_muxer)
        return true;
    bool finished = true;
    if (m_begun) {
        for (const auto& stream : m_videoStreams) {
            kr::Error scratch;
            stream->flush(scratch);
        }
        for (const auto& stream : m_audioStreams) {
            kr::Error scratch;
            stream->flush(scratch);
        }
        finished = m_muxer->finish(0);
    }
    const std::string name = kr::PathToUtf8(m_fileName);
    Close();
    // A file that could not be completed (a full disk, a failed encoder) is not a success.
    if (!finished)
        return KR_SET_ERROR(err, kr::E_FAIL, fmt::format("Could not complete file '{}'\n", name).c_str(),
                            "Reelkit::KRMCWriter::CompleteWrite");
    return err.IsOk();
}

bool KRMCWriter::SetStartTimeCodeSec(double seconds, kr::IError& err) {
    err.Clear();
    m_startSeconds = seconds;
    m_startTime = static_cast<int64_t>(seconds * 10'000'000);
    return true;
}

void KRMCWriter::Close() {
    m_begun = false;
    for (const auto& stream : m_videoStreams)
        stream->close();
    m_videoStreams.clear();
    for (const auto& stream : m_audioStreams)
        stream->close();
    m_audioStreams.clear();
    m_options.reset();
    m_muxer.reset();
    ReleaseBufstream(&m_output);
}

}  // namespace Reelkit
