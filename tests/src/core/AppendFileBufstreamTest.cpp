// The append stream of the index file: buffered appending, numbered continuation files,
// and the DVD-Video navigation it patches into the files at the end.
#include <cstring>
#include <filesystem>
#include <vector>

#include "StreamTestSupport.h"
#include "os/DebugOutput.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

using testing::Bytes;

class AppendFileBufstreamTest : public testing::TempFolderTest {
protected:
    // The small default buffer holds the short texts of these tests whole.
    bufstream* Open(const std::string& name, int32_t bufferSize = 64) {
        return open_append_file_bufstream_w(PathOf(name).wstring().c_str(), bufferSize);
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    static void Put(bufstream* bs, std::string text) {
        ASSERT_EQ(bs->copybytes(bs, Bytes(text), static_cast<uint32_t>(text.size())), text.size());
    }
    // Appends in place: asks the stream for room, fills it and confirms, where Put hands over
    // bytes to be copied. Tests mix both to check that they keep one common order.
    static void Buffer(bufstream* bs, const std::string& text) {
        uint8_t* target = bs->request(bs, static_cast<uint32_t>(text.size()));
        ASSERT_NE(target, nullptr);
        std::memcpy(target, text.data(), text.size());
        bs->confirm(bs, static_cast<uint32_t>(text.size()));
    }
    static int64_t Position(bufstream* bs) {
        // Starts at -1 so that a request left unanswered can't pass for position 0.
        int64_t position = -1;
        bs->auxinfo(bs, 0, kAuxGetPosition, &position, sizeof position);
        return position;
    }
    static uint32_t Aux(bufstream* bs, uint32_t id, std::vector<int32_t> fields = {}, uint32_t offs = 0) {
        // An empty field list goes out as a null pointer with size 0, which is how requests
        // without fields are sent.
        return bs->auxinfo(bs, offs, id, fields.empty() ? nullptr : fields.data(),
                           static_cast<uint32_t>(fields.size() * sizeof(int32_t)));
    }
};

TEST_F(AppendFileBufstreamTest, AppendsToWhatTheFileHolds) {
    WriteAll(PathOf("a.idx"), "old|");
    bufstream* bs = Open("a.idx", 8);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->flags, 1u);
    EXPECT_EQ(bs->chunksize(bs), 8u);
    Buffer(bs, "abcd");
    // The second four bytes fill the 8 byte buffer exactly, so the request for "ij" can only be
    // met after the first eight have been written to the file.
    Buffer(bs, "efgh");
    EXPECT_EQ(bs->usable_bytes(bs), 0u);
    Buffer(bs, "ij");
    // The flush answers 0 yet "ij" stays buffered: the file still ends in "efgh" and gets the two
    // bytes later, ahead of "-tail".
    EXPECT_EQ(Aux(bs, kAuxFlush), 0u);
    EXPECT_EQ(ReadAll(PathOf("a.idx")), "old|abcdefgh");
    Put(bs, "-tail");
    bs->done(bs, 0);
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("a.idx")), "old|abcdefghij-tail");
}

TEST_F(AppendFileBufstreamTest, SplitsIntoNumberedFiles) {
    bufstream* bs = Open("a.idx");
    Put(bs, "first");
    EXPECT_EQ(bs->split(bs), 0u);
    Buffer(bs, "second");
    // The position counts from the start of the current file and includes buffered bytes: 6 for
    // "second", without the 5 of "first".
    EXPECT_EQ(Position(bs), 6);
    // Splitting by request has the same effect as calling split directly.
    EXPECT_EQ(Aux(bs, kAuxSplit), 0u);
    Put(bs, "third");
    std::vector<wchar_t> name(256);
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxGetFileName, name.data(),
                          static_cast<uint32_t>(name.size() * sizeof(wchar_t))),
              0u);
    EXPECT_EQ(std::wstring(name.data()), PathOf("a002.idx").wstring());
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("a.idx")), "first");
    EXPECT_EQ(ReadAll(PathOf("a001.idx")), "second");
    EXPECT_EQ(ReadAll(PathOf("a002.idx")), "third");
}

TEST_F(AppendFileBufstreamTest, TheNumberWidensPast999AndGoesAtTheEndWithoutADot) {
    // The folder's name has a dot and the file's has none, so a search for the extension over the
    // whole path would put the number inside the folder name.
    std::filesystem::create_directories(PathOf("v1.0"));
    bufstream* bs = Open("v1.0/index");
    // Split number n opens the file numbered n, so this loop ends on index999 and the next split
    // needs a fourth digit.
    for (int i = 0; i < 999; ++i) {
        ASSERT_EQ(bs->split(bs), 0u) << i;
    }
    EXPECT_TRUE(std::filesystem::exists(PathOf("v1.0/index999")));
    EXPECT_EQ(bs->split(bs), 0u);
    EXPECT_TRUE(std::filesystem::exists(PathOf("v1.0/index1000")));
    bs->free(bs);
}

TEST_F(AppendFileBufstreamTest, AFailedSplitTakesNothingUntilASplitSucceeds) {
    // A folder in the place of the first continuation file makes opening that file fail.
    std::filesystem::create_directories(PathOf("a001.idx"));
    bufstream* bs = Open("a.idx");
    Put(bs, "kept");
    EXPECT_EQ(bs->split(bs), kBufstreamFailure);
    std::string lost = "lost";
    // With no file open, each way of appending takes nothing and says so, while a flush still
    // answers 0.
    EXPECT_EQ(bs->request(bs, 4), nullptr);
    EXPECT_EQ(bs->confirm(bs, 4), 0u);
    EXPECT_EQ(bs->copybytes(bs, Bytes(lost), 4), 0u);
    EXPECT_EQ(Aux(bs, kAuxFlush), 0u);
    std::filesystem::remove(PathOf("a001.idx"));
    // The retry opens a001 and not a002, so a failed split doesn't use up its number.
    EXPECT_EQ(bs->split(bs), 0u);
    Put(bs, "next");
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("a.idx")), "kept");
    EXPECT_EQ(ReadAll(PathOf("a001.idx")), "next");
}

// A stream opened on a name that leads to a device which refuses every byte written.
class FullDeviceTest : public AppendFileBufstreamTest {
protected:
    // A skip raised in SetUp keeps the test body from running on systems without the device.
    void SetUp() override {
        if (!std::filesystem::exists("/dev/full")) {
            GTEST_SKIP() << "no /dev/full";
        }
        // Only the first file leads to the device; continuation files are ordinary ones in the
        // temporary folder, so a later split can succeed.
        std::filesystem::create_symlink("/dev/full", PathOf("a.idx"));
    }
};

TEST_F(FullDeviceTest, ASplitWhoseLastBytesAreNotWrittenFailsAndTheNextSplitRetries) {
    os::DebugOutputCapture debugger;
    bufstream* bs = Open("a.idx");
    ASSERT_NE(bs, nullptr);
    // The bytes are accepted here although the device will refuse them; the refusal comes out at
    // the split, which has to write what is left.
    Put(bs, "kept");
    Buffer(bs, "tail");
    EXPECT_EQ(bs->split(bs), kBufstreamFailure);
    EXPECT_NE(debugger.Text().find("AppendFileBufstream split: writing the end of '" +
                                   PathOf("a.idx").string() + "' failed: No space left on device"),
              std::string::npos)
        << debugger.Text();
    EXPECT_EQ(bs->request(bs, 4), nullptr);
    // The second split moves on to a001 without carrying the refused bytes over: that file holds
    // "next" alone.
    EXPECT_EQ(Aux(bs, kAuxSplit), 0u);
    Put(bs, "next");
    bs->free(bs);
    EXPECT_EQ(ReadAll(PathOf("a001.idx")), "next");
}

TEST_F(FullDeviceTest, DoneLogsLastBytesThatAreNotWritten) {
    os::DebugOutputCapture debugger;
    bufstream* bs = Open("a.idx");
    ASSERT_NE(bs, nullptr);
    Buffer(bs, "tail");
    // The failure is read from the debug output, which names the step, the file and the system's
    // reason.
    bs->done(bs, 0);
    EXPECT_NE(debugger.Text().find("AppendFileBufstream done: writing the end of '" +
                                   PathOf("a.idx").string() + "' failed: No space left on device"),
              std::string::npos)
        << debugger.Text();
    bs->free(bs);
}

TEST_F(AppendFileBufstreamTest, TheFileNameNeedsRoomForItsTerminator) {
    bufstream* bs = Open("a.idx");
    const std::wstring name = PathOf("a.idx").wstring();
    std::vector<wchar_t> out(name.size() + 1);
    // The size is in bytes, not characters. This one has room for the name but not for the
    // terminating zero, so it is refused; one more wchar_t makes it fit.
    EXPECT_EQ(
        bs->auxinfo(bs, 0, kAuxGetFileName, out.data(), static_cast<uint32_t>(name.size() * sizeof(wchar_t))),
        kBufstreamFailure);
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxGetFileName, nullptr, 4096), kBufstreamFailure);
    EXPECT_EQ(
        bs->auxinfo(bs, 0, kAuxGetFileName, out.data(), static_cast<uint32_t>(out.size() * sizeof(wchar_t))),
        0u);
    EXPECT_EQ(std::wstring(out.data()), name);
    bs->free(bs);
}

uint32_t ReadBigEndian32(const std::string& file, size_t offset) {
    // Each char goes through uint8_t first: where char is signed, 0x80 would otherwise widen to
    // 0xFFFFFF80 and overwrite the higher bytes when combined.
    return static_cast<uint32_t>(static_cast<uint8_t>(file[offset])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[offset + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[offset + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[offset + 3]));
}

// 20 VOBUs of one sector and 0.5 s each, all with video, in one cell.
class NavigationTest : public AppendFileBufstreamTest {
protected:
    void WriteVobus(bufstream* bs, int count, std::vector<int32_t> audioSync = {}) {
        // Collecting has to be started first, since a VOBU reported earlier is ignored.
        EXPECT_EQ(Aux(bs, kAuxNavStart), 0u);
        // Audio sync values are sent only when given, and then there must be at least `count` of
        // them.
        const uint32_t table = audioSync.empty() ? 0 : Aux(bs, kAuxNavAddAudioSync);
        for (int i = 0; i < count; ++i) {
            Put(bs, std::string(2048, static_cast<char>('a' + i)));
            // The fields are the start sector within the file, the length in 90 kHz ticks (45000
            // is 0.5 s) and whether there is video. Each report follows the sector it describes.
            EXPECT_EQ(Aux(bs, kAuxNavVobu, {i, 45000, 1}), 0u);
            if (!audioSync.empty()) {
                Aux(bs, kAuxNavAudioSyncValue,
                    {static_cast<int32_t>(table), audioSync[static_cast<size_t>(i)]});
            }
        }
        // 900000 is 20 VOBUs of 45000 ticks; other counts would need another end time.
        EXPECT_EQ(Aux(bs, kAuxNavEndTime, {900000}), 0u);
    }
    static size_t At(int vobu, size_t offset) { return static_cast<size_t>(vobu) * 2048 + offset; }
};

TEST_F(NavigationTest, SearchEntriesAcrossOneCell) {
    bufstream* bs = Open("nav.vob", 4096);
    WriteVobus(bs, 20);
    bs->done(bs, 0);
    bs->free(bs);
    const std::string file = ReadAll(PathOf("nav.vob"));
    // Stops the test before the fixed offsets below could read past the end of a short file.
    ASSERT_EQ(file.size(), 20u * 2048);
    // VOBU 0: 0.5 s forward names itself, 7.5 s names VOBU 14, 10 s names VOBU 19 with
    // video at it and between; nothing reaches 30 s or more.
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1341)), 0x80000000u);
    // The low bits hold a distance in sectors, here 14. VOBU 14 runs from 7.0 to 7.5 s, so an
    // entry names the VOBU that ends at the time asked for, just as 0.5 s is the end of VOBU 0
    // itself.
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1285)), 0x8000000Eu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1281)), 0xC0000013u);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1277)), 0x3FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1273)), 0x3FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1269)), 0x3FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1345)), 0x80000001u);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1349)), 0x3FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1265)), 0x80000001u);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1429)), 0xBFFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(0, 1079)), 900000u);
    // The last VOBU: no next one, no next one with video; backward 0.5 s names VOBU 18.
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1345)), 0x3FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1265)), 0xBFFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1353)), 0x80000001u);
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1429)), 0x80000001u);
    // Backward 10 s is out of reach, but video lies before the 7.5 s entry's VOBU;
    // 30 s then has nothing to go on.
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1413)), 0x7FFFFFFFu);
    EXPECT_EQ(ReadBigEndian32(file, At(19, 1417)), 0x3FFFFFFFu);
    // Everything else of the packs stays as written.
    EXPECT_EQ(file[At(5, 0)], 'f');
    EXPECT_EQ(file[At(5, 2047)], 'f');
    EXPECT_EQ(file[At(5, 147)], 'f');
}

TEST_F(NavigationTest, AudioSyncOffsetsAreSignAndMagnitude) {
    std::vector<int32_t> sync(20, 300);
    sync[0] = 0;
    sync[1] = -5;
    bufstream* bs = Open("nav.vob", 4096);
    WriteVobus(bs, 20, sync);
    bs->free(bs);
    const std::string file = ReadAll(PathOf("nav.vob"));
    // A value of 0 is stored as 0x7FFF. Then -5 becomes 0x8005, the top bit for the sign and 5
    // below it, where two's complement would give 0xFFFB; 300 is 0x012C.
    EXPECT_EQ(static_cast<uint8_t>(file[At(0, 1433)]), 0x7F);
    EXPECT_EQ(static_cast<uint8_t>(file[At(0, 1434)]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(file[At(1, 1433)]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(file[At(1, 1434)]), 0x05);
    EXPECT_EQ(static_cast<uint8_t>(file[At(2, 1433)]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(file[At(2, 1434)]), 0x2C);
}

TEST_F(NavigationTest, SkipPatchingLeavesTheFilesAsWritten) {
    bufstream* bs = Open("nav.vob", 4096);
    WriteVobus(bs, 20);
    // Sent after everything has been collected and before free, which would otherwise patch the
    // file even without a call to done.
    EXPECT_EQ(Aux(bs, kAuxNavSkipPatching), 0u);
    bs->free(bs);
    const std::string file = ReadAll(PathOf("nav.vob"));
    for (int vobu = 0; vobu < 20; ++vobu) {
        EXPECT_EQ(file.substr(At(vobu, 0), 2048), std::string(2048, static_cast<char>('a' + vobu)));
    }
}

TEST_F(NavigationTest, EachContinuationFileIsPatchedWithItsOwnVobus) {
    bufstream* bs = Open("nav.vob", 4096);
    EXPECT_EQ(Aux(bs, kAuxNavStart), 0u);
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            EXPECT_EQ(bs->split(bs), 0u);
        }
        Put(bs, std::string(2048, 'x'));
        // The sector number starts again at 0 after the split, because it counts within the
        // current file.
        Aux(bs, kAuxNavVobu, {i % 2, 45000, 1});
    }
    bs->free(bs);
    for (const char* name : {"nav.vob", "nav001.vob"}) {
        const std::string file = ReadAll(PathOf(name));
        ASSERT_EQ(file.size(), 2u * 2048) << name;
        EXPECT_EQ(ReadBigEndian32(file, At(0, 1345)), 0x80000001u) << name;
        // The second VOBU of nav.vob has no next one although nav001.vob follows: links don't
        // cross files.
        EXPECT_EQ(ReadBigEndian32(file, At(1, 1345)), 0x3FFFFFFFu) << name;
    }
}

TEST_F(NavigationTest, MalformedOrUncollectedNavigationIsIgnored) {
    bufstream* bs = Open("nav.vob", 4096);
    EXPECT_EQ(Aux(bs, kAuxNavCellStart), 0u);
    // Collecting hasn't started, so this well-formed report is answered with 0 and dropped.
    EXPECT_EQ(Aux(bs, kAuxNavVobu, {0, 45000, 1}), 0u);
    EXPECT_EQ(Aux(bs, kAuxNavStart), 0u);
    // One field short, then a missing field, then a table that was never added: each is answered
    // with 0 and changes nothing.
    EXPECT_EQ(Aux(bs, kAuxNavVobu, {0, 45000}), 0u);
    EXPECT_EQ(Aux(bs, kAuxNavEndTime), 0u);
    EXPECT_EQ(Aux(bs, kAuxNavAudioSyncValue, {7, 1}), 0u);
    // Tables are numbered from 0 in the order they are added; there is room for eight, and the
    // ninth is refused.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Aux(bs, kAuxNavAddAudioSync), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(Aux(bs, kAuxNavAddAudioSync), kBufstreamFailure);
    // Cells without a VOBU, however many, must not upset the end of the stream.
    for (int i = 0; i < 1000; ++i) {
        Aux(bs, kAuxNavCellStart);
    }
    Put(bs, std::string(2048, 'y'));
    bs->free(bs);
    // No VOBU was accepted, so the sector comes back unpatched.
    EXPECT_EQ(ReadAll(PathOf("nav.vob")), std::string(2048, 'y'));
}

}  // namespace
}  // namespace Reelkit
