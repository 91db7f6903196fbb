#pragma once
// Drives the MC writer of the built library, loaded with dlopen, the way the recorder does: the test
// pictures of TestPicture.h (UYVY or another layout), and mono float sound per channel.
#include <cstdint>
#include <string>
#include <vector>

#include "DynamicModule.h"
#include "reelkit/Error.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace writertest {

struct Recording {
    std::string path;
    std::string codec;          // "libx264" or "mpeg2video"
    std::string profileOption;  // "profile=..."
    std::string presetOption;   // "preset=..."
    int width = 1920, height = 1080;
    int rateNum = 25, rateDen = 1;
    int fieldOrder = 10;    // 1 progressive, 10 top field first
    int soundChannels = 2;  // sound streams
    int frames = 3;
    int pixelFormat = 0;  // the contract's code of the pictures' layout: 0 UYVY, 1024 v210, 11 I420, ...
    // Each sound stream's samples: mono 32-bit float as the recorder sends, or another format.
    AudioFormat sound{1, 48000, 4, kSampleFormatFloat};
    std::string soundCodec;
    double startSeconds = 36000.0;  // 10:00:00:00
};

// A small progressive long-GOP AVC recording (160x90) of `preset`, quick to write and decode.
inline Recording SmallAvc(const std::string& path, const std::string& preset = "HIGH") {
    Recording r;
    r.path = path;
    r.codec = "libx264";
    r.profileOption = "profile=AVC_LONGG_CLASS_G50";
    r.presetOption = "preset=" + preset;
    r.width = 160;
    r.height = 90;
    r.fieldOrder = 1;
    return r;
}

// A picture of the UYVY layout in another: its bytes and each plane's offset and stride.
struct LaidOutPicture {
    std::vector<uint8_t> bytes;
    int offsets[4] = {};
    int strides[4] = {};
};
// Pixel format codes of the contract the tests lay pictures out in.
inline constexpr int kUyvy = 0, kV210 = 1024, kI420 = 11, kYv12 = 42, kNv12 = 16, kI422 = 30, kX210 = 31,
                     kP010 = 28, kYuy2 = 5, kYvyu = 6, kBgr3 = 7, kBgra = 8, kImc2 = 25, kImc4 = 26,
                     kX010 = 29, kP210 = 59;
LaidOutPicture LayOut(const std::vector<uint8_t>& uyvy, int width, int height, int pixelFormat);

// The sample value of channel `channel` at sample `index` of sound stream `stream`, as a fraction of full
// scale: each stream and channel its own tone.
double TestTone(int stream, int channel, int64_t index);

// The number of a test picture read back from its luma, 8 bits, at any width and height.
int ReadFrameNumber(const uint8_t* gray, int width, int height);

class LoadedWriter {
public:
    LoadedWriter();
    ~LoadedWriter();
    bool Loaded() const { return module_.IsLoaded(); }
    std::string LoadError() const { return module_.LastError(); }
    IKRMovieWriter* Writer() const { return writer_; }

private:
    kr::DynamicModule module_;
    IKRMovieWriter* writer_ = nullptr;
};

// Creates, writes `recording.frames` frames (calling `afterFrame` after each) and completes; answers the
// first error text, empty on success.
std::string WriteRecording(IKRMovieWriter& writer, const Recording& recording,
                           void (*afterFrame)(int frame, void* context) = nullptr, void* context = nullptr,
                           bool complete = true);

// The coding of a counted-sound recording: codec, profile and preset, and the smallest pictures it takes.
struct CountedCoding {
    const char* name;
    const char* codec;
    const char* profile;
    const char* preset;
    int width, height;
};
// Long-GOP AVC, whose encoder holds its pictures the longest (its look-ahead), at 160x90.
inline constexpr CountedCoding kCountedAvcLongGop{
    "AvcLongGop", "libx264", "AVC_LONGG_CLASS_G50", "HIGH", 160, 90,
};
// XDCAM HD 422, MPEG-2 long GOP holding only its B pictures, at 1280x720.
inline constexpr CountedCoding kCountedXdcamHd{
    "XdcamHd422", "mpeg2video", "XDCAM_HD_422_1280", "XDCAM_HD_422_1280", 1280, 720,
};

// A small 25p recording (long-GOP AVC unless told, UYVY test pictures) with one mono 16-bit sound stream
// whose samples count up, never 0 so that silence shows: driven a call at a time, for tests that give
// pictures and sound in an order of their own. Each call answers an error text, empty on success.
class CountedSoundRecording {
public:
    static constexpr int kSamplesPerFrame = 1920;
    // The sample sent at `index` of the sound.
    static int16_t Sample(int64_t index) { return static_cast<int16_t>(index % 30000 + 1); }

    explicit CountedSoundRecording(IKRMovieWriter& writer, const CountedCoding& coding = kCountedAvcLongGop);
    std::string Begin(const std::string& path);
    // The samples of frame `frame`'s place in the sound, in one write.
    std::string WriteSoundOf(int64_t frame);
    // The test picture numbered `number`.
    std::string WritePicture(int number);
    std::string Complete();

private:
    std::string Failed(const char* step, kr::Error& err) const;

    IKRMovieWriter& writer_;
    const CountedCoding coding_;
    VideoFormat video_{};
    const AudioFormat sound_{1, 48000, 4, kSampleFormatS16};
    std::vector<uint8_t> picture_;
    std::vector<int16_t> samples_;
};

// Runs a command; its exit status, with its standard output in `output`.
int RunCommand(const std::string& command, std::string* output = nullptr);

// The first sound track of a file as ffmpeg decodes it: interleaved 32-bit samples of every channel, with
// the track's channel count in `channels`.
std::vector<int32_t> DecodeSound(const std::string& path, int* channels);

}  // namespace writertest
