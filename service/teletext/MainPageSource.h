#pragma once
// The ordinary teletext pages the generator sends between subtitles: read from a page file
// on the source's own reader thread, re-read when the file changes, handed out one page at a
// time in page-number order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "teletext/TeletextPacket.h"

class ITeletextMainPageReader {
public:
    virtual ~ITeletextMainPageReader() = default;
    virtual void Open(const std::filesystem::path& path) = 0;
    // Copies the next page's packets (at most packets.size()); -1 and 0 packets without pages.
    virtual int32_t GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                                const std::vector<sTeletextPacketData*>& packets) = 0;
};

struct sMainPage {
    int number = 0;
    std::vector<sTeletextPacketData> packets;
};

// Adds packets to pages: a header of magazines 1 to 7 starts a page, other rows join the
// newest one; magazine 8 and rows before any header are dropped.
class MainPageCollector {
public:
    void Add(sTeletextPacketData packet);
    // The pages sorted by page number; false with a reason when there are none.
    bool Take(std::vector<sMainPage>& pages, std::string& error);

private:
    std::vector<sMainPage> m_pages;
};

// The page file parsers; false with a reason for a file that holds no usable pages.
bool ParseAttPages(const std::vector<uint8_t>& bytes, std::vector<sMainPage>& pages, std::string& error);
bool ParseRawPages(const std::vector<uint8_t>& bytes, std::vector<sMainPage>& pages, std::string& error);

// A page file (".att" tagged file or a file of 44-byte records), watched on a reader thread.
class CMainPageFile final : public ITeletextMainPageReader {
public:
    enum class eFormat { Att, Raw };
    explicit CMainPageFile(eFormat format) : m_format(format) {}
    ~CMainPageFile() override;

    void Open(const std::filesystem::path& path) override;
    int32_t GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                        const std::vector<sTeletextPacketData*>& packets) override;

    // Checks the file once now, as the reader thread does; for tests and the first load.
    void CheckNow();

private:
    void StopReader();
    void Read();
    void Load();

    const eFormat m_format;
    std::mutex m_mutex;
    std::filesystem::path m_path;
    std::filesystem::file_time_type m_writeTime{};
    uintmax_t m_size = static_cast<uintmax_t>(-1);
    int m_misses = 0;
    std::vector<sMainPage> m_pages;
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
    bool m_stop = false;
    std::thread m_reader;
};
