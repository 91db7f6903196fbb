#pragma once
// The MC movie writer behind CreateMCWriter: one MXF file per Create ... CompleteWrite cycle, its
// pictures and sound encoded by the codec SDK's encoders and joined by its MXF multiplexer.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MCOutputStream.h"
#include "kr/KRUnknown.h"
#include "reelkit/Interfaces.h"
#include "streams/McBase.h"

struct AVDictionary;

namespace Reelkit {

class KRMCWriter : public kr::KRUnknown, public mc_base, public IKRMovieWriter {
public:
    KRMCWriter() = default;
    ~KRMCWriter() override;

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

    // The option text as a dictionary (null for an empty text).
    static std::shared_ptr<AVDictionary> ParseOptions(kr::SimpleView<char> text);
    static std::string DumpOptions(const std::shared_ptr<AVDictionary>& options);

    int64_t start_time() const { return m_startTime; }

    // Completes a file still being written when the last reference goes.
    void Teardown();

protected:
    kr::IKRUnknown* FindInterface(const kr::GUID& iid) override;

private:
    void Close();
    bool IsWriting() const { return m_muxer && m_begun; }
    template <typename Stream, typename Write>
    bool Write(std::vector<std::shared_ptr<Stream>>& streams, int32_t index, const char* function,
               kr::IError& err, Write write);

    std::mutex m_mutex;
    std::shared_ptr<kr_mc_muxer> m_muxer;
    std::vector<std::shared_ptr<MCVideoOutStream>> m_videoStreams;
    std::vector<std::shared_ptr<MCAudioOutStream>> m_audioStreams;
    std::shared_ptr<AVDictionary> m_options;
    std::wstring m_fileName;
    bufstream* m_output = nullptr;
    double m_startSeconds = 0;
    int64_t m_startTime = 0;
    bool m_begun = false;
};

}  // namespace Reelkit
