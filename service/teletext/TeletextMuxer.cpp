/*
 * Produces the teletext stream packet by packet and owns the subtitle that feeds it. Each
 * GetFramePackets call moves the subtitle position to the frame asked for, queues what the
 * converter gives on the way, and hands out one packet: queued subtitle packets first, then an
 * erase after a quiet spell, the once-a-second 8/30 packet, main pages and last a filler header. A
 * subtitle arrives either as a record prepared by LoadFile and taken over by SetSubtitle, or
 * directly through SetNewFile; both clear the old one first. The packet queues and frame position
 * are kept under m_frameMutex, the names and load results under m_inserterMutex.
 */
#include "teletext/TeletextMuxer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/Logging.h"
#include "teletext/MainPageSource.h"
#include "teletext/StlConverter.h"
#include "teletext/TeletextPacket.h"

#include "teletext/TeletextConfig.h"

// A subtitle converted ahead of its air time, with its own converter so that loading does not
// touch the one in use. The loaded flag stays false after an empty name or a failed load;
// SetSubtitle then just clears the page.
struct sSubtitleFile {
    explicit sSubtitleFile(int32_t packetsPerFrame) : converter(packetsPerFrame) {}
    STLtoTeletextConverter converter;
    bool timecodeFlag = true;
    std::string name;
    bool loaded = false;
};

void DestroySubtitleFile(sSubtitleFile* record) noexcept {
    delete record;
}

namespace {

// Upper bound for the packets of one frame or one page, as the converter and the page source are
// handed this many slots.
constexpr int kScratchPackets = 32;
constexpr int64_t kEraseAfterNs = 11'000'000'000LL;
constexpr int kRestartDistance = 4;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMjdOfEpoch = 40587;

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t UtcSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// A subtitle name picks a file inside the subtitle folder, never one elsewhere.
bool IsPlainName(const std::string& name) {
    const std::filesystem::path path(name);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    // Compared part by part, so a/../b is refused while a name such as a..b passes, as does a
    // subfolder.
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// True for a regular file; false when missing. Other failures raise "status".
bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw std::filesystem::filesystem_error("status", path, error);
    }
    return std::filesystem::is_regular_file(status);
}

std::unique_ptr<ITeletextMainPageReader> MakePageSource(const std::filesystem::path& path);

class TeletextMuxer final : public CTeletextMuxer {
public:
    explicit TeletextMuxer(const sTeletextConfig& config);
    ~TeletextMuxer() override;

    // ITTGenerator
    void SetSubtitle(std::unique_ptr<sSubtitleFile>& record) override;
    void GetFramePackets(int hours, int minutes, int seconds, int frames, int mode,
                         sTeletextPacketData& packet) override;
    std::vector<std::pair<std::string, std::string>> GetStatus() override;
    void SetHeaderMode(uint8_t mode) override { m_headerMode = mode; }

    // ITTInserter
    int32_t LoadFile(const std::string& name, double startSeconds, bool timecodeFlag, bool detectTimecode,
                     bool ignoreJustification, std::string& message,
                     std::unique_ptr<sSubtitleFile>& record) override;
    int32_t SetNewFile(const std::string& name, double startSeconds, bool timecodeFlag, bool detectTimecode,
                       bool ignoreJustification, std::string& message) override;
    void Clear() override;
    int32_t GetCurrentFile(std::string& name) override;
    void SetLastLoad(const std::string& id, const std::string& result) override;

private:
    // As LoadInto; a file-system failure other than a missing file or folder is an error result,
    // so the caller's thread goes on.
    int32_t LoadChecked(STLtoTeletextConverter& converter, const std::string& name, double startSeconds,
                        bool detectTimecode, bool ignoreJustification, std::string& message);
    int32_t LoadInto(STLtoTeletextConverter& converter, const std::string& name, double startSeconds,
                     bool detectTimecode, bool ignoreJustification, std::string& message);
    // The frame state under m_frameMutex.
    void ResetSubtitleLocked();
    void EraseIfShownLocked();
    void ReadSubtitleFrameLocked(int32_t subtitleFrame, int32_t targetFrame);
    void ChoosePacketLocked(sTeletextPacketData& packet);
    void Queue(const sTeletextPacketData& packet);
    // Writes the clock into a main-page header and remembers it for the status.
    void ExpandClock(sTeletextPacketData& packet);

    double m_frameRate = 25.0;
    uint8_t m_packetsPerFrame = 2;
    sTeletextPacketData m_fillerHeader;
    sTeletextPacketData m_subtitleHeader;
    sTeletextPacketData m_subtitleEndHeader;
    // Shared by subtitle frames and main pages: both copy the packets out before the next read.
    // m_scratchPointers points into it, so it must not be resized after the constructor.
    std::vector<sTeletextPacketData> m_scratch;
    std::vector<sTeletextPacketData*> m_scratchPointers;

    std::mutex m_inserterMutex;
    std::filesystem::path m_subtitleFolder;
    int32_t m_subtitlePage = 888;
    STLtoTeletextConverter m_subtitle;
    std::string m_currentFile;
    std::atomic<int32_t> m_status{eSubFile_None};
    std::string m_lastLoadId;
    std::string m_lastLoadResult;

    // Serialises the packet stream of the output thread with clearing on the channel's thread.
    std::mutex m_frameMutex;
    bool m_timecodeFlag = true;
    int32_t m_startFrame = 0;
    int32_t m_currentFrame = -1;
    int32_t m_lastTextFrame = -1;
    uint8_t m_lineCounter = 0;
    std::deque<sTeletextPacketData> m_subtitleQueue;
    bool m_textOnScreen = true;
    int64_t m_lastActivityNs = 0;
    int32_t m_lastPageSize = 0;

    int32_t m_defaultPage = 100;
    uint8_t m_networkId = 1;
    std::string m_caption;
    std::string m_headerFormat;
    int32_t m_headerAlignment = 1;
    int32_t m_utcOffsetHalfHours = 0;
    std::atomic<int32_t> m_last830Second{-1};
    std::atomic<uint8_t> m_headerMode{1};

    std::filesystem::path m_teletextFolder;
    std::unique_ptr<ITeletextMainPageReader> m_pageSource;
    std::deque<sTeletextPacketData> m_mainPageQueue;
    int32_t m_mainPageIndex = -1;
    int32_t m_mainPageCount = 0;

    std::mutex m_headerMutex;
    std::string m_lastHeader;
    int32_t m_headerCounter = 0;
};

// m_subtitle is built from m_packetsPerFrame, which works because that member is declared earlier.
// A frame rate that is not positive becomes 25, and 0 lines become 1 so that a frame has at least
// one packet.
TeletextMuxer::TeletextMuxer(const sTeletextConfig& config)
    : m_frameRate(config.frameRate > 0 ? config.frameRate : 25.0),
      m_packetsPerFrame(config.linesPerFrame > 0 ? config.linesPerFrame : 1),
      m_fillerHeader(BuildFillerHeader()),
      m_subtitleHeader(BuildSubtitleHeader(config.subtitle_page_number)),
      m_subtitleEndHeader(BuildSubtitleEndHeader()),
      m_scratch(kScratchPackets),
      m_subtitleFolder(config.subtitle_folder),
      m_subtitlePage(config.subtitle_page_number),
      m_subtitle(m_packetsPerFrame),
      m_defaultPage(config.teletext_default_page),
      m_networkId(config.teletext_network_id),
      m_caption(config.teletext_caption),
      m_headerFormat(config.teletext_header_format),
      m_headerAlignment(config.teletext_header_alignment),
      m_utcOffsetHalfHours(config.teletext_utc_offset),
      m_teletextFolder(config.teletext_folder) {
    m_subtitle.SetPageNumber(m_subtitlePage);
    // The first call erases whatever subtitle the page held before the start.
    m_lastActivityNs = SteadyNowNs();
    m_textOnScreen = true;
    for (auto& packet : m_scratch) {
        m_scratchPointers.push_back(&packet);
    }
    m_pageSource = MakePageSource(m_teletextFolder);
}

TeletextMuxer::~TeletextMuxer() {
    Clear();
}

void TeletextMuxer::Queue(const sTeletextPacketData& packet) {
    m_subtitleQueue.push_back(packet);
}

// Queues an empty subtitle page, the header followed straight by the end header, if text may be
// showing. Clearing the flag keeps a second call from queueing the pair again.
void TeletextMuxer::EraseIfShownLocked() {
    if (!m_textOnScreen) {
        return;
    }
    m_textOnScreen = false;
    Queue(m_subtitleHeader);
    Queue(m_subtitleEndHeader);
    m_lastActivityNs = SteadyNowNs();
    m_lastPageSize = 2;
}

void TeletextMuxer::ResetSubtitleLocked() {
    m_timecodeFlag = true;
    m_currentFrame = -1;
    m_lastTextFrame = -1;
    // The queue is emptied and the page size set to 0 before EraseIfShownLocked, which queues the
    // erasing pair and sets the size to 2. Clearing afterwards would drop the erase and leave the
    // text on screen.
    m_subtitleQueue.clear();
    m_lastPageSize = 0;
    EraseIfShownLocked();
}

// Queues the packets of one subtitle frame and closes them with the end header. A frame with none
// queues nothing, so the last text stays. When the converter reports text shown, the quiet timer
// restarts and targetFrame, not the frame being read, is kept for the status.
void TeletextMuxer::ReadSubtitleFrameLocked(int32_t subtitleFrame, int32_t targetFrame) {
    bool shown = false;
    const int32_t count = m_subtitle.GetPackets(subtitleFrame, m_scratchPointers, shown);
    if (count <= 0) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        Queue(m_scratch[i]);
    }
    Queue(m_subtitleEndHeader);
    m_lastPageSize = count + 1;
    if (shown) {
        m_textOnScreen = true;
        m_lastActivityNs = SteadyNowNs();
        m_lastTextFrame = targetFrame;
    }
}

// Works out the target frame from the timecode or by counting calls, reads each subtitle frame
// between the last position and the target, then chooses one packet. Further calls with the same
// time read nothing new; they spread the queued packets over the frame's lines and, when there are
// more, over later frames.
void TeletextMuxer::GetFramePackets(int hours, int minutes, int seconds, int frames, int mode,
                                    sTeletextPacketData& packet) {
    std::lock_guard lock(m_frameMutex);
    int32_t target = 0;
    if (m_timecodeFlag && (mode == 1 || mode == 2)) {
        const int64_t wholeSeconds = int64_t{hours} * 3600 + minutes * 60 + seconds;
        // 00:01:10 with frame 5 at 25 fps is 70 * 25 + 5 = 1755. The 0.499 rounds the product for
        // rates such as 29.97.
        const int64_t n = static_cast<int64_t>(wholeSeconds * m_frameRate + 0.499) + frames;
        target = n < 0 ? 0 : static_cast<int32_t>(n);
        if (target > 0) {
            m_lineCounter = 0;
        }
    } else if (!m_timecodeFlag) {
        // Without timecode, calls are counted. With 2 packets per frame and the counter at 0, the
        // next call raises it to 1, and the one after finds 1 + 1 >= 2 and steps to the next
        // frame. The wrapped subtraction does not last: the branches below set the counter to 0
        // when the frame moves.
        target = m_currentFrame < 0 ? 0 : m_currentFrame;
        if (m_lineCounter + 1 >= m_packetsPerFrame) {
            ++target;
            m_lineCounter = static_cast<uint8_t>(m_lineCounter - m_packetsPerFrame);
        }
    }

    // In mode 2 the target is used as the subtitle frame itself; otherwise the first target seen
    // becomes frame 0 of the subtitle. A restart after a jump keeps m_startFrame, so the position
    // stays relative to it.
    if (m_currentFrame < 0) {
        m_startFrame = mode == 2 ? 0 : target;
    } else if (m_currentFrame - target >= kRestartDistance || target - m_currentFrame >= kRestartDistance) {
        // A jump of four frames or more starts over at the target instead of reading through: from
        // 100, target 103 reads 101, 102 and 103, while 104 erases any text shown and reads 104
        // alone.
        m_currentFrame = -1;
    }

    if (m_currentFrame < 0) {
        EraseIfShownLocked();
        m_currentFrame = target;
        m_lineCounter = 0;
        ReadSubtitleFrameLocked(target - m_startFrame, target);
    } else if (m_currentFrame < target) {
        m_lineCounter = 0;
        while (m_currentFrame < target) {
            ++m_currentFrame;
            ReadSubtitleFrameLocked(m_currentFrame - m_startFrame, target);
        }
    } else if (m_currentFrame > target) {
        m_lineCounter = 0;
        while (m_currentFrame > target) {
            --m_currentFrame;
            ReadSubtitleFrameLocked(m_currentFrame - m_startFrame, target);
        }
    } else {
        ++m_lineCounter;
    }

    ChoosePacketLocked(packet);
    ExpandClock(packet);
}

void TeletextMuxer::ChoosePacketLocked(sTeletextPacketData& packet) {
    if (!m_subtitleQueue.empty()) {
        packet = m_subtitleQueue.front();
        m_subtitleQueue.pop_front();
        return;
    }
    const int64_t now = SteadyNowNs();
    // After 11 s without new text or an erase, the empty page is sent again. The header goes out
    // now and the end header is queued to follow on the next call.
    if (now - m_lastActivityNs >= kEraseAfterNs) {
        m_textOnScreen = false;
        m_lastActivityNs = now;
        packet = m_subtitleHeader;
        Queue(m_subtitleEndHeader);
        return;
    }
    const int64_t utc = UtcSeconds();
    const int32_t second = static_cast<int32_t>(utc % kSecondsPerDay);
    // Sent when the second of the UTC day changes. The day number is days since 1970 plus 40,587:
    // day 20,000 gives 60,587.
    if (second != m_last830Second.load()) {
        m_last830Second = second;
        packet = BuildPacket830(m_defaultPage, m_networkId, m_utcOffsetHalfHours,
                                static_cast<int>(utc / kSecondsPerDay + kMjdOfEpoch), second, m_caption);
        return;
    }
    if (m_mainPageQueue.empty() && m_pageSource) {
        // A new page is read only when the last one is used up. A zero or negative count adds
        // nothing, and the filler header goes out instead. Subtitle packets may come between a
        // page's packets; the rest stay queued meanwhile.
        const int32_t count = m_pageSource->GetNextPage(m_mainPageIndex, m_mainPageCount, m_scratchPointers);
        m_mainPageQueue.insert(m_mainPageQueue.end(), m_scratch.begin(),
                               m_scratch.begin() + std::max(count, 0));
    }
    if (m_mainPageQueue.empty()) {
        packet = m_fillerHeader;
        return;
    }
    packet = m_mainPageQueue.front();
    m_mainPageQueue.pop_front();
}

// The extension, in any letter case, picks the reader: .etp a folder scan, .att its own file
// format, and anything else the raw format. An empty path gives null, which ChoosePacketLocked
// takes as no main pages.
std::unique_ptr<ITeletextMainPageReader> MakePageSource(const std::filesystem::path& path) {
    if (path.empty()) {
        return nullptr;
    }
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".etp") {
        auto folder = std::make_unique<CFABScaner>();
        folder->Open(path);
        return folder;
    }
    auto source = std::make_unique<CMainPageFile>(extension == ".att" ? CMainPageFile::eFormat::Att
                                                                      : CMainPageFile::eFormat::Raw);
    source->Open(path);
    return source;
}

void TeletextMuxer::ExpandClock(sTeletextPacketData& packet) {
    if (!m_headerMode) {
        return;
    }
    int page = 0;
    if (!ExpandHeader(packet, m_headerFormat, m_headerAlignment, m_utcOffsetHalfHours, UtcSeconds(), page)) {
        return;
    }
    std::string text;
    // The text of a header starts after the framing code, two address bytes and eight page control
    // bytes, 1 + 2 + 8 = 11.
    for (size_t i = 11; i < packet.bytes.size(); ++i) {
        text.push_back(static_cast<char>(StripParity(packet.bytes[i])));
    }
    // Taken here inside m_frameMutex; GetStatus takes it after letting that one go, so the two are
    // never nested the other way round.
    std::lock_guard lock(m_headerMutex);
    ++m_headerCounter;
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " [#%d page:%d]", m_headerCounter, page);
    m_lastHeader = text + suffix;
}

// Replaces the current subtitle with the record's, or just clears it when the record is null or
// not loaded. The record is freed in either case, so the caller's pointer comes back empty.
// Setting m_currentFrame to -1 makes the next packet call start over at its target.
void TeletextMuxer::SetSubtitle(std::unique_ptr<sSubtitleFile>& record) {
    Clear();
    if (record && record->loaded) {
        m_subtitle.TakeOver(record->converter);
        {
            std::lock_guard frameLock(m_frameMutex);
            m_timecodeFlag = record->timecodeFlag;
            m_currentFrame = -1;
            m_lastTextFrame = -1;
        }
        std::lock_guard lock(m_inserterMutex);
        m_currentFile = record->name;
        m_status.exchange(eSubFile_Loaded);
    }
    record.reset();
}

std::vector<std::pair<std::string, std::string>> TeletextMuxer::GetStatus() {
    std::vector<std::pair<std::string, std::string>> status;
    const int32_t second = m_last830Second.load();
    const int32_t shown = second < 0 ? 0 : second;
    // Half-hours are split after taking the sign off: 6 prints +03:00 and -7 prints -03:30.
    const int offset = m_utcOffsetHalfHours < 0 ? -m_utcOffsetHalfHours : m_utcOffsetHalfHours;
    char utc[64];
    std::snprintf(utc, sizeof(utc), "%02d:%02d:%02d (offset %c%02d%s)", shown / 3600, (shown % 3600) / 60,
                  shown % 60, m_utcOffsetHalfHours < 0 ? '-' : '+', offset / 2, (offset % 2) ? ":30" : ":00");
    status.emplace_back("UTC time", utc);
    status.emplace_back("--- Subtitle Generator ---", "");
    std::string pageIndex;
    {
        // The one place that holds both mutexes together; code that needs both must take them in
        // this order.
        std::lock_guard frameLock(m_frameMutex);
        std::lock_guard lock(m_inserterMutex);
        status.emplace_back("MediaID", m_currentFile);
        status.emplace_back("Frame number", std::to_string(m_currentFrame));
        status.emplace_back("Text frame", std::to_string(m_lastTextFrame));
        status.emplace_back("LastLoadID", m_lastLoadId);
        status.emplace_back("  with result:", m_lastLoadResult);
        status.emplace_back("STL page size", std::to_string(m_lastPageSize));
        pageIndex = std::to_string(m_mainPageIndex) + "/" + std::to_string(m_mainPageCount);
    }
    status.emplace_back("--- Teletext Generator ---", "");
    status.emplace_back("Main pages from", m_teletextFolder.string());
    status.emplace_back("Main page index", pageIndex);
    std::lock_guard lock(m_headerMutex);
    status.emplace_back("Last header:", m_lastHeader.substr(0, 63));
    return status;
}

int32_t TeletextMuxer::LoadChecked(STLtoTeletextConverter& converter, const std::string& name,
                                   double startSeconds, bool detectTimecode, bool ignoreJustification,
                                   std::string& message) {
    try {
        return LoadInto(converter, name, startSeconds, detectTimecode, ignoreJustification, message);
    } catch (const std::filesystem::filesystem_error& error) {
        DebugPrint("CTeletextMuxer: subtitle '%s' not loaded: %s\n", name.c_str(), error.what());
        converter.Clear();
        message = "Unknown error";
        return eSubFile_Error;
    }
}

int32_t TeletextMuxer::LoadInto(STLtoTeletextConverter& converter, const std::string& name,
                                double startSeconds, bool detectTimecode, bool ignoreJustification,
                                std::string& message) {
    if (m_subtitleFolder.empty()) {
        message = "Root folder was not specified";
        return eSubFile_NoFolder;
    }
    std::error_code error;
    const bool isFolder = std::filesystem::is_directory(m_subtitleFolder, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("status", m_subtitleFolder, error);
    }
    if (!isFolder) {
        message = "Root path is not a folder";
        return eSubFile_NoFolder;
    }
    if (!IsPlainName(name)) {
        DebugPrint("CTeletextMuxer: subtitle name '%s' leaves the subtitle folder - refused\n", name.c_str());
        message = "There is no STL file";
        return eSubFile_NotFound;
    }
    // The ending is appended, not swapped, so news.v2 gives news.v2.stl. The .stl file wins when
    // both exist.
    const auto stl = m_subtitleFolder / (name + ".stl");
    const auto srt = m_subtitleFolder / (name + ".srt");
    int32_t result = 0;
    std::string converterMessage;
    if (IsRegularFile(stl)) {
        result = converter.Load(stl.string(), eSubtitle_Stl, m_frameRate, startSeconds, detectTimecode,
                                ignoreJustification, converterMessage);
    } else if (IsRegularFile(srt)) {
        result = converter.Load(srt.string(), eSubtitle_Srt, m_frameRate, startSeconds, detectTimecode,
                                ignoreJustification, converterMessage);
    } else {
        message = "There is no STL file";
        return eSubFile_NotFound;
    }
    if (result == eSubLoad_Loaded) {
        message = converterMessage;
        return eSubFile_Loaded;
    }
    DebugPrint("CTeletextMuxer: loading subtitle '%s' failed (%d): %s\n", name.c_str(), result,
               converterMessage.c_str());
    // A file that is there but cannot be opened or holds no subtitles gets the same answer as a
    // missing one; other failures become eSubFile_Error.
    if (result == eSubLoad_CannotOpen || result == eSubLoad_NoSubtitles) {
        message = "There is no STL file";
        return eSubFile_NotFound;
    }
    message = "Unknown error";
    return eSubFile_Error;
}

// Prepares a record without touching the subtitle in use, so it can run well ahead of air. The
// record is made even for an empty name or a failed load, so it can still be scheduled and then
// clears the page. A record already in the pointer is destroyed.
int32_t TeletextMuxer::LoadFile(const std::string& name, double startSeconds, bool timecodeFlag,
                                bool detectTimecode, bool ignoreJustification, std::string& message,
                                std::unique_ptr<sSubtitleFile>& record) {
    record.reset(new sSubtitleFile(m_packetsPerFrame));
    record->converter.SetPageNumber(m_subtitlePage);
    record->timecodeFlag = timecodeFlag;
    record->name = name;
    if (name.empty()) {
        message.clear();
        return eSubFile_None;
    }
    const int32_t result =
        LoadChecked(record->converter, name, startSeconds, detectTimecode, ignoreJustification, message);
    record->loaded = result == eSubFile_Loaded;
    return result;
}

// Loads straight into the converter in use, so the old subtitle is gone before the file is read.
// On failure the status holds the error result, while the current name stays empty from Clear.
int32_t TeletextMuxer::SetNewFile(const std::string& name, double startSeconds, bool timecodeFlag,
                                  bool detectTimecode, bool ignoreJustification, std::string& message) {
    Clear();
    const int32_t result =
        LoadChecked(m_subtitle, name, startSeconds, detectTimecode, ignoreJustification, message);
    if (result != eSubFile_Loaded) {
        m_subtitle.Clear();
        m_status.exchange(result);
        return result;
    }
    {
        std::lock_guard frameLock(m_frameMutex);
        m_timecodeFlag = timecodeFlag;
        m_currentFrame = -1;
        m_lastTextFrame = -1;
    }
    std::lock_guard lock(m_inserterMutex);
    m_currentFile = name;
    m_status.exchange(eSubFile_Loaded);
    return eSubFile_Loaded;
}

// Empties the converter, the name and the stream state, and queues an erase if text may be
// showing. The two mutexes are taken one after the other, never nested, which keeps clear of the
// order used in GetStatus.
void TeletextMuxer::Clear() {
    m_subtitle.Clear();
    {
        std::lock_guard lock(m_inserterMutex);
        m_currentFile.clear();
        m_status.exchange(eSubFile_None);
    }
    std::lock_guard frameLock(m_frameMutex);
    ResetSubtitleLocked();
}

int32_t TeletextMuxer::GetCurrentFile(std::string& name) {
    std::lock_guard lock(m_inserterMutex);
    name = m_currentFile;
    return m_status.load();
}

void TeletextMuxer::SetLastLoad(const std::string& id, const std::string& result) {
    std::lock_guard lock(m_inserterMutex);
    m_lastLoadId = id;
    m_lastLoadResult = result;
}

}  // namespace

// Standard exceptions from the constructor are turned into null, so callers test the pointer
// instead of catching.
std::shared_ptr<CTeletextMuxer> CTeletextMuxer::Create(const sTeletextConfig& config) {
    try {
        return std::make_shared<TeletextMuxer>(config);
    } catch (const std::exception& error) {
        DebugPrint("CTeletextMuxer::Create ERROR - %s\n", error.what());
        return nullptr;
    }
}
