/*
 * Turns teletext page files in three formats into lists of packets and hands them out one page per
 * call. A reader thread runs a check for each source, reads and parses changed files without
 * holding the data lock, then swaps the result in under it, so GetNextPage waits only for short
 * copies and swaps. The two parsers for single page files share one collector, which groups
 * packets into pages and sorts them, while the folder format builds its pages itself and keeps
 * record order. The position in the page cycle belongs to the caller, so a reload can change the
 * list between two calls.
 */
#include "teletext/MainPageSource.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/Logging.h"

namespace {

constexpr auto kCheckInterval = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr int kMissLimit = 10;
// Two leading bytes plus the 43 packet bytes; the third byte of the record is already the packet's
// first.
constexpr size_t kAttRecordBytes = 45;
// One leading byte that is skipped, then the 43 packet bytes.
constexpr size_t kRawRecordBytes = 44;
constexpr size_t kPacketBytes = 43;

// One element of the tagged page file: its tag, type and content range.
struct sElement {
    uint8_t tag = 0;
    uint8_t type = 0;
    // Offsets into the whole file's bytes, not into the parent element; contentEnd is one past the
    // last content byte.
    size_t contentStart = 0;
    size_t contentEnd = 0;
};

bool HasLongLength(uint8_t type) {
    return type == 0x01 || type == 0x20 || type == 0x28;
}
bool HasShortLength(uint8_t type) {
    return (type >= 0x10 && type <= 0x13) || type == 0x21 || type == 0x22;
}

// False at an unknown tag or type, a zero length or an element that does not fit.
bool ReadElement(const std::vector<uint8_t>& bytes, size_t at, size_t end, sElement& element) {
    // The smallest element head is three bytes: tag, type and a one-byte length. The tests add to
    // the offset before they compare, so nothing is read past the parent's end.
    if (at + 3 > end) {
        return false;
    }
    element.tag = bytes[at];
    element.type = bytes[at + 1];
    if (element.tag != 0xFF && element.tag != 0xDF) {
        return false;
    }
    size_t length = 0;
    size_t start = 0;
    if (HasLongLength(element.type)) {
        // This form has a five-byte head: 0x82 must stand in the third byte and the length
        // follows, high byte first. Bytes 0x01 0x2C give 300, with the content starting at at + 5.
        if (at + 5 > end || bytes[at + 2] != 0x82) {
            return false;
        }
        length = static_cast<size_t>(bytes[at + 3]) << 8 | bytes[at + 4];
        start = at + 5;
    } else if (HasShortLength(element.type)) {
        length = bytes[at + 2];
        start = at + 3;
    } else {
        return false;
    }
    // Refusing a zero length means contentEnd is beyond `at` after each success, so a caller that
    // continues from contentEnd moves forward. The content also stays inside the parent element.
    // After a false return the element may be half filled and must not be used.
    if (length == 0 || start + length > end) {
        return false;
    }
    element.contentStart = start;
    element.contentEnd = start + length;
    return true;
}

// The page after `pageIndex` (the first after the last, or for an index out of range), copied
// into the packets the pointers address, at most as many as they are.
template <typename Pages, typename PageOf>
int32_t CopyNextPage(const Pages& pages, PageOf pageOf, int32_t& pageIndex, int32_t& pageCount,
                     const std::vector<sTeletextPacketData*>& packets) {
    pageCount = static_cast<int32_t>(pages.size());
    if (pages.empty()) {
        pageIndex = -1;
        return 0;
    }
    // With three pages, index -1 gives page 0, and index 2 gives 3, which wraps to 0. An index
    // left over from a longer list before a reload wraps the same way.
    int32_t next = pageIndex + 1;
    if (next < 0 || next >= pageCount) {
        next = 0;
    }
    const auto& page = pageOf(pages[static_cast<size_t>(next)]).packets;
    // Packets beyond the caller's buffers are left out, and buffers beyond the page's packets keep
    // their old content, so the caller must go by the returned count.
    const size_t count = std::min(page.size(), packets.size());
    for (size_t i = 0; i < count; ++i) {
        *packets[i] = page[i];
    }
    pageIndex = next;
    return static_cast<int32_t>(count);
}

}  // namespace

// The packet is taken by value because a header's byte 10 is recoded before it is stored; the
// caller's bytes stay as they were.
void MainPageCollector::Add(sTeletextPacketData packet) {
    const sPacketAddress address = DecodeAddress(&packet.bytes[1]);
    if (address.magazine == 0) {
        return;
    }
    if (address.row == 0) {
        RecodeNationalOption(packet.bytes[10]);
        // The units digit comes before the tens digit in the packet. Magazine 1 with units 3 and
        // tens 2 becomes page 123.
        const int units = Hamming84Decode(packet.bytes[3]);
        const int tens = Hamming84Decode(packet.bytes[4]);
        m_pages.push_back({address.magazine * 100 + tens * 10 + units, {packet}});
        return;
    }
    if (!m_pages.empty()) {
        m_pages.back().packets.push_back(packet);
    }
}

bool MainPageCollector::Take(std::vector<sMainPage>& pages, std::string& error) {
    // The stable sort keeps pages that share a number in the order the file gave them.
    std::stable_sort(m_pages.begin(), m_pages.end(),
                     [](const sMainPage& a, const sMainPage& b) { return a.number < b.number; });
    pages = std::move(m_pages);
    // A moved-from vector has no promised content, so the clear makes the collector empty and
    // ready for another file.
    m_pages.clear();
    if (pages.empty()) {
        error = "no pages in page file";
        return false;
    }
    return true;
}

bool ParseAttPages(const std::vector<uint8_t>& bytes, std::vector<sMainPage>& pages, std::string& error) {
    if (bytes.size() <= 2) {
        error = "page file too short";
        return false;
    }
    sElement file;
    if (!ReadElement(bytes, 0, bytes.size(), file) || file.type != 0x01) {
        error = "page file does not start with a file element";
        return false;
    }
    MainPageCollector collector;
    sElement header;
    size_t at = file.contentStart;
    // The first element inside the file element is stepped over whatever its type. If it can't be
    // read, `at` stays put, the loop below fails on the same bytes, and Take reports that there
    // are no pages.
    if (ReadElement(bytes, at, file.contentEnd, header)) {
        at = header.contentEnd;
    }
    sElement page;
    // The first element that is unreadable or not a page ends the loop without an error. Pages
    // collected before it are kept, so the parse fails only when none was found.
    while (ReadElement(bytes, at, file.contentEnd, page) && page.type == 0x20) {
        at = page.contentEnd;
        sElement properties;
        sElement packets;
        // A page must hold the properties element first and the packets element directly after it.
        // The order of the tests matters: properties.contentEnd is valid only once the first read
        // has succeeded.
        if (!ReadElement(bytes, page.contentStart, page.contentEnd, properties) || properties.type != 0x21 ||
            !ReadElement(bytes, properties.contentEnd, page.contentEnd, packets) || packets.type != 0x28) {
            break;
        }
        for (size_t record = packets.contentStart; record + kAttRecordBytes <= packets.contentEnd;
             record += kAttRecordBytes) {
            // A record without the expected start is skipped, but the position still moves by 45
            // bytes; there is no search for the next start.
            if (bytes[record] != 0x55 || bytes[record + 1] != 0x55 || bytes[record + 2] != 0x27) {
                continue;
            }
            sTeletextPacketData packet;
            for (size_t i = 0; i < kPacketBytes; ++i) {
                // The file holds each byte in the opposite bit order. Copying starts at the
                // record's third byte, so 0x27 becomes 0xE4 in bytes[0].
                packet.bytes[i] = ReverseBits(bytes[record + 2 + i]);
            }
            collector.Add(packet);
        }
    }
    return collector.Take(pages, error);
}

bool ParseRawPages(const std::vector<uint8_t>& bytes, std::vector<sMainPage>& pages, std::string& error) {
    if (bytes.empty()) {
        error = "empty page file";
        return false;
    }
    MainPageCollector collector;
    // A shorter rest at the end is ignored, so a file under 44 bytes yields no packet and is
    // refused by Take. Unlike the tagged format, the bytes are copied without reversing their
    // bits.
    for (size_t record = 0; record + kRawRecordBytes <= bytes.size(); record += kRawRecordBytes) {
        sTeletextPacketData packet;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + 1), kPacketBytes,
                    packet.bytes.begin());
        collector.Add(packet);
    }
    return collector.Take(pages, error);
}

void PeriodicCheck::Start(std::function<void()> check) {
    // Assigning to a std::thread that is still joinable terminates the process, so the previous
    // thread is joined first. Only after that may m_stop be cleared, or the old loop could miss
    // its order to end.
    Stop();
    m_stop = false;
    m_thread = std::thread([this, check = std::move(check)] {
        // Steady time: a step of the system clock neither hurries nor stalls the checks.
        auto lastCheck = std::chrono::steady_clock::now() - 2 * kCheckInterval;
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (std::chrono::steady_clock::now() - lastCheck > kCheckInterval) {
                // The check runs without the lock so that Stop can set the flag during a long
                // check. The check must not let an exception out, as that would terminate the
                // process.
                lock.unlock();
                check();
                // Taken after the check, so the ten seconds count from its end and a slow check is
                // not followed at once by another.
                lastCheck = std::chrono::steady_clock::now();
                lock.lock();
            }
            // The short wait only sets how often the interval is tested; a notify from Stop ends
            // it early.
            m_signal.wait_for(lock, kStopPoll, [this] { return m_stop.load(); });
        }
    });
}

// May be called repeatedly or before any Start. It must not be called from within the check, since
// the thread would then try to join itself.
void PeriodicCheck::Stop() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the thread can't test the flag, miss the notify and then go
        // to sleep.
        m_stop = true;
    }
    m_signal.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

CMainPageFile::~CMainPageFile() {
    // The check uses this object's members through `this`, so the thread has to end before they
    // are destroyed.
    m_reader.Stop();
}

void CMainPageFile::Open(const std::filesystem::path& path) {
    // With the old reader joined, no check of its own can still be working on the previous path.
    // Pages already loaded stay available until a later check replaces or clears them.
    m_reader.Stop();
    {
        std::lock_guard lock(m_mutex);
        m_path = path;
    }
    m_reader.Start([this] { CheckNow(); });
}

void CMainPageFile::CheckNow() {
    std::filesystem::path path;
    {
        std::lock_guard lock(m_mutex);
        path = m_path;
    }
    std::error_code error;
    const auto writeTime = std::filesystem::last_write_time(path, error);
    // The size is asked for only when the time was read, so the single error test below covers
    // both calls.
    const auto size = error ? 0 : std::filesystem::file_size(path, error);
    if (error) {
        std::lock_guard lock(m_mutex);
        // The old count is compared, so misses 1 to 11 keep the last pages and the 12th in a row
        // clears them, roughly 110 seconds after the first at the reader's pace. A file that is
        // briefly absent while being replaced therefore doesn't empty the cycle.
        if (m_misses++ > kMissLimit) {
            m_pages.clear();
            // No real file has this size, so a file that returns with its former time and size is
            // still read again.
            m_size = static_cast<uintmax_t>(-1);
        }
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_misses = 0;
        if (writeTime == m_writeTime && size == m_size) {
            return;
        }
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        DebugPrint("CMainPageFile: can't open page file '%s'\n", path.c_str());
        // The stored time and size are left alone, so the next check tries the file again and the
        // old pages stay in use.
        return;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        DebugPrint("CMainPageFile: can't read page file '%s'\n", path.c_str());
        return;
    }
    std::vector<sMainPage> pages;
    std::string reason;
    const bool parsed =
        m_format == eFormat::Att ? ParseAttPages(bytes, pages, reason) : ParseRawPages(bytes, pages, reason);
    if (!parsed) {
        DebugPrint("CMainPageFile: page file '%s' refused: %s\n", path.c_str(), reason.c_str());
    }
    std::lock_guard lock(m_mutex);
    // A refused file arrives here with an empty list: its old pages go, and it is not parsed again
    // until its time or size changes. The time was read before the content, so a write during the
    // read shows up as a change at the next check.
    m_pages = std::move(pages);
    m_writeTime = writeTime;
    m_size = size;
}

int32_t CMainPageFile::GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                                   const std::vector<sTeletextPacketData*>& packets) {
    // Held for the whole copy, because the page is used by reference and a reload would free it.
    std::lock_guard lock(m_mutex);
    return CopyNextPage(
        m_pages, [](const sMainPage& page) -> const sMainPage& { return page; }, pageIndex, pageCount,
        packets);
}

namespace {

// A letter's position is its five-bit value, from 0 for 'A' to 31 for '9', and case matters.
constexpr std::string_view kEtpAlphabet = "ACEFGHJKLMNPRmTWXYZabdgh*234+679";
// The type byte, the row byte and 40 bytes of row content.
constexpr size_t kEtpRecordBytes = 42;
constexpr uint8_t kEtpRecordType = 14;

// The bytes of one coded line: each 8 letters are a 40-bit number, five bits a letter (the first
// letter lowest), written as 5 bytes, least significant first. False for a line with any other
// character.
bool DecodeEtpLine(std::string_view line, std::vector<uint8_t>& stream) {
    // The line length must be a multiple of 8, as the inner loop reads eight letters without a
    // length test; ParseEtpPages checks this. On failure, bytes of earlier groups may already be
    // in the stream.
    for (size_t group = 0; group < line.size(); group += 8) {
        uint64_t value = 0;
        for (size_t k = 0; k < 8; ++k) {
            const size_t letter = kEtpAlphabet.find(line[group + k]);
            if (letter == std::string_view::npos) {
                return false;
            }
            // "CAAAAAAA" gives the number 1 and the bytes 1, 0, 0, 0, 0; "ACAAAAAA" gives 32 and
            // the bytes 32, 0, 0, 0, 0.
            value |= static_cast<uint64_t>(letter) << (5 * k);
        }
        for (int b = 0; b < 5; ++b) {
            stream.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
    }
    return true;
}

bool StartsWith(std::string_view line, std::string_view start) {
    return line.substr(0, start.size()) == start;
}

// The built header of a page record: "PAGE " and the page number in hexadecimal digits.
bool EtpHeader(const uint8_t* record, sTeletextPacketData& header, int& number, std::string& error) {
    std::string text;
    for (size_t i = 0; i < kEtpRecordBytes; ++i) {
        // The top bit is dropped so that the characters can be compared as plain 7-bit text.
        text.push_back(static_cast<char>(record[i] & 0x7F));
    }
    if (text.substr(3, 5) != "PAGE ") {
        error = "a header record without \"PAGE \"";
        return false;
    }
    int value = 0;
    size_t digits = 0;
    for (size_t i = 8; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        // The mask keeps the last three digits: "1234" leaves 0x234. The lower-casing above lets
        // one subtraction serve for both 'A' and 'a'.
        value = ((value << 4) | (c <= '9' ? c - '0' : c - 'a' + 10)) & 0xFFF;
    }
    if (digits == 0) {
        error = "a header record without a page number";
        return false;
    }
    sHeaderFields fields;
    // Three bits hold the magazine, so page 812 (0x812) gets magazine 0 here and is turned back to
    // 8 for its number below.
    fields.magazine = (value >> 8) & 7;
    fields.tens = (value >> 4) & 0xF;
    fields.units = value & 0xF;
    fields.c7to10 = 1;   // the header row is not shown
    fields.c11to14 = 2;  // C12
    header = BuildHeader(fields);
    number = (fields.magazine == 0 ? 8 : fields.magazine) * 100 + fields.tens * 10 + fields.units;
    return true;
}

}  // namespace

bool ParseEtpPages(std::string_view text, std::vector<sMainPage>& pages, std::string& error) {
    pages.clear();
    std::vector<uint8_t> stream;
    bool inBlock = false;
    // A "\r\n" ending yields an extra empty line, which no branch accepts. At the end of the text
    // `start` becomes size + 1, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > 4 && StartsWith(line, "<Page")) {
            inBlock = true;
        } else if (inBlock && StartsWith(line, "{Page")) {
            inBlock = false;
        } else if (inBlock && !line.empty() && line.size() % 8 == 0) {
            // Decoded into a separate vector so that a line with a foreign character adds nothing
            // at all. Such lines are skipped without an error; the length test below catches
            // records they leave short.
            std::vector<uint8_t> bytes;
            if (DecodeEtpLine(line, bytes)) {
                stream.insert(stream.end(), bytes.begin(), bytes.end());
            }
        }
    }
    if (stream.empty() || stream[0] == 0) {
        error = "no page records";
        return false;
    }
    const size_t records = stream[0];
    // The first byte is the record count. 25 records need 1 + 42 * 25 = 1051 bytes, and since
    // lines decode in steps of five, the stream holds at least 1055; the surplus is ignored.
    if (stream.size() < 1 + kEtpRecordBytes * records) {
        error = "cut: " + std::to_string(records) + " records need " +
                std::to_string(1 + kEtpRecordBytes * records) + " bytes, the file holds " +
                std::to_string(stream.size());
        return false;
    }
    // Filled apart from `pages`, so one bad record refuses the whole file and leaves the caller's
    // list empty.
    std::vector<sMainPage> found;
    int magazine = 0;
    for (size_t k = 0; k < records; ++k) {
        const uint8_t* record = &stream[1 + kEtpRecordBytes * k];
        const int row = record[1] & 0x7F;
        const std::string where = "record " + std::to_string(k + 1) + ": ";
        if (record[0] != kEtpRecordType) {
            error = where + "type " + std::to_string(record[0]) + ", not " + std::to_string(kEtpRecordType);
            return false;
        }
        // The packet address has five bits for the row, so 31 is the highest that can be encoded.
        if (row >= 32) {
            error = where + "row " + std::to_string(row);
            return false;
        }
        if (row == 0) {
            sMainPage page;
            sTeletextPacketData header;
            if (!EtpHeader(record, header, page.number, error)) {
                error = where + error;
                return false;
            }
            // Rows carry no magazine of their own and take it from the last header; 8 becomes 0,
            // the form the packet address uses.
            magazine = page.number / 100 % 8;
            page.packets.push_back(header);
            found.push_back(std::move(page));
            continue;
        }
        if (found.empty()) {
            error = where + "a row before any page header";
            return false;
        }
        sTeletextPacketData packet;
        packet.bytes[0] = kTeletextFraming;
        // The row number is split over two bytes: its lowest bit sits above the three magazine
        // bits, the rest goes into the next byte. Magazine 1 and row 5 give 9 and 2.
        packet.bytes[1] = Hamming84Encode(static_cast<uint8_t>(magazine | (row & 1) << 3));
        packet.bytes[2] = Hamming84Encode(static_cast<uint8_t>(row >> 1));
        for (size_t i = 0; i < 40; ++i) {
            packet.bytes[3 + i] = ReverseBits(record[2 + i]);
        }
        found.back().packets.push_back(packet);
    }
    pages = std::move(found);
    return true;
}

CFABScaner::~CFABScaner() {
    m_reader.Stop();
}

void CFABScaner::Open(const std::filesystem::path& path) {
    m_reader.Stop();
    if (path.parent_path().empty()) {
        // The empty folder is stored all the same; ScanNow returns early on it.
        DebugPrint("CFABScaner: '%s' names no folder - no main pages\n", path.c_str());
    }
    {
        std::lock_guard lock(m_mutex);
        m_folder = path.parent_path();
    }
    m_reader.Start([this] { ScanNow(); });
}

std::vector<CFABScaner::sKnownFile> CFABScaner::ListFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<sKnownFile> files;
    std::error_code error;
    // Resolved once so that the parent of a link's target, also resolved, can be compared with it
    // directly. This and the listing below report errors by throwing; ScanNow catches them, keeps
    // its present pages and tries again at the next scan.
    const fs::path realFolder = fs::canonical(folder, error);
    if (error) {
        throw fs::filesystem_error("canonical", folder, error);
    }
    for (const auto& entry : fs::directory_iterator(realFolder)) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".etp" || !entry.is_regular_file()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        // A link may name any file of the system: only one that stays in the folder is read.
        if (entry.is_symlink()) {
            const fs::path target = fs::canonical(entry.path(), error);
            if (error || target.parent_path() != realFolder) {
                // m_refused has no lock of its own: ScanNow, the caller, holds m_scanMutex
                // throughout.
                if (std::find(m_refused.begin(), m_refused.end(), name) == m_refused.end()) {
                    m_refused.push_back(name);
                    DebugPrint("CFABScaner: '%s' leads outside the page folder '%s' - not read\n",
                               name.c_str(), realFolder.c_str());
                }
                continue;
            }
        }
        files.push_back({0, name, entry.last_write_time(), entry.file_size()});
    }
    // A directory is listed in no fixed order; sorting makes files found in the same scan join the
    // cycle by name.
    std::sort(files.begin(), files.end(),
              [](const sKnownFile& a, const sKnownFile& b) { return a.name < b.name; });
    return files;
}

void CFABScaner::ScanNow() {
    // Taken before m_mutex and held for the whole scan, while m_mutex is held only to copy and to
    // swap. GetNextPage takes m_mutex alone, so it doesn't wait for files to be read.
    std::lock_guard scanLock(m_scanMutex);
    std::filesystem::path folder;
    std::vector<sKnownFile> removed;
    {
        std::lock_guard lock(m_mutex);
        folder = m_folder;
        removed = m_files;
    }
    if (folder.empty()) {
        return;
    }
    std::vector<sKnownFile> added;
    try {
        added = ListFolder(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        DebugPrint("CFABScaner: can't list the page folder '%s': %s\n", folder.c_str(), error.what());
        return;
    }
    const auto same = [](const sKnownFile& a, const sKnownFile& b) {
        return a.name == b.name && a.writeTime == b.writeTime && a.size == b.size;
    };
    // Starting from all known and all present files, each unchanged pair is struck from both
    // lists. With A and B known, and A, a changed B and a new C present, `added` becomes B and C
    // and `removed` the old B. A changed file is thus handled as one removal and one addition.
    std::erase_if(added, [&](const sKnownFile& file) {
        const auto known =
            std::find_if(removed.begin(), removed.end(), [&](const auto& k) { return same(k, file); });
        if (known == removed.end()) {
            return false;
        }
        removed.erase(known);
        return true;
    });
    if (added.empty() && removed.empty()) {
        return;
    }
    std::vector<sFilePage> newPages;
    for (auto& file : added) {
        if (m_reader.Stopping()) {
            break;
        }
        const std::filesystem::path path = folder / file.name;
        std::ifstream stream(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::vector<sMainPage> pages;
        std::string reason = "can't read it";
        if (!stream.bad() && stream.is_open() && ParseEtpPages(text, pages, reason)) {
            // Ids start at 1, so the 0 kept by a refused file matches no page. That file is still
            // remembered below and is not parsed again until it changes.
            file.fileId = ++m_lastFileId;
            for (auto& page : pages) {
                newPages.push_back({file.fileId, std::move(page)});
            }
        } else {
            DebugPrint("CFABScaner: page file '%s' refused: %s\n", path.c_str(), reason.c_str());
        }
    }
    // Removal and insertion happen under one lock, so GetNextPage sees either the old set or the
    // new one. A changed file that is now refused loses its old pages here.
    std::lock_guard lock(m_mutex);
    std::erase_if(m_pages, [&](const sFilePage& page) {
        return std::any_of(removed.begin(), removed.end(),
                           [&](const auto& file) { return file.fileId == page.fileId; });
    });
    // Must come before the insert: a changed file has the same name in both lists, and erasing by
    // name afterwards would drop its new entry too.
    std::erase_if(m_files, [&](const sKnownFile& known) {
        return std::any_of(removed.begin(), removed.end(),
                           [&](const auto& file) { return file.name == known.name; });
    });
    m_files.insert(m_files.end(), added.begin(), added.end());
    m_pages.insert(m_pages.end(), std::make_move_iterator(newPages.begin()),
                   std::make_move_iterator(newPages.end()));
}

int32_t CFABScaner::GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                                const std::vector<sTeletextPacketData*>& packets) {
    std::lock_guard lock(m_mutex);
    return CopyNextPage(
        m_pages, [](const sFilePage& page) -> const sMainPage& { return page.page; }, pageIndex, pageCount,
        packets);
}
