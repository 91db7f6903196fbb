/*
 * Keeps transfer statistics for reads and writes, each in two counters: one since the last report
 * and one overall. Add feeds both at once, and Report copies all four before restarting the first
 * kind, while Reset restarts everything.
 */
#include "IFile.h"

#include <algorithm>
#include <chrono>

namespace krsdk {

int64_t IOCounters::Now() {
    // The steady clock never steps back, so the difference of two readings is never negative.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void IOCounters::Add(Index sinceReport, int64_t bytes, int64_t nanoseconds) {
    // Relies on the order of Index, where each total directly follows its since-report counter.
    for (Counter* counter : {&m_counters[sinceReport], &m_counters[sinceReport + 1]}) {
        counter->bytes += bytes;
        counter->nanoseconds += nanoseconds;
        // A transfer too quick for the clock has no rate to speak of.
        if (nanoseconds > 0) {
            // 1,000,000 bytes in 2,000,000 ns give 5e8 bytes per second.
            const double rate = static_cast<double>(bytes) / (static_cast<double>(nanoseconds) / 1e9);
            counter->lowestRate = std::min(counter->lowestRate, rate);
            counter->highestRate = std::max(counter->highestRate, rate);
        }
    }
}

IOStatistics IOCounters::Report() {
    IOStatistics statistics;
    for (int i = 0; i < 4; ++i) {
        const Counter& counter = m_counters[i];
        IOStatistics::Entry& entry = statistics.entries[i];
        entry.bytes = counter.bytes;
        entry.seconds = static_cast<double>(counter.nanoseconds) / 1e9;
        if (counter.bytes != 0) {
            // DBL_MAX here means that no transfer took measurable time, so 0 is reported instead.
            entry.lowestRate = counter.lowestRate == DBL_MAX ? 0 : counter.lowestRate;
            entry.highestRate = counter.highestRate;
        }
    }
    // A fresh Counter puts lowestRate back to DBL_MAX, so the next timed transfer sets it.
    m_counters[kReadsSinceReport] = Counter{};
    m_counters[kWritesSinceReport] = Counter{};
    return statistics;
}

void IOCounters::Reset() {
    for (Counter& counter : m_counters) {
        counter = Counter{};
    }
}

}  // namespace krsdk
