#include "host/ServiceModule.h"

#include <strings.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "com/ComPtr.h"
#include "common/Logging.h"
#include "os/ExceptionHook.h"

namespace {

constexpr const char* kAppIdRoot = "HKEY_CLASSES_ROOT\\AppID";
constexpr const char* kServiceDescription = "Corvane Service";
// The clients reach the channels over the network: the service starts once it is up. The
// Windows services the original waited for (RPC and the board vendor's) have no Linux unit.
const std::vector<std::string> kServiceDependencies = {"network-online.target"};

// A command-line word after '-', '--' or '/'; a bare word counts too, since a leading
// '/' reads as a path on this system.
std::string CommandWord(const std::string& argument) {
    if (argument.rfind("--", 0) == 0) {
        return argument.substr(2);
    }
    if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
        return argument.substr(1);
    }
    return argument;
}

bool IsWord(const std::string& word, const char* expected) {
    return strcasecmp(word.c_str(), expected) == 0;
}

// The variables that decide where the service finds its registry and lock files and how much
// it logs. Started at boot it has none of the installer's environment, so the unit carries the
// ones set at installation; folders are made absolute, since systemd starts it in "/".
std::vector<std::pair<std::string, std::string>> InstalledEnvironment() {
    struct sVariable {
        const char* name;
        bool isPath;
    };
    static constexpr sVariable kVariables[] = {
        {"CORVANEW_REGISTRY", true}, {"CORVANEW_LOCK_DIR", true}, {"CORVANEW_LOG_LEVEL", false}};
    std::vector<std::pair<std::string, std::string>> environment;
    for (const sVariable& variable : kVariables) {
        const char* value = std::getenv(variable.name);
        if (!value || !*value) {
            continue;
        }
        std::error_code error;
        const std::filesystem::path absolute =
            variable.isPath ? std::filesystem::absolute(value, error) : std::filesystem::path();
        environment.emplace_back(variable.name, variable.isPath && !error ? absolute.string() : value);
    }
    return environment;
}

// How often the run step looks for channels that gave up.
constexpr std::chrono::seconds kChannelCheckPeriod{1};

}  // namespace

CCorvaneWModule::CCorvaneWModule(sServicePlatform platform)
    : m_platform(std::move(platform)),
      m_registry(m_platform.registryFile),
      m_serviceManager(m_platform.unitFolder) {
    DebugPrint("CCorvaneWModule::CCorvaneWModule() ...............\n");
    InitProgramNames(m_platform.modulePath);
    m_serviceName = GetProgramNames().programName;
    m_folders = ReadServiceFolders(m_registry, m_platform.fallbackFolder, m_platform.modulePath);
    CreateServiceFolders(m_folders);
    // A send to a client that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

CCorvaneWModule::~CCorvaneWModule() {
    SetServiceStatus(os::ServiceState::Stopped);
    DebugPrint("............... CCorvaneWModule::~CCorvaneWModule()\n");
    m_manager.reset();
}

int CCorvaneWModule::WinMain(const std::vector<std::string>& arguments) {
    // A broken registry would make every query fail as if keys were missing: the folders fall
    // back and the start reads as unregistered. The operator has to mend the file first.
    std::string problem;
    if (const int error = m_registry.Check(problem)) {
        DebugPrint("CCorvaneWModule ERROR - %s\n", problem.c_str());
        return error;
    }
    for (const std::string& argument : arguments) {
        const std::string word = CommandWord(argument);
        if (IsWord(word, "UnregServer") || IsWord(word, "UnregServerPerUser")) {
            return UnregisterAppId();
        }
        if (IsWord(word, "RegServer") || IsWord(word, "RegServerPerUser")) {
            return Install(false);
        }
        if (IsWord(word, "Service")) {
            return Install(true);
        }
    }
    return Start();
}

std::string CCorvaneWModule::AppIdKey() const {
    return std::string(kAppIdRoot) + "\\" + GetProgramNames().appIdText;
}

int CCorvaneWModule::Start() {
    int error = m_registry.OpenKey(kAppIdRoot);
    if (error == 0) {
        error = m_registry.OpenKey(AppIdKey());
    }
    if (error != 0) {
        DebugPrint("CCorvaneWModule::Start() - no registration '%s' in %s ERROR=%d\n", AppIdKey().c_str(),
                   m_registry.File().c_str(), error);
        return error;
    }
    os::RegistryValue localService;
    if (m_registry.QueryValue(AppIdKey(), "LocalService", localService) == 0) {
        m_isService = true;
        ServiceMain();
        return static_cast<int>(m_exitCode);
    }
    return Run();
}

void CCorvaneWModule::ServiceMain() {
    m_currentState = os::ServiceState::StartPending;
    // Stop requests reach this process as signals, which the message loop turns into
    // ServiceRequest calls: the handler is in place once Run catches them.
    m_waitHintMs = kStartWaitHintMs;
    SetServiceStatus(os::ServiceState::StartPending);
    m_waitHintMs = 0;
    m_exitCode = 0;
    m_exitCode = static_cast<uint32_t>(Run());
    DebugPrint("Service stopped\n");
    LogEvent("Service stopped\n");
    SetServiceStatus(os::ServiceState::Stopped);
}

uint32_t CCorvaneWModule::ServiceRequest(uint32_t controlCode) {
    if (controlCode != SERVICE_CONTROL_INTERROGATE) {
        DebugPrint("CorvaneW::ServiceRequest(dwOpcode = %d)\n", static_cast<int>(controlCode));
    }
    switch (controlCode) {
        case SERVICE_CONTROL_STOP:
            OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            DebugPrint("Service Shutting Down\n");
            LogEvent("Service Shutting Down\n");
            OnStop();
            break;
        case SERVICE_CONTROL_PRESHUTDOWN:
            DebugPrint("Service PreShutting Down\n");
            LogEvent("Service PreShutting Down\n");
            OnStop();
            break;
        default:
            DebugPrint("Bad service request\n");
            LogEvent("Bad service request\n");
            break;
    }
    return 0;
}

void CCorvaneWModule::OnStop() {
    SetServiceStatus(os::ServiceState::StopPending);
    m_messageLoop.PostQuit();
}

HRESULT CCorvaneWModule::WaitForSingleInstance() {
    const sProgramNames& names = GetProgramNames();
    for (int waits = 0;;) {
        os::SingleInstanceEvent::Result result{};
        int error = 0;
        m_singleInstance = os::SingleInstanceEvent::Create(names.globalEventName, m_isService, result, error);
        if (result == os::SingleInstanceEvent::Result::Failed) {
            m_singleInstance =
                os::SingleInstanceEvent::Create(names.localEventName, m_isService, result, error);
        }
        if (result == os::SingleInstanceEvent::Result::Failed) {
            if (error != 0) {
                return HResultFromErrno(error);
            }
            return com::S_OK;
        }
        if (result == os::SingleInstanceEvent::Result::Created) {
            return com::S_OK;
        }
        if (waits == m_platform.instanceWaits) {
            return E_ACCESSDENIED;
        }
        DebugPrint("Waiting for previous instance to Exit\n");
        std::this_thread::sleep_for(m_platform.instanceWait);
        ++waits;
    }
}

HRESULT CCorvaneWModule::Run() {
    DebugPrint("->Run()\n");
    // Stop signals wait in the loop's queue from now on, so one that arrives while the
    // channels start still ends the service cleanly.
    m_messageLoop.CatchStopSignals();
    if (const HRESULT hr = WaitForSingleInstance(); com::Failed(hr)) {
        return hr;
    }
    DebugPrint("Run Step 0\n");
    // No process-wide COM security and no class objects to register here.

    // The board comes first: the channels play on it.
    try {
        m_board = m_platform.makeBoard(m_folders.settings);
    } catch (const std::exception& error) {
        DebugPrint("ERROR on the video board: %s\n", error.what());
        LogEvent(std::string("ERROR on Service starting: ") + error.what() + "\n");
        return com::E_FAIL;
    }

    com::ComPtr<os::IHookException> hook;
    if (com::Failed(com::CoCreateInstance(os::CLSID_HookException, nullptr, com::CLSCTX_ALL,
                                          os::IHookException::iid, hook.ReleaseAndGetVoidAddress())) ||
        !hook) {
        DebugPrint("ERROR on HookException.CoCreateInstance()\n");
        return com::E_FAIL;
    }
    if (com::Failed(hook->Hook(m_isService ? 1 : 0, 1, 0))) {
        DebugPrint("ERROR on HookException->Hook()\n");
        return com::E_FAIL;
    }
    DebugPrint("Run Step 1\n");
    // High priority needs the right to raise it; without it the service runs at normal priority.
    if (::setpriority(PRIO_PROCESS, 0, -10) != 0) {
        DebugPrint("Run: priority not raised ERROR=%d\n", errno);
    }

    m_manager = m_platform.makeManager();
    if (!m_manager) {
        DebugPrint("ERROR on new CManager()\n");
        return com::E_OUTOFMEMORY;
    }
    DebugPrint("Run Step 2\n");
    if (!m_manager->Start(m_folders.settings, m_folders.program, m_folders.logs,
                          GetProgramNames().instanceNumber)) {
        DebugPrint("ERROR on Manager->Start() : error='%s'\n", m_manager->ErrorText().c_str());
        LogEvent("ERROR on Service starting: " + m_manager->ErrorText() + "\n");
        // Under systemd a service without channels must not pass for a running one: it is
        // reported as failed, so that the operator sees the reason and systemd can restart it.
        if (m_isService) {
            if (!m_statusReporter.ReportStatus("Start failed: " + m_manager->ErrorText())) {
                DebugPrint("CCorvaneWModule: status not reported ERROR=%d\n", errno);
            }
            m_manager->Stop();
            m_manager.reset();
            m_board.reset();
            hook->Unhook();
            hook.Reset();
            DebugPrint("Run End\n");
            return com::E_FAIL;
        }
    }
    if (m_isService) {
        DebugPrint("Service started\n");
        LogEvent("Service started\n");
        SetServiceStatus(os::ServiceState::Running);
    }
    DebugPrint("Run Step 3\n");
    if (onRunning) {
        onRunning();
    }
    const bool looped = m_messageLoop.Run(
        [this](int) {
            if (m_isService) {
                ServiceRequest(SERVICE_CONTROL_STOP);
            } else {
                m_messageLoop.PostQuit();
            }
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kChannelCheckPeriod),
        [this] { ReportFailedChannels(); });
    if (!looped) {
        DebugPrint("Run: message loop failed ERROR=%d\n", errno);
    }

    DebugPrint("Run Step 4 (END1)\n");
    m_manager->Stop();
    m_manager.reset();
    m_board.reset();
    const HRESULT unhooked = hook->Unhook();
    hook.Reset();
    DebugPrint("Run Step 5 (END2)\n");
    DebugPrint("Run End\n");
    return com::Failed(unhooked) ? unhooked : com::S_OK;
}

void CCorvaneWModule::ReportFailedChannels() {
    const std::vector<std::string> failed = m_manager->CheckChannels();
    if (failed == m_failedChannels) {
        return;
    }
    m_failedChannels = failed;
    std::string names;
    for (const std::string& name : failed) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // The event log (syslog, the journal under systemd) has it beside the status line; the
    // manager has logged each channel's failure.
    const std::string status = "Running; failed channels: " + names;
    LogEvent(status + "\n");
    if (m_isService && !m_statusReporter.ReportStatus(status)) {
        DebugPrint("CCorvaneWModule: status not reported ERROR=%d\n", errno);
    }
}

void CCorvaneWModule::SetServiceStatus(os::ServiceState state) {
    m_currentState = state;
    if (m_isService && !m_statusReporter.Report(state, m_waitHintMs)) {
        DebugPrint("CCorvaneWModule: status %d not reported ERROR=%d\n", static_cast<int>(state), errno);
    }
}

void CCorvaneWModule::LogEvent(const std::string& text) {
    if (!m_eventLog) {
        m_eventLog = m_platform.makeEventLog(m_serviceName, !m_isService);
    }
    m_eventLog->Report(text);
}

void CCorvaneWModule::MessageBox(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", m_serviceName.c_str(), text.c_str());
}

std::optional<os::EventHolder> CCorvaneWModule::FindRunningInstance() const {
    const sProgramNames& names = GetProgramNames();
    if (auto holder = os::OpenSingleInstanceEvent(names.globalEventName)) {
        return holder;
    }
    return os::OpenSingleInstanceEvent(names.localEventName);
}

HRESULT CCorvaneWModule::Install(bool asService) {
    if (!Uninstall()) {
        return com::E_FAIL;
    }
    const std::string key = AppIdKey();
    if (const int error = m_registry.CreateKey(key)) {
        return HResultFromErrno(error);
    }
    m_registry.DeleteValue(key, "LocalService");
    m_registry.DeleteValue(key, "RunAs");
    if (!asService) {
        const int error = m_registry.SetValue(key, "RunAs", std::string("Interactive User"));
        return error ? HResultFromErrno(error) : com::S_OK;
    }
    if (const int error = m_registry.SetValue(key, "LocalService", m_serviceName)) {
        return HResultFromErrno(error);
    }
    if (m_serviceManager.IsInstalled(m_serviceName)) {
        return com::S_OK;
    }
    if (m_serviceManager.Open() != 0) {
        MessageBox("Couldn't open service manager");
        return com::E_FAIL;
    }
    const os::ServiceDefinition service{m_serviceName, m_platform.modulePath, kServiceDependencies,
                                        kServiceDescription, InstalledEnvironment()};
    if (const int error = m_serviceManager.CreateService(service)) {
        DebugPrint("CorvaneW Install ERROR - Couldn't create service '%s' in %s ERROR=%d\n",
                   m_serviceName.c_str(), m_serviceManager.UnitFolder().c_str(), error);
        MessageBox("Couldn't create service");
        return com::E_FAIL;
    }
    return com::S_OK;
}

bool CCorvaneWModule::Uninstall() {
    const char* name = m_serviceName.c_str();
    if (!m_serviceManager.IsInstalled(m_serviceName)) {
        return true;
    }
    if (m_serviceManager.Open() != 0) {
        DebugPrint("CorvaneW Uninstall ERROR - Couldn't open service manager\n");
        MessageBox("Couldn't open service manager");
        return false;
    }
    auto runningService = [this] {
        auto holder = FindRunningInstance();
        return holder && holder->isService ? holder : std::nullopt;
    };
    if (auto running = runningService(); running && running->pid > 0) {
        ::kill(running->pid, SIGTERM);
    }
    bool stopped = false;
    for (int poll = 0; poll < m_platform.uninstallPolls && !stopped; ++poll) {
        stopped = !runningService();
        if (!stopped) {
            std::this_thread::sleep_for(m_platform.uninstallPoll);
        }
    }
    if (!stopped && !runningService()) {
        stopped = true;
    }
    if (!stopped) {
        const int state = static_cast<int>(os::ServiceState::Running);
        DebugPrint("CorvaneW Uninstall ERROR - Service '%s' could not be Stopped, current state = %d.\n",
                   name, state);
        MessageBox("Service could not be Stopped\r\nCurrent state = " + std::to_string(state) + ".");
    }
    bool gone = false;
    for (int attempt = 0; attempt < m_platform.uninstallPolls && !gone; ++attempt) {
        std::this_thread::sleep_for(m_platform.uninstallPoll);
        gone = !FindRunningInstance();
        if (!gone) {
            DebugPrint("CorvaneW Uninstall WARNING - Service '%s' is still not Stopped\n", name);
        }
    }
    if (!gone) {
        DebugPrint(
            "CorvaneW Uninstall ERROR - Service '%s' could not be Stopped, Special EVENT still exist !!!\n",
            name);
        MessageBox("Service could not be Stopped 2\r\nSpecial EVENT still exist !!!");
    }
    std::this_thread::sleep_for(m_platform.uninstallPoll);
    const int deleteError = m_serviceManager.DeleteService(m_serviceName);
    if (deleteError != 0) {
        DebugPrint("CorvaneW Uninstall ERROR - Can't delete service '%s'  Error=%d.\n", name, deleteError);
        MessageBox("Can't delete service\r\nError = " + std::to_string(deleteError) + ".");
    }
    for (int attempt = 0; attempt < m_platform.uninstallPolls && m_serviceManager.IsInstalled(m_serviceName);
         ++attempt) {
        std::this_thread::sleep_for(m_platform.uninstallPoll);
    }
    // A service that is still there has not been uninstalled, whatever the reason.
    if (m_serviceManager.IsInstalled(m_serviceName)) {
        DebugPrint("CorvaneW Uninstall ERROR - Service '%s' could not be deleted\n", name);
        MessageBox("Service could not be deleted");
        return false;
    }
    return deleteError == 0;
}

HRESULT CCorvaneWModule::UnregisterAppId() {
    // The registration goes even when the service stays, so that a second try finds less to do;
    // the result says whether both went.
    const bool uninstalled = Uninstall();
    int error = 0;
    if (m_registry.OpenKey(kAppIdRoot) == 0) {
        const std::string key = AppIdKey();
        m_registry.DeleteValue(key, "LocalService");
        m_registry.DeleteValue(key, "RunAs");
        error = m_registry.DeleteKey(key);
        if (error == ENOENT) {
            error = 0;
        } else if (error != 0) {
            DebugPrint("CorvaneW UnregServer ERROR - Can't delete '%s' in %s ERROR=%d, %s\n", key.c_str(),
                       m_registry.File().c_str(), error, SystemErrorText(error).c_str());
        }
    }
    if (!uninstalled) {
        return com::E_FAIL;
    }
    return error != 0 ? HResultFromErrno(error) : com::S_OK;
}
