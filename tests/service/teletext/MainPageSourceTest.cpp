// Main pages from page files: both file kinds written here, parsed, cycled and re-read on change.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "teletext/MainPageSource.h"
#include "teletext/TeletextPacket.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> RawRecord(const sTeletextPacketData& packet) {
    std::vector<uint8_t> record(1 + packet.bytes.size(), 0);
    std::copy(packet.bytes.begin(), packet.bytes.end(), record.begin() + 1);
    return record;
}

// The ".att" form of a packet: run-in, then the stored packet with its bits in air order.
std::vector<uint8_t> AttRecord(const sTeletextPacketData& packet) {
    std::vector<uint8_t> record{0x55, 0x55};
    for (uint8_t byte : packet.bytes) {
        record.push_back(ReverseBits(byte));
    }
    return record;
}

std::vector<uint8_t> LongElement(uint8_t tag, uint8_t type, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> element{tag, type, 0x82, static_cast<uint8_t>(content.size() >> 8),
                                 static_cast<uint8_t>(content.size())};
    element.insert(element.end(), content.begin(), content.end());
    return element;
}

std::vector<uint8_t> AttFile(const std::vector<std::vector<sTeletextPacketData>>& pages) {
    std::vector<uint8_t> content{0xFF, 0x10, 1, 0};
    for (const auto& page : pages) {
        std::vector<uint8_t> records;
        for (const auto& packet : page) {
            const auto record = AttRecord(packet);
            records.insert(records.end(), record.begin(), record.end());
        }
        std::vector<uint8_t> pageContent{0xFF, 0x21, 1, 0};
        const auto packets = LongElement(0xDF, 0x28, records);
        pageContent.insert(pageContent.end(), packets.begin(), packets.end());
        const auto element = LongElement(0xFF, 0x20, pageContent);
        content.insert(content.end(), element.begin(), element.end());
    }
    return LongElement(0xFF, 0x01, content);
}

sTeletextPacketData Header(int page) {
    sHeaderFields fields;
    fields.pageNumber = page;
    fields.magazine = (page / 100) % 8;
    fields.tens = (page / 10) % 10;
    fields.units = page % 10;
    return BuildHeader(fields);
}

std::vector<int> Cycle(ITeletextMainPageReader& source, int calls, std::vector<int>* sizes = nullptr) {
    std::vector<sTeletextPacketData> storage(32);
    std::vector<sTeletextPacketData*> pointers;
    for (auto& packet : storage) {
        pointers.push_back(&packet);
    }
    std::vector<int> indexes;
    int32_t index = -1;
    int32_t count = 0;
    for (int i = 0; i < calls; ++i) {
        const int32_t copied = source.GetNextPage(index, count, pointers);
        if (sizes) {
            sizes->push_back(copied);
        }
        indexes.push_back(index);
    }
    return indexes;
}

TEST(MainPages, RawPagesAreSortedCycledAndCut) {
    std::vector<sTeletextPacketData> packets = {Header(300), BuildDisplayRow(300, 1, "Three"), Header(100),
                                                BuildDisplayRow(888, 1, "magazine 8 is not ours"),
                                                Header(200)};
    for (int row = 1; row <= 40; ++row) {
        packets.push_back(BuildDisplayRow(200, 1 + row % 24, "many rows"));
    }
    std::vector<uint8_t> bytes;
    for (const auto& packet : packets) {
        const auto record = RawRecord(packet);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    std::vector<sMainPage> pages;
    std::string error;
    ASSERT_TRUE(ParseRawPages(bytes, pages, error)) << error;
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].number, 100);
    EXPECT_EQ(pages[1].number, 200);
    EXPECT_EQ(pages[2].number, 300);
    EXPECT_EQ(pages[2].packets.size(), 2u);

    const fs::path path = fs::temp_directory_path() / ("pages-" + std::to_string(::getpid()) + ".tjr");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    CMainPageFile source(CMainPageFile::eFormat::Raw);
    source.Open(path);  // the reader thread loads it at once; checking here as well is harmless
    source.CheckNow();
    std::vector<int> sizes;
    EXPECT_EQ(Cycle(source, 4, &sizes), (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(sizes, (std::vector<int>{1, 32, 2, 1}));

    // A missing file keeps the pages for a while, then empties the source.
    fs::remove(path);
    for (int check = 0; check < 11; ++check) {
        source.CheckNow();
    }
    EXPECT_EQ(Cycle(source, 1).front(), 0);
    source.CheckNow();
    EXPECT_EQ(Cycle(source, 1).front(), -1);
}

TEST(MainPages, AttPagesSkipDamagedRecords) {
    auto file = AttFile({{Header(150), BuildDisplayRow(150, 2, "kept")}, {Header(120)}});
    // Damage the run-in of page 150's row: that record alone goes.
    const std::vector<uint8_t> row = AttRecord(BuildDisplayRow(150, 2, "kept"));
    const auto at = std::search(file.begin(), file.end(), row.begin(), row.end());
    ASSERT_NE(at, file.end());
    std::vector<sMainPage> pages;
    std::string error;
    ASSERT_TRUE(ParseAttPages(file, pages, error)) << error;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].packets.size(), 2u);
    *at = 0x00;
    ASSERT_TRUE(ParseAttPages(file, pages, error)) << error;
    EXPECT_EQ(pages[0].number, 120);
    EXPECT_EQ(pages[1].number, 150);
    EXPECT_EQ(pages[1].packets.size(), 1u);
}

TEST(MainPages, CutOrCorruptFilesGiveAClearError) {
    const auto good = AttFile({{Header(150)}});
    struct sCase {
        std::vector<uint8_t> bytes;
        bool att;
        std::string error;
    };
    const std::vector<sCase> cases = {
        {{}, true, "page file too short"},
        {{0xFF, 0x01}, true, "page file too short"},
        {std::vector<uint8_t>(good.begin(), good.end() - 10), true,
         "page file does not start with a file element"},
        {std::vector<uint8_t>(100, 0xAB), true, "page file does not start with a file element"},
        {{}, false, "empty page file"},
        {std::vector<uint8_t>(43, 0), false, "no pages in page file"},
        {std::vector<uint8_t>(44 * 3, 0xFF), false, "no pages in page file"},
    };
    for (const auto& c : cases) {
        std::vector<sMainPage> pages;
        std::string error;
        EXPECT_FALSE(c.att ? ParseAttPages(c.bytes, pages, error) : ParseRawPages(c.bytes, pages, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(pages.empty());
    }
}

}  // namespace
