#include "channel/ManagedChannelBox.h"

#include "channel/ChannelBox.h"

namespace {

class CManagedChannelBox final : public IManagedChannel {
public:
    CManagedChannelBox(int32_t index, const sChannelBoxConfig& config, sChannelComponents components)
        : m_channel(index, config, std::move(components)) {}
    bool Init(CLogOwner& logOwner, const std::string& logsFolder) override {
        return m_channel.Init(logOwner, logsFolder);
    }
    void Stop() override { m_channel.Stop(); }
    bool HasFailed() const override { return m_channel.HasFailed(); }

private:
    CChannelBox m_channel;
};

}  // namespace

ChannelMaker ChannelBoxMaker(sChannelComponents components) {
    return [components](int32_t index, const sChannelBoxConfig& config) -> std::unique_ptr<IManagedChannel> {
        return std::make_unique<CManagedChannelBox>(index, config, components);
    };
}

// The channels this build can make: channel controllers over the real components.
ChannelMaker DefaultChannelMaker() {
    return ChannelBoxMaker();
}
