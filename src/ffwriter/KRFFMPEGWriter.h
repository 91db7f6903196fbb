#pragma once
// The library's second movie writer: any container FFmpeg's libavformat writes, video
// and audio encoded through libavcodec, or video packets that are already encoded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ffwriter/OutputStream.h"
#include "ffwriter/krAvIO.h"
#include "kr/KRUnknown.h"
#include "reelkit/Interfaces.h"

namespace Reelkit {

class KRFFMPEGWriter : public kr::KRUnknown, public IKRMovieWriter, public IKRMovieWriter2 {
public:
    KRFFMPEGWriter() = default;
    ~KRFFMPEGWriter() override;

    bool Create(kr::SimpleView<char> fileName, kr::SimpleView<char> format, kr::SimpleView<char> options,
                kr::SimpleView<char> metadata, kr::IError& err) override;
    int32_t CreateStreamVideo(const VideoFormat& format, kr::SimpleView<char> codec,
                              int32_t encoderPixelFormat, kr::SimpleView<char> codecOptions,
                              kr::SimpleView<char> streamOptions, kr::IError& err) override;
    int32_t CreateStreamAudio(const AudioFormat& format, kr::SimpleView<char> codec,
                              kr::SimpleView<char> codecOptions, kr::SimpleView<char> streamOptions,
                              kr::IError& err) override;
    bool BeginWrite(kr::IError& err) override;
    bool WriteChunkVideo(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t unused,
                         kr::IError& err) override;
    bool WriteChunkAudio(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t unused,
                         kr::IError& err) override;
    bool WriteFrameVideo(int32_t stream, const VideoFrame& frame, kr::IError& err) override;
    bool WriteFrameAudio(int32_t stream, const AudioFrame& frame, kr::IError& err) override;
    bool CompleteWrite(kr::IError& err) override;
    bool SetStartTimeCodeSec(double seconds, kr::IError& err) override;
    bool BeginWriteSetFile(kr::SimpleView<char> fileName, kr::IError& err) override;

    int32_t CreateStreamVideoEncoded(const VideoFormat& format, kr::SimpleView<char> codec,
                                     kr::SimpleView<char> codecOptions, kr::SimpleView<char> streamOptions,
                                     const kr::SimpleView<unsigned char>* extradata,
                                     kr::IError& err) override;
    bool WriteBitstreamVideo(int32_t stream, const BitstreamPacket* packet, kr::IError& err) override;

    // "key=value" pairs as every writer reads them; null for an empty text; the caller frees.
    static AVDictionary* ParseOptions(kr::SimpleView<char> text);

protected:
    kr::IKRUnknown* FindInterface(const kr::GUID& iid) override;
    // A writer released while writing still completes its file.
    void Teardown();

private:
    using Streams = std::vector<std::shared_ptr<COutputStream>>;

    void Close();
    // The checks every write makes: a file being written, an index in `streams`.
    bool CheckWrite(int32_t index, const Streams& streams, const char* function, kr::IError& err) const;
    bool ReadyForStream(const char* function, kr::IError& err) const;

    std::shared_ptr<AVFormatContext> m_formatContext;
    krAvIO m_io;
    AVDictionary* m_formatOptions = nullptr;
    Streams m_videoStreams;
    Streams m_audioStreams;
    double m_startSeconds = 0;
    int64_t m_startMicroseconds = 0;
    bool m_writing = false;
    std::mutex m_writeMutex;
};

}  // namespace Reelkit
