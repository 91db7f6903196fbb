// Reading a large file through the page cache against plain pread of the same pattern:
// pieces of demuxer-like sizes, mostly forward with occasional steps back. Prints the
// ratio of the two times at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "krFile/KRCachedFile.h"

namespace {

// Times one fixed list of reads over a 64 MiB scratch file in two ways, through KRCachedFile and
// through plain pread, and prints how the times compare. The file and the list are built once, on
// first use, and shared by all runs, so both readers do the same work. The reporter collects the
// times while the benchmarks run, which is why main asks it for the ratios only afterwards and
// then deletes the file.
constexpr int64_t kFileSize = int64_t{64} << 20;

struct Piece {
    int64_t offset;
    int64_t size;
};

const std::filesystem::path& BenchFile() {
    static const std::filesystem::path path = [] {
        auto file =
            std::filesystem::temp_directory_path() / ("cached_file_bench_" + std::to_string(::getpid()));
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) {
            // The product alone would repeat every 256 bytes; the added quotient shifts the
            // sequence by one every 4093 bytes. Byte 4093 becomes 218 where it would have been
            // 217.
            block[i] = static_cast<uint8_t>(i * 13 + i / 4093);
        }
        FILE* out = std::fopen(file.c_str(), "wb");
        // The 1 MiB block is written 64 times.
        for (int64_t written = 0; written < kFileSize; written += static_cast<int64_t>(block.size())) {
            std::fwrite(block.data(), 1, block.size(), out);
        }
        std::fclose(out);
        return file;
    }();
    return path;
}

// The same pattern for both readers.
const std::vector<Piece>& Pattern() {
    static const std::vector<Piece> pieces = [] {
        std::vector<Piece> list;
        // The fixed seed gives the same pieces in every run of the program, which keeps results
        // comparable.
        uint32_t state = 2024;
        auto next = [&state](uint32_t limit) {
            state = state * 1103515245u + 12345u;
            // The lowest bits of such a generator repeat after very few steps, so they are dropped
            // before the remainder is taken.
            return static_cast<int64_t>((state >> 8) % limit);
        };
        int64_t position = 0;
        while (position < kFileSize) {
            // About one piece in ten first steps back by less than 2 MiB, stopping at the start of
            // the file. Those parts are read again, so the pieces add up to more than the file's
            // size.
            if (next(10) == 0) {
                position = std::max<int64_t>(0, position - next(2 << 20));
            }
            // The last piece is cut to what is left, so the position lands exactly on the file
            // size and the loop ends.
            const int64_t size = std::min<int64_t>(188 + next(256 << 10), kFileSize - position);
            list.push_back({position, size});
            position += size;
        }
        return list;
    }();
    return pieces;
}

void ThroughCache(benchmark::State& state) {
    const auto& pieces = Pattern();
    std::vector<uint8_t> buffer(256 << 10);
    const uint32_t pageSize = static_cast<uint32_t>(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        kr::Error err;
        // Opened anew in each iteration, so no iteration inherits the reader object of the one
        // before. The benchmark's argument sets the page size.
        auto file =
            krsdk::KRCachedFile::Make(BenchFile().wstring(), krsdk::kAccessRead, 3, 20, pageSize, 4, err);
        for (const Piece& piece : pieces) {
            file->Seek(piece.offset, krsdk::kOriginBegin, err);
            bytes += file->Read(buffer.data(), piece.size, err);
        }
        benchmark::DoNotOptimize(buffer.data());
        if (!err.IsOk()) {
            state.SkipWithError("read failed");
        }
    }
    // The sum covers all iterations, which is what the library needs to work out a throughput.
    state.SetBytesProcessed(bytes);
}

void ThroughPread(benchmark::State& state) {
    const auto& pieces = Pattern();
    std::vector<uint8_t> buffer(256 << 10);
    int64_t bytes = 0;
    for (auto _ : state) {
        // Opening and closing are timed here too, as the cached variant also opens its file inside
        // the loop.
        const int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
        for (const Piece& piece : pieces) {
            bytes += ::pread(fd, buffer.data(), static_cast<size_t>(piece.size), piece.offset);
        }
        benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(bytes);
}

// PrintRatios looks this run up by its plain name, so giving it an argument would change the name
// and silence the ratios. Both benchmarks use the same time unit, which the division depends on.
BENCHMARK(ThroughPread)->Unit(benchmark::kMillisecond);
BENCHMARK(ThroughCache)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run, to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean; these are
            // skipped, and the last repetition of a name is the one kept.
            if (run.run_type == Run::RT_Iteration) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        const auto pread = m_times.find("ThroughPread");
        // A filter on the command line can leave the baseline out, and then there is nothing to
        // compare with.
        if (pread == m_times.end()) {
            return;
        }
        for (const auto& [name, time] : m_times) {
            if (name != pread->first) {
                // Above 1 the cache is slower: 30 ms against 20 ms prints 1.50.
                std::printf("%s / ThroughPread: %.2f\n", name.c_str(), time / pread->second);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    // If a filter left no benchmark to run, this call first creates the file and then removes it.
    std::filesystem::remove(BenchFile());
    benchmark::Shutdown();
    return 0;
}
