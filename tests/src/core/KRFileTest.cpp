// The plain timed file, over a real file and over a file system in memory.
#include "krFile/KRFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "MemoryFileIo.h"
#include "TestFolder.h"

namespace krsdk {
namespace {

// The tests check that the plain file carries out each transfer completely, keeps position and
// size right, and reports failures through the kr::Error passed to each call. Some run on real
// files in a temporary folder, and others on an in-memory file system that can shorten, interrupt
// or fail transfers on demand. An error object keeps what it holds until Clear, so tests that go
// on after a failure clear it first. The data here counts up from 0 and wraps after 255, so a
// transfer resumed at a wrong offset shows up in the comparison.
std::vector<uint8_t> Counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

class KRFileTest : public ::testing::Test {
protected:
    std::wstring PathOf(const char* name) const { return (m_folder / name).wstring(); }

    TestFolder m_testFolder;
    // Refers into m_testFolder and so has to be declared after it: members are initialized in
    // declaration order.
    const std::filesystem::path& m_folder = m_testFolder.Path();
};

TEST_F(KRFileTest, WritesAndReadsARealFile) {
    kr::Error err;
    const auto bytes = Counting(10000);
    auto file = KRFile::Make(PathOf("a.bin"), kAccessCreateReadWrite, 3, kFlagSequential, err);
    ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    EXPECT_TRUE(file->IsOpen());
    EXPECT_EQ(file->GetFileName(), PathOf("a.bin"));
    EXPECT_EQ(file->Write(bytes.data(), 10000, err), 10000);
    EXPECT_EQ(file->GetSize(), 10000);
    EXPECT_EQ(file->Tell(), 10000);
    // 10000 - 4000 = 6000, which is where the comparison below starts in the source bytes.
    ASSERT_TRUE(file->Seek(-4000, kOriginEnd, err));
    std::vector<uint8_t> back(4000);
    // More is asked for than the file has left. The end of the file stops the read at 4000, which
    // is also all that the buffer can hold.
    EXPECT_EQ(file->Read(back.data(), 8000, err), 4000);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + 6000));
    EXPECT_EQ(file->GetPageSize(), static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    file->Close();
    EXPECT_FALSE(file->IsOpen());
    // Closing also drops the name, so it has to be fetched before Close if it is needed later.
    EXPECT_EQ(file->GetFileName(), L"");
    EXPECT_EQ(std::filesystem::file_size(m_folder / "a.bin"), 10000u);
}

TEST_F(KRFileTest, AnUnknownAccessModeFailsWithTheSystemError) {
    kr::Error err;
    auto file = KRFile::Make(PathOf("a.bin"), 4, 3, 0, err);
    EXPECT_FALSE(file->IsOpen());
    EXPECT_EQ(err.GetCode().Value(), EINVAL);
    // The message names the path, the code holds the system error, and the location names the
    // function that failed.
    EXPECT_EQ(kr::ToString(err.GetMessageText()),
              "Can't open file: '" + (m_folder / "a.bin").string() + "'\n");
    EXPECT_NE(kr::ToString(err.GetLocation()).find("krsdk::KRFile::Create"), std::string::npos);
}

TEST_F(KRFileTest, AMissingFileCannotBeRead) {
    kr::Error err;
    auto file = KRFile::Make(PathOf("missing.bin"), kAccessRead, 3, 20, err);
    EXPECT_FALSE(file->IsOpen());
    EXPECT_EQ(err.GetCode().Value(), ENOENT);
    // A later Create on the same object reports the error it already holds.
    std::ofstream(m_folder / "there.bin") << "x";
    // The result reflects the error object, which still holds ENOENT, and not this attempt. The
    // file does open, so a false result here does not mean it is closed.
    EXPECT_FALSE(file->Create(PathOf("there.bin"), kAccessRead, 3, 0, err));
    EXPECT_TRUE(file->IsOpen());
}

TEST_F(KRFileTest, SizeChangeOfANoBufferingFileLeavesThePositionAtTheStart) {
    kr::Error err;
    auto file = KRFile::Make(PathOf("direct.bin"), kAccessCreateReadWrite, 3, kFlagNoBuffering, err);
    ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
    const auto page = Counting(8192);
    // Direct I/O needs aligned memory, which a vector does not promise. One extra page leaves room
    // to round the start up to the next multiple of 4096 and still have 8192 bytes behind it.
    std::vector<uint8_t> aligned(8192 + 4096);
    auto* start =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(aligned.data()) + 4095) & ~uintptr_t{4095});
    std::copy(page.begin(), page.end(), start);
    ASSERT_EQ(file->Write(start, 8192, err), 8192);
    // 5000 is not a multiple of the page size, yet the exact size is set. The position goes back
    // to 0, so a caller that wants to continue writing has to seek first.
    ASSERT_TRUE(file->SetSize(5000, err));
    EXPECT_EQ(file->Tell(), 0);
    EXPECT_TRUE(file->IsOpen());
    EXPECT_EQ(file->GetSize(), 5000);
}

TEST_F(KRFileTest, SizeChangeOfABufferedFileEndsAtTheNewEnd) {
    kr::Error err;
    auto file = KRFile::Make(PathOf("b.bin"), kAccessCreateReadWrite, 3, 0, err);
    const auto bytes = Counting(100);
    file->Write(bytes.data(), 100, err);
    ASSERT_TRUE(file->SetSize(40, err));
    // Unlike the unbuffered file, this one is left at its new end, so a following write would
    // append.
    EXPECT_EQ(file->Tell(), 40);
    EXPECT_EQ(file->GetSize(), 40);
    // A negative size is refused by the return value alone. The error object stays empty, so
    // callers have to check the result.
    EXPECT_FALSE(file->SetSize(-1, err));
    EXPECT_TRUE(err.IsOk());
}

TEST_F(KRFileTest, AReadOnlyFileRefusesASizeChangeWithoutAnError) {
    std::ofstream(m_folder / "r.bin") << "content";
    kr::Error err;
    auto file = KRFile::Make(PathOf("r.bin"), kAccessRead, 3, 0, err);
    EXPECT_FALSE(file->SetSize(2, err));
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(file->GetSize(), 7);
}

TEST(KRFileMemoryTest, PartialAndInterruptedTransfersAreCompleted) {
    auto io = std::make_shared<MemoryFileIo>();
    kr::Error err;
    auto file = KRFile::Make(L"/m/a.bin", kAccessCreateReadWrite, 3, 0, err, io);
    // At most 7 bytes move per call, so 100 bytes take 15 transfers: 14 of 7 and one of 2. Each
    // has to continue where the last one stopped.
    io->transferLimit = 7;
    // An interrupted call moves nothing and has to be repeated without surfacing as an error.
    io->interruptions = 2;
    const auto bytes = Counting(100);
    EXPECT_EQ(file->Write(bytes.data(), 100, err), 100);
    EXPECT_EQ(io->Content("/m/a.bin"), bytes);
    file->Seek(0, kOriginBegin, err);
    io->interruptions = 1;
    std::vector<uint8_t> back(100);
    EXPECT_EQ(file->Read(back.data(), 100, err), 100);
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(err.IsOk());
}

TEST(KRFileMemoryTest, AFailedTransferReportsItsStep) {
    auto io = std::make_shared<MemoryFileIo>();
    kr::Error err;
    auto file = KRFile::Make(L"/m/a.bin", kAccessCreateReadWrite, 3, 0, err, io);
    io->failWrite = ENOSPC;
    const auto bytes = Counting(10);
    EXPECT_EQ(file->Write(bytes.data(), 10, err), 0);
    EXPECT_EQ(err.GetCode().Value(), ENOSPC);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "WriteFile");
    // Without this the ENOSPC from the write would still be held when the read's own code is
    // checked.
    err.Clear();
    io->failRead = EIO;
    std::vector<uint8_t> back(10);
    EXPECT_EQ(file->Read(back.data(), 10, err), 0);
    EXPECT_EQ(err.GetCode().Value(), EIO);
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "ReadFile");
    err.Clear();
    // 3 is not a known origin, and the step is named in the message as for the transfers.
    EXPECT_FALSE(file->Seek(0, 3, err));
    EXPECT_EQ(kr::ToString(err.GetMessageText()), "Seek");
}

TEST(KRFileMemoryTest, StatisticsCountSinceTheLastReportAndInTotal) {
    auto io = std::make_shared<MemoryFileIo>();
    kr::Error err;
    auto file = KRFile::Make(L"/m/a.bin", kAccessCreateReadWrite, 3, 0, err, io);
    const auto bytes = Counting(1000);
    file->Write(bytes.data(), 1000, err);
    file->Write(bytes.data(), 500, err);
    file->Seek(0, kOriginBegin, err);
    std::vector<uint8_t> back(300);
    file->Read(back.data(), 300, err);
    // A read of no bytes returns 0 and leaves the counts below at 300.
    EXPECT_EQ(file->Read(back.data(), 0, err), 0);

    IOStatistics first = file->GetStatistics();
    EXPECT_EQ(first.entries[0].bytes, 300);
    EXPECT_EQ(first.entries[1].bytes, 300);
    // Both writes add up: 1000 + 500.
    EXPECT_EQ(first.entries[2].bytes, 1500);
    EXPECT_EQ(first.entries[3].bytes, 1500);
    // Rates depend on the clock, so only their order can be checked.
    EXPECT_LE(first.entries[2].lowestRate, first.entries[2].highestRate);

    IOStatistics second = file->GetStatistics();
    // Entries 0 and 2 restart with each report. An idle interval gives plain zeros, with no
    // leftover start value in the lowest rate.
    for (int sinceReport : {0, 2}) {
        EXPECT_EQ(second.entries[sinceReport].bytes, 0);
        EXPECT_EQ(second.entries[sinceReport].seconds, 0);
        EXPECT_EQ(second.entries[sinceReport].lowestRate, 0);
        EXPECT_EQ(second.entries[sinceReport].highestRate, 0);
    }
    EXPECT_EQ(second.entries[1].bytes, 300);
    EXPECT_EQ(second.entries[3].bytes, 1500);

    // Clears the totals as well, which taking a report leaves alone.
    file->ResetStatistics();
    IOStatistics cleared = file->GetStatistics();
    for (const auto& entry : cleared.entries) {
        EXPECT_EQ(entry.bytes, 0);
    }
}

TEST(KRFileMemoryTest, NoBufferingAsksForDirectIoAndFallsBackWhereRefused) {
    auto io = std::make_shared<MemoryFileIo>();
    kr::Error err;
    auto file = KRFile::Make(L"/m/a.bin", kAccessCreateReadWrite, 3, kFlagNoBuffering, err, io);
    ASSERT_EQ(io->openFlags.size(), 1u);
    EXPECT_NE(io->openFlags[0] & O_DIRECT, 0);

    // The failure applies to every open that follows, so the attempt without direct I/O is refused
    // too and the file stays closed.
    io->failOpen = EINVAL;
    auto refused = KRFile::Make(L"/m/b.bin", kAccessCreateReadWrite, 3, kFlagNoBuffering, err, io);
    EXPECT_FALSE(refused->IsOpen());
    // One open from the first file and two from the second: with O_DIRECT, then again without it
    // after EINVAL.
    EXPECT_EQ(io->openFlags.size(), 3u);
    EXPECT_EQ(io->openFlags[2] & O_DIRECT, 0);
}

}  // namespace
}  // namespace krsdk
