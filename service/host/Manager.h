#pragma once
// The manager turns the configuration into running channels: it creates the log owner
// and its own logger "Manager", finds or creates the configuration file, reads it and
// starts one channel per entry. A channel that fails to start is dropped; the start
// fails only when none is left.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "channel/ManagedChannel.h"
#include "common/Logging.h"

class CManager {
public:
    explicit CManager(ChannelMaker makeChannel = DefaultChannelMaker());
    ~CManager();
    CManager(const CManager&) = delete;
    CManager& operator=(const CManager&) = delete;

    bool Start(const std::string& settingsFolder, const std::string& programFolder,
               const std::string& logsFolder, int32_t instanceNumber);
    void Stop();

    bool PrepareConfigFile(const std::string& configPath, const std::string& templatePath);
    bool LoadConfig(const std::string& path, const std::string& settingsFolder,
                    std::vector<sChannelBoxConfig>& result);

    // Why the last start failed ("OK" while it succeeds).
    const std::string& ErrorText() const { return m_strError; }
    size_t ChannelCount() const { return m_listChannelBox.size(); }
    // The names of the channels that have given up serving, in configuration order; a channel is
    // logged at Error level the first time it is found so. The others run on.
    std::vector<std::string> CheckChannels();

private:
    struct sRunningChannel {
        std::unique_ptr<IManagedChannel> channel;
        int32_t index = 0;
        std::string name;
        uint16_t port = 0;
        bool failureLogged = false;
    };

    ChannelMaker m_makeChannel;
    std::string m_strError;
    std::unique_ptr<CLogOwner> m_pLogOwner;
    std::shared_ptr<ILogger> m_pLogger;
    std::list<sRunningChannel> m_listChannelBox;
};

// The configuration file's name for an instance: config.json below 1, else config<N>.json.
std::string ConfigFileName(int32_t instanceNumber);
