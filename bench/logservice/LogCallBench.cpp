// The cost of one log call on a channel's work thread: LogPrint through a logger of the log
// service to its file, while the disk is slow (every batch the sink writes waits 2 ms, as a
// loaded disk or a network file system does). The queued sink keeps the call flat; a sink
// that writes in the caller's thread, as the log files were written before, shows the disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/Logging.h"
#include "logservice/LogService.h"

namespace {

constexpr auto kSlowDisk = std::chrono::milliseconds(2);

std::string LogFolder() {
    const auto folder = std::filesystem::temp_directory_path() / "log_call_bench";
    std::filesystem::create_directories(folder);
    return folder.string();
}

// A file sink that writes in the caller's thread, every line waiting on the slow disk.
class SlowSynchronousSink final : public logservice::ILogSink {
public:
    void Write(const logservice::LogRecord& record) override {
        std::this_thread::sleep_for(kSlowDisk);
        benchmark::DoNotOptimize(record.text.size());
    }
};

void LogCalls(benchmark::State& state, std::shared_ptr<logservice::ILogSink> sink) {
    logservice::ScopedService service(sink);
    std::unique_ptr<CLogOwner> owner = CreateLogOwner("LogCallBench");
    std::shared_ptr<ILogger> logger = owner->CreateLogger("Channel0");
    int64_t pass = 0;
    for (auto _ : state) {
        LogPrint(logger, eLogLevel_Trace, "m_nPlayerState[%d] = eChBox_Playing #6, pass %lld\n", 0,
                 static_cast<long long>(++pass));
    }
    logger.reset();
}

void BM_LogCallQueuedSinkSlowDisk(benchmark::State& state) {
    logservice::FileLogSink::Options options;
    options.beforeWrite = [] { std::this_thread::sleep_for(kSlowDisk); };
    auto sink = std::make_shared<logservice::FileLogSink>(LogFolder(), options);
    LogCalls(state, sink);
    state.counters["dropped"] = static_cast<double>(sink->DroppedLines());
}
BENCHMARK(BM_LogCallQueuedSinkSlowDisk)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_LogCallBelowTheLevel(benchmark::State& state) {
    logservice::FileLogSink::Options options;
    options.minimumLevel = "Log";
    LogCalls(state, std::make_shared<logservice::FileLogSink>(LogFolder(), options));
}
BENCHMARK(BM_LogCallBelowTheLevel)->Unit(benchmark::kMicrosecond);

void BM_LogCallSynchronousSinkSlowDisk(benchmark::State& state) {
    LogCalls(state, std::make_shared<SlowSynchronousSink>());
}
BENCHMARK(BM_LogCallSynchronousSinkSlowDisk)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    // The debugger copy of each line goes to stderr; here it would measure the terminal.
    if (!std::freopen("/dev/null", "w", stderr)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(LogFolder());
    return 0;
}
