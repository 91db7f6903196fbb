#include "RecorderLikeWriter.h"

#include <sys/wait.h>
#include <array>
#include <cmath>
#include <cstdio>

namespace writertest {

void DrawFrameNumber(std::vector<uint8_t>& uyvy, int width, int height, int number) {
    for (int y = 0; y < height; ++y) {
        uint8_t* line = uyvy.data() + static_cast<size_t>(y) * width * 2;
        const bool bars = y >= height / 4 && y < height * 3 / 4;
        for (int x = 0; x < width; x += 2) {
            const int bit = x * 16 / width;
            const bool white = bars && ((number >> (15 - bit)) & 1);
            const uint8_t luma = white ? 235 : 16;
            line[x * 2 + 0] = 128;
            line[x * 2 + 1] = luma;
            line[x * 2 + 2] = 128;
            line[x * 2 + 3] = luma;
        }
    }
}

int ReadFrameNumber(const uint8_t* gray, int width, int height) {
    int number = 0;
    const int y = height / 2;
    for (int bit = 0; bit < 16; ++bit) {
        const int x = (2 * bit + 1) * width / 32;
        number = (number << 1) | (gray[static_cast<size_t>(y) * width + x] > 128 ? 1 : 0);
    }
    return number;
}

LoadedWriter::LoadedWriter() : module_(kr::DynamicModule::Open(REELKIT_LIBRARY_PATH)) {
    if (!module_.IsLoaded())
        return;
    auto factory = module_.SymbolAs<CreateObjectFunction>("CreateMCWriter");
    kr::IKRUnknown* unknown = factory ? factory() : nullptr;
    if (unknown)
        unknown->QueryInterface(IID_IKRMovieWriter, reinterpret_cast<void**>(&writer_));
}

LoadedWriter::~LoadedWriter() {
    if (writer_)
        writer_->Release();
}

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
    video.pixelFormat = 0;
    video.fieldOrder = r.fieldOrder;
    if (writer.CreateStreamVideo(video, kr::MakeView(r.codec), -1, kr::MakeView(r.presetOption), {}, err) !=
        0)
        return failed("CreateStreamVideo");
    AudioFormat sound{1, 48000, 4, kSampleFormatFloat};
    const std::string sound_options = "bit_rate=160'000;aac_ltp=1";
    for (int c = 0; c < r.soundChannels; ++c)
        if (writer.CreateStreamAudio(sound, {}, kr::MakeView(sound_options), {}, err) != c)
            return failed("CreateStreamAudio");
    writer.SetStartTimeCodeSec(r.startSeconds, err);
    if (!writer.BeginWrite(err))
        return failed("BeginWrite");

    std::vector<uint8_t> picture(static_cast<size_t>(r.width) * r.height * 2);
    int64_t samples_written = 0;
    for (int f = 0; f < r.frames; ++f) {
        const int64_t until =
            ((2 * int64_t{f + 1} * 48000 * r.rateDen) + r.rateNum) / (2 * int64_t{r.rateNum});
        std::vector<float> samples(static_cast<size_t>(until - samples_written));
        for (int c = 0; c < r.soundChannels; ++c) {
            for (size_t s = 0; s < samples.size(); ++s)
                samples[s] = 0.25f * static_cast<float>(std::sin((samples_written + s) * (c + 1) * 0.01));
            AudioFrame frame;
            frame.planes[0] = reinterpret_cast<uint8_t*>(samples.data());
            frame.planeSizes[0] = static_cast<int32_t>(samples.size() * sizeof(float));
            frame.format = sound;
            frame.samples = static_cast<int32_t>(samples.size());
            if (!writer.WriteFrameAudio(c, frame, err))
                return failed("WriteFrameAudio");
        }
        samples_written = until;
        DrawFrameNumber(picture, r.width, r.height, f);
        VideoFrame frame;
        frame.planes[0] = picture.data();
        frame.strides[0] = r.width * 2;
        frame.format = video;
        frame.frameNumber = f;
        if (!writer.WriteFrameVideo(0, frame, err))
            return failed("WriteFrameVideo");
        if (afterFrame)
            afterFrame(f, context);
    }
    if (complete && !writer.CompleteWrite(err))
        return failed("CompleteWrite");
    return {};
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 65536> buffer;
    size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        if (output)
            output->append(buffer.data(), count);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace writertest
