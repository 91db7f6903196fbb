// Main pages from page files: both file kinds written here, parsed, cycled and re-read on change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "WaitUntil.h"
#include "ZvbiReader.h"
#include "os/DebugOutput.h"
#include "teletext/MainPageSource.h"
#include "teletext/TeletextPacket.h"

namespace {

namespace fs = std::filesystem;

// Builds page files byte by byte in the raw, ".att" and ".etp" forms, so that a test knows exactly
// what the parsers should find and can damage one chosen spot. Packets made by Header and
// BuildDisplayRow are wrapped by RawRecord, which puts one zero byte in front, or by AttRecord and
// AttFile, while EtpRecord and EtpFile encode text pages as letters. The bytes go straight to a
// parser or through a file to a source, and Cycle and PageNumbers then ask that source for pages,
// carrying the page index from call to call.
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

// Tag and type are followed by 0x82, meaning that two length bytes come next, high byte first: 300
// bytes of content give 0x82 0x01 0x2C. Content must stay below 65'536 bytes, as nothing here
// checks it.
std::vector<uint8_t> LongElement(uint8_t tag, uint8_t type, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> element{tag, type, 0x82, static_cast<uint8_t>(content.size() >> 8),
                                 static_cast<uint8_t>(content.size())};
    element.insert(element.end(), content.begin(), content.end());
    return element;
}

std::vector<uint8_t> AttFile(const std::vector<std::vector<sTeletextPacketData>>& pages) {
    // The elements are nested: the file element holds this short one and then the pages, and each
    // page holds a short one of its own and then its packets. The lengths are worked out from the
    // inside to the outside.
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
    // Magazine 8 is sent as 0, so page 888 gives magazine 0, tens 8 and units 8.
    fields.magazine = (page / 100) % 8;
    fields.tens = (page / 10) % 10;
    fields.units = page % 10;
    return BuildHeader(fields);
}

// The 32 packets a generator offers a source, and the pointers to them.
struct sPacketSlots {
    // The pointers stay valid because the storage gets its full size here and does not grow later.
    sPacketSlots() : storage(32) {
        for (auto& packet : storage) {
            pointers.push_back(&packet);
        }
    }
    std::vector<sTeletextPacketData> storage;
    std::vector<sTeletextPacketData*> pointers;
};

std::vector<int> Cycle(ITeletextMainPageReader& source, int calls, std::vector<int>* sizes = nullptr) {
    sPacketSlots slots;
    std::vector<int> indexes;
    // Starting from -1 makes the first call return page 0. The source writes the new index and the
    // page count back, so the position in the cycle belongs to the caller, and an index still at
    // -1 means that there are no pages.
    int32_t index = -1;
    int32_t count = 0;
    for (int i = 0; i < calls; ++i) {
        const int32_t copied = source.GetNextPage(index, count, slots.pointers);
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
        // Row numbers run from 1 to 24 and then repeat. With its header the page has 41 packets,
        // more than the 32 slots a source is offered.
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

    // The process ID in the name keeps test runs that share the temporary folder apart.
    const fs::path path = fs::temp_directory_path() / ("pages-" + std::to_string(::getpid()) + ".tjr");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    CMainPageFile source(CMainPageFile::eFormat::Raw);
    // The reader thread loads the file at once and looks again only ten seconds later, so once its
    // pages are there the checks below are the only ones that count the file's absence.
    source.Open(path);
    ASSERT_TRUE(testwait::Until([&] { return Cycle(source, 1).front() == 0; },
                                "the reader thread to load the pages of " + path.string()));
    std::vector<int> sizes;
    EXPECT_EQ(Cycle(source, 4, &sizes), (std::vector<int>{0, 1, 2, 0}));
    // Page 100 is its header alone, since the row of magazine 8 was dropped. Page 200 is cut from
    // 41 packets to the 32 slots, page 300 has two, and then the cycle starts over.
    EXPECT_EQ(sizes, (std::vector<int>{1, 32, 2, 1}));

    // A missing file keeps the pages for a while, then empties the source.
    fs::remove(path);
    // Eleven checks without the file still leave the pages in place; the twelfth, below, empties
    // the source.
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
    // The record stands unchanged inside the file, so a search finds its first run-in byte without
    // working out element lengths.
    const auto at = std::search(file.begin(), file.end(), row.begin(), row.end());
    ASSERT_NE(at, file.end());
    std::vector<sMainPage> pages;
    std::string error;
    // Parsed once undamaged, so that the single packet counted afterwards is known to come from
    // the damage. Pages come out sorted by number, with 150 behind 120.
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
    // A file cut by 10 bytes gets the same error as one of plain garbage: its first element claims
    // more bytes than there are, so it is not accepted as a file element.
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

// ---- ".etp" page folders ----

constexpr const char* kEtpLetters = "ACEFGHJKLMNPRmTWXYZabdgh*234+679";

// A record is 42 bytes: type, row and 40 characters, with short text filled up with spaces.
std::vector<uint8_t> EtpRecord(uint8_t type, uint8_t row, const std::string& text) {
    std::vector<uint8_t> record{type, row};
    for (size_t i = 0; i < 40; ++i) {
        const uint8_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        // Rows as on air, with their parity bit; the header's text is read without it.
        record.push_back(row == 0 ? c : ReverseBits(OddParityEncode(c)));
    }
    return record;
}

// The text form of records: a count byte and the records in the 32-letter code, 48 letters a
// line, inside a page block; the lines around the block are not read.
std::string EtpFile(const std::vector<std::vector<uint8_t>>& records, int count = -1) {
    // A count other than -1 is written as given, so that a file can claim more records than it
    // holds.
    std::vector<uint8_t> stream{static_cast<uint8_t>(count < 0 ? records.size() : count)};
    for (const auto& record : records) {
        stream.insert(stream.end(), record.begin(), record.end());
    }
    // Eight letters of five bits carry five bytes, so the stream is filled with zeros to a
    // multiple of five.
    while (stream.size() % 5 != 0) {
        stream.push_back(0);
    }
    std::string text = "Pages of the news\r\n<Page 1>\r\n";
    for (size_t group = 0; group < stream.size(); group += 5) {
        // The first byte is the lowest and the lowest five bits become the first letter. A stream
        // that starts with 2, 14, 0 gives the letter indexes 2, 16 and 3, so the text starts with
        // "EXF".
        uint64_t value = 0;
        for (int b = 0; b < 5; ++b) {
            value |= static_cast<uint64_t>(stream[group + b]) << (8 * b);
        }
        for (int k = 0; k < 8; ++k) {
            text += kEtpLetters[(value >> (5 * k)) & 31];
        }
        if ((group / 5) % 6 == 5) {
            text += "\r\n";
        }
    }
    // The line before the closing mark has characters outside the code, and the letters after it
    // look coded but lie outside the block. Neither belongs to the stream.
    return text + "\nnot a coded line!\n{Page 1}\nAAAAAAAA\n";
}

// The page is given in hexadecimal, so 0x150 is written as "150" and a number such as 0x1A0 would
// be possible too.
std::string EtpPageFile(int page, const std::string& row) {
    char header[16];
    std::snprintf(header, sizeof(header), " PAGE %X", page);
    return EtpFile({EtpRecord(14, 0, header), EtpRecord(14, 1, row)});
}

TEST(EtpPages, DecodeFromTheirLetterCodeAndReadBackInLibzvbi) {
    std::vector<sMainPage> pages;
    std::string error;
    ASSERT_TRUE(ParseEtpPages(
        EtpFile({EtpRecord(14, 0, " PAGE 1A0"), EtpRecord(14, 0, " PAGE 123 news"),
                 EtpRecord(14, 3, "News at ten"), EtpRecord(14, 0x85, Utf8ToTeletext("Новости"))}),
        pages, error))
        << error;
    ASSERT_EQ(pages.size(), 2u);
    // Page 1A0 stays ahead of 123, as in the file. Its letter digit goes into the tens field as
    // 0xA.
    const auto& header = pages[0].packets[0];
    EXPECT_EQ(DecodeAddress(&header.bytes[1]).magazine, 1);
    EXPECT_EQ(Hamming84Decode(header.bytes[3]), 0);    // units
    EXPECT_EQ(Hamming84Decode(header.bytes[4]), 0xA);  // tens
    EXPECT_EQ(Hamming84Decode(header.bytes[9]), 1);    // C7: the header row is not shown
    EXPECT_EQ(Hamming84Decode(header.bytes[10]), 2);   // C12
    EXPECT_EQ(pages[1].number, 123);
    ASSERT_EQ(pages[1].packets.size(), 3u);
    // The record was written with row 0x85 and comes out as row 5, so the top bit is not part of
    // the row number.
    EXPECT_EQ(DecodeAddress(&pages[1].packets[2].bytes[1]).row, 5);

    // C12 names the Russian set in the Cyrillic region.
    ZvbiReader zvbi(32);
    zvbi.SendFrame(pages[1].packets);
    // The decoder finishes a page when the next header of its magazine arrives, so without page
    // 124 there would be no row of 123 to read.
    zvbi.SendFrame({Header(124)});
    EXPECT_EQ(zvbi.Row(123, 5).substr(0, 7), U"Новости");
    ZvbiReader latin;
    latin.SendFrame(pages[1].packets);
    latin.SendFrame({Header(124)});
    EXPECT_EQ(latin.Row(123, 3).substr(0, 11), U"News at ten");
}

TEST(EtpPages, CutOrCorruptFilesGiveAClearError) {
    const auto header = EtpRecord(14, 0, " PAGE 100");
    const auto row = EtpRecord(14, 1, "row");
    const std::string good = EtpFile({header, row});
    struct sCase {
        std::string name;
        std::string text;
        std::string error;
    };
    // A record takes 42 bytes and the count one, so two records need 85 and three need 127. The
    // cut case drops 16 letters, which are 10 bytes, and leaves 75.
    const std::vector<sCase> cases = {
        {"empty", "", "no page records"},
        {"no block", "AAAAAAAA\nCEFGHJKL\n", "no page records"},
        {"cut", good.substr(0, good.find("\nnot a coded") - 16),
         "cut: 2 records need 85 bytes, the file holds 75"},
        {"counted more than it holds", EtpFile({header, row}, 3), "cut: 3 records need 127 bytes"},
        {"unknown record type", EtpFile({EtpRecord(13, 0, " PAGE 100")}), "record 1: type 13, not 14"},
        {"row 32", EtpFile({header, EtpRecord(14, 32, "x")}), "record 2: row 32"},
        {"row before a header", EtpFile({row, header}), "record 1: a row before any page header"},
        {"header without PAGE", EtpFile({EtpRecord(14, 0, " PAGX 100")}),
         "record 1: a header record without \"PAGE \""},
        {"header without number", EtpFile({EtpRecord(14, 0, " PAGE xyz")}),
         "record 1: a header record without a page number"},
    };
    for (const auto& c : cases) {
        std::vector<sMainPage> pages;
        std::string error;
        EXPECT_FALSE(ParseEtpPages(c.text, pages, error)) << c.name;
        // Just the start of the message is compared, so a case can leave out the end of its text,
        // as the one with too high a count does.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
        EXPECT_TRUE(pages.empty()) << c.name;
    }
}

// The page numbers a source hands out, one cycle from the start.
std::vector<int> PageNumbers(ITeletextMainPageReader& source) {
    sPacketSlots slots;
    // The first slot receives the page's header, so the number can be read from it after each
    // call.
    const auto& header = slots.storage[0];
    std::vector<int> numbers;
    int32_t index = -1;
    int32_t count = 0;
    do {
        if (source.GetNextPage(index, count, slots.pointers) <= 0) {
            break;
        }
        // Units and tens are separate digits in the header and magazine 0 stands for 8. Magazine 1
        // with tens 5 and units 0 gives 150.
        const int magazine = DecodeAddress(&header.bytes[1]).magazine;
        numbers.push_back((magazine == 0 ? 8 : magazine) * 100 + Hamming84Decode(header.bytes[4]) * 10 +
                          Hamming84Decode(header.bytes[3]));
    } while (index + 1 < count);
    return numbers;
}

TEST(EtpPages, AFolderReplacesOnlyAChangedFilesPagesAndReadsNothingOutsideIt) {
    os::DebugOutputCapture debugOutput;
    TestFolder root;
    const fs::path folder = root.Path() / "pages";
    fs::create_directories(folder / "sub");
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    write(folder / "a.etp", EtpPageFile(0x100, "first"));
    write(folder / "b.ETP", EtpPageFile(0x200, "second"));
    write(folder / "notes.txt", EtpPageFile(0x300, "not a page file"));
    write(folder / "sub" / "c.etp", EtpPageFile(0x400, "in a subfolder"));
    write(root.Path() / "outside.etp", EtpPageFile(0x500, "outside"));
    fs::create_symlink(root.Path() / "outside.etp", folder / "link.etp");
    // This link stays inside the folder and is read like a file of its own, unlike the one above
    // that leads out.
    fs::create_symlink(folder / "a.etp", folder / "same.etp");

    CFABScaner scanner;
    // No main.etp is ever written: the path serves to name the folder that is scanned.
    scanner.Open(folder / "main.etp");
    scanner.ScanNow();
    // The pages follow the file names: a.etp, b.ETP in spite of its capitals, and same.etp, which
    // repeats page 100. The text file, the subfolder and the link that leads outside add nothing.
    EXPECT_EQ(PageNumbers(scanner), (std::vector<int>{100, 200, 100}));
    EXPECT_NE(debugOutput.Text().find("'link.etp' leads outside the page folder"), std::string::npos)
        << debugOutput.Text();

    write(folder / "a.etp", EtpPageFile(0x150, "first, longer now"));
    fs::remove(folder / "same.etp");
    scanner.ScanNow();
    // The pages of a changed file are taken out and added again at the end, so 150 now follows
    // 200, which was left untouched.
    EXPECT_EQ(PageNumbers(scanner), (std::vector<int>{200, 150}));

    // A damaged file gives no pages and says why; the others stay.
    const std::string second = EtpPageFile(0x200, "second");
    // The first two lines take up 29 characters, so the search from 30 finds the end of the first
    // coded line. Its 48 letters hold 30 bytes of the 85 needed.
    write(folder / "b.ETP", second.substr(0, second.find('\r', 30)));
    scanner.ScanNow();
    EXPECT_EQ(PageNumbers(scanner), (std::vector<int>{150}));
    EXPECT_NE(debugOutput.Text().find("b.ETP' refused: cut"), std::string::npos) << debugOutput.Text();

    fs::remove(folder / "a.etp");
    scanner.ScanNow();
    EXPECT_TRUE(PageNumbers(scanner).empty());
}

}  // namespace
