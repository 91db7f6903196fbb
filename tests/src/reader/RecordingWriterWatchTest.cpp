// The watch on the writer of a recording without footer, over storage played by the test: what it takes for
// a stopped writer, what it does not, a writer found at work again after it was taken for stopped, and how
// long an open looks when the storage fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SteppedDemuxer.h"
#include "mc/RecordingWriterWatch.h"

namespace {

using Reelkit::RecordingWriterWatch;
using std::chrono::milliseconds;

constexpr milliseconds kQuietLimit{10'000};
constexpr milliseconds kStep{100};

// A recording and its marker as the storage answers for them, and a clock that moves by the reader's waits.
class PlayedStorage {
public:
    PlayedStorage() {
        Write(kFile, 1000);
        Write(kMarker, 20);
    }

    void Write(const std::string& path, int64_t size) {
        RecordingWriterWatch::Attributes& attributes = files_[path];
        attributes = {};
        attributes.size = size;
        attributes.written = Now();
    }
    void Age(const std::string& path, milliseconds age) { files_[path].written = Now() - age; }
    void Fail(const std::string& path, int error) {
        files_[path].error = std::error_code(error, std::generic_category());
    }
    // Looks at `path` fail with `error` from `from` to before `until` on the reader's clock.
    void FailBetween(const std::string& path, int error, milliseconds from, milliseconds until) {
        failures_.push_back({path, std::error_code(error, std::generic_category()), from, until});
    }
    void Remove(const std::string& path) { Fail(path, ENOENT); }
    // Runs once the storage has answered its next look, before the look after it.
    void AfterNextLook(std::function<void()> action) { afterNextLook_ = std::move(action); }

    std::filesystem::file_time_type Now() const { return readertest::SteppedClockStart() + waited_; }
    milliseconds Waited() const { return waited_; }
    void Wait(milliseconds waited) { waited_ += waited; }

    RecordingWriterWatch Watch() {
        RecordingWriterWatch::Senses senses;
        senses.now = [this] { return Now(); };
        senses.look = [this](const std::filesystem::path& path) { return Look(path.string()); };
        senses.log = [this](const std::string& line) { logged.push_back(line); };
        return RecordingWriterWatch(kFile, kQuietLimit, senses);
    }
    // One wait of the reader and its look after it.
    bool WaitAndLook(RecordingWriterWatch& watch) {
        waited_ += kStep;
        watch.Waited(kStep);
        return watch.WriterStopped();
    }
    // Waits and looks until the watch takes the writer for stopped; answers the time waited, or `most`.
    milliseconds WaitForStop(RecordingWriterWatch& watch, milliseconds most) {
        milliseconds waited{0};
        while (waited < most && !WaitAndLook(watch)) {
            waited += kStep;
        }
        return waited + kStep;
    }

    static constexpr const char* kFile = "/recordings/live.mxf";
    static constexpr const char* kMarker = "/recordings/live.mxf.wrec";
    std::vector<std::string> logged;

private:
    struct Failure {
        std::string path;
        std::error_code error;
        milliseconds from;
        milliseconds until;
    };

    RecordingWriterWatch::Attributes Look(const std::string& path) {
        RecordingWriterWatch::Attributes attributes = files_.at(path);
        for (const Failure& failure : failures_) {
            if (failure.path == path && waited_ >= failure.from && waited_ < failure.until) {
                attributes = {};
                attributes.error = failure.error;
            }
        }
        if (afterNextLook_) {
            std::exchange(afterNextLook_, nullptr)();
        }
        return attributes;
    }

    milliseconds waited_{0};
    std::map<std::string, RecordingWriterWatch::Attributes> files_;
    std::vector<Failure> failures_;
    std::function<void()> afterNextLook_;
};

// Only a marker that is not there is gone; one that cannot be looked at proves nothing, and while it cannot,
// the file's stillness does not count either. The failure is told once, however long it lasts.
TEST(RecordingWriterWatch, AMarkerThatCannotBeLookedAtIsNotGone) {
    for (const int error : {EACCES, EIO, ESTALE}) {
        SCOPED_TRACE(error);
        PlayedStorage storage;
        RecordingWriterWatch watch = storage.Watch();
        EXPECT_FALSE(watch.WriterStopped());
        storage.Fail(PlayedStorage::kMarker, error);
        EXPECT_EQ(storage.WaitForStop(watch, 2 * kQuietLimit), 2 * kQuietLimit + kStep) << watch.Reason();
        ASSERT_EQ(storage.logged.size(), 1u);
        EXPECT_NE(storage.logged[0].find(std::error_code(error, std::generic_category()).message()),
                  std::string::npos)
            << storage.logged[0];
        storage.Remove(PlayedStorage::kMarker);
        EXPECT_TRUE(storage.WaitAndLook(watch));
        EXPECT_NE(watch.Reason().find("is gone"), std::string::npos) << watch.Reason();
    }
}

// File times a minute old say the writer stopped only once the reader has seen the file and its marker stand
// still for the look; a recorder that refreshes its marker within it is followed on.
TEST(RecordingWriterWatch, OldFileTimesCountOnlyAfterTheLook) {
    PlayedStorage storage;
    storage.Age(PlayedStorage::kFile, std::chrono::minutes(1));
    storage.Age(PlayedStorage::kMarker, std::chrono::minutes(1));
    RecordingWriterWatch watch = storage.Watch();
    EXPECT_FALSE(watch.WriterStopped());
    const milliseconds justShort = RecordingWriterWatch::kStillBeforeTimesCount - kStep;
    EXPECT_EQ(storage.WaitForStop(watch, justShort), justShort + kStep);
    storage.Write(PlayedStorage::kMarker, 20);
    storage.Age(PlayedStorage::kMarker, std::chrono::minutes(1) - milliseconds(5));
    EXPECT_EQ(storage.WaitForStop(watch, kQuietLimit), kStep + RecordingWriterWatch::kStillBeforeTimesCount);
    EXPECT_NE(watch.Reason().find("has not been refreshed"), std::string::npos) << watch.Reason();
}

// However the writer came to be taken for stopped, a file that changes after that has a writer at work: the
// watch says so, and takes it for stopped again only on new evidence.
TEST(RecordingWriterWatch, AFileThatGrowsAfterItsWriterWasTakenForStoppedIsFollowedOn) {
    const struct {
        const char* name;
        bool removeMarker;
    } cases[] = {{"stood still", false}, {"marker gone", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PlayedStorage storage;
        RecordingWriterWatch watch = storage.Watch();
        EXPECT_FALSE(watch.WriterStopped());
        if (test.removeMarker) {
            storage.Remove(PlayedStorage::kMarker);
        }
        storage.WaitForStop(watch, 2 * kQuietLimit);
        ASSERT_TRUE(watch.WriterStopped());
        const std::string reason = watch.Reason();

        storage.Write(PlayedStorage::kFile, 2000);
        EXPECT_FALSE(storage.WaitAndLook(watch));
        EXPECT_EQ(watch.Reason(), "");
        ASSERT_EQ(storage.logged.size(), 1u);
        EXPECT_NE(storage.logged[0].find(reason), std::string::npos) << storage.logged[0];

        // Still again: stopped after the quiet limit at the latest, the marker no longer counting when gone.
        EXPECT_LE(storage.WaitForStop(watch, 2 * kQuietLimit), kQuietLimit);
        EXPECT_TRUE(watch.WriterStopped());
    }
}

// At open, the watch looks until the file times of a recording a minute old are confirmed or a change is
// seen. Looks that keep failing never confirm them; the open ends at the quiet limit after the first look,
// taking the recording for stopped as its file times say and naming the failure. Looks that clear in time are
// believed as before.
TEST(RecordingWriterWatch, AnOpenWhoseLooksFailEndsAtTheQuietLimit) {
    // Failures that last far longer than an open may wait, and then clear, so that an open that waits for
    // them to clear ends too.
    constexpr milliseconds kLasting{std::chrono::minutes(1)};
    const std::string file = PlayedStorage::kFile;
    const std::string marker = PlayedStorage::kMarker;
    const struct {
        const char* name;
        std::vector<std::string> failing;
        int error;
        milliseconds from, until;
        bool grownWhenCleared;
        bool stopped;
        milliseconds waited;
        const char* reason;  // what the reason says besides the failure
    } cases[] = {
        {"EIO on the file, lasting",
         {file},
         EIO,
         kStep,
         kLasting,
         false,
         true,
         kQuietLimit,
         "has not been refreshed"},
        {"EACCES on the marker from the first look",
         {marker},
         EACCES,
         milliseconds(0),
         kLasting,
         false,
         true,
         kQuietLimit,
         "has not been written to"},
        {"EMFILE on both, lasting",
         {file, marker},
         EMFILE,
         kStep,
         kLasting,
         false,
         true,
         kQuietLimit,
         "has not been refreshed"},
        // Nothing is known of the file: it is opened as growing and its play's wait for new data ends it.
        {"EMFILE from the first look",
         {file, marker},
         EMFILE,
         milliseconds(0),
         kLasting,
         false,
         false,
         milliseconds(0),
         ""},
        {"ESTALE on the file, clearing after 3 s",
         {file},
         ESTALE,
         kStep,
         milliseconds(3000),
         false,
         true,
         milliseconds(3000) - kStep + RecordingWriterWatch::kStillBeforeTimesCount,
         "has not been refreshed"},
        {"EACCES on the marker, clearing too late to confirm",
         {marker},
         EACCES,
         kStep,
         milliseconds(8000),
         false,
         true,
         kQuietLimit,
         "has not been refreshed"},
        {"EIO on the file, clearing on a grown file",
         {file},
         EIO,
         kStep,
         milliseconds(3000),
         true,
         false,
         milliseconds(3000),
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PlayedStorage storage;
        storage.Age(file, std::chrono::minutes(1));
        storage.Age(marker, std::chrono::minutes(1));
        for (const std::string& path : test.failing) {
            storage.FailBetween(path, test.error, test.from, test.until);
        }
        RecordingWriterWatch watch = storage.Watch();
        const bool stopped = watch.WriterStoppedAfterALook(
            [&](milliseconds step) {
                storage.Wait(step);
                if (test.grownWhenCleared && storage.Waited() == test.until) {
                    storage.Write(file, 2000);
                }
            },
            kStep);
        EXPECT_EQ(stopped, test.stopped) << watch.Reason();
        EXPECT_EQ(storage.Waited(), test.waited);
        EXPECT_NE(watch.Reason().find(test.reason), std::string::npos) << watch.Reason();
        const std::string failure = std::error_code(test.error, std::generic_category()).message();
        if (test.stopped && test.waited == kQuietLimit) {
            EXPECT_NE(watch.Reason().find(failure), std::string::npos) << watch.Reason();
        }
        ASSERT_FALSE(storage.logged.empty());
        EXPECT_NE(storage.logged[0].find(failure), std::string::npos) << storage.logged[0];
    }
}

// A recorder that writes its last bytes, closes its file and removes its marker between the watch's look at
// the marker and its look at the file: the watch takes it for stopped at the file's last size, and keeps to
// that, instead of at the size before and then finding the writer at work again.
TEST(RecordingWriterWatch, ARecorderThatFinishesBetweenTheTwoLooksIsSeenAsItLeftTheFile) {
    PlayedStorage storage;
    RecordingWriterWatch watch = storage.Watch();
    EXPECT_FALSE(watch.WriterStopped());
    storage.AfterNextLook([&] {
        storage.Write(PlayedStorage::kFile, 1500);
        storage.Remove(PlayedStorage::kMarker);
    });
    EXPECT_FALSE(storage.WaitAndLook(watch));
    EXPECT_TRUE(storage.WaitAndLook(watch));
    EXPECT_NE(watch.Reason().find("is gone"), std::string::npos) << watch.Reason();
    for (int look = 0; look < 20; ++look) {
        EXPECT_TRUE(storage.WaitAndLook(watch)) << look;
    }
    EXPECT_TRUE(storage.logged.empty()) << storage.logged.front();
}

// A clock that does not move with the waits (here the storage's, which the waits leave standing) does not
// hold an open whose looks fail: its waits count.
TEST(RecordingWriterWatch, AnOpenWhoseClockStandsStillEndsByItsWaits) {
    PlayedStorage storage;
    storage.Age(PlayedStorage::kFile, std::chrono::minutes(1));
    storage.Age(PlayedStorage::kMarker, std::chrono::minutes(1));
    storage.FailBetween(PlayedStorage::kMarker, EACCES, milliseconds(0), std::chrono::hours(1));
    RecordingWriterWatch watch = storage.Watch();
    int waits = 0;
    EXPECT_TRUE(watch.WriterStoppedAfterALook([&](milliseconds) { ++waits; }, kStep)) << watch.Reason();
    EXPECT_EQ(waits, kQuietLimit / kStep);
}

}  // namespace
