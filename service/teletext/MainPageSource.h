#pragma once
// The ordinary teletext pages the generator sends between subtitles: read from a page file
// on the source's own reader thread, re-read when the file changes, handed out one page at a
// time in page-number order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
// One page file of an ".etp" folder: text lines that carry the page records in a 32-letter code.
bool ParseEtpPages(std::string_view text, std::vector<sMainPage>& pages, std::string& error);

// A source's reader thread: runs its check at once and then every ten seconds until stopped.
class PeriodicCheck {
public:
    ~PeriodicCheck() { Stop(); }
    void Start(std::function<void()> check);
    // Joins the thread; a check under way finishes first.
    void Stop();
    bool Stopping() const { return m_stop; }

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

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
    const eFormat m_format;
    std::mutex m_mutex;
    std::filesystem::path m_path;
    std::filesystem::file_time_type m_writeTime{};
    uintmax_t m_size = static_cast<uintmax_t>(-1);
    int m_misses = 0;
    std::vector<sMainPage> m_pages;
    PeriodicCheck m_reader;
};

// A folder of ".etp" page files (not its subfolders), watched on a reader thread: a new or
// changed file's pages replace the ones it gave before and go to the end of the cycle.
class CFABScaner final : public ITeletextMainPageReader {
public:
    ~CFABScaner() override;

    // Scans the folder the path names a file in.
    void Open(const std::filesystem::path& path) override;
    int32_t GetNextPage(int32_t& pageIndex, int32_t& pageCount,
                        const std::vector<sTeletextPacketData*>& packets) override;

    // Scans the folder once now, as the reader thread does.
    void ScanNow();

private:
    struct sKnownFile {
        uint64_t fileId = 0;  // 0: the file gave no pages
        std::string name;
        std::filesystem::file_time_type writeTime{};
        uintmax_t size = 0;
    };
    struct sFilePage {
        uint64_t fileId = 0;
        sMainPage page;
    };

    std::vector<sKnownFile> ListFolder(const std::filesystem::path& folder);

    // One scan at a time: the reader thread's and one asked for.
    std::mutex m_scanMutex;
    std::filesystem::path m_folder;
    std::atomic<uint64_t> m_lastFileId{0};
    std::mutex m_mutex;
    std::vector<sKnownFile> m_files;
    std::vector<sFilePage> m_pages;
    // Names refused before, so that each is reported once.
    std::vector<std::string> m_refused;
    PeriodicCheck m_reader;
};
