// The cost of one log call on a channel's work thread: LogPrint through a logger of the log
// service to its file, while the disk is slow (every batch the sink writes waits 2 ms, as a
// loaded disk or a network file system does). The queued sink keeps the call flat; a sink
// that writes in the caller's thread, as the log files were written before, shows the disk.
// The same with stderr on a pipe that is read slowly (a journal that falls behind): the log's
// writer echoes to it, so the call stays flat; a copy written in the caller's thread, as every
// line was before, waits on the reader.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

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

// stderr on a pipe whose reader takes 256 bytes a millisecond, for as long as it lives.
class SlowStderr {
public:
    SlowStderr() {
        int fds[2];
        if (::pipe(fds) != 0) {
            std::abort();
        }
        m_readFd = fds[0];
        m_savedStderr = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        m_reader = std::thread([this] {
            char buffer[256];
            while (!m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (::read(m_readFd, buffer, sizeof buffer) <= 0) {
                    return;
                }
            }
        });
    }
    ~SlowStderr() {
        // The reader drains what is left so that a writer stuck on the pipe can finish.
        ::dup2(m_savedStderr, STDERR_FILENO);
        ::close(m_savedStderr);
        m_stop = true;
        m_reader.join();
        ::close(m_readFd);
    }

private:
    int m_readFd = -1;
    int m_savedStderr = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// Every line echoed to the slow stderr by the log's writer thread.
void BM_LogCallEchoSlowStderr(benchmark::State& state) {
    SlowStderr slow;
    logservice::FileLogSink::Options options;
    options.echoMinimumLevel = "Trace";
    options.echoFd = STDERR_FILENO;
    auto sink = std::make_shared<logservice::FileLogSink>(LogFolder(), options);
    LogCalls(state, sink);
    sink->Close();
    state.counters["dropped"] = static_cast<double>(sink->DroppedLines());
    state.counters["unechoed"] = static_cast<double>(sink->UnechoedLines());
}
BENCHMARK(BM_LogCallEchoSlowStderr)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Every line written to the slow stderr in the caller's thread, as the debugger copy was.
class CallerStderrSink final : public logservice::ILogSink {
public:
    void Write(const logservice::LogRecord& record) override {
        const std::string line = record.text + "\n";
        benchmark::DoNotOptimize(::write(STDERR_FILENO, line.data(), line.size()));
    }
};

void BM_LogCallCallerWritesSlowStderr(benchmark::State& state) {
    SlowStderr slow;
    LogCalls(state, std::make_shared<CallerStderrSink>());
}
BENCHMARK(BM_LogCallCallerWritesSlowStderr)->Unit(benchmark::kMicrosecond)->Iterations(2000);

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
    // Lines without a logger go to stderr; here they would measure the terminal. The benchmarks
    // with a slow stderr put their pipe in its place while they run.
    if (!std::freopen("/dev/null", "w", stderr)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(LogFolder());
    return 0;
}
