/*
 * Produces test recordings through a movie writer interface and reads files back with command-line
 * tools. LoadedWriter opens the built library and obtains the interface, which the caller then
 * passes to WriteRecording or CountedSoundRecording. WriteRecording runs a whole recording in one
 * call: create, add streams, begin, then for each frame the sound followed by the picture, and
 * complete. CountedSoundRecording exposes the same steps one at a time, with Begin first and
 * Complete last. Pictures start as UYVY and pass through LayOut when WriteRecording sends them.
 * DecodeSound uses RunCommand to turn a finished file back into samples.
 */
#include "RecorderLikeWriter.h"

#include <sys/wait.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TestPicture.h"

namespace writertest {

// Samples the middle line at the centres of 16 equal columns, the leftmost being the highest bit.
// At width 160 the columns are read at x = 5, 15, ... 155. The rows must be packed with no
// padding, since the line is found by width alone.
int ReadFrameNumber(const uint8_t* gray, int width, int height) {
    int number = 0;
    const int y = height / 2;
    for (int bit = 0; bit < 16; ++bit) {
        const int x = (2 * bit + 1) * width / 32;
        number = (number << 1) | (gray[static_cast<size_t>(y) * width + x] > 128 ? 1 : 0);
    }
    return number;
}

// Copies or converts one UYVY picture into the layout of pixelFormat. An unlisted code matches no
// case and gives empty bytes with all strides 0, and a stride of 0 is how WriteRecording
// recognises an unused plane.
LaidOutPicture LayOut(const std::vector<uint8_t>& uyvy, int width, int height, int pixelFormat) {
    LaidOutPicture out;
    // UYVY holds two pixels in four bytes, U Y0 V Y1, so luma is the odd byte of each pixel.
    auto y = [&](int x, int line) { return uyvy[(static_cast<size_t>(line) * width + x) * 2 + 1]; };
    auto u = [&](int x, int line) { return uyvy[(static_cast<size_t>(line) * width + x / 2 * 2) * 2]; };
    auto v = [&](int x, int line) { return uyvy[(static_cast<size_t>(line) * width + x / 2 * 2) * 2 + 2]; };
    // Stores the low byte first, so 16-bit samples are little-endian whatever the host.
    auto put16 = [&](size_t at, int value) {
        out.bytes[at] = static_cast<uint8_t>(value);
        out.bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    switch (pixelFormat) {
        case kUyvy:
            out.bytes = uyvy;
            out.strides[0] = width * 2;
            break;
        case kYuy2:
        case kYvyu:
            // Y0 U Y1 V, or Y0 V Y1 U.
            out.bytes.resize(uyvy.size());
            for (size_t i = 0; i < uyvy.size(); i += 4) {
                const bool swap = pixelFormat == kYvyu;
                out.bytes[i] = uyvy[i + 1];
                out.bytes[i + 1] = uyvy[swap ? i + 2 : i];
                out.bytes[i + 2] = uyvy[i + 3];
                out.bytes[i + 3] = uyvy[swap ? i : i + 2];
            }
            out.strides[0] = width * 2;
            break;
        case kBgr3:
        case kBgra: {
            // Studio-range BT.601, as the encoders convert back.
            const int bytes = pixelFormat == kBgra ? 4 : 3;
            out.strides[0] = width * bytes;
            // The fill of 255 makes BGRA pixels opaque: the loop below writes only the three
            // colour bytes and leaves the fourth alone.
            out.bytes.assign(static_cast<size_t>(out.strides[0]) * height, 255);
            // Strong colours can leave the 0 to 255 range after conversion, so the value is
            // clamped before it is rounded and narrowed; otherwise it would wrap around.
            auto clip = [](double value) {
                return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            };
            for (int line = 0; line < height; ++line)
                for (int x = 0; x < width; ++x) {
                    // Black at 16 becomes 0 and white at 235 becomes 1.164 * 219, about 254.9,
                    // which rounds to 255. Chroma is centred on 128, so grey has cb and cr of 0.
                    const double luma = 1.164 * (y(x, line) - 16), cb = u(x, line) - 128,
                                 cr = v(x, line) - 128;
                    uint8_t* pixel = &out.bytes[static_cast<size_t>(line) * out.strides[0] + x * bytes];
                    pixel[0] = clip(luma + 2.017 * cb);
                    pixel[1] = clip(luma - 0.392 * cb - 0.813 * cr);
                    pixel[2] = clip(luma + 1.596 * cr);
                }
            break;
        }
        case kV210: {
            // Six pixels in four little-endian words, 10 bits each: Cb Y Cr, Y Cb Y, Cr Y Cb, Y Cr Y.
            const int stride = (width + 47) / 48 * 128;
            out.bytes.assign(static_cast<size_t>(stride) * height, 0);
            out.strides[0] = stride;
            for (int line = 0; line < height; ++line)
                for (int x = 0; x < width; x += 6) {
                    // Starts at zero so that a last group of fewer than six pixels is padded. At
                    // width 160 the group at x = 156 has two pairs, and the third stays 0.
                    int s[12] = {};
                    for (int pair = 0; pair < 3 && x + pair * 2 < width; ++pair) {
                        const int at = x + pair * 2;
                        // Shifting by 2 widens 8 bits to 10, so 235 becomes 940.
                        s[pair * 4 + 0] = u(at, line) << 2;
                        s[pair * 4 + 1] = y(at, line) << 2;
                        s[pair * 4 + 2] = v(at, line) << 2;
                        s[pair * 4 + 3] = y(at + 1, line) << 2;
                    }
                    for (int word = 0; word < 4; ++word) {
                        // Three samples fill bits 0 to 29, the first one lowest, and the top two
                        // bits stay 0.
                        const uint32_t value = static_cast<uint32_t>(s[word * 3]) |
                                               static_cast<uint32_t>(s[word * 3 + 1]) << 10 |
                                               static_cast<uint32_t>(s[word * 3 + 2]) << 20;
                        // Six pixels take 16 bytes, so the group at x = 12 starts 32 bytes into
                        // its line.
                        const size_t at = static_cast<size_t>(line) * stride + x / 6 * 16 + word * 4;
                        for (int b = 0; b < 4; ++b)
                            out.bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
                    }
                }
            break;
        }
        case kI420:
        case kYv12:
        case kX010:
        case kI422:
        case kX210:
        case kImc2:
        case kImc4: {
            // The two 4:2:2 codes keep a chroma line for each luma line; the others here keep one
            // for every two.
            const bool vertical_half = pixelFormat != kI422 && pixelFormat != kX210;
            const bool side_by_side = pixelFormat == kImc2 || pixelFormat == kImc4;
            // Plane 1 is the first chroma plane in memory, and this flag decides whether it holds
            // V or U. The offsets and strides are the same either way; only the destinations in
            // the copy loop swap.
            const bool v_first = pixelFormat == kYv12 || pixelFormat == kImc2;
            const int bytes = pixelFormat == kX010 || pixelFormat == kX210 ? 2 : 1;
            const int chroma_lines = vertical_half ? height / 2 : height;
            out.strides[0] = width * bytes;
            out.offsets[1] = out.strides[0] * height;
            if (side_by_side) {
                // Both chroma planes in lines of the full stride, the first on the left half.
                out.strides[1] = out.strides[2] = out.strides[0];
                out.offsets[2] = out.offsets[1] + out.strides[0] / 2;
            } else {
                out.strides[1] = out.strides[2] = width / 2 * bytes;
                out.offsets[2] = out.offsets[1] + out.strides[1] * chroma_lines;
            }
            out.bytes.assign(static_cast<size_t>(out.offsets[2] + out.strides[2] * chroma_lines), 0);
            // The 16-bit forms here carry their 10 bits at the bottom of the word, so 235 is
            // stored as 940. The interleaved formats further down put them at the top instead.
            auto put = [&](size_t at, int value) {
                if (bytes == 2)
                    put16(at, value << 2);
                else
                    out.bytes[at] = static_cast<uint8_t>(value);
            };
            for (int line = 0; line < height; ++line)
                for (int x = 0; x < width; ++x)
                    put(static_cast<size_t>(line) * out.strides[0] + x * bytes, y(x, line));
            for (int line = 0; line < chroma_lines; ++line)
                for (int x = 0; x < width / 2; ++x) {
                    // With halved chroma the even source lines are taken and the odd ones dropped,
                    // without averaging.
                    const int from = vertical_half ? line * 2 : line;
                    put(out.offsets[v_first ? 2 : 1] + static_cast<size_t>(line) * out.strides[1] + x * bytes,
                        u(x * 2, from));
                    put(out.offsets[v_first ? 1 : 2] + static_cast<size_t>(line) * out.strides[2] + x * bytes,
                        v(x * 2, from));
                }
            break;
        }
        case kNv12:
        case kP010:
        case kP210: {
            // Luma, then U and V interleaved; the 16-bit forms carry their 10 bits at the top.
            const int bytes = pixelFormat == kNv12 ? 1 : 2;
            const int chroma_lines = pixelFormat == kP210 ? height : height / 2;
            out.strides[0] = out.strides[1] = width * bytes;
            out.offsets[1] = out.strides[0] * height;
            out.bytes.assign(
                static_cast<size_t>(out.offsets[1]) + static_cast<size_t>(out.strides[1]) * chroma_lines, 0);
            // Shifting by 8 places the 8-bit value at the top of the word: 235 becomes 60160,
            // which is its 10-bit form 940 shifted up by 6.
            auto put = [&](size_t at, int value) {
                if (bytes == 2)
                    put16(at, value << 8);
                else
                    out.bytes[at] = static_cast<uint8_t>(value);
            };
            for (int line = 0; line < height; ++line)
                for (int x = 0; x < width; ++x)
                    put(static_cast<size_t>(line) * out.strides[0] + x * bytes, y(x, line));
            for (int line = 0; line < chroma_lines; ++line)
                for (int x = 0; x < width / 2; ++x) {
                    const int from = pixelFormat == kP210 ? line : line * 2;
                    const size_t at =
                        out.offsets[1] + static_cast<size_t>(line) * out.strides[1] + x * 2 * bytes;
                    put(at, u(x * 2, from));
                    put(at + bytes, v(x * 2, from));
                }
            break;
        }
    }
    return out;
}

// A sine at a quarter of full scale. The factor is 1 and 2 for the two channels of stream 0, then
// 3 and 4 for stream 1, so mono and stereo streams get distinct tones. Being computed from the
// absolute index, the tone runs on smoothly across frame borders.
double TestTone(int stream, int channel, int64_t index) {
    return 0.25 * std::sin(static_cast<double>(index) * (stream * 2 + channel + 1) * 0.01);
}

// When the library does not load or lacks the factory symbol, writer_ stays null, so callers need
// to check Writer() before using it.
LoadedWriter::LoadedWriter() : module_(kr::DynamicModule::Open(REELKIT_LIBRARY_PATH)) {
    if (!module_.IsLoaded())
        return;
    auto factory = module_.SymbolAs<CreateObjectFunction>("CreateMCWriter");
    kr::IKRUnknown* unknown = factory ? factory() : nullptr;
    if (unknown)
        unknown->QueryInterface(IID_IKRMovieWriter, reinterpret_cast<void**>(&writer_));
}

LoadedWriter::~LoadedWriter() {
    // Members are destroyed after this body, so the writer is released while module_ still holds
    // the library with its code.
    if (writer_)
        writer_->Release();
}

// Keeps a reference to the writer, which must outlive this object. The picture buffer is sized for
// UYVY at two bytes per pixel, and both buffers are reused from call to call.
CountedSoundRecording::CountedSoundRecording(IKRMovieWriter& writer, const CountedCoding& coding)
    : writer_(writer),
      coding_(coding),
      picture_(static_cast<size_t>(coding.width) * coding.height * 2),
      samples_(kSamplesPerFrame) {
    video_.width = coding.width;
    video_.height = coding.height;
    video_.aspectNum = 16;
    video_.aspectDen = 9;
    // Tied to kSamplesPerFrame: 48000 samples a second at 25 frames a second make 1920 per frame.
    video_.rateNum = 25;
    video_.rateDen = 1;
    video_.pixelFormat = kUyvy;
    video_.fieldOrder = 1;
}

// The step name keeps the answer non-empty even if the error text is empty, which matters because
// an empty string means success.
std::string CountedSoundRecording::Failed(const char* step, kr::Error& err) const {
    return std::string(step) + ": " + kr::ToString(err.GetFullText());
}

// The views over temporary strings stay valid until the end of the call's full expression. Both
// stream calls must answer index 0, since the write methods below address stream 0.
std::string CountedSoundRecording::Begin(const std::string& path) {
    kr::Error err;
    if (!writer_.Create(kr::MakeView(path), {}, kr::MakeView("profile=" + std::string(coding_.profile)), {},
                        err))
        return Failed("Create", err);
    if (writer_.CreateStreamVideo(video_, kr::MakeView(std::string(coding_.codec)), -1,
                                  kr::MakeView("preset=" + std::string(coding_.preset)), {}, err) != 0)
        return Failed("CreateStreamVideo", err);
    if (writer_.CreateStreamAudio(sound_, {}, {}, {}, err) != 0)
        return Failed("CreateStreamAudio", err);
    if (!writer_.BeginWrite(err))
        return Failed("BeginWrite", err);
    return {};
}

std::string CountedSoundRecording::WriteSoundOf(int64_t frame) {
    // Frame 1 covers samples 1920 to 3839 with values from 1921. The count restarts at 1 at sample
    // 30000, inside frame 15.
    for (int s = 0; s < kSamplesPerFrame; ++s)
        samples_[static_cast<size_t>(s)] = Sample(frame * kSamplesPerFrame + s);
    AudioFrame sound;
    sound.planes[0] = reinterpret_cast<uint8_t*>(samples_.data());
    // The size is in bytes, two per 16-bit sample.
    sound.planeSizes[0] = kSamplesPerFrame * 2;
    sound.format = sound_;
    sound.samples = kSamplesPerFrame;
    kr::Error err;
    return writer_.WriteFrameAudio(0, sound, err) ? std::string() : Failed("WriteFrameAudio", err);
}

// The number is both drawn into the picture and sent as the frame number, so a decoded picture can
// be matched to its place.
std::string CountedSoundRecording::WritePicture(int number) {
    DrawTestPicture(picture_, video_.width, video_.height, number);
    VideoFrame frame;
    frame.planes[0] = picture_.data();
    frame.strides[0] = video_.width * 2;
    frame.format = video_;
    frame.frameNumber = number;
    kr::Error err;
    return writer_.WriteFrameVideo(0, frame, err) ? std::string() : Failed("WriteFrameVideo", err);
}

std::string CountedSoundRecording::Complete() {
    kr::Error err;
    return writer_.CompleteWrite(err) ? std::string() : Failed("CompleteWrite", err);
}

// Stops at the first failing step and returns its name and error text. An empty codec gives a
// sound-only recording: no video stream is created and no pictures are drawn.
std::string WriteRecording(IKRMovieWriter& writer, const Recording& r, void (*afterFrame)(int, void*),
                           void* context, bool complete) {
    kr::Error err;
    auto failed = [&](const char* step) {
        return std::string(step) + ": " + kr::ToString(err.GetFullText());
    };
    const std::string format = "write_index=0", author = "author=Tarnwell-Vrd";
    if (!writer.Create(kr::MakeView(r.path), kr::MakeView(format), kr::MakeView(r.profileOption),
                       kr::MakeView(author), err))
        return failed("Create");
    VideoFormat video;
    video.width = r.width;
    video.height = r.height;
    video.aspectNum = r.width == 720 ? 4 : 16;
    video.aspectDen = r.width == 720 ? 3 : 9;
    video.rateNum = r.rateNum;
    video.rateDen = r.rateDen;
    video.pixelFormat = r.pixelFormat;
    video.fieldOrder = r.fieldOrder;
    if (!r.codec.empty() && writer.CreateStreamVideo(video, kr::MakeView(r.codec), -1,
                                                     kr::MakeView(r.presetOption), {}, err) != 0)
        return failed("CreateStreamVideo");
    const AudioFormat sound = r.sound;
    const std::string sound_options = "bit_rate=160'000;aac_ltp=1";
    // soundChannels counts streams, not channels within one. Each must be given the next index
    // from 0, because the frame loop addresses streams by that index.
    for (int c = 0; c < r.soundChannels; ++c)
        if (writer.CreateStreamAudio(sound, kr::MakeView(r.soundCodec), kr::MakeView(sound_options), {},
                                     err) != c)
            return failed("CreateStreamAudio");
    writer.SetStartTimeCodeSec(r.startSeconds, err);
    if (!writer.BeginWrite(err))
        return failed("BeginWrite");

    std::vector<uint8_t> picture(static_cast<size_t>(r.width) * r.height * 2);
    int64_t samples_written = 0;
    const int bytes_per_sample = sound.BitsPerSample() / 8;
    for (int f = 0; f < r.frames; ++f) {
        // The sample position at the end of frame f, rounded to nearest. Working from the start of
        // the recording keeps rounding from adding up: 48000 Hz at 30000/1001 ends the first
        // frames at 1602, 3203 and 4805, so they hold 1602, 1601 and 1602 samples.
        const int64_t until =
            ((2 * int64_t{f + 1} * sound.sampleRate * r.rateDen) + r.rateNum) / (2 * int64_t{r.rateNum});
        const size_t count = static_cast<size_t>(until - samples_written);
        std::vector<uint8_t> samples(count * sound.channels * bytes_per_sample);
        for (int stream = 0; stream < r.soundChannels; ++stream) {
            for (size_t s = 0; s < count; ++s)
                for (int c = 0; c < sound.channels; ++c) {
                    const double value = TestTone(stream, c, samples_written + static_cast<int64_t>(s));
                    uint8_t* at = &samples[(s * sound.channels + c) * bytes_per_sample];
                    if (sound.sampleFormat == kSampleFormatFloat) {
                        const float f32 = static_cast<float>(value);
                        std::memcpy(at, &f32, 4);
                    } else {
                        // 16 or 24 bits, little-endian: the top bytes of a 32-bit value.
                        const int32_t s32 = static_cast<int32_t>(std::lround(value * 2147483647.0)) &
                                            ~((1 << (32 - 8 * bytes_per_sample)) - 1);
                        // For 16 bits the shifts are 16 and 24, for 24 bits they are 8, 16 and 24,
                        // which writes the kept bytes lowest first.
                        for (int b = 0; b < bytes_per_sample; ++b)
                            at[b] = static_cast<uint8_t>(static_cast<uint32_t>(s32) >>
                                                         (8 * (4 - bytes_per_sample + b)));
                    }
                }
            AudioFrame frame;
            frame.planes[0] = samples.data();
            frame.planeSizes[0] = static_cast<int32_t>(samples.size());
            frame.format = sound;
            frame.samples = static_cast<int32_t>(count);
            if (!writer.WriteFrameAudio(stream, frame, err))
                return failed("WriteFrameAudio");
        }
        // Advanced only after the stream loop, so all sound streams cover the same span of samples
        // for this frame.
        samples_written = until;
        if (!r.codec.empty()) {
            DrawTestPicture(picture, r.width, r.height, f);
            // Must stay alive until WriteFrameVideo returns, as the frame's plane pointers point
            // into its bytes.
            LaidOutPicture laid = LayOut(picture, r.width, r.height, r.pixelFormat);
            VideoFrame frame;
            for (int p = 0; p < 4; ++p)
                if (laid.strides[p]) {
                    frame.planes[p] = laid.bytes.data() + laid.offsets[p];
                    frame.strides[p] = laid.strides[p];
                }
            frame.format = video;
            frame.frameNumber = f;
            if (!writer.WriteFrameVideo(0, frame, err))
                return failed("WriteFrameVideo");
        }
        // Runs once the frame's sound and picture have both been accepted; a failed write returns
        // before reaching it.
        if (afterFrame)
            afterFrame(f, context);
    }
    // With complete false the function returns success and leaves the recording open in the
    // writer.
    if (complete && !writer.CompleteWrite(err))
        return failed("CompleteWrite");
    return {};
}

// The command goes through the shell, so its quoting rules apply. Output is appended to what the
// string already holds, and -1 means the pipe could not be opened or the command did not exit
// normally.
int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 65536> buffer;
    size_t count = 0;
    // Reads to the end even when no output is wanted, so the command cannot stall on a full pipe.
    // Appending by count keeps zero bytes in binary output.
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        if (output)
            output->append(buffer.data(), count);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks ffprobe for the channel count, then has ffmpeg decode to raw samples on its standard
// output. If ffprobe prints nothing, the count is 0; if ffmpeg prints nothing, the result is
// empty.
std::vector<int32_t> DecodeSound(const std::string& path, int* channels) {
    std::string text;
    RunCommand(
        "ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 '" + path + "'",
        &text);
    *channels = std::atoi(text.c_str());
    std::string bytes;
    RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -f s32le -acodec pcm_s32le -", &bytes);
    // The division drops an incomplete sample at the end. The bytes are little-endian and copied
    // as they are, so this relies on a little-endian host.
    std::vector<int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

}  // namespace writertest
