#pragma once
// The process of the service: names and folders at construction, the command-line
// words that install and remove it, the choice between service and plain process, the
// run step (single-instance guard, exception hook, manager, message loop) and the
// handling of stop requests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/Result.h"
#include "hbsdk/VirtualBoard.h"
#include "host/Manager.h"
#include "host/ProgramNames.h"
#include "host/ServiceFolders.h"
#include "os/EventLog.h"
#include "os/MessageLoop.h"
#include "os/Registry.h"
#include "os/ServiceManager.h"
#include "os/SingleInstanceEvent.h"

using com::HRESULT;

// What the module stands on; the defaults are the machine's, tests put their own.
struct sServicePlatform {
    std::string modulePath = GetModulePath();
    std::filesystem::path registryFile = os::Registry::DefaultPath();
    std::filesystem::path unitFolder = os::ServiceManager::DefaultUnitFolder();
    std::string fallbackFolder = kFallbackFolder;
    std::function<std::unique_ptr<CManager>()> makeManager = [] { return std::make_unique<CManager>(); };
    // The video board the channels play on, made by the run step from the settings
    // folder; none by default. Throws std::exception on a board it cannot make.
    std::function<std::unique_ptr<hbsdk::InstalledBoard>(const std::filesystem::path& settings)> makeBoard =
        [](const std::filesystem::path&) { return nullptr; };
    // Made once the module knows whether it runs as a service.
    std::function<std::unique_ptr<os::IEventLog>(const std::string& source, bool echoToConsole)>
        makeEventLog = [](const std::string& source, bool echo) {
            return std::make_unique<os::SystemEventLog>(source, echo);
        };
    std::chrono::milliseconds instanceWait{1000};
    int instanceWaits = 100;
    std::chrono::milliseconds uninstallPoll{100};
    int uninstallPolls = 100;
};

// The service's states and control codes as the service control manager knows them.
enum : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_CONTROL_PRESHUTDOWN = 15,
};

inline constexpr uint32_t kStartWaitHintMs = 100000;

class CCorvaneWModule {
public:
    explicit CCorvaneWModule(sServicePlatform platform = {});
    ~CCorvaneWModule();
    CCorvaneWModule(const CCorvaneWModule&) = delete;
    CCorvaneWModule& operator=(const CCorvaneWModule&) = delete;

    // The command line (without the program) as the process's entry hands it over.
    int WinMain(const std::vector<std::string>& arguments);

    int Start();
    void ServiceMain();
    uint32_t ServiceRequest(uint32_t controlCode);
    void OnStop();
    HRESULT Run();

    HRESULT Install(bool asService);
    bool Uninstall();
    HRESULT UnregisterAppId();

    const std::string& ServiceName() const { return m_serviceName; }
    const sServiceFolders& Folders() const { return m_folders; }
    bool IsService() const { return m_isService; }
    os::ServiceState CurrentState() const { return m_currentState.load(); }
    uint32_t ExitCode() const { return m_exitCode; }
    // Ends the message loop from outside (tests; what a stop request does last).
    void PostQuit() { m_messageLoop.PostQuit(); }
    // Called once the message loop is about to run (tests wait on it).
    std::function<void()> onRunning;

private:
    HRESULT WaitForSingleInstance();
    void SetServiceStatus(os::ServiceState state);
    // Logs and reports the channels that have given up since the last look.
    void ReportFailedChannels();
    void LogEvent(const std::string& text);
    void MessageBox(const std::string& text);
    std::string AppIdKey() const;
    std::optional<os::EventHolder> FindRunningInstance() const;

    sServicePlatform m_platform;
    std::string m_serviceName;
    sServiceFolders m_folders;
    os::Registry m_registry;
    os::ServiceManager m_serviceManager;
    os::ServiceStatusReporter m_statusReporter;
    std::unique_ptr<os::IEventLog> m_eventLog;
    os::MessageLoop m_messageLoop;
    os::SingleInstanceEvent m_singleInstance;
    std::atomic<os::ServiceState> m_currentState{os::ServiceState::Stopped};
    uint32_t m_waitHintMs = kStartWaitHintMs;
    uint32_t m_exitCode = 0;
    bool m_isService = false;
    // Declared before the manager, so it outlives the channels that play on it.
    std::unique_ptr<hbsdk::InstalledBoard> m_board;
    std::unique_ptr<CManager> m_manager;
    std::vector<std::string> m_failedChannels;  // as last reported
};

// A system error code as an HRESULT, as the service control manager reports one.
inline HRESULT HResultFromErrno(int error) {
    return error <= 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
