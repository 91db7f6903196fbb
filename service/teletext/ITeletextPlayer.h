#pragma once
// The teletext output player: writes the generator's packets onto the programme outputs.

#include <cstdint>
#include <memory>
#include <string>

#include "teletext/SubtitleFile.h"

class ILogger;
class ITTGenerator;

class ITeletextPlayer {
public:
    virtual ~ITeletextPlayer() = default;
    // The output's frame rate and its teletext lines per frame (doubled when interlaced).
    virtual void GetOutputFormat(double& frameRate, uint8_t& packetsPerFrame) = 0;
    virtual void Start(std::shared_ptr<ITTGenerator> generator, int64_t leadTime, int64_t secondTime) = 0;
    // Sets the stop flag and joins the thread.
    virtual void Stop() = 0;
    // Switches the record in at the frame of boardTime (0 = now).
    virtual void ScheduleSubtitle(std::unique_ptr<sSubtitleFile>&& record, double startSeconds,
                                  int64_t boardTime, bool paused) = 0;
    virtual void SchedulePause(double seconds, int64_t boardTime, bool paused) = 0;
};

// The teletext player component. Its state comes with the component; the channel only creates it.
class CTTPlayer : public ITeletextPlayer {
public:
    // Empty when the player cannot be made on those outputs.
    static std::shared_ptr<ITeletextPlayer> Create(const std::string& outputName,
                                                   const std::string& secondOutputName, int firstRegionLayer,
                                                   std::shared_ptr<ILogger> logger);

protected:
    CTTPlayer() = default;
};
