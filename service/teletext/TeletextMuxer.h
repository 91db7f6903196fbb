#pragma once
// The teletext generator and subtitle inserter: one object seen through two interfaces, the
// generator by the output player and the inserter by the channel's subtitle handling.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "teletext/SubtitleFile.h"

struct sTeletextConfig;
struct sTeletextPacketData;

// Results of LoadFile and SetNewFile, and the status GetCurrentFile reports.
enum eSubtitleFileStatus : int32_t {
    eSubFile_None = 0,
    eSubFile_Loaded = 1,
    eSubFile_NotFound = 2,
    eSubFile_NoFolder = 3,
    eSubFile_Error = 4,
};

class ITTGenerator {
public:
    virtual ~ITTGenerator() = default;
    // Switches to a loaded file; always takes the record and leaves the caller's pointer empty.
    virtual void SetSubtitle(std::unique_ptr<sSubtitleFile>& record) = 0;
    // mode: 0 no time code, 1 counted from the first call after a restart, 2 absolute.
    virtual void GetFramePackets(int hours, int minutes, int seconds, int frames, int mode,
                                 sTeletextPacketData& packet) = 0;
    virtual std::vector<std::pair<std::string, std::string>> GetStatus() = 0;
    virtual void SetHeaderMode(uint8_t mode) = 0;
};

class ITTInserter {
public:
    virtual ~ITTInserter() = default;
    virtual int32_t LoadFile(const std::string& name, double startSeconds, bool timecodeFlag,
                             bool detectTimecode, bool ignoreJustification, std::string& message,
                             std::unique_ptr<sSubtitleFile>& record) = 0;
    virtual int32_t SetNewFile(const std::string& name, double startSeconds, bool timecodeFlag,
                               bool detectTimecode, bool ignoreJustification, std::string& message) = 0;
    virtual void Clear() = 0;
    virtual int32_t GetCurrentFile(std::string& name) = 0;
    virtual void SetLastLoad(const std::string& id, const std::string& result) = 0;
};

// The teletext inserter component. Its state comes with the component; the channel only creates it.
class CTeletextMuxer : public ITTGenerator, public ITTInserter {
public:
    // Empty when the object cannot be made.
    static std::shared_ptr<CTeletextMuxer> Create(const sTeletextConfig& config);

protected:
    CTeletextMuxer() = default;
};
