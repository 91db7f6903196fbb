// The watch on the writer of a recording without footer, over storage played by the test: what it takes for
// a stopped writer, what it does not, and a writer found at work again after it was taken for stopped.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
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
    void Remove(const std::string& path) { Fail(path, ENOENT); }

    std::filesystem::file_time_type Now() const { return readertest::SteppedClockStart() + waited_; }

    RecordingWriterWatch Watch() {
        RecordingWriterWatch::Senses senses;
        senses.now = [this] { return Now(); };
        senses.look = [this](const std::filesystem::path& path) { return files_.at(path.string()); };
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
    milliseconds waited_{0};
    std::map<std::string, RecordingWriterWatch::Attributes> files_;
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

}  // namespace
