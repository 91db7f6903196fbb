#pragma once
// A recorder object: captures a board input into a movie file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class ILogger;

class IRecorder {
public:
    virtual ~IRecorder() = default;
    // Stops and releases the file and the capture; state 0.
    virtual void Close() = 0;
    // Frames of capture history a start in the past may use.
    virtual int32_t GetFifoFrames() = 0;
    // The capture input's board time (with the time offset) and the same instant as time of day.
    virtual bool GetTime(int64_t& boardTime, int64_t& timeOfDay) = 0;
    virtual int64_t GetCurrentTime() = 0;
    // 0 closed, 1 fresh, 2 preparing, 3 prepared, 4 starting, 5 recording, 6 stopping,
    // 7 stopped, 8 failed.
    virtual int32_t GetState() = 0;
    // duration 0 means open-ended.
    virtual int32_t PrepareFile(std::filesystem::path path, int64_t duration) = 0;
    virtual int32_t Start(int64_t startTime, int64_t startTimecode) = 0;
    // duration 0 means now.
    virtual int32_t Stop(int64_t duration) = 0;
    virtual int32_t SetDuration(int64_t duration) = 0;
    virtual int64_t GetDuration(int64_t& droppedDuration) = 0;
    virtual int64_t GetStopTime() = 0;
    virtual int64_t GetStartTimecode() = 0;
    virtual bool DeleteFile() = 0;
    virtual bool IsCapturing() = 0;
    virtual std::shared_ptr<IRecorder> Clone() = 0;
};

// The recorder component. Its state comes with the component; the channel only creates it.
class CHBRecorder : public IRecorder {
public:
    // Empty when the recorder cannot be made on that input.
    static std::shared_ptr<IRecorder> Create(const std::string& inputName, int recorderNumber,
                                             uint16_t profileIndex, uint16_t rec_stereo_cnt,
                                             const std::string& rec_start_timecode,
                                             int32_t rec_time_offset_ms, bool use_wrec, uint16_t rec_fifo_ms,
                                             std::shared_ptr<ILogger> logger);

protected:
    CHBRecorder() = default;
};
