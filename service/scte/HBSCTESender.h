#pragma once
// The SCTE-104 and audio-profile sender of one programme output: two custom-data regions of
// the board carry its messages with the frames they are put for, and its output's times are
// the channel's clock for timed commands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "scte/IProgramTimedSender.h"

class HBSCTESender final : public CHBSCTESender {
public:
    // How the offset measurement pauses while it waits for the board; a test of a stepped
    // board moves the board on there instead of sleeping.
    using PollWait = std::function<void(std::chrono::milliseconds)>;

    HBSCTESender();
    ~HBSCTESender() override;
    HBSCTESender(const HBSCTESender&) = delete;
    HBSCTESender& operator=(const HBSCTESender&) = delete;

    bool Init(const std::string& outputName, const std::filesystem::path& normProfileFolder,
              int firstRegionLayer, uint16_t aliveTimeoutSec, const std::shared_ptr<ILogger>& channelLogger);

    void Close() override;
    bool CheckOffset(std::shared_ptr<IHBPlayer> player) override;
    int64_t GetTimeOffset() override;
    int64_t SetTimeOffset(int64_t offset) override;
    int64_t GetRenderTime() override;
    int64_t GetShowTime() override;
    bool SpliceRequest(const sSpliceRecord& splice, int64_t boardTime) override;
    bool SendAlive() override;
    bool SetNormProfile(const std::string& profileName, int64_t boardTime) override;
    bool SetAC3Profile(const std::string& profileName, int64_t boardTime) override;

    void SetPollWait(PollWait wait);

private:
    static constexpr int kScteRegion = 0;
    static constexpr int kProfileRegion = 1;

    // The board input that sees this output; null (logged) when there is none.
    com::ComPtr<hbsdk::IHBCapture> FindCapture();
    // Frames from the white picture shown at `shownAt` to the first input frame that shows it;
    // nothing when it does not arrive within a second of board time.
    bool MeasureOffset(hbsdk::IHBCapture* capture, int64_t shownAt, int32_t width, int32_t height,
                       double captureRate);
    bool CreateRegion(int index, hbsdk::IKRTitleRegionFactory* factory, int& layer, const char* typeName);
    // Puts bytes (or, with `text`, a text) on region `index` at its region frame `frame`.
    bool PutData(int index, int32_t type, int64_t frame, const uint8_t* data, size_t size);
    bool PutText(int index, int32_t type, int64_t frame, const std::u16string& text);
    bool AddEmptyShot(int index, int64_t frame);
    // The region's frame counter and the board's frame now, and the output's reference frame
    // and time; false when the board does not answer.
    bool ReadFrames(int index, int64_t& played, int64_t& current, int64_t& referenceFrame,
                    int64_t& referenceTime);
    // The board time of the frame being rendered (less the frame offset) or shown.
    int64_t OutputTime(bool render);
    int64_t FramesOf(int64_t duration) const;
    int64_t DurationOf(int64_t frames) const;
    uint8_t NextMessageNumber();

    std::shared_ptr<ILogger> m_pLogger;
    std::filesystem::path m_normProfileFolder;
    std::mutex m_lock;
    com::ComPtr<hbsdk::IKRTitleTargetTimesEx> m_pTitleTimes;
    com::ComPtr<hbsdk::IKRTitleRegionEx2> m_pRegion[2];
    com::ComPtr<hbsdk::IKRTitleRegionCustomData2> m_pCustomData[2];
    std::string m_captureName;
    int32_t m_nFrameOffset = 6;
    int64_t m_nTimeOffset = 2'400'000;
    double m_dFrameRate = 25.0;
    int32_t m_nScteType = -1;
    int32_t m_nProfileType = -1;
    int64_t m_nLastSentFrame = 0;
    int64_t m_nAliveInterval = 500;
    std::atomic<uint32_t> m_nMessageCounter{1};
    PollWait m_pollWait;
};
