#include "host/Manager.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/ProgramNames.h"

namespace {

std::string JoinFolder(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace

std::string ConfigFileName(int32_t instanceNumber) {
    return instanceNumber < 1 ? std::string("config.json")
                              : "config" + std::to_string(instanceNumber) + ".json";
}

CManager::CManager(ChannelMaker makeChannel) : m_makeChannel(std::move(makeChannel)) {}

CManager::~CManager() {
    Stop();
}

bool CManager::Start(const std::string& settingsFolder, const std::string& programFolder,
                     const std::string& logsFolder, int32_t instanceNumber) {
    m_strError = "OK";
    m_pLogOwner = CreateLogOwner(GetProgramNames().programName);
    if (!m_pLogOwner) {
        m_strError = "Can't create LogOwner";
        return false;
    }
    m_pLogger = m_pLogOwner->CreateLogger("Manager");
    if (!m_pLogger) {
        m_strError = "Can't init LogOwner";
        return false;
    }
    const std::string configPath = JoinFolder(settingsFolder, ConfigFileName(instanceNumber));
    const std::string templatePath = JoinFolder(programFolder, "config.json");
    if (!PrepareConfigFile(configPath, templatePath)) {
        m_strError = "No folder for config file " + configPath;
        return false;
    }
    std::vector<sChannelBoxConfig> configs;
    if (!LoadConfig(configPath, settingsFolder, configs)) {
        m_strError = "Bad format of config file " + configPath;
        return false;
    }
    if (configs.empty()) {
        m_strError = "Empty config file " + configPath;
        return false;
    }
    const int32_t indexBase = instanceNumber < 1 ? 0 : instanceNumber - 1;
    int32_t k = 0;
    for (const sChannelBoxConfig& config : configs) {
        const int32_t index = indexBase + k++;
        std::unique_ptr<IManagedChannel> channel = m_makeChannel(index, config);
        if (channel && channel->Init(*m_pLogOwner, logsFolder)) {
            m_listChannelBox.push_back({std::move(channel), index, config.name, config.port});
            continue;
        }
        LogPrint(m_pLogger, eLogLevel_Error, "Can't start player#%d %s on port %d.", index + 1,
                 config.name.c_str(), config.port);
        if (channel) {
            channel->Stop();
        }
    }
    if (m_listChannelBox.empty()) {
        m_strError = "Can't start any player from config file " + configPath;
        return false;
    }
    LogPrint(m_pLogger, eLogLevel_Trace, "Start OK...\n");
    return true;
}

void CManager::Stop() {
    LogPrint(m_pLogger, eLogLevel_Warning, "Stop NOW\n");
    DebugPrint("CManager::Stop() START...\n");
    for (sRunningChannel& running : m_listChannelBox) {
        running.channel->Stop();
    }
    DebugPrint("CManager::Stop() ...FINISH\n");
    m_listChannelBox.clear();
    m_pLogger.reset();
    m_pLogOwner.reset();
}

std::vector<std::string> CManager::CheckChannels() {
    std::vector<std::string> failed;
    for (sRunningChannel& running : m_listChannelBox) {
        if (!running.channel->HasFailed()) {
            continue;
        }
        failed.push_back(running.name);
        if (!running.failureLogged) {
            running.failureLogged = true;
            LogPrint(
                m_pLogger, eLogLevel_Error,
                "Player#%d %s on port %d has FAILED: it serves no client until the service restarts; the "
                "other channels run on\n",
                running.index + 1, running.name.c_str(), running.port);
        }
    }
    return failed;
}

bool CManager::PrepareConfigFile(const std::string& configPath, const std::string& templatePath) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(configPath, error))) {
        return true;
    }
    if (std::filesystem::copy_file(templatePath, configPath, std::filesystem::copy_options::none, error)) {
        LogPrint(m_pLogger, eLogLevel_Log, "Config file '%s' copied from '%s'\n", configPath.c_str(),
                 templatePath.c_str());
        return true;
    }
    LogPrint(m_pLogger, eLogLevel_Error, "ERROR on copy file '%s' -> '%s' ERROR=%d, %s\n",
             templatePath.c_str(), configPath.c_str(), error.value(), error.message().c_str());
    return false;
}

bool CManager::LoadConfig(const std::string& path, const std::string& settingsFolder,
                          std::vector<sChannelBoxConfig>& result) {
    return LoadChannelConfig(path, settingsFolder, m_pLogger, result);
}
