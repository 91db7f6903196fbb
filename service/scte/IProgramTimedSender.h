#pragma once
// The SCTE-104 and audio-profile sender of a programme output. Its render and show times are
// the channel's clock for timed messages and DSK heads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class ILogger;
class IHBPlayer;
struct sSpliceRecord;

// Where a timed message (SCTE-104 or audio profile) stands in the channel.
enum eTimedMessageState : int {
    eTimedMessage_New = 0,
    eTimedMessage_Waiting = 1,  // accepted, waiting until shortly before its time
    eTimedMessage_Sent = 2,     // handed to the senders, waiting for its frame to be shown
    eTimedMessage_Shown = 3,    // the answer's processing state
};

class IProgramTimedSender {
public:
    virtual ~IProgramTimedSender() = default;
    virtual void Close() = 0;
    // Measures the frames between the board's output counter and what the output shows.
    virtual bool CheckOffset(std::shared_ptr<IHBPlayer> player) = 0;
    virtual int64_t GetTimeOffset() = 0;
    // Returns the offset brought to whole frames.
    virtual int64_t SetTimeOffset(int64_t offset) = 0;
    virtual int64_t GetRenderTime() = 0;
    virtual int64_t GetShowTime() = 0;
    virtual bool SpliceRequest(const sSpliceRecord& splice, int64_t boardTime) = 0;
    // True when the call sent an alive message.
    virtual bool SendAlive() = 0;
    virtual bool SetNormProfile(const std::string& profileName, int64_t boardTime) = 0;
    // The sender has no AC3 metadata to carry: every call fails (kAC3ProfileUnsupported says why).
    virtual bool SetAC3Profile(const std::string& profileName, int64_t boardTime) = 0;
};

// Why no sender takes an AC3 profile; the channel answers a client with it before the message's time.
inline constexpr const char* kAC3ProfileUnsupported = "SetAC3Profile() not supported yet";

// The SCTE sender component. Its state comes with the component; the channel only creates it.
class CHBSCTESender : public IProgramTimedSender {
public:
    // Empty when the sender cannot be made on that output.
    static std::shared_ptr<IProgramTimedSender> Create(const std::string& outputName,
                                                       const std::filesystem::path& normProfileFolder,
                                                       int firstRegionLayer, uint16_t alive_timeout_in_sec,
                                                       std::shared_ptr<ILogger> logger);

protected:
    CHBSCTESender() = default;
};
