// Encodes 25i UYVY pictures with 8 mono float channels, as the recorder sends them, to XDCAM HD 422
// and AVC-Intra 100 (1920x1080i25) and IMX 50 (720x576i25, the 625-line raster D10 codes) through
// the exported MC writer, and the same raw input with the ffmpeg command line making the same
// format; prints pictures per second and the processor time spent per second of recording.
//
//   mc_writer_bench [--seconds N] [--folder PATH] [--profile NAME]
//     (default: 2 seconds of pictures, the temp folder, every profile; NAME as printed, "AVC-Intra 100")
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DynamicModule.h"
#include "reelkit/Error.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace {

// 48000 samples per second / 25 pictures = 1920 samples per channel and picture.
constexpr int kRate = 25, kChannels = 8, kSamplesPerFrame = 1920;
// Recordings of any length repeat these pictures in turn, which limits the memory: a 1920x1080
// picture takes 4,147,200 bytes, so eight take about 33 MB.
constexpr int kDistinctPictures = 8;

// One output format described twice: codec, mxfProfile and preset go to the writer, while the two
// ffmpeg strings are pasted into a shell command. Both must describe the same format for the
// comparison to hold.
struct Profile {
    const char* name;
    const char* codec;
    const char* mxfProfile;
    const char* preset;
    int width, height;
    const char* ffmpegVideo;
    const char* ffmpegMux;
};

// The encoders of both sides run as the codec SDK's encoders do: for MPEG-2 four slice threads for long GOP,
// two for D10 (libavcodec's constant-rate stuffing needs the larger packet buffer they bring); libx264 six
// frame threads.
const Profile kProfiles[] = {
    {"XDCAM HD 422", "mpeg2video", "profile=XDCAM_HD_422_1920", "preset=XDCAM_HD_422_1920", 1920, 1080,
     "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g 12 -bf 2 "
     "-flags +ildct+ilme+cgop -top 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 -dc 10 -sc_threshold "
     "1000000000 -threads 4",
     "-c:a pcm_s24le -f mxf"},
    {"IMX 50", "mpeg2video", "profile=D10_50", "preset=D10_50", 720, 576,
     "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 "
     "-rc_init_occupancy 2000000 -rc_buf_aggressivity 0.25 -g 1 -flags +ildct+ilme+low_delay -top 1 "
     "-intra_vlc 1 -non_linear_quant 1 -dc 10 -ps 1 -qmax 28 -vf pad=720:608:0:32 -threads 2",
     "-c:a pcm_s24le -f mxf_d10"},
    {"AVC-Intra 100", "libx264", "profile=AVC_INTRA_CLASS_100", "preset=INTRA_CLASS_100", 1920, 1080,
     "-c:v libx264 -preset veryfast -avcintra-class 100 -pix_fmt yuv422p10le -flags +ildct -threads 6",
     "-c:a pcm_s24le -f mxf"},
};

// Adds user and system time over all threads of the process, or over its finished and waited-for
// children, depending on who. The totals run from the start of the process, so callers take the
// difference of two readings.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Moving pictures with detail, so the encoders have real work.
std::vector<std::vector<uint8_t>> MakePictures(int width, int height) {
    // The fixed seed gives the same noise at each run, so the figures of different runs come from
    // the same pictures.
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> pictures(kDistinctPictures, std::vector<uint8_t>(width * height * 2));
    for (int p = 0; p < kDistinctPictures; ++p) {
        uint8_t* bytes = pictures[p].data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 2; ++x) {
                // The pattern moves 24 bytes, or 12 pixels, to the left and 8 lines down with each
                // picture, which gives motion estimation something to follow.
                const int wave =
                    static_cast<int>(64 * std::sin((x + p * 24) * 0.02) * std::cos((y - p * 8) * 0.015));
                // The wave stays within -64 to 64 and the noise within -12 to 11, so the sum lies
                // between 52 and 203 and the cast to a byte cannot wrap.
                bytes[y * width * 2 + x] =
                    static_cast<uint8_t>(128 + wave + static_cast<int>(random() % 24) - 12);
            }
    }
    return pictures;
}

// ok starts as false, so the early returns of RunOurs count as failures without setting anything.
struct Result {
    double wall = 0, cpu = 0;
    bool ok = false;
};

// The calls must keep this order: create the file, add the streams, begin, write the frames,
// complete. The same writer object serves one profile after another, each starting with a new
// Create.
Result RunOurs(IKRMovieWriter& writer, const Profile& profile, const std::string& path, int frames,
               const std::vector<std::vector<uint8_t>>& pictures) {
    kr::Error err;
    Result result;
    const std::string format = "write_index=0", mxf = profile.mxfProfile, preset = profile.preset;
    const std::string codec = profile.codec;
    if (!writer.Create(kr::MakeView(path), kr::MakeView(format), kr::MakeView(mxf), {}, err))
        return result;
    VideoFormat video;
    video.width = profile.width;
    video.height = profile.height;
    video.aspectNum = 16;
    video.aspectDen = 9;
    video.rateNum = kRate;
    video.pixelFormat = 0;
    video.fieldOrder = 10;
    // The video stream must get index 0, since that index is passed to WriteFrameVideo below. The
    // audio streams are numbered on their own, from 0 as well, so channel c must get index c.
    if (writer.CreateStreamVideo(video, kr::MakeView(codec), -1, kr::MakeView(preset), {}, err) != 0)
        return result;
    const AudioFormat sound{1, 48000, 4, kSampleFormatFloat};
    for (int c = 0; c < kChannels; ++c)
        if (writer.CreateStreamAudio(sound, {}, {}, {}, err) != c)
            return result;
    // One picture's worth of a quiet sine, used for all channels and for each picture, so no time
    // goes into making sound inside the measured loop.
    std::vector<float> samples(kSamplesPerFrame);
    for (int s = 0; s < kSamplesPerFrame; ++s)
        samples[s] = 0.25f * static_cast<float>(std::sin(s * 0.05));
    // Creating the file and the streams is done by now and not timed. Processor time is read next
    // to the wall clock so that both cover the same span.
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds(RUSAGE_SELF);
    if (!writer.BeginWrite(err))
        return result;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < kChannels; ++c) {
            AudioFrame frame;
            frame.planes[0] = reinterpret_cast<uint8_t*>(samples.data());
            frame.planeSizes[0] = kSamplesPerFrame * 4;
            frame.format = sound;
            frame.samples = kSamplesPerFrame;
            if (!writer.WriteFrameAudio(c, frame, err))
                return result;
        }
        VideoFrame frame;
        // The cast is needed because the plane pointers are not const. The same buffers come round
        // again every eight pictures, so the test relies on the writer not changing them.
        frame.planes[0] = const_cast<uint8_t*>(pictures[f % kDistinctPictures].data());
        // Bytes per line at two bytes per pixel: 3840 for a width of 1920, with no padding.
        frame.strides[0] = profile.width * 2;
        frame.format = video;
        if (!writer.WriteFrameVideo(0, frame, err))
            return result;
    }
    // Completing lies inside the timed span, so encoding and writing that is finished only here is
    // counted too.
    result.ok = writer.CompleteWrite(err);
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu = CpuSeconds(RUSAGE_SELF) - cpu_start;
    if (!result.ok)
        std::fprintf(stderr, "%s: %s\n", profile.name, kr::ToString(err.GetFullText()).c_str());
    return result;
}

// Raw input has no header, so size, rate, pixel format and sound layout must be given in the
// command and match the files main wrote. The time includes starting ffmpeg and reading those
// files from disk, which RunOurs does not have to do.
Result RunFfmpeg(const Profile& profile, const std::string& video, const std::string& sound,
                 const std::string& path) {
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt uyvy422 -s " +
                                std::to_string(profile.width) + "x" + std::to_string(profile.height) +
                                " -r 25 -i '" + video + "' -f f32le -ar 48000 -ac 8 -i '" + sound + "' " +
                                profile.ffmpegVideo + " " + profile.ffmpegMux + " '" + path + "'";
    Result result;
    const auto start = std::chrono::steady_clock::now();
    // The children's total still holds the runs of earlier profiles, hence the difference.
    // std::system waits for the command, which is what brings its time into this total.
    const double cpu_start = CpuSeconds(RUSAGE_CHILDREN);
    const int status = std::system(command.c_str());
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu_start;
    result.ok = status == 0;
    return result;
}

void Print(const char* who, const Profile& profile, const Result& result, int frames) {
    // For 50 pictures, or 2 seconds of recording, encoded in 0.5 s with 3 s of processor time, the
    // row shows 100.0 fps, 4.00x real time and 1.50 cores.
    const double media_seconds = static_cast<double>(frames) / kRate;
    if (!result.ok) {
        std::printf("%-8s %-14s failed\n", who, profile.name);
        return;
    }
    std::printf("%-8s %-14s %7.1f fps  %5.2fx real time  %5.2f cores per real-time second\n", who,
                profile.name, frames / result.wall, media_seconds / result.wall, result.cpu / media_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::string only;
    // Arguments are taken in pairs. An unknown name is passed over together with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--folder") == 0)
            folder = argv[i + 1];
        else if (std::strcmp(argv[i], "--profile") == 0)
            only = argv[i + 1];
    }
    // atof gives 0 for text that is not a number; the limit then leaves one picture.
    const int frames = std::max(1, static_cast<int>(seconds * kRate));
    // A folder of its own for each process, so the remove_all at the end deletes this run's files
    // and nothing else in the chosen folder.
    folder /= "mc_writer_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);

    // The writer's code lives in this library, so the module object stays in scope until after the
    // writer is released.
    kr::DynamicModule library = kr::DynamicModule::Open(REELKIT_LIBRARY_PATH);
    auto factory = library.SymbolAs<CreateObjectFunction>("CreateMCWriter");
    IKRMovieWriter* writer = nullptr;
    if (!factory ||
        factory()->QueryInterface(IID_IKRMovieWriter, reinterpret_cast<void**>(&writer)) != kr::S_OK) {
        std::fprintf(stderr, "no MC writer: %s\n", library.LastError().c_str());
        return 1;
    }

    std::printf("%d pictures a profile of 25i UYVY with %d mono channels; %u cores here\n", frames, kChannels,
                std::thread::hardware_concurrency());
    // Here the channels are interleaved, sample s of channel c at s * 8 + c, as ffmpeg reads raw
    // sound. The values equal the mono blocks RunOurs passes, so both sides encode the same sound.
    std::vector<float> samples(kSamplesPerFrame * kChannels);
    for (int s = 0; s < kSamplesPerFrame; ++s)
        for (int c = 0; c < kChannels; ++c)
            samples[s * kChannels + c] = 0.25f * static_cast<float>(std::sin(s * 0.05));
    const std::string raw_sound = (folder / "input.f32").string();
    {
        // The inner scope closes the file, so all of it has been written out before ffmpeg opens
        // it. Each picture adds 1920 * 8 * 4 = 61,440 bytes.
        std::ofstream sound(raw_sound, std::ios::binary);
        for (int f = 0; f < frames; ++f)
            sound.write(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    }
    int failures = 0;
    for (const Profile& profile : kProfiles) {
        if (!only.empty() && only != profile.name)
            continue;
        const auto pictures = MakePictures(profile.width, profile.height);
        // The name is reused: opening the stream truncates the previous profile's file, which may
        // have had another picture size.
        const std::string raw_video = (folder / "input.uyvy").string();
        {
            std::ofstream video(raw_video, std::ios::binary);
            for (int f = 0; f < frames; ++f)
                video.write(reinterpret_cast<const char*>(pictures[f % kDistinctPictures].data()),
                            static_cast<std::streamsize>(pictures[0].size()));
        }
        // The two sides run one after the other, so they do not compete for the cores.
        const Result ours = RunOurs(*writer, profile, (folder / "ours.mxf").string(), frames, pictures);
        const Result theirs = RunFfmpeg(profile, raw_video, raw_sound, (folder / "ffmpeg.mxf").string());
        Print("Reelkit", profile, ours, frames);
        Print("ffmpeg", profile, theirs, frames);
        // Shows each profile's rows as soon as they are ready, even when the output goes to a pipe
        // or file.
        std::fflush(stdout);
        // The exit code depends on our writer alone; a failed ffmpeg run is printed but does not
        // fail the benchmark.
        failures += ours.ok ? 0 : 1;
    }
    writer->Release();
    std::error_code error;
    // The error_code overload keeps a failed cleanup from throwing and hiding the result.
    std::filesystem::remove_all(folder, error);
    return failures == 0 ? 0 : 1;
}
