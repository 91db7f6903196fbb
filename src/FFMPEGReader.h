#pragma once
// The reader made by CreateFFMpegReader. It reads nothing: every call answers with an
// empty or default result and a cleared error object. Hosts use the MC reader instead.

#include "kr/KRUnknown.h"
#include "reelkit/Interfaces.h"

namespace Reelkit {

class FFMPEGReader : public kr::KRUnknown, public IKRMovieReader {
public:
    bool Init(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) override;
    int64_t GetDuration() override { return 0; }
    void ReservedMethod(int64_t value, kr::IError& err) override;
    MovieInfo GetInfo(kr::IError& err) override;
    AudioInfo GetAudioInfo(int32_t audioStream, kr::IError& err) override;
    Rational GetFrameRate() override { return Rational{0, 1}; }
    bool SetTargetFrameRate(Rational rate, kr::IError& err) override;
    int64_t GetMarkIn() override { return 0; }
    bool SetMarkIn(int64_t markIn, kr::IError& err) override;
    int64_t GetMarkOut() override { return 0; }
    bool SetMarkOut(int64_t markOut, kr::IError& err) override;
    kr::SimpleView<char> GetFileName() override { return {}; }
    int64_t GetFramePosition() override { return 0; }
    bool Prepare(PrepareParams& params, kr::IError& err) override;
    void Unprepare() override {}
    bool SetPosition(int64_t position, kr::IError& err) override;
    VideoFrame GetFrameAndNext(kr::IError& err) override;
    AudioFrame GetAudioFrameAndNext(int32_t audioStream, kr::IError& err) override;
    int32_t VideoSkip(kr::IError& err) override;
    int32_t AudioSkip(int32_t audioStream, kr::IError& err) override;
    MovieInfo UpdateInfo(kr::IError& err) override;
    int64_t GetMaxPosition() override { return 0; }
    int64_t SetKFramePosition(int64_t position, kr::IError& err) override;
    int64_t FindKeyFramePosition(int64_t position, int32_t mode, kr::IError& err) override;

protected:
    kr::IKRUnknown* FindInterface(const kr::GUID& iid) override;
    void Teardown() noexcept { Unprepare(); }

private:
    const VideoFrame m_videoFrame{};
    const AudioFrame m_audioFrame{};
};

}  // namespace Reelkit
