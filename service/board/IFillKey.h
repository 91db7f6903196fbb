#pragma once
// A fill-and-key overlay or a programme delay line on an output.

#include <cstdint>
#include <memory>
#include <string>

class ILogger;

class IFillKey {
public:
    virtual ~IFillKey() = default;
    // Ends the worker thread and releases the board interfaces.
    virtual void Stop() = 0;
    virtual int GetId() = 0;
    virtual void SetTimeOffset(int64_t offset) = 0;
    virtual int64_t GetRenderTime() = 0;
    virtual int64_t GetShowTime() = 0;
    // Kinds: 0 cut, 1 fade, 2 mix, 3 other.
    virtual void SetShowTransition(int kind, int64_t duration) = 0;
    virtual void SetHideTransition(int kind, int64_t duration) = 0;
    // time 0 means now; 0 scheduled, or the command error code 2, 3 or 11.
    virtual int Show(int64_t time, double audioLevel) = 0;
    virtual int Hide(int64_t time) = 0;
    virtual bool IsShown() = 0;
    virtual bool SetAudioRoute(const std::string& routeName, int64_t time) = 0;
    // 100 ns.
    virtual int32_t GetFrameDuration() = 0;
};

// The fill-and-key component. Its state comes with the component; the channel only creates it.
class CHBFillKey : public IFillKey {
public:
    // A delay line: shows inputName on outputName delayed by delayMs. Empty on failure.
    static std::shared_ptr<IFillKey> CreateDelay(int id, const std::string& inputName, uint16_t delayMs,
                                                 const std::string& outputName, int regionLayer,
                                                 int trackLimit, std::shared_ptr<ILogger> logger);
    // A keyed layer (fill and key inputs) on outputName. Empty on failure.
    static std::shared_ptr<IFillKey> CreateFillKey(int id, const std::string& fillName,
                                                   const std::string& keyName, uint16_t delayMs,
                                                   const std::string& outputName, int regionLayer,
                                                   uint16_t delay4play_in_sec,
                                                   std::shared_ptr<ILogger> logger);

protected:
    CHBFillKey() = default;
};
