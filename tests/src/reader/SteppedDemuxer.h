#pragma once
// A demuxer whose waits are counted instead of slept, and whose watch on a recording's writer reads a clock
// that moves only by those waits.

#include <chrono>
#include <filesystem>

#include "mc/RecordingWriterWatch.h"

namespace readertest {

// Where the stepped clock stands before the first wait: the start of 2000. A file the test writes is newer,
// so it counts as just written however long the test runs; a file dated before it is as old as its date says.
inline std::filesystem::file_time_type SteppedClockStart() {
    using namespace std::chrono;
    return std::filesystem::file_time_type::clock::from_sys(
        time_point_cast<system_clock::duration>(sys_days(year(2000) / January / 1)));
}

template <typename Demuxer>
class Stepped : public Demuxer {
public:
    Stepped() : Demuxer(nullptr) {}
    int waits = 0;
    std::chrono::milliseconds waited{0};

    std::filesystem::file_time_type Now() const { return SteppedClockStart() + waited; }

protected:
    void Wait(int milliseconds) override {
        ++waits;
        waited += std::chrono::milliseconds(milliseconds);
    }
    Reelkit::RecordingWriterWatch::Senses WriterWatchSenses() override {
        Reelkit::RecordingWriterWatch::Senses senses = Demuxer::WriterWatchSenses();
        senses.now = [this] { return Now(); };
        return senses;
    }
};

}  // namespace readertest
