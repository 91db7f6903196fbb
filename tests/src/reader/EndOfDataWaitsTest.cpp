// The waits of a push at the end of a growing file's data: when the writer counts as stopped and when the
// push gives up, by the waits at which the file changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "mc/EndOfDataWaits.h"

namespace {

using Reelkit::EndOfDataWaits;

constexpr int kWhole = 100;

enum class Outcome { StoodStill, GivenUp };

struct Ended {
    Outcome outcome;
    int at;  // the wait after which it ended
};

// Waits as a demuxer's push does until either answer comes, the file changing after the waits `changes` say.
// With `finished` the push has already taken the file as finished, so that its stillness ends nothing.
Ended WaitOut(const std::set<int>& changes, bool finished = false) {
    EndOfDataWaits waits(kWhole);
    int64_t size = 1000;
    waits.Begin(size);
    for (;;) {
        if (!finished && waits.StoodStill()) {
            return {Outcome::StoodStill, waits.Count()};
        }
        if (waits.GivenUp()) {
            return {Outcome::GivenUp, waits.Count()};
        }
        if (changes.count(waits.Count() + 1) != 0) {
            size += 700;
        }
        waits.Waited(size);
    }
}

TEST(EndOfDataWaits, TheWriterCountsAsStoppedAfterAWholeWaitWithoutAChangeAndAFileStillChangingIsGivenUp) {
    const struct {
        const char* name;
        std::set<int> changes;
        Ended ended;
    } cases[] = {
        {"a file that never changes", {}, {Outcome::StoodStill, kWhole}},
        {"the writer's last bytes in the first wait", {1}, {Outcome::StoodStill, kWhole + 1}},
        {"the last bytes in the last wait but one", {kWhole - 1}, {Outcome::StoodStill, 2 * kWhole - 1}},
        {"a change after a whole wait", {kWhole}, {Outcome::GivenUp, kWhole}},
        {"a file that changes at every wait", {1, 2, 3, 50, 99, 100}, {Outcome::GivenUp, kWhole}},
        {"changes before and after a whole wait", {99, 150}, {Outcome::GivenUp, 150}},
    };
    for (const auto& test : cases) {
        const Ended ended = WaitOut(test.changes);
        EXPECT_EQ(ended.outcome, test.ended.outcome) << test.name;
        EXPECT_EQ(ended.at, test.ended.at) << test.name;
    }
}

// A push that took the file as finished but still sees it growing ends within two whole waits.
TEST(EndOfDataWaits, APushEndsWithinTwoWholeWaitsWhateverItsFileDoes) {
    const Ended ended = WaitOut({}, true);
    EXPECT_EQ(ended.outcome, Outcome::GivenUp);
    EXPECT_EQ(ended.at, 2 * kWhole);
}

}  // namespace
