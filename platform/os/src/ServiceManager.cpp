#include "os/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace os {
namespace {

constexpr const char* kWantsFolder = "multi-user.target.wants";

// One word of a unit's value, as systemd splits and unquotes it: '%' starts a specifier, '\' and '"'
// are escapes inside a quoted word, and a control character (a line feed would end the line) is
// written as a C escape, which systemd decodes.
std::string QuotedForUnit(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            quoted += "%%";
        } else if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A unit value runs to the end of its line.
std::string OneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

}  // namespace

ServiceManager::ServiceManager(std::filesystem::path unitFolder) : m_unitFolder(std::move(unitFolder)) {}

std::filesystem::path ServiceManager::DefaultUnitFolder() {
    const char* configured = std::getenv("CORVANEW_UNIT_DIR");
    return configured && *configured ? std::filesystem::path(configured)
                                     : std::filesystem::path("/etc/systemd/system");
}

std::filesystem::path ServiceManager::UnitFile(const std::string& name) const {
    return m_unitFolder / (name + ".service");
}

int ServiceManager::Open() const {
    if (::access(m_unitFolder.c_str(), W_OK | X_OK) != 0) {
        return errno;
    }
    return 0;
}

bool ServiceManager::IsInstalled(const std::string& name) const {
    std::error_code error;
    // Whatever holds the unit's name counts: a new unit could not be written there.
    return std::filesystem::exists(std::filesystem::symlink_status(UnitFile(name), error));
}

std::string ServiceManager::UnitText(const ServiceDefinition& service) {
    std::string dependencies;
    for (const auto& dependency : service.dependencies) {
        dependencies += (dependencies.empty() ? "" : " ") + OneLine(dependency);
    }
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + OneLine(service.description) + "\n";
    if (!dependencies.empty()) {
        // Wanted rather than required: a dependency that is not installed on this machine
        // must not keep the service from starting.
        text += "Wants=" + dependencies + "\n";
        text += "After=" + dependencies + "\n";
    }
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + QuotedForUnit(service.binaryPath.string()) + "\n";
    for (const auto& [name, value] : service.environment) {
        text += "Environment=" + QuotedForUnit(name + "=" + value) + "\n";
    }
    // A service that dies is started again after a short pause; one that exits cleanly is not.
    text += "Restart=on-failure\n";
    text += "RestartSec=5s\n";
    text += "SyslogIdentifier=" + OneLine(service.name) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

int ServiceManager::CreateService(const ServiceDefinition& service) {
    const std::filesystem::path unit = UnitFile(service.name);
    const std::filesystem::path temporary = unit.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return errno ? errno : EACCES;
        }
        out << UnitText(service);
        out.flush();
        if (!out) {
            const int error = errno ? errno : EIO;
            std::filesystem::remove(temporary);
            return error;
        }
    }
    if (::rename(temporary.c_str(), unit.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    // Automatic start: what enabling the unit does.
    std::error_code error;
    const std::filesystem::path wants = m_unitFolder / kWantsFolder;
    std::filesystem::create_directories(wants, error);
    const std::filesystem::path link = wants / unit.filename();
    std::filesystem::remove(link, error);
    std::filesystem::create_symlink(unit, link, error);
    return error ? error.value() : 0;
}

int ServiceManager::DeleteService(const std::string& name) {
    const std::filesystem::path unit = UnitFile(name);
    std::error_code error;
    std::filesystem::remove(m_unitFolder / kWantsFolder / unit.filename(), error);
    if (::unlink(unit.c_str()) != 0) {
        return errno;
    }
    return 0;
}

ServiceStatusReporter::ServiceStatusReporter() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket && *socket) {
        m_socketPath = socket;
    }
}

ServiceStatusReporter::ServiceStatusReporter(std::string socketPath) : m_socketPath(std::move(socketPath)) {}

std::string ServiceStatusReporter::NotificationText(ServiceState state, uint32_t waitHintMs) {
    std::string text;
    switch (state) {
        case ServiceState::StartPending:
            text = "STATUS=Start pending\n";
            break;
        case ServiceState::Running:
            text = "READY=1\nSTATUS=Running\n";
            break;
        case ServiceState::StopPending:
            text = "STOPPING=1\nSTATUS=Stop pending\n";
            break;
        case ServiceState::Stopped:
            text = "STATUS=Stopped\n";
            break;
    }
    if (waitHintMs != 0) {
        text += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHintMs) * 1000) + "\n";
    }
    return text;
}

std::string ServiceStatusReporter::StatusText(const std::string& status) {
    return "STATUS=" + OneLine(status) + "\n";
}

bool ServiceStatusReporter::ReportStatus(const std::string& status) const {
    return Send(StatusText(status));
}

bool ServiceStatusReporter::Report(ServiceState state, uint32_t waitHintMs) const {
    return Send(NotificationText(state, waitHintMs));
}

bool ServiceStatusReporter::Send(const std::string& text) const {
    if (m_socketPath.empty()) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, m_socketPath.data(), m_socketPath.size());
    // A leading '@' names a socket in the abstract namespace.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const ssize_t sent =
        ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(text.size());
}

}  // namespace os
