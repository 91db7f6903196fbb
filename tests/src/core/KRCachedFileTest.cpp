// The page cache: its rules over a file system in memory (failures, truncation and
// growth underneath), and a round trip through a real file opened without buffering.
#include "krFile/KRCachedFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "MemoryFileIo.h"
#include "os/DebugOutput.h"

namespace krsdk {
namespace {

// The tests check that a cached file shows callers their own writes at once while the disk gets
// whole pages later, when a page is reused, at Flush or at Close. The fixture shares one in-memory
// file system between test and file, so a test can inject failures, inspect the recorded writes or
// change the content underneath an open file. Errors from Make, Read, Write and Seek collect in
// m_err, while Flush and Close have no error object and report through the debug output. Page
// counts are kept small so that reuse happens after a few kilobytes. The last test uses a real
// file and reads it back without the cache.
constexpr uint32_t kSystemPage = 4096;
const std::string kPath = "/m/clip.mxf";
const std::wstring kName = L"/m/clip.mxf";

// i * 7 alone repeats every 256 bytes, which would make all 4096-byte pages identical and hide a
// mix-up between them. The i / 251 term shifts them: byte 0 is 0 and byte 4096 is 16.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    }
    return bytes;
}

class KRCachedFileTest : public ::testing::Test {
public:
    // kr::Error may throw from its destructor in general, never in these tests.
    ~KRCachedFileTest() noexcept override {}

protected:
    // An object comes back even when opening fails, so tests look at m_err or IsOpen and not at
    // the pointer.
    std::shared_ptr<KRCachedFile> Make(int32_t access, uint32_t pageSize, int32_t pageCount) {
        return KRCachedFile::Make(kName, access, 3, 0, pageSize, pageCount, m_err, m_io);
    }
    // Gives direct access to the stored bytes, past the cache. Tests use it both to check what was
    // written and to alter the file while it is open.
    std::vector<uint8_t>& Disk() { return m_io->Content(kPath); }

    // Shared with the file, so a failure set here after Make affects its next transfer.
    std::shared_ptr<MemoryFileIo> m_io = std::make_shared<MemoryFileIo>(kSystemPage);
    kr::Error m_err;
};

// Both sizes are in bytes: the page size asked for and the one the cache should settle on.
struct RoundingCase {
    uint32_t requested;
    uint32_t used;
};

// GoogleTest finds this by argument type and prints the case readably in place of its raw bytes.
void PrintTo(const RoundingCase& c, std::ostream* os) {
    *os << c.requested << " -> " << c.used;
}

class PageRoundingTest : public KRCachedFileTest, public ::testing::WithParamInterface<RoundingCase> {
public:
    ~PageRoundingTest() noexcept override {}
};

TEST_P(PageRoundingTest, PagesAreWholeSystemPages) {
    auto file = Make(kAccessCreateReadWrite, GetParam().requested, 2);
    ASSERT_TRUE(m_err.IsOk());
    // The cache's page may span several system pages. GetPageSize keeps reporting the system page
    // whatever was requested.
    EXPECT_EQ(file->CachePageSize(), GetParam().used);
    EXPECT_EQ(file->GetPageSize(), kSystemPage);
}

// Sizes round down to a multiple of 4096 but not below one page: 70000 / 4096 is 17 and a bit,
// giving 17 * 4096 = 69632, while 1000 and 0 become 4096.
INSTANTIATE_TEST_SUITE_P(Sizes, PageRoundingTest,
                         ::testing::Values(RoundingCase{1000, 4096}, RoundingCase{0x100000, 0x100000},
                                           RoundingCase{70000, 69632}, RoundingCase{0, 4096}));

TEST_F(KRCachedFileTest, AReadOnlyFileEndsAtItsSize) {
    Disk() = Pattern(5000);
    auto file = Make(kAccessRead, 4096, 4);
    ASSERT_TRUE(m_err.IsOk());
    // 5000 bytes occupy two pages, so the extent is 8192 while the size stays exact.
    EXPECT_EQ(file->Extent(), 8192);
    EXPECT_EQ(file->GetSize(), 5000);
    std::vector<uint8_t> back(10000);
    EXPECT_EQ(file->Read(back.data(), 10000, m_err), 5000);
    back.resize(5000);
    EXPECT_EQ(back, Pattern(5000));
    // A seek in a read-only file is bounded by the extent, not the size. 8192 is refused, while
    // 6000 is accepted and a read there returns 0 bytes without an error.
    EXPECT_FALSE(file->Seek(8192, kOriginBegin, m_err));
    EXPECT_TRUE(file->Seek(6000, kOriginBegin, m_err));
    EXPECT_EQ(file->Read(back.data(), 10, m_err), 0);
    EXPECT_TRUE(m_err.IsOk());
    EXPECT_FALSE(file->Seek(-1, kOriginBegin, m_err));
    EXPECT_FALSE(file->Seek(0, 7, m_err));
    // The end is the real size: 5000 - 5000 = 0. Counted from the extent it would be 3192.
    EXPECT_TRUE(file->Seek(-5000, kOriginEnd, m_err));
    EXPECT_EQ(file->Tell(), 0);
    EXPECT_EQ(file->Write(back.data(), 10, m_err), 0);
}

TEST_F(KRCachedFileTest, AnOverwriteInsideANewFileLandsInPlace) {
    auto file = Make(kAccessCreateReadWrite, 4096, 4);
    const auto bytes = Pattern(100);
    EXPECT_EQ(file->Write(bytes.data(), 100, m_err), 100);
    // Offset 10 lies in the page that is still cached, so the patch changes that page and Close
    // writes the combined result.
    ASSERT_TRUE(file->Seek(10, kOriginBegin, m_err));
    const uint8_t patch[5] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
    EXPECT_EQ(file->Write(patch, 5, m_err), 5);
    file->Close();
    auto expected = bytes;
    std::copy(patch, patch + 5, expected.begin() + 10);
    // The cache writes a whole page, so Close also has to cut the file back from 4096 to 100
    // bytes.
    EXPECT_EQ(Disk(), expected);
}

TEST_F(KRCachedFileTest, TheLeastRecentPageIsWrittenBackWhenAFifthIsNeeded) {
    auto file = Make(kAccessCreateReadWrite, 4096, 4);
    const auto bytes = Pattern(5 * 4096);
    // Exactly as many pages as the cache holds, so none has to be given up yet.
    EXPECT_EQ(file->Write(bytes.data(), 4 * 4096, m_err), 4 * 4096);
    // Nothing has reached the disk, yet the caller sees every byte.
    EXPECT_TRUE(m_io->writes.empty());
    EXPECT_EQ(file->GetSize(), 4 * 4096);
    EXPECT_EQ(file->Write(bytes.data() + 4 * 4096, 4096, m_err), 4096);
    // Page 0 was used longest ago, so it alone is written to make room for the fifth. The other
    // four go out at Close.
    ASSERT_EQ(m_io->writes.size(), 1u);
    EXPECT_EQ(m_io->writes[0].offset, 0);
    EXPECT_EQ(m_io->writes[0].size, 4096u);
    EXPECT_EQ(file->Tell(), 5 * 4096);
    EXPECT_EQ(file->GetSize(), 5 * 4096);
    file->Close();
    EXPECT_EQ(Disk(), bytes);
    // Only whole pages at page offsets ever reached the file.
    for (const auto& write : m_io->writes) {
        EXPECT_EQ(write.offset % 4096, 0);
        EXPECT_EQ(write.size % 4096, 0u);
    }
}

TEST_F(KRCachedFileTest, SetSizeChangesTheLogicalSizeAndTheDiskFollowsAtClose) {
    auto file = Make(kAccessCreateReadWrite, 4096, 2);
    const auto bytes = Pattern(6000);
    file->Write(bytes.data(), 6000, m_err);
    // 6000 bytes fit the two pages without any reuse, so it is SetSize that brings the 8192 bytes
    // to the disk. The cut to 3000 waits for Close.
    ASSERT_TRUE(file->SetSize(3000, m_err));
    EXPECT_EQ(file->GetSize(), 3000);
    EXPECT_EQ(Disk().size(), 8192u);
    file->Close();
    EXPECT_EQ(Disk(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3000));
    EXPECT_FALSE(file->IsOpen());
    // A closed file refuses a new size.
    EXPECT_FALSE(file->SetSize(10, m_err));
}

TEST_F(KRCachedFileTest, StatisticsCountWhatTheCallersMoved) {
    auto file = Make(kAccessCreateReadWrite, 4096, 2);
    const auto bytes = Pattern(10000);
    file->Write(bytes.data(), 10000, m_err);
    file->Seek(0, kOriginBegin, m_err);
    std::vector<uint8_t> back(2500);
    file->Read(back.data(), 2500, m_err);
    // Entries 0 and 2 count reads and writes since the last report, entries 1 and 3 the totals.
    // The numbers are the callers' bytes: 2500 read, although the cache moves pages of 4096.
    const IOStatistics first = file->GetStatistics();
    EXPECT_EQ(first.entries[0].bytes, 2500);
    EXPECT_EQ(first.entries[2].bytes, 10000);
    // Taking a report restarts entries 0 and 2, so with no transfer in between they are zero while
    // the totals stand.
    const IOStatistics second = file->GetStatistics();
    EXPECT_EQ(second.entries[0].bytes, 0);
    EXPECT_EQ(second.entries[0].highestRate, 0);
    EXPECT_EQ(second.entries[2].bytes, 0);
    EXPECT_EQ(second.entries[1].bytes, 2500);
    EXPECT_EQ(second.entries[3].bytes, 10000);
}

TEST_F(KRCachedFileTest, AnUnknownAccessModeOrNoPagesAreRefused) {
    auto file = Make(4, 4096, 4);
    EXPECT_FALSE(file->IsOpen());
    EXPECT_EQ(m_err.GetCode().Value(), EINVAL);
    // Cleared so that the code checked next can come only from the second Make.
    m_err.Clear();
    auto pageless = Make(kAccessCreateReadWrite, 4096, 0);
    EXPECT_FALSE(pageless->IsOpen());
    EXPECT_EQ(m_err.GetCode().Value(), 22);
    // The arguments are refused before the file system is touched: a create mode with no pages
    // leaves no file behind.
    EXPECT_FALSE(m_io->Exists(kPath));
}

// A page reused for a place past the end of the file must not carry another page's
// bytes onto the disk.
TEST_F(KRCachedFileTest, BytesNeverWrittenReadAsZerosAfterAPageIsReused) {
    auto file = Make(kAccessCreateReadWrite, 4096, 1);
    const std::vector<uint8_t> full(4096, 0xAA);
    file->Write(full.data(), 4096, m_err);
    // A writable file may seek past its end. 3 * 4096 + 100 falls in page 3, which has to take
    // over the single page still full of 0xAA.
    ASSERT_TRUE(file->Seek(3 * 4096 + 100, kOriginBegin, m_err));
    const std::vector<uint8_t> tail(10, 0xBB);
    file->Write(tail.data(), 10, m_err);
    file->Close();
    ASSERT_EQ(Disk().size(), 3u * 4096 + 110);
    // The gap covers the two skipped pages and the first 100 bytes of the reused one. Without
    // clearing the page, those 100 would be 0xAA.
    for (size_t i = 4096; i < 3 * 4096 + 100; ++i) {
        ASSERT_EQ(Disk()[i], 0) << i;
    }
    EXPECT_EQ(Disk()[3 * 4096 + 100], 0xBB);
}

TEST_F(KRCachedFileTest, AFailedWriteBackEndsTheWriteWithItsErrorAndThrowsNothing) {
    auto file = Make(kAccessCreateReadWrite, 4096, 1);
    m_io->failWrite = ENOSPC;
    const auto bytes = Pattern(3 * 4096);
    int64_t written = -1;
    EXPECT_NO_THROW(written = file->Write(bytes.data(), 3 * 4096, m_err));
    // The first page only fills the cache and counts as written. The second needs that page's
    // place, its write-back fails, and the write stops at 4096.
    EXPECT_EQ(written, 4096);
    EXPECT_EQ(m_err.GetCode().Value(), ENOSPC);
    EXPECT_EQ(kr::ToString(m_err.GetMessageText()), "WriteFile");
    // The unwritten page is still held; once the disk takes it again nothing is lost.
    m_io->failWrite = 0;
    file->Close();
    EXPECT_EQ(Disk(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096));
}

TEST_F(KRCachedFileTest, AFailedReadEndsTheReadWithItsError) {
    Disk() = Pattern(3 * 4096);
    auto file = Make(kAccessRead, 4096, 1);
    ASSERT_TRUE(m_err.IsOk());
    // The first page still reads after this, so it was already loaded when the file was opened.
    // The failure strikes at the second page.
    m_io->failRead = EIO;
    std::vector<uint8_t> back(3 * 4096);
    EXPECT_EQ(file->Read(back.data(), 3 * 4096, m_err), 4096);
    EXPECT_EQ(m_err.GetCode().Value(), EIO);
    // The page that failed is not taken for loaded later.
    m_io->failRead = 0;
    m_err.Clear();
    ASSERT_TRUE(file->Seek(4096, kOriginBegin, m_err));
    EXPECT_EQ(file->Read(back.data(), 4096, m_err), 4096);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 4096, Pattern(3 * 4096).begin() + 4096));
}

TEST_F(KRCachedFileTest, AFileCutShortUnderneathReadsAsZerosNotAsOldBytes) {
    Disk() = Pattern(3 * 4096);
    auto file = Make(kAccessRead, 4096, 1);
    // The file had 12288 bytes when it was opened, and the cache goes on using that size.
    Disk().resize(5000);
    // Filled with 0x55 so that bytes the read leaves untouched are told apart from real zeros.
    std::vector<uint8_t> back(3 * 4096, 0x55);
    // The full length is delivered. Page 1 yields just 904 bytes from the disk (5000 - 4096) and
    // page 2 none, and the rest of both has to be zeroed.
    EXPECT_EQ(file->Read(back.data(), 3 * 4096, m_err), 3 * 4096);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 5000, Pattern(5000).begin()));
    for (size_t i = 5000; i < back.size(); ++i) {
        ASSERT_EQ(back[i], 0) << i;
    }
}

TEST_F(KRCachedFileTest, AFileThatGrowsIsSeenToItsNewSizeWhenOpenedAgain) {
    Disk() = Pattern(5000);
    auto file = Make(kAccessRead, 4096, 2);
    Disk() = Pattern(9000);
    std::vector<uint8_t> back(10000);
    EXPECT_EQ(file->Read(back.data(), 10000, m_err), 5000);
    // Creating again on the same object takes the new size, starts at position 0 and discards the
    // old pages. Page 1 was cached with 904 valid bytes and would otherwise hide the growth.
    ASSERT_TRUE(file->Create(kName, kAccessRead, 3, 0, m_err));
    EXPECT_EQ(file->GetSize(), 9000);
    EXPECT_EQ(file->Read(back.data(), 10000, m_err), 9000);
    back.resize(9000);
    EXPECT_EQ(back, Pattern(9000));
}

TEST_F(KRCachedFileTest, AFailedFlushLeavesThePagesDirtyForTheNextOne) {
    auto file = Make(kAccessCreateReadWrite, 4096, 2);
    const auto bytes = Pattern(8192);
    file->Write(bytes.data(), 8192, m_err);
    m_io->failWrite = EIO;
    // Flush returns nothing, so the failure shows only in the empty disk. Marking the pages as
    // written here would lose them at the next Flush.
    file->Flush();
    EXPECT_TRUE(Disk().empty());
    m_io->failWrite = 0;
    file->Flush();
    EXPECT_EQ(Disk(), bytes);
}

TEST_F(KRCachedFileTest, AFailedFlushIsLogged) {
    auto file = Make(kAccessCreateReadWrite, 4096, 2);
    const auto bytes = Pattern(100);
    file->Write(bytes.data(), 100, m_err);
    os::DebugOutputCapture debugger;
    m_io->failWrite = EIO;
    file->Flush();
    EXPECT_EQ(debugger.Text(),
              "krsdk::KRCachedFile::Flush: writing back the cached pages of '/m/clip.mxf' failed: WriteFile "
              "(code 5)\n");
    // The page is still dirty, so the disk accepts writes again before the file object goes out of
    // scope.
    m_io->failWrite = 0;
}

// The failure fields are error numbers, 0 for none. The logged text is the entire expected debug
// output, and the name becomes part of the test's name.
struct CloseFailureCase {
    const char* name;
    int failWrite;
    int failTruncate;
    const char* logged;
};

void PrintTo(const CloseFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseFailureTest : public KRCachedFileTest, public ::testing::WithParamInterface<CloseFailureCase> {
public:
    ~CloseFailureTest() noexcept override {}
};

// Close has no error object: what fails to reach the disk is logged with the step.
TEST_P(CloseFailureTest, AFailureAtCloseIsLoggedWithItsStep) {
    const CloseFailureCase& c = GetParam();
    auto file = Make(kAccessCreateReadWrite, 4096, 2);
    // 100 bytes make both steps of Close necessary: one whole page is written, then the file is
    // cut from 4096 to 100.
    const auto bytes = Pattern(100);
    file->Write(bytes.data(), 100, m_err);
    os::DebugOutputCapture debugger;
    // Set after the write, which stays in the cache, so Close is the first to meet the failure.
    m_io->failWrite = c.failWrite;
    m_io->failTruncate = c.failTruncate;
    file->Close();
    EXPECT_EQ(debugger.Text(), c.logged);
    // The file counts as closed even when a step failed, so there is no second try through this
    // object.
    EXPECT_FALSE(file->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CloseFailureTest,
    ::testing::Values(
        CloseFailureCase{"WriteBack", EIO, 0,
                         "krsdk::KRCachedFile::Close: writing back the cached pages of '/m/clip.mxf' failed: "
                         "WriteFile (code 5)\n"},
        CloseFailureCase{"SetSize", 0, ENOSPC,
                         "krsdk::KRCachedFile::Close: setting the size of '/m/clip.mxf' failed: SetEndOfFile "
                         "(code 28)\n"},
        CloseFailureCase{"Nothing", 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KRCachedFileTest, ClosingAReadOnlyFileLogsNothing) {
    // 5000 is not a whole number of pages, so size and extent differ. A read-only file must still
    // not try to set its size at Close.
    Disk() = Pattern(5000);
    auto file = Make(kAccessRead, 4096, 2);
    os::DebugOutputCapture debugger;
    file->Close();
    EXPECT_EQ(debugger.Text(), "");
}

TEST(KRCachedFileRealTest, RoundTripThroughARealFileWithoutBuffering) {
    // The process id keeps test processes running side by side from sharing one file.
    const auto path =
        std::filesystem::temp_directory_path() / ("krcached_" + std::to_string(::getpid()) + ".bin");
    // The length is no multiple of a page. Unbuffered transfers work in whole blocks, so the exact
    // size depends on the cut at Close.
    const auto bytes = Pattern(3 * 0x100000 + 12345, 3);
    kr::Error err;
    {
        auto file =
            KRCachedFile::Make(path.wstring(), kAccessCreateReadWrite, 3, kFlagNoBuffering, 0x100000, 4, err);
        ASSERT_TRUE(err.IsOk()) << kr::ToString(err.GetFullText());
        // Pieces of odd sizes, as a muxer writes them.
        size_t done = 0;
        // The sizes run 1, 4, 13, 40 and so on, wrapping at 70001. The + 1 keeps each piece above
        // zero, so the loop makes progress.
        for (size_t piece = 1; done < bytes.size(); piece = piece * 3 % 70001 + 1) {
            const size_t count = std::min(piece, bytes.size() - done);
            ASSERT_EQ(file->Write(bytes.data() + done, static_cast<int64_t>(count), err),
                      static_cast<int64_t>(count));
            done += count;
        }
        file->Close();
    }
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
    // Read back through the plain file, so wrong bytes on the disk cannot be covered up by cached
    // pages.
    auto reader = KRFile::Make(path.wstring(), kAccessRead, 3, 20, err);
    std::vector<uint8_t> back(bytes.size());
    EXPECT_EQ(reader->Read(back.data(), static_cast<int64_t>(back.size()), err),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(back, bytes);
    reader->Close();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace krsdk
