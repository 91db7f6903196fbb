#pragma once
// The service control manager as systemd: installing a service writes its unit file
// into the unit folder (CORVANEW_UNIT_DIR, else /etc/systemd/system) and enables it for
// automatic start with a link in multi-user.target.wants; deleting removes both. A
// service run by systemd reports its states through the notification socket
// (NOTIFY_SOCKET); without one the reports go nowhere.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace os {

// The unit's name is the service's name, which is also the name it is shown under.
struct ServiceDefinition {
    std::string name;
    std::filesystem::path binaryPath;
    std::vector<std::string> dependencies;  // systemd units ("network-online.target"), in order
    std::string description;
    // Variables the service is started with (name, value), as they were when it was installed.
    std::vector<std::pair<std::string, std::string>> environment;
};

class ServiceManager {
public:
    explicit ServiceManager(std::filesystem::path unitFolder);

    static std::filesystem::path DefaultUnitFolder();

    const std::filesystem::path& UnitFolder() const { return m_unitFolder; }
    std::filesystem::path UnitFile(const std::string& name) const;

    // 0 when the unit folder can be written (the manager opens "with all access").
    int Open() const;
    bool IsInstalled(const std::string& name) const;
    // Writes the unit and enables it; an errno code on failure.
    int CreateService(const ServiceDefinition& service);
    // Removes the unit and its enabling link; ENOENT when there is no unit.
    int DeleteService(const std::string& name);

    static std::string UnitText(const ServiceDefinition& service);

private:
    std::filesystem::path m_unitFolder;
};

enum class ServiceState : uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

// Sends a service's state to systemd's notification socket.
class ServiceStatusReporter {
public:
    // Reads NOTIFY_SOCKET.
    ServiceStatusReporter();
    explicit ServiceStatusReporter(std::string socketPath);

    bool IsConnected() const { return !m_socketPath.empty(); }
    // A wait hint asks systemd for that much more time before it gives up on us.
    // Returns false when there is a socket and the datagram could not be sent.
    bool Report(ServiceState state, uint32_t waitHintMs) const;

    static std::string NotificationText(ServiceState state, uint32_t waitHintMs);

    // Tells systemd a status line of the service's own (shown by `systemctl status`) without
    // changing its state.
    bool ReportStatus(const std::string& status) const;
    static std::string StatusText(const std::string& status);

private:
    bool Send(const std::string& text) const;

    std::string m_socketPath;
};

}  // namespace os
