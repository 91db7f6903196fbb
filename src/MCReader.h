#pragma once
// The movie reader that CreateMCReader makes: it opens one MXF file for its whole life through a demuxer,
// answers what the file holds, and serves pictures and sound between a mark-in and a mark-out. Times at
// its interfaces are 100-ns units; frame numbers count frames at the reader's frame rate.

#include <array>
#include <memory>
#include <string>

#include "kr/KRUnknown.h"
#include "reelkit/Interfaces.h"
#include "streams/McBase.h"

namespace Reelkit {

class kr_demuxer;

class MCReader : public kr::KRUnknown,
                 public mc_base,
                 public IKRMovieReader,
                 public IKRMovieReader2,
                 public IKRMovieIndexer {
public:
    static constexpr int32_t kMaxAudioStreams = 32;

    MCReader();
    ~MCReader() override;

    // IKRMovieReader (GetInfo, GetAudioInfo, GetFileName and GetMaxPosition also serve IKRMovieIndexer)
    bool Init(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err) override;
    int64_t GetDuration() override;
    void ReservedMethod(int64_t value, kr::IError& err) override;
    MovieInfo GetInfo(kr::IError& err) override;
    AudioInfo GetAudioInfo(int32_t audioStream, kr::IError& err) override;
    Rational GetFrameRate() override { return m_frameRate; }
    bool SetTargetFrameRate(Rational rate, kr::IError& err) override;
    int64_t GetMarkIn() override;
    bool SetMarkIn(int64_t markIn, kr::IError& err) override;
    int64_t GetMarkOut() override;
    bool SetMarkOut(int64_t markOut, kr::IError& err) override;
    kr::SimpleView<char> GetFileName() override { return kr::MakeView(m_fileName); }
    int64_t GetFramePosition() override;
    bool Prepare(PrepareParams& params, kr::IError& err) override;
    void Unprepare() override;
    bool SetPosition(int64_t position, kr::IError& err) override;
    VideoFrame GetFrameAndNext(kr::IError& err) override;
    AudioFrame GetAudioFrameAndNext(int32_t audioStream, kr::IError& err) override;
    int32_t VideoSkip(kr::IError& err) override;
    int32_t AudioSkip(int32_t audioStream, kr::IError& err) override;
    MovieInfo UpdateInfo(kr::IError& err) override;
    int64_t GetMaxPosition() override;
    int64_t SetKFramePosition(int64_t position, kr::IError& err) override;
    int64_t FindKeyFramePosition(int64_t position, int32_t mode, kr::IError& err) override;

    // IKRMovieReader2
    Timecode GetStartTimecode() override;

    // IKRMovieIndexer
    bool StartIndexing(kr::SimpleView<char> fileName, const IndexParams& params, kr::IError& err) override;
    bool StopIndexing(kr::IError& err) override;
    IndexProgress ReadNext(kr::IError& err) override;

    // Frame and time conversions at the reader's frame rate, rounding to nearest.
    int64_t FrameOfTime(int64_t time) const;
    int64_t TimeOfFrame(int64_t frame) const;
    int64_t GetMarkInFrame();
    int64_t GetMarkOutFrame();
    int64_t SamplesAtFrame(int64_t frame) const;
    // The pixel formats tried in order: the caller's, then UYVY, BGRA and BGR3 (-1 asks for the decoder's).
    static std::array<int32_t, 4> BuildPixelFormatOrder(const int32_t (&codes)[4]);

protected:
    kr::IKRUnknown* FindInterface(const kr::GUID& iid) override;
    void Teardown() noexcept { Unprepare(); }

private:
    struct AudioStreamSlot {
        int32_t demuxerIndex = -1;
        int64_t frameCounter = 0;
        AudioFormat output{};
        int64_t samplePosition = 0;
        bool prepared = false;
    };
    struct KeyFrameAnswer {
        bool ok = false;
        int64_t frame = 0;
        int64_t time = 0;
    };

    // The open work of Init and StartIndexing; the caller's error object is cleared.
    bool Open(kr::SimpleView<char> fileName, const MovieOpenParams& params, kr::IError& err);
    void CloseFile();
    MovieInfo BuildInfo(kr::IError& err);
    bool CheckOpen(kr::IError& err, const char* function);
    bool CheckPosition(int64_t position, kr::IError& err, const char* function);
    bool ValidateAudioStreams(const PrepareAudioEntry* entries, int32_t count, kr::IError& err);
    bool AudioStreamsPrepare(const PrepareAudioEntry* entries, int32_t count, int32_t rate, int32_t format,
                             kr::IError& err);
    bool AudioStreamPrepare(int32_t slot, kr::IError& err);
    bool VideoStreamPrepare(int32_t wantedFieldOrder, const std::array<int32_t, 4>& order, bool ownFirst,
                            kr::IError& err);
    bool SwapForFieldOrder(int32_t wanted);
    // Positions every stream at `frame`, decoding from `refTime`; the tail shared by the positioning calls.
    bool PositionAt(int64_t frame, int64_t time, int64_t refTime, bool needsGlobalPosition, kr::IError& err);
    // The key frame at or around a position (100 ns from the file's start), on the reader's frame grid.
    KeyFrameAnswer FindKeyFrame(int64_t time, int32_t direction, int64_t* refTime, bool* needsGlobal,
                                kr::IError& err);
    void SetAudioStreamPosition(AudioStreamSlot& slot, int64_t frame, int64_t refTime, kr::IError& err);
    void SetVideoStreamPosition(int64_t frame, int64_t refTime, kr::IError& err);
    int64_t AudioSamplesForNextFrame(int32_t index);
    bool IsAudioIndexValid(int32_t index) const { return index >= 0 && index < m_audioStreamCount; }

    std::shared_ptr<kr_demuxer> m_demuxer;
    std::string m_fileName;
    bool m_indexing = false;
    Rational m_frameRate{25, 1};
    int64_t m_markIn = 0;
    int64_t m_markOut = 0;
    int64_t m_reservedTimeA;
    int64_t m_reservedTimeB;
    int64_t m_currentFrame = 0;
    int32_t m_outputPixelFormat = 0;
    bool m_audioOption = false;
    std::array<AudioStreamSlot, kMaxAudioStreams> m_audioSlots{};
    int32_t m_audioStreamCount = 0;
    int32_t m_audioSampleRate = 0;
    int32_t m_audioSampleFormat = kSampleFormatS16;
};

}  // namespace Reelkit
