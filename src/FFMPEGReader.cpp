#include "FFMPEGReader.h"

namespace Reelkit {

kr::IKRUnknown* FFMPEGReader::FindInterface(const kr::GUID& iid) {
    if (kr::IsEqualGUID(iid, IID_IKRMovieReader)) {
        return static_cast<IKRMovieReader*>(this);
    }
    return nullptr;
}

bool FFMPEGReader::Init(kr::SimpleView<char>, const MovieOpenParams&, kr::IError& err) {
    err.Clear();
    return false;
}

void FFMPEGReader::ReservedMethod(int64_t, kr::IError& err) {
    err.Clear();
}

MovieInfo FFMPEGReader::GetInfo(kr::IError& err) {
    err.Clear();
    return MovieInfo{};
}

AudioInfo FFMPEGReader::GetAudioInfo(int32_t, kr::IError& err) {
    err.Clear();
    AudioInfo info{};
    info.sourceTrack = 0;
    return info;
}

bool FFMPEGReader::SetTargetFrameRate(Rational, kr::IError& err) {
    err.Clear();
    return false;
}

bool FFMPEGReader::SetMarkIn(int64_t, kr::IError& err) {
    err.Clear();
    return false;
}

bool FFMPEGReader::SetMarkOut(int64_t, kr::IError& err) {
    err.Clear();
    return false;
}

bool FFMPEGReader::Prepare(PrepareParams&, kr::IError& err) {
    err.Clear();
    return false;
}

bool FFMPEGReader::SetPosition(int64_t, kr::IError& err) {
    err.Clear();
    return false;
}

VideoFrame FFMPEGReader::GetFrameAndNext(kr::IError& err) {
    err.Clear();
    return m_videoFrame;
}

AudioFrame FFMPEGReader::GetAudioFrameAndNext(int32_t, kr::IError& err) {
    err.Clear();
    return m_audioFrame;
}

int32_t FFMPEGReader::VideoSkip(kr::IError& err) {
    err.Clear();
    return 0;
}

int32_t FFMPEGReader::AudioSkip(int32_t, kr::IError& err) {
    err.Clear();
    return 0;
}

MovieInfo FFMPEGReader::UpdateInfo(kr::IError& err) {
    err.Clear();
    return MovieInfo{};
}

int64_t FFMPEGReader::SetKFramePosition(int64_t, kr::IError& err) {
    err.Clear();
    return 0;
}

int64_t FFMPEGReader::FindKeyFramePosition(int64_t, int32_t, kr::IError& err) {
    err.Clear();
    return 0;
}

}  // namespace Reelkit
