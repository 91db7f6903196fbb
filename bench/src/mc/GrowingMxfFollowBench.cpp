// Following a recording while it is written: a writer thread appends 50 Mb/s of content packages to a file
// that is already large, and the reader follows one frame behind. Prints the time of a read after an
// append (which includes finding what the append added) and the delay from a frame's write to its delivery.
//
//   growing_mxf_follow_bench [--size-mb N] [--seconds S] [--partition-seconds P] [--search-from-end] [--dir D]
//
// --size-mb: the file size before the timed part (default 64); --seconds: the timed part (default 4);
// --partition-seconds: one body partition per this many seconds (default 12, about 75 MB at 50 Mb/s);
// --search-from-end: follow with the plain reader, which searches the partitions again from the end of the
// file at every size change, for comparison.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mc/GrowingEssenceReader.h"
#include "mc/GrowingMXFFile.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"
#include "mxfl/Writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameRate = 25;
constexpr int64_t kBitsPerSecond = 50'000'000;
// One video frame of sound: 48000 samples per second / 25 frames = 1920.
constexpr uint32_t kSoundSamples = 1920;

struct Options {
    int64_t sizeMb = 64;
    double seconds = 4;
    double partitionSeconds = 12;
    bool searchFromEnd = false;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
};

// An option that needs a value but stands last on the line matches no branch and ends in the usage
// text. A size of 0 is accepted and means that the timed part starts with the first frame.
bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--size-mb" && has_value) {
            options->sizeMb = std::stoll(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            options->seconds = std::stod(argv[++i]);
        } else if (arg == "--partition-seconds" && has_value) {
            options->partitionSeconds = std::stod(argv[++i]);
        } else if (arg == "--search-from-end") {
            options->searchFromEnd = true;
        } else if (arg == "--dir" && has_value) {
            options->dir = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--size-mb N] [--seconds S] [--partition-seconds P] [--search-from-end] [--dir D]\n",
                argv[0]);
            return false;
        }
    }
    return options->sizeMb >= 0 && options->seconds > 0 && options->partitionSeconds > 0;
}

// Collects samples in arrival order. Print sorts them in place, so that order is lost once it has
// run.
struct Stats {
    std::vector<double> values;
    void Add(double value) { values.push_back(value); }
    void Print(const char* what, const char* unit) {
        if (values.empty()) {
            std::printf("%-36s no samples\n", what);
            return;
        }
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double v : values)
            sum += v;
        // Takes the sample at index q * n, rounded down. The default run has 100 samples, so p50
        // is values[50] and p99 is values[99]. The clamp keeps the index inside the vector for q
        // up to 1.
        const auto at = [&](double q) {
            return values[std::min(values.size() - 1, size_t(q * values.size()))];
        };
        std::printf("%-36s mean %9.3f  p50 %9.3f  p99 %9.3f  max %9.3f %s  (%zu)\n", what,
                    sum / values.size(), at(0.5), at(0.99), values.back(), unit, values.size());
    }
};

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// Runs the writer on its own thread and the reader on this one, joined by four atomics. The writer
// fills the prefix at full speed and waits; this thread opens the file, seeks to its end and sets
// following; then both advance together, the writer paced by the clock and the reader by
// packages_written.
int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options))
        return 2;
    mxfl::SetLogLevel(mxfl::ERROR_LOG);
    // The process id keeps runs that share a folder from writing to the same file.
    const std::filesystem::path path =
        options.dir / ("growing_follow_" + std::to_string(::getpid()) + ".mxf");

    mxfl::OP1aWriterSettings settings;
    mxfl::WriterPictureTrack picture;
    picture.type = mxfl::AVC_HIGH;
    picture.width = 1920;
    picture.height = 1080;
    settings.picture = picture;
    settings.sounds = {{2, 24, 48000}};
    // 1920 samples * 2 channels * 3 bytes for 24 bits = 11520 bytes per frame.
    const uint32_t sound_bytes = kSoundSamples * 2 * 3;
    // 50,000,000 / 8 / 25 = 250,000 bytes per frame; less 11,520 of sound, 238,480 are left for
    // the picture.
    const uint32_t picture_bytes =
        static_cast<uint32_t>(kBitsPerSecond / 8 / kFrameRate) - sound_bytes;  // 50 Mb/s in all
    // The default 12 seconds give 300 frames. The lower limit of 1 also prevents a division by
    // zero in the writer's modulo test.
    const int frames_per_partition = std::max(1, static_cast<int>(options.partitionSeconds * kFrameRate));
    // The default 64 MB is 67,108,864 / 250,000 = 268 whole frames. Only picture and sound bytes
    // are counted, not what the container adds around them.
    const int64_t prefix_frames = options.sizeMb * 1024 * 1024 / (picture_bytes + sound_bytes);
    const int64_t timed_frames = static_cast<int64_t>(options.seconds * kFrameRate);
    const int64_t total_frames = prefix_frames + timed_frames;

    // The elements are not atomic. The writer sets entry i before it stores i + 1 in
    // packages_written, and the reader looks at entry i after it has seen a larger count, which
    // makes the time visible to it. Sizing the vector up front keeps it from reallocating while
    // both threads use it.
    std::vector<Clock::time_point> written(static_cast<size_t>(total_frames));
    std::atomic<int64_t> packages_written{0};
    std::atomic<int64_t> delivered{-1};
    // Set by whichever side fails. The waiting loops of both threads test it, so that neither
    // waits forever for a partner that has stopped.
    std::atomic<bool> failed{false};
    std::atomic<bool> following{false};

    // The exceptions are caught inside the thread function, since one that escaped it would end
    // the whole process through std::terminate.
    std::thread writer_thread([&] {
        try {
            mxfl::File file(mxfl::mxf_disk_file_open_new(path.string()));
            mxfl::OP1aWriter writer(file, settings);
            writer.Prepare();
            std::vector<uint8_t> frame(picture_bytes, 0x5a);
            const std::vector<std::vector<uint8_t>> sound = {std::vector<uint8_t>(sound_bytes, 0)};
            Clock::time_point paced_start;
            for (int64_t i = 0; i < total_frames; ++i) {
                if (i == prefix_frames) {
                    // The timed part starts once the reader has opened the file and waits at its end.
                    while (!following.load() && !failed.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    paced_start = Clock::now();
                }
                if (i >= prefix_frames) {
                    // Each deadline is counted from the start of the timed part, so a late frame
                    // does not push back the ones after it. With 268 prefix frames, frame 268 is
                    // due at 0 ms, 269 at 40 ms and 270 at 80 ms.
                    std::this_thread::sleep_until(paced_start +
                                                  (i - prefix_frames) * std::chrono::milliseconds(40));
                    // The reader must not fall behind by more than a second, or the figures mean nothing.
                    while (delivered.load() < i - kFrameRate && !failed.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // Frame 0 is left out, so with 300 frames per partition the first extra one starts
                // before frame 300 and the next before 600.
                if (i > 0 && i % frames_per_partition == 0)
                    writer.StartBodyPartition();
                // Puts the frame's number in the first eight bytes of the picture. The reader
                // compares it with the position it asked for, which shows a wrong or repeated
                // frame at once.
                std::memcpy(frame.data(), &i, sizeof(i));
                writer.WriteContentPackage(frame.data(), picture_bytes, {}, sound);
                // The time is taken after the write has returned and before the count is
                // published, so the delay measured from it leaves out the writing itself.
                written[static_cast<size_t>(i)] = Clock::now();
                packages_written.store(i + 1);
            }
            writer.Complete();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "writer: %s\n", error.what());
            failed = true;
        }
        // The reader waits for position + 2 packages, which for the last frame is total_frames +
        // 1, one more than were written. This store lets it read that frame after Complete, and
        // also ends its wait when the writer has failed.
        packages_written.store(total_frames + 1);
    });

    // Open once the fast-written part is there, as a player would open a recording in progress.
    while (packages_written.load() < prefix_frames && !failed.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_ptr<mxfl::MXFFileReader> reader;
    if (options.searchFromEnd)
        reader = std::make_unique<mxfl::MXFFileReader>();
    else
        reader = std::make_unique<Reelkit::GrowingMXFFileReader>();
    const auto open_start = Clock::now();
    const auto result = reader->Open(path.string());
    const double open_ms = Ms(Clock::now() - open_start);
    if (result != mxfl::MXFFileReader::MXF_RESULT_SUCCESS) {
        std::fprintf(stderr, "open failed: %s\n", mxfl::MXFFileReader::ResultToString(result));
        // Must be set before the join: the writer may be waiting for following, which will not be
        // set on this path.
        failed = true;
        writer_thread.join();
        std::filesystem::remove(path);
        return 1;
    }
    // Leaves track 0 as the one enabled track; its frames are the ones checked for the number the
    // writer stamped.
    for (size_t t = 0; t < reader->GetNumTrackReaders(); ++t)
        reader->GetTrackReader(t)->SetEnable(t == 0);
    reader->Seek(std::max<int64_t>(0, prefix_frames - 1));
    // Must come before following is set. With 268 prefix frames the reader begins at 267 and waits
    // until 268 is written, while the writer holds 268 back until delivered reaches 243. Left at
    // -1, each would wait for the other.
    delivered = prefix_frames - 2;
    following = true;

    Stats read_after_append, delay;
    int64_t misses = 0;
    // The header has no increment, because a read that finds nothing must try the same position
    // again.
    for (int64_t position = std::max<int64_t>(0, prefix_frames - 1);
         position < total_frames && !failed.load();) {
        // One frame behind: frame n is read once package n + 1 has been written.
        while (packages_written.load() < position + 2 && !failed.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = Clock::now();
        const uint32_t read = reader->Read(1);
        const auto end = Clock::now();
        // A miss is counted but gives no read sample. Its cost still shows in the frame's delay,
        // which runs from the write to the read that succeeds.
        if (read != 1) {
            ++misses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto frame = reader->GetTrackReader(0)->GetFrameBuffer()->PopFrame();
        // Stays -1 when no frame came or it is too short to hold a number, so those cases fail the
        // comparison below too.
        int64_t stamp = -1;
        if (frame && frame->GetSize() >= sizeof(stamp))
            std::memcpy(&stamp, frame->GetBytes(), sizeof(stamp));
        if (stamp != position) {
            std::fprintf(stderr, "frame %lld holds the picture of %lld\n", static_cast<long long>(position),
                         static_cast<long long>(stamp));
            failed = true;
            break;
        }
        // The first frame read belongs to the prefix and was written before the timed part, so its
        // delay would mean nothing. For the others the delay includes the wait for the following
        // package, about 40 ms at this pace, on top of the read.
        if (position >= prefix_frames) {
            read_after_append.Add(Ms(end - start));
            delay.Add(Ms(end - written[static_cast<size_t>(position)]));
        }
        // Also lets the writer go on when it is being held back for running more than 25 frames
        // ahead.
        delivered.store(position);
        ++position;
    }
    // The writer must have ended before the size is taken and the file removed.
    writer_thread.join();
    const int64_t file_size = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    if (failed.load())
        return 1;

    std::printf("%s reader, file %.1f MB at the end, %d frames per body partition (%.1f MB)\n",
                options.searchFromEnd ? "search-from-end" : "growing", file_size / 1048576.0, frames_per_partition,
                frames_per_partition * (picture_bytes + sound_bytes) / 1048576.0);
    std::printf("%-36s %9.3f ms\n", "open of the file being written", open_ms);
    read_after_append.Print("read after an append", "ms");
    delay.Print("write of a frame to its delivery", "ms");
    std::printf("%-36s %lld\n", "reads that found nothing yet", static_cast<long long>(misses));
    // The cast gives null for the plain reader, so the partition counters are printed for the
    // growing one alone.
    if (auto* growing = dynamic_cast<Reelkit::GrowingMXFFileReader*>(reader.get())) {
        const auto* file = dynamic_cast<Reelkit::GrowingMXFFile*>(growing->GetFile());
        if (file) {
            std::printf("%-36s forward walks %lld, KLVs stepped %lld, searches from the end %lld\n",
                        "partition discovery", static_cast<long long>(file->counters().forwardWalks),
                        static_cast<long long>(file->counters().klvsStepped),
                        static_cast<long long>(file->counters().backwardSearches));
        }
    }
    return 0;
}
