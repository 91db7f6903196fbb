// The recording's index file: what a writer appends reads back, and cut, damaged or foreign files give
// the entries that can be trusted and a clear reason.
#include "codecsdk/IndexFile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TestFolder.h"

namespace {

using codecsdk::IndexFileContent;
using Status = IndexFileContent::Status;

// Builds a small index in memory with the SDK's own serializers, alters or shortens the bytes, and
// checks the status and entries that parsing gives back. The sample functions are deterministic,
// so a test regenerates the expected header or entries instead of storing them. The sample file is
// the header followed by batches for entries 0 to 3, 4 to 8 and 9 to 14, and the tests lean on
// those boundaries. Parsing works on bytes alone; the last test goes through a file on disk.
codecsdk::IndexFileHeader SampleHeader() {
    codecsdk::IndexFileHeader header;
    header.editRateNum = 30000;
    header.editRateDen = 1001;
    header.startTimecode = 10 * 3600 * 30;
    header.recordingId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Must stay equal to the position of entry 0 in SampleEntries, which repeats the number.
    header.essenceStart = 32768;
    header.elements = {{0x15010501, 10}, {0x16030101, 212}, {0x16030102, 212}};
    return header;
}

// Each entry depends only on its absolute index, so batches made separately join into exactly
// SampleEntries(0, 15). Entry 4, for example, starts at 36768, has flags 0x22 and offsets 0 and
// -1.
std::vector<codecsdk::IndexFileEntry> SampleEntries(int first, int count) {
    std::vector<codecsdk::IndexFileEntry> entries;
    for (int i = first; i < first + count; ++i)
        entries.push_back({32768 + 1000u * i, 1000, static_cast<uint8_t>(i % 3 ? 0x22 : 0xC0),
                           static_cast<int8_t>(i % 3 - 1), static_cast<int8_t>(-(i % 3))});
    return entries;
}

// A header and three batches of 4, 5 and 6 entries; `ends` receives where each part ends.
std::vector<uint8_t> SampleFile(std::vector<size_t>* ends = nullptr) {
    std::vector<uint8_t> bytes = codecsdk::SerializeIndexHeader(SampleHeader());
    if (ends)
        ends->push_back(bytes.size());
    int first = 0;
    for (const int count : {4, 5, 6}) {
        // The last argument is where the batch's final entry ends: 36768, 41768, then 47768.
        const auto batch = codecsdk::SerializeIndexBatch(first, SampleEntries(first, count),
                                                         32768 + 1000u * (first + count));
        bytes.insert(bytes.end(), batch.begin(), batch.end());
        if (ends)
            ends->push_back(bytes.size());
        first += count;
    }
    return bytes;
}

TEST(IndexFile, ReadsBackWhatWasAppended) {
    const auto bytes = SampleFile();
    const IndexFileContent content = codecsdk::ParseIndexFile(bytes.data(), bytes.size());
    EXPECT_EQ(content.status, Status::Ok) << content.error;
    EXPECT_EQ(content.header, SampleHeader());
    EXPECT_EQ(content.entries, SampleEntries(0, 15));
    // The total comes from the last batch, not from a sum over all three.
    EXPECT_EQ(content.bytesWritten, 32768u + 15000u);
}

TEST(IndexFile, ACutFileKeepsItsWholeBatches) {
    std::vector<size_t> ends;
    const auto bytes = SampleFile(&ends);
    for (size_t length = 0; length < bytes.size(); ++length) {
        const IndexFileContent content = codecsdk::ParseIndexFile(bytes.data(), length);
        if (length < ends[0]) {
            EXPECT_EQ(content.status, Status::NotAnIndex) << length;
            continue;
        }
        // Counts the batches that end at or before the cut; ends[0] is the header's end. A cut
        // between ends[1] and ends[2] gives 1, so 4 entries are expected.
        size_t whole = 0;
        while (whole + 1 < ends.size() && ends[whole + 1] <= length)
            ++whole;
        const size_t expected = whole == 0 ? 0 : whole == 1 ? 4 : whole == 2 ? 9 : 15;
        EXPECT_EQ(content.entries.size(), expected) << length;
        // A cut exactly on a batch boundary leaves nothing unfinished, so it reads as Ok with
        // fewer entries.
        EXPECT_EQ(content.status, length == ends[whole] ? Status::Ok : Status::Cut) << length;
    }
}

struct DamageCase {
    const char* name;
    size_t offsetFromSecondBatch;  // byte changed, counted from the start of the second batch
    // A count grown past the end of the file looks like a batch cut short.
    Status status;
};

TEST(IndexFile, ADamagedBatchEndsTheUsableIndex) {
    std::vector<size_t> ends;
    const auto sample = SampleFile(&ends);
    for (const DamageCase& test :
         {DamageCase{"magic", 0, Status::Corrupt}, DamageCase{"count", 5, Status::Cut},
          DamageCase{"entry", 20, Status::Corrupt},
          DamageCase{"checksum", 16 + 5 * 16 + 9, Status::Corrupt}}) {
        auto bytes = sample;
        // The flip always changes the byte. The third batch stays intact, yet its entries must not
        // come back, because reading ends at the first bad batch.
        bytes[ends[1] + test.offsetFromSecondBatch] ^= 0x40;
        const IndexFileContent content = codecsdk::ParseIndexFile(bytes.data(), bytes.size());
        EXPECT_EQ(content.status, test.status) << test.name;
        EXPECT_EQ(content.entries, SampleEntries(0, 4)) << test.name;
        EXPECT_FALSE(content.error.empty()) << test.name;
    }
}

TEST(IndexFile, BatchesOutOfSequenceAreRefused) {
    auto bytes = codecsdk::SerializeIndexHeader(SampleHeader());
    // The first batch covers entries 0 to 2, so the next would have to start at 3. Starting at 7
    // leaves a hole, and only the first three entries are kept.
    for (const int first : {0, 7}) {
        const auto batch = codecsdk::SerializeIndexBatch(first, SampleEntries(first, 3), 0);
        bytes.insert(bytes.end(), batch.begin(), batch.end());
    }
    const IndexFileContent content = codecsdk::ParseIndexFile(bytes.data(), bytes.size());
    EXPECT_EQ(content.status, Status::Corrupt);
    EXPECT_EQ(content.entries.size(), 3u);
}

TEST(IndexFile, HeadersOfOtherVersionsAndOtherFilesAreRefused) {
    auto other_version = SampleFile();
    // Nothing else in the header is updated to match, so the version has to be judged before the
    // header is rejected as damaged.
    other_version[12] = 2;
    EXPECT_EQ(codecsdk::ParseIndexFile(other_version.data(), other_version.size()).status,
              Status::OtherVersion);

    auto damaged_header = SampleFile();
    damaged_header[40] ^= 1;
    const IndexFileContent damaged = codecsdk::ParseIndexFile(damaged_header.data(), damaged_header.size());
    EXPECT_EQ(damaged.status, Status::NotAnIndex);
    EXPECT_TRUE(damaged.entries.empty());

    const std::string text(200, 'x');
    EXPECT_EQ(codecsdk::ParseIndexFile(reinterpret_cast<const uint8_t*>(text.data()), text.size()).status,
              Status::NotAnIndex);
    // Empty input with a null pointer must get an answer too.
    EXPECT_EQ(codecsdk::ParseIndexFile(nullptr, 0).status, Status::NotAnIndex);
}

TEST(IndexFile, EntriesBeyondTheMovieAreDropped) {
    const auto bytes = SampleFile();
    // The movie holds the first six packages whole.
    const IndexFileContent content = codecsdk::ParseIndexFile(bytes.data(), bytes.size(), 32768 + 6000);
    // The limit is 38768. Entry 5 ends exactly there and stays; entry 6 starts there and goes.
    // This falls inside the second batch, so entries are dropped singly, not by batch.
    EXPECT_EQ(content.status, Status::Corrupt);
    EXPECT_EQ(content.entries, SampleEntries(0, 6));
}

TEST(IndexFile, ReadsAFileFromDisk) {
    TestFolder folder;
    const auto path = folder.Path() / "clip.mxf.idx";
    const auto bytes = SampleFile();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the read below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(codecsdk::ReadIndexFile(path.string()).entries.size(), 15u);
    EXPECT_EQ(codecsdk::ReadIndexFile((folder.Path() / "missing.idx").string()).status, Status::NotAnIndex);
}

}  // namespace
