#pragma once
// Shared set-up of the host tests: a fresh folder per test and a log service in memory.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestFolder.h"
#include "logservice/LogService.h"

// Texts of the records the log service received, one per line.
inline std::string LoggedText(const logservice::MemorySink& sink) {
    std::string text;
    for (const auto& record : sink.Records()) {
        text += record.logger + "\t" + record.level + "\t" + record.text + "\n";
    }
    return text;
}

// Receives systemd's notification datagrams.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        timeval timeout{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(m_fd); }
    std::string Next() {
        char buffer[512];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    int m_fd = -1;
};
