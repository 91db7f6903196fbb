#pragma once
// The five interfaces through which callers use the library's objects. Slot order,
// IIDs and argument shapes are the binary contract: never reorder, never overload.

#include <cstdint>

#include "reelkit/Com.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"
#include "reelkit/SimpleView.h"

inline constexpr kr::IID IID_IKRMovieReader = {
    0xC8ACEB0B, 0x0662, 0x4515, {0xA4, 0x89, 0x07, 0x4D, 0xFB, 0x14, 0xDC, 0x1E}};
inline constexpr kr::IID IID_IKRMovieReader2 = {
    0x82477459, 0x093E, 0x43F3, {0xBE, 0xBF, 0x21, 0x52, 0x68, 0x59, 0x86, 0x66}};
inline constexpr kr::IID IID_IKRMovieIndexer = {
    0x4B22C97E, 0x1E45, 0x41C2, {0x88, 0x82, 0x87, 0xEF, 0x05, 0xC1, 0x3B, 0x48}};
inline constexpr kr::IID IID_IKRMovieWriter = {
    0xA0060BF6, 0x8F60, 0x4C0F, {0x8E, 0xBE, 0xA4, 0x70, 0x38, 0x9D, 0x07, 0xA9}};
inline constexpr kr::IID IID_IKRMovieWriter2 = {
    0x48B944D0, 0x1866, 0x43C4, {0x89, 0x8D, 0xFF, 0xC0, 0x16, 0xFC, 0x30, 0x90}};

struct IKRMovieReader : kr::IKRUnknown {
    virtual bool Init(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) = 0;
    // 100-ns; INT64_MAX while the file grows; 0 without a file.
    virtual int64_t GetDuration() = 0;
    virtual void ReservedMethod(int64_t value, kr::IError& err) = 0;
    virtual MovieInfo GetInfo(kr::IError& err) = 0;
    virtual AudioInfo GetAudioInfo(int32_t audioStream, kr::IError& err) = 0;
    virtual Rational GetFrameRate() = 0;
    virtual bool SetTargetFrameRate(Rational rate, kr::IError& err) = 0;
    virtual int64_t GetMarkIn() = 0;
    virtual bool SetMarkIn(int64_t markIn, kr::IError& err) = 0;
    virtual int64_t GetMarkOut() = 0;
    // A value below 1 clears the mark-out.
    virtual bool SetMarkOut(int64_t markOut, kr::IError& err) = 0;
    virtual kr::SimpleView<char> GetFileName() = 0;
    virtual int64_t GetFramePosition() = 0;
    virtual bool Prepare(PrepareParams& params, kr::IError& err) = 0;
    virtual void Unprepare() = 0;
    virtual bool SetPosition(int64_t position, kr::IError& err) = 0;
    virtual VideoFrame GetFrameAndNext(kr::IError& err) = 0;
    virtual AudioFrame GetAudioFrameAndNext(int32_t audioStream, kr::IError& err) = 0;
    virtual int32_t VideoSkip(kr::IError& err) = 0;
    virtual int32_t AudioSkip(int32_t audioStream, kr::IError& err) = 0;
    virtual MovieInfo UpdateInfo(kr::IError& err) = 0;
    virtual int64_t GetMaxPosition() = 0;
    // The position reached, which callers use as the start of the next read.
    virtual int64_t SetKFramePosition(int64_t position, kr::IError& err) = 0;
    virtual int64_t FindKeyFramePosition(int64_t position, int32_t mode, kr::IError& err) = 0;

protected:
    ~IKRMovieReader() = default;
};

struct IKRMovieReader2 : kr::IKRUnknown {
    virtual Timecode GetStartTimecode() = 0;

protected:
    ~IKRMovieReader2() = default;
};

struct IKRMovieIndexer : kr::IKRUnknown {
    virtual bool StartIndexing(kr::SimpleView<char> fileName, const IndexParams& params, kr::IError& err) = 0;
    virtual bool StopIndexing(kr::IError& err) = 0;
    virtual IndexProgress ReadNext(kr::IError& err) = 0;
    virtual MovieInfo GetInfo(kr::IError& err) = 0;
    virtual AudioInfo GetAudioInfo(int32_t audioStream, kr::IError& err) = 0;
    virtual kr::SimpleView<char> GetFileName() = 0;
    virtual int64_t GetMaxPosition() = 0;

protected:
    ~IKRMovieIndexer() = default;
};

struct IKRMovieWriter : kr::IKRUnknown {
    virtual bool Create(kr::SimpleView<char> fileName, kr::SimpleView<char> format,
                        kr::SimpleView<char> options, kr::SimpleView<char> metadata, kr::IError& err) = 0;
    virtual int32_t CreateStreamVideo(const VideoFormat& format, kr::SimpleView<char> codec,
                                      int32_t encoderPixelFormat, kr::SimpleView<char> codecOptions,
                                      kr::SimpleView<char> streamOptions, kr::IError& err) = 0;
    virtual int32_t CreateStreamAudio(const AudioFormat& format, kr::SimpleView<char> codec,
                                      kr::SimpleView<char> codecOptions, kr::SimpleView<char> streamOptions,
                                      kr::IError& err) = 0;
    virtual bool BeginWrite(kr::IError& err) = 0;
    virtual bool WriteChunkVideo(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t unused,
                                 kr::IError& err) = 0;
    virtual bool WriteChunkAudio(int32_t stream, kr::SimpleView<unsigned char> bytes, int64_t unused,
                                 kr::IError& err) = 0;
    virtual bool WriteFrameVideo(int32_t stream, const VideoFrame& frame, kr::IError& err) = 0;
    virtual bool WriteFrameAudio(int32_t stream, const AudioFrame& frame, kr::IError& err) = 0;
    virtual bool CompleteWrite(kr::IError& err) = 0;
    virtual bool SetStartTimeCodeSec(double seconds, kr::IError& err) = 0;
    virtual bool BeginWriteSetFile(kr::SimpleView<char> fileName, kr::IError& err) = 0;

protected:
    ~IKRMovieWriter() = default;
};

struct IKRMovieWriter2 : kr::IKRUnknown {
    // `extradata` may be null or empty.
    virtual int32_t CreateStreamVideoEncoded(const VideoFormat& format, kr::SimpleView<char> codec,
                                             kr::SimpleView<char> codecOptions,
                                             kr::SimpleView<char> streamOptions,
                                             const kr::SimpleView<unsigned char>* extradata,
                                             kr::IError& err) = 0;
    virtual bool WriteBitstreamVideo(int32_t stream, const BitstreamPacket* packet, kr::IError& err) = 0;

protected:
    ~IKRMovieWriter2() = default;
};
