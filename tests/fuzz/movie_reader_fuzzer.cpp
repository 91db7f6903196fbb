// Feeds arbitrary bytes to the movie reader as the service plays a file: made by the library's factory,
// opened with each demuxer kind, prepared for pictures and sound, every frame read and decoded, then
// positioned, marked and read again. The reader opens paths only, so the bytes go to a file first.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "reelkit/Error.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

// The reader sleeps between its attempts on a file that may still be written: 200 ms after each of up to
// 40 failed opens, 100 ms to 150 ms in each wait for more frames. An input the reader takes for a file
// being written would cost seconds of sleep, so this program's sleeps end at once; the attempts still run.
extern "C" int nanosleep(const timespec*, timespec*) {
    return 0;
}

extern "C" int clock_nanosleep(clockid_t, int, const timespec*, timespec*) {
    return 0;
}

namespace {

constexpr int32_t kUyvy = 0;
constexpr int32_t kFloatInterleaved = 4;
constexpr int kMaxFrames = 40;  // a seed holds a few frames; a damaged index may claim millions
constexpr int32_t kMaxSoundStreams = 4;

// The input as a file of its own, one per fuzzing process, dated an hour back: a file written to a moment
// ago would be followed as a recording still growing.
class InputFile {
public:
    InputFile() : m_path("/tmp/movie_reader_fuzzer_" + std::to_string(::getpid()) + ".mxf") {}
    ~InputFile() { ::unlink(m_path.c_str()); }

    bool Write(const uint8_t* data, size_t size) {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        bool written = true;
        for (size_t done = 0; done < size && written;) {
            const ssize_t count = ::write(fd, data + done, size - done);
            written = count > 0;
            done += written ? static_cast<size_t>(count) : 0;
        }
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        written = written && ::futimens(fd, times) == 0;
        ::close(fd);
        return written;
    }

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A reader of the library's factory, released at the end of its scope.
class Reader {
public:
    Reader() {
        kr::IKRUnknown* unknown = CreateMCReader();
        if (unknown) {
            unknown->QueryInterface(IID_IKRMovieReader, reinterpret_cast<void**>(&m_reader));
        }
    }
    ~Reader() {
        if (m_reader) {
            m_reader->Release();
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    IKRMovieReader* operator->() const { return m_reader; }
    explicit operator bool() const { return m_reader != nullptr; }
    IKRMovieReader* Get() const { return m_reader; }

private:
    IKRMovieReader* m_reader = nullptr;
};

// Reads every byte the reader hands out, so that a picture or a sound buffer shorter than it claims is
// an access out of bounds.
volatile uint8_t g_sink;

void Touch(const uint8_t* bytes, size_t size) {
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    g_sink = sum;
}

void TouchPicture(const VideoFrame& frame) {
    if (frame.status != kFrameDelivered || !frame.planes[0] || frame.strides[0] <= 0 ||
        frame.format.height <= 0) {
        return;
    }
    Touch(frame.planes[0], static_cast<size_t>(frame.strides[0]) * static_cast<size_t>(frame.format.height));
}

void TouchSound(const AudioFrame& frame) {
    if (frame.status != kFrameDelivered) {
        return;
    }
    for (int plane = 0; plane < 8; ++plane) {
        if (frame.planes[plane] && frame.planeSizes[plane] > 0) {
            Touch(frame.planes[plane], static_cast<size_t>(frame.planeSizes[plane]));
        }
    }
}

// Reads up to `count` frames with the sound of each; answers how many pictures were delivered.
int ReadFrames(IKRMovieReader* reader, int32_t soundStreams, int count) {
    kr::Error err;
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        const VideoFrame picture = reader->GetFrameAndNext(err);
        TouchPicture(picture);
        for (int32_t stream = 0; stream < soundStreams; ++stream) {
            TouchSound(reader->GetAudioFrameAndNext(stream, err));
        }
        if (picture.status != kFrameDelivered) {
            break;
        }
        ++delivered;
    }
    return delivered;
}

bool Prepare(IKRMovieReader* reader, const MovieInfo& info, int32_t soundStreams) {
    kr::Error err;
    PrepareParams params{};
    params.audioSampleRate = 48000;
    params.audioSampleFormat = kFloatInterleaved;
    params.audioEntryCount = soundStreams;
    for (int32_t stream = 0; stream < soundStreams; ++stream) {
        params.audioEntries[stream] = {2, 0, stream};
    }
    params.fieldOrder = info.video.fieldOrder;
    params.preferredPixelFormats[0] = kUyvy;
    params.preferredPixelFormats[1] = params.preferredPixelFormats[2] = params.preferredPixelFormats[3] = -1;
    return reader->Prepare(params, err);
}

void Play(const std::string& path, int32_t kind) {
    Reader reader;
    if (!reader) {
        return;
    }
    kr::Error err;
    MovieOpenParams open{};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = kind;
    if (!reader->Init(kr::MakeView(path), open, err)) {
        return;
    }
    const MovieInfo info = reader->GetInfo(err);
    for (int32_t stream = 0; stream < info.audioStreams; ++stream) {
        reader->GetAudioInfo(stream, err);
    }
    IKRMovieReader2* reader2 = nullptr;
    if (reader->QueryInterface(IID_IKRMovieReader2, reinterpret_cast<void**>(&reader2)) == kr::S_OK) {
        reader2->GetStartTimecode();
        reader2->Release();
    }
    reader->GetDuration();
    reader->GetMaxPosition();

    // Sound when the file has it; a file whose sound cannot be prepared is still played for its pictures.
    int32_t soundStreams = std::clamp(info.audioStreams, 0, kMaxSoundStreams);
    if (!Prepare(reader.Get(), info, soundStreams)) {
        soundStreams = 0;
        if (!Prepare(reader.Get(), info, soundStreams)) {
            return;
        }
    }
    const int frames = ReadFrames(reader.Get(), soundStreams, kMaxFrames);

    const Rational rate = reader->GetFrameRate();
    if (rate.num <= 0 || rate.den <= 0) {
        return;
    }
    const int64_t frame = 10'000'000LL * rate.den / rate.num;
    reader->UpdateInfo(err);
    const int64_t middle = frame * (frames / 2);
    if (reader->SetPosition(middle, err)) {
        ReadFrames(reader.Get(), soundStreams, 3);
    }
    reader->FindKeyFramePosition(middle, 0, err);
    reader->FindKeyFramePosition(middle, 1, err);
    reader->SetKFramePosition(middle, err);
    ReadFrames(reader.Get(), soundStreams, 2);
    reader->VideoSkip(err);
    for (int32_t stream = 0; stream < soundStreams; ++stream) {
        reader->AudioSkip(stream, err);
    }
    // Between marks from the second frame to the fourth, then past the end of the file.
    if (reader->SetMarkIn(frame, err) && reader->SetMarkOut(3 * frame, err) &&
        reader->SetPosition(frame, err)) {
        ReadFrames(reader.Get(), soundStreams, 4);
    }
    reader->SetPosition(frame * (frames + 1), err);
    ReadFrames(reader.Get(), soundStreams, 2);
    reader->Unprepare();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InputFile input;
    if (!input.Write(data, size)) {
        return 0;
    }
    for (const int32_t kind : {0, 1}) {
        Play(input.Path(), kind);
    }
    return 0;
}
