#pragma once
// The preview player on the preview output: shows what the players cue before it goes on air.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace com {
struct IUnknown;
}
using IUnknown = com::IUnknown;
class HBTimeline;
class ILogger;

class IHBPreview {
public:
    virtual ~IHBPreview() = default;
    virtual void Close() = 0;
    // Added to the start times the players hand over (100 ns).
    virtual void SetTimeOffset(int64_t offset) = 0;
    virtual std::vector<std::wstring> GetLiveInputs() = 0;
    virtual void SetLiveInputs(const std::vector<std::wstring>& inputs) = 0;
    virtual void BeforePrepareMovie(int playerId, IUnknown* playback) = 0;
    virtual void AttachTimeline(int playerId, std::shared_ptr<HBTimeline> timeline) = 0;
    virtual void ShowLiveInput(int playerId, int inputIndex) = 0;
    // time 0 means now.
    virtual void AfterStart(int playerId, int64_t time) = 0;
    virtual void AfterStartDefault(int playerId) = 0;
};

// The board preview component. Its state comes with the component; the channel only creates it.
class CHBPreview : public IHBPreview {
public:
    // Empty when the preview cannot be made on that output.
    static std::shared_ptr<IHBPreview> Create(const std::string& outputName, const std::wstring& regionBase,
                                              int firstRegionLayer, std::shared_ptr<ILogger> logger);

protected:
    CHBPreview() = default;
};
