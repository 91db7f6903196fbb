#include "teletext/MainPageSource.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/Logging.h"

namespace {

constexpr auto kCheckInterval = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr int kMissLimit = 10;
constexpr size_t kAttRecordBytes = 45;
constexpr size_t kRawRecordBytes = 44;
constexpr size_t kPacketBytes = 43;

// One element of the tagged page file: its tag, type and content range.
struct sElement {
    uint8_t tag = 0;
    uint8_t type = 0;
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
    if (length == 0 || start + length > end) {
        return false;
    }
    element.contentStart = start;
    element.contentEnd = start + length;
    return true;
}

}  // namespace

void MainPageCollector::Add(sTeletextPacketData packet) {
    const sPacketAddress address = DecodeAddress(&packet.bytes[1]);
    if (address.magazine == 0) {
        return;
    }
    if (address.row == 0) {
        RecodeNationalOption(packet.bytes[10]);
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
    std::stable_sort(m_pages.begin(), m_pages.end(),
                     [](const sMainPage& a, const sMainPage& b) { return a.number < b.number; });
    pages = std::move(m_pages);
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
    if (ReadElement(bytes, at, file.contentEnd, header)) {
        at = header.contentEnd;
    }
    sElement page;
    while (ReadElement(bytes, at, file.contentEnd, page) && page.type == 0x20) {
        at = page.contentEnd;
        sElement properties;
        sElement packets;
        if (!ReadElement(bytes, page.contentStart, page.contentEnd, properties) || properties.type != 0x21 ||
            !ReadElement(bytes, properties.contentEnd, page.contentEnd, packets) || packets.type != 0x28) {
            break;
        }
        for (size_t record = packets.contentStart; record + kAttRecordBytes <= packets.contentEnd;
             record += kAttRecordBytes) {
            if (bytes[record] != 0x55 || bytes[record + 1] != 0x55 || bytes[record + 2] != 0x27) {
                continue;
            }
            sTeletextPacketData packet;
            for (size_t i = 0; i < kPacketBytes; ++i) {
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
    for (size_t record = 0; record + kRawRecordBytes <= bytes.size(); record += kRawRecordBytes) {
        sTeletextPacketData packet;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + 1), kPacketBytes,
                    packet.bytes.begin());
        collector.Add(packet);
    }
    return collector.Take(pages, error);
}

CMainPageFile::~CMainPageFile() {
    StopReader();
}

void CMainPageFile::StopReader() {
    {
        std::lock_guard lock(m_stopMutex);
        m_stop = true;
    }
    m_stopSignal.notify_all();
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void CMainPageFile::Open(const std::filesystem::path& path) {
    StopReader();
    {
        std::lock_guard lock(m_mutex);
        m_path = path;
    }
    {
        std::lock_guard lock(m_stopMutex);
        m_stop = false;
    }
    m_reader = std::thread(&CMainPageFile::Read, this);
}

void CMainPageFile::Read() {
    auto lastCheck = std::chrono::steady_clock::now() - 2 * kCheckInterval;
    std::unique_lock lock(m_stopMutex);
    while (!m_stop) {
        if (std::chrono::steady_clock::now() - lastCheck > kCheckInterval) {
            lock.unlock();
            CheckNow();
            lastCheck = std::chrono::steady_clock::now();
            lock.lock();
        }
        m_stopSignal.wait_for(lock, kStopPoll, [this] { return m_stop; });
    }
}

void CMainPageFile::CheckNow() {
    std::filesystem::path path;
    {
        std::lock_guard lock(m_mutex);
        path = m_path;
    }
    std::error_code error;
    const auto writeTime = std::filesystem::last_write_time(path, error);
    const auto size = error ? 0 : std::filesystem::file_size(path, error);
    if (error) {
        std::lock_guard lock(m_mutex);
        if (m_misses++ > kMissLimit) {
            m_pages.clear();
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
    m_pages = std::move(pages);
    m_writeTime = writeTime;
    m_size = size;
}

int32_t CMainPageFile::GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                                   const std::vector<sTeletextPacketData*>& packets) {
    std::lock_guard lock(m_mutex);
    pageCount = static_cast<int32_t>(m_pages.size());
    if (m_pages.empty()) {
        pageIndex = -1;
        return 0;
    }
    int32_t next = pageIndex + 1;
    if (next < 0 || next >= pageCount) {
        next = 0;
    }
    const auto& page = m_pages[static_cast<size_t>(next)].packets;
    const size_t count = std::min(page.size(), packets.size());
    for (size_t i = 0; i < count; ++i) {
        *packets[i] = page[i];
    }
    pageIndex = next;
    return static_cast<int32_t>(count);
}
