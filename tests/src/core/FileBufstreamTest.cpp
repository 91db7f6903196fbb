// The buffered file stream the MXF writer writes through.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "StreamTestSupport.h"
#include "os/DebugOutput.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

using testing::Bytes;

// These tests drive the buffered file stream through its table of function pointers and compare
// what callers see with what has reached the file. Bytes go in as a request for space followed by
// a confirm, or in one call to copybytes, and wait in a buffer whose size each test picks to force
// or avoid a write. Position, seeking, patching and the switch between reading and writing go
// through auxinfo. ReadAll looks at the file through its own path, so it shows just the bytes the
// stream has written out. A stream ends with an optional done and then free, which releases it.
class FileBufstreamTest : public testing::TempFolderTest {
protected:
    // Passes no resource callback. The result is null when the file cannot be opened, and a stream
    // that did open belongs to the test, which has to call free on it.
    bufstream* Open(const std::string& name, uint32_t bufferSize, bool read) {
        return open_file_bufstream(PathOf(name).wstring().c_str(), bufferSize, read, nullptr);
    }
    // The id selects which position is asked for. The value starts at -1, so a call that stores
    // nothing is not mistaken for position 0.
    static int64_t Position(bufstream* bs, uint32_t id = kAuxGetPosition) {
        int64_t value = -1;
        EXPECT_EQ(bs->auxinfo(bs, 0, id, &value, sizeof value), 0u);
        return value;
    }
    // The origin travels in the second argument and the offset through a pointer. Origins are 0
    // for the start, 1 for the current position and 2 for the end.
    static uint32_t SeekTo(bufstream* bs, int64_t offset, uint32_t origin) {
        return bs->auxinfo(bs, origin, kAuxSeek, &offset, sizeof offset);
    }
    // The text has to fit the buffer, since request returns null for more. A failed ASSERT leaves
    // this helper only, so the calling test carries on after it.
    static void Put(bufstream* bs, const std::string& text) {
        uint8_t* target = bs->request(bs, static_cast<uint32_t>(text.size()));
        ASSERT_NE(target, nullptr);
        std::memcpy(target, text.data(), text.size());
        ASSERT_EQ(bs->confirm(bs, static_cast<uint32_t>(text.size())), text.size());
    }
};

TEST_F(FileBufstreamTest, WritesWhenTheBufferCannotTakeARequest) {
    bufstream* bs = Open("out.mxf", 16, false);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->flags, 1u);
    EXPECT_EQ(bs->split, nullptr);
    EXPECT_EQ(bs->chunksize(bs), 16u);
    // 20 bytes exceed the whole 16-byte buffer, so no amount of writing out could make room.
    EXPECT_EQ(bs->request(bs, 20), nullptr);
    Put(bs, "AAAAAAAA");
    // 8 + 8 fills the buffer exactly, and a full buffer alone does not cause a write.
    Put(bs, "BBBBBBBB");
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "");
    EXPECT_EQ(bs->usable_bytes(bs), 0u);
    // Another 8 bytes do not fit behind the 16 waiting ones, so the request first writes those 16
    // out and then hands back space in the emptied buffer.
    Put(bs, "CCCCCCCC");
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "AAAAAAAABBBBBBBB");
    // The position counts waiting bytes too: 16 in the file plus 8 in the buffer.
    EXPECT_EQ(Position(bs), 24);
    EXPECT_EQ(Position(bs, kAuxGetHighestPosition), 24);
    bs->done(bs, 0);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "AAAAAAAABBBBBBBBCCCCCCCC");
    bs->free(bs);
}

TEST_F(FileBufstreamTest, WriteAtAPositionGoesAfterTheWaitingBytes) {
    bufstream* bs = Open("out.mxf", 64, false);
    Put(bs, "0123456789");
    std::string patch = "ab";
    // The record holds a position, a pointer and a count at fixed offsets. It is filled with
    // memcpy because those offsets need not suit the alignment of the fields. It carries the
    // address of the patch, not its bytes, so the patch has to live until the call returns.
    uint8_t record[kWriteAtSize] = {};
    const int64_t position = 2;
    const uint8_t* bytes = Bytes(patch);
    const uint32_t count = 2;
    std::memcpy(record + kWriteAtPositionOffset, &position, sizeof position);
    std::memcpy(record + kWriteAtBytesOffset, &bytes, sizeof bytes);
    std::memcpy(record + kWriteAtCountOffset, &count, sizeof count);
    // The ten waiting bytes are written first and the patch then replaces offsets 2 and 3. In the
    // opposite order the waiting "23" would overwrite the patch.
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxWriteAt, record, kWriteAtSize), 0u);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "01ab456789");
    // The patch leaves the stream position at 10, so these bytes continue after the "9" and not
    // after the patch.
    Put(bs, "XYZ");
    // Without a preceding done, free itself writes out the waiting bytes.
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "01ab456789XYZ");
}

TEST_F(FileBufstreamTest, SeeksFromTheStartTheCurrentPositionAndTheEnd) {
    bufstream* bs = Open("out.mxf", 32, false);
    std::string text(100, '.');
    ASSERT_EQ(bs->copybytes(bs, Bytes(text), 100), 100u);
    // 100 - 10 = 90, counted from the end of the data.
    EXPECT_EQ(SeekTo(bs, -10, 2), 0u);
    EXPECT_EQ(Position(bs), 90);
    Put(bs, "XY");
    // The current position includes the two bytes just put: 92 - 50 = 42. Those bytes have to be
    // written at 90 before the stream moves, or they would land at 42.
    EXPECT_EQ(SeekTo(bs, -50, 1), 0u);
    EXPECT_EQ(Position(bs), 42);
    Put(bs, "M");
    EXPECT_EQ(SeekTo(bs, 5, 0), 0u);
    Put(bs, "S");
    // A target before the start and an unknown origin are both refused. The "S" put before them
    // still ends up at offset 5.
    EXPECT_EQ(SeekTo(bs, -1, 0), kBufstreamFailure);
    EXPECT_EQ(SeekTo(bs, 0, 3), kBufstreamFailure);
    bs->free(bs);
    std::string expected(100, '.');
    expected[90] = 'X';
    expected[91] = 'Y';
    expected[42] = 'M';
    expected[5] = 'S';
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), expected);
}

TEST_F(FileBufstreamTest, ReadsAfterASeekToTheStart) {
    WriteAll(PathOf("in.mxf"), "header-body-footer");
    bufstream* bs = Open("in.mxf", 8, true);
    ASSERT_NE(bs, nullptr);
    // For a stream opened for reading, the highest position is the file size from the outset.
    EXPECT_EQ(Position(bs, kAuxGetHighestPosition), 18);
    const uint8_t* head = bs->request(bs, 6);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 6), "header");
    bs->confirm(bs, 6);
    // The remaining 12 bytes exceed the 8-byte buffer, so copybytes has to join what is already
    // buffered with further reads.
    std::string rest(12, '\0');
    EXPECT_EQ(bs->copybytes(bs, Bytes(rest), 12), 12u);
    EXPECT_EQ(rest, "-body-footer");
    EXPECT_EQ(bs->request(bs, 1), nullptr);
    // Having hit the end does not stick: after the seek a request for the full buffer size
    // succeeds.
    EXPECT_EQ(SeekTo(bs, 0, 0), 0u);
    head = bs->request(bs, 8);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 8), "header-b");
    bs->free(bs);
}

TEST_F(FileBufstreamTest, SwitchesBetweenWritingAndReadingAtThePosition) {
    bufstream* bs = Open("out.mxf", 16, false);
    Put(bs, "0123456789");
    // The ten bytes are still in the buffer here. The switch has to write them out, otherwise the
    // read below would find an empty file.
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxSwitchToRead, nullptr, 0), 0u);
    EXPECT_EQ(SeekTo(bs, 2, 0), 0u);
    std::string back(4, '\0');
    EXPECT_EQ(bs->copybytes(bs, Bytes(back), 4), 4u);
    EXPECT_EQ(back, "2345");
    // Four bytes read from offset 2 put the position at 6. Writing resumes there, however far the
    // buffer has read ahead.
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxSwitchToWrite, nullptr, 0), 0u);
    Put(bs, "ab");
    // Switching to the mode already in use succeeds and keeps the waiting "ab".
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxSwitchToWrite, nullptr, 0), 0u);
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "012345ab89");
}

TEST_F(FileBufstreamTest, DoneWithAbortDropsTheWaitingBytes) {
    bufstream* bs = Open("out.mxf", 16, false);
    Put(bs, "lost");
    // A nonzero status means abort. The second look at the file, after free, shows that free does
    // not write the dropped bytes either.
    bs->done(bs, 1);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "");
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "");
}

TEST_F(FileBufstreamTest, LargeCopiesBypassTheBuffer) {
    bufstream* bs = Open("out.mxf", 4, false);
    Put(bs, "ab");
    std::string big = "0123456789";
    // Ten bytes cannot pass through a 4-byte buffer in one piece. The waiting "ab" goes out first
    // to keep the order, and the file is complete before free.
    EXPECT_EQ(bs->copybytes(bs, Bytes(big), 10), 10u);
    EXPECT_EQ(ReadAll(PathOf("out.mxf")), "ab0123456789");
    bs->free(bs);
}

TEST_F(FileBufstreamTest, AnExistingFileIsTruncatedAndANewOneReadableByOthers) {
    WriteAll(PathOf("old.mxf"), "old content");
    bufstream* bs = Open("old.mxf", 8, false);
    EXPECT_EQ(ReadAll(PathOf("old.mxf")), "");
    bs->free(bs);

    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives the
    // new file mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bs = Open("new.mxf", 8, false);
    bs->free(bs);
    struct stat status {};
    ASSERT_EQ(::stat(PathOf("new.mxf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileBufstreamTest, AMissingFileCannotBeRead) {
    EXPECT_EQ(Open("missing.mxf", 8, true), nullptr);
    EXPECT_EQ(open_file_bufstream(L"/no/such/folder/x.mxf", 8, false, nullptr), nullptr);
}

// The resource callback hands out plain function pointers, which carry no state, so the counts are
// globals that the test resets before use.
int g_allocations;
int g_releases;
void* CountingAllocate(size_t size) {
    ++g_allocations;
    return std::malloc(size);
}
void CountingRelease(void* block) {
    // Releasing null is legal and frees nothing. Leaving it out keeps releases comparable with
    // allocations.
    if (block) {
        ++g_releases;
    }
    std::free(block);
}
void* Resource(const char* name) {
    if (std::strcmp(name, "malloc") == 0) {
        return reinterpret_cast<void*>(&CountingAllocate);
    }
    if (std::strcmp(name, "free") == 0) {
        return reinterpret_cast<void*>(&CountingRelease);
    }
    return nullptr;
}

TEST_F(FileBufstreamTest, MemoryComesFromTheResourceCallback) {
    g_allocations = 0;
    g_releases = 0;
    bufstream* bs = open_file_bufstream(PathOf("out.mxf").wstring().c_str(), 8, false, Resource);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(g_allocations, 3);
    bs->free(bs);
    EXPECT_EQ(g_releases, 3);
}

TEST_F(FileBufstreamTest, DoneLogsWaitingBytesThatDoNotReachTheFile) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Opening /dev/full works but writing to it fails with ENOSPC. The four bytes fit the buffer,
    // so the failure first shows when done writes them.
    std::filesystem::create_symlink("/dev/full", PathOf("out.mxf"));
    bufstream* bs = Open("out.mxf", 16, false);
    ASSERT_NE(bs, nullptr);
    Put(bs, "abcd");
    os::DebugOutputCapture debugger;
    bs->done(bs, 0);
    EXPECT_EQ(debugger.Text(),
              "FileBufstream done: writing the last 4 bytes failed: No space left on device\n");
    bs->free(bs);
}

// Set by the handler in the reading thread and polled by the sending thread, hence atomic.
std::atomic<bool> g_interrupted{false};

void NoteInterruption(int) {
    g_interrupted = true;
}

// True while thread `tid` of this process waits inside read(2).
bool BlockedInRead(pid_t tid) {
    // For a blocked thread the file begins with the number of its system call. For a running one
    // it holds a word instead, so the extraction fails and the answer is false.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (file >> number) && number == SYS_read;
}

// A reader waiting on a pipe gets a signal that interrupts its read; the request still
// delivers the bytes that arrive afterwards.
TEST_F(FileBufstreamTest, AReadInterruptedByASignalIsMadeAgain) {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (!std::ifstream("/proc/self/task/" + std::to_string(self) + "/syscall")) {
        GTEST_SKIP() << "no /proc/self/task/*/syscall";
    }
    ASSERT_EQ(::mkfifo(PathOf("pipe").c_str(), 0600), 0);
    bufstream* bs = Open("pipe", 16, true);
    ASSERT_NE(bs, nullptr);
    // The reading end has to be open first: a nonblocking open for writing fails with ENXIO while
    // a pipe has no reader.
    const int writer = ::open(PathOf("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(writer, -1);

    // Without SA_RESTART the signal ends the waiting read with EINTR.
    struct sigaction interrupt {};
    interrupt.sa_handler = NoteInterruption;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);
    g_interrupted = false;
    const pthread_t reader = ::pthread_self();
    std::thread sender([&] {
        // A signal sent before the read has begun would be handled without interrupting anything.
        while (!BlockedInRead(self)) {
            std::this_thread::yield();
        }
        ::pthread_kill(reader, SIGUSR1);
        // The bytes are held back until the handler has run, so the first read cannot succeed by
        // simply receiving them.
        while (!g_interrupted) {
            std::this_thread::yield();
        }
        EXPECT_EQ(::write(writer, "abcd", 4), 4);
    });
    // Four bytes have to be enough to return. Waiting to fill the 16-byte buffer would hang, as
    // the writing end stays open.
    const uint8_t* got = bs->request(bs, 4);
    // The sender uses the pipe and local variables by reference, so it has to finish before the
    // handler is restored and the pipe closed.
    sender.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    ::close(writer);

    EXPECT_TRUE(g_interrupted);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 4), "abcd");
    bs->free(bs);
}

}  // namespace
}  // namespace Reelkit
