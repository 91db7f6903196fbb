#pragma once
// What the channel tests share: the log service and the debugger output captured, a log owner,
// the fakes, and a configuration with every output set.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeComponents.h"
#include "channel/ChannelBox.h"
#include "channel/ChannelConfig.h"
#include "common/Logging.h"
#include "logservice/LogService.h"
#include "os/DebugOutput.h"

namespace fakes {

inline sChannelBoxConfig FullConfig() {
    sChannelBoxConfig c;
    c.name = "Channel1";
    c.interface = 0x7F000001;  // 127.0.0.1
    c.port = 0;                // the system picks one
    c.Main = "MAIN";
    c.SEC = "SEC";
    c.PST = "PST";
    c.PGM = "PGM";
    c.PGM2 = "PGM2";
    c.CLN = "CLN";
    c.PGM_delay_ms = 40;
    c.dsk_layer_cnt = 2;
    c.Fill1 = "FILL1";
    c.Key1 = "KEY1";
    c.FillKey1_delay_ms = 80;
    c.FillKey1_task = "task1";
    c.FillKey_layer = 2;
    c.dsk_preview_layer = 3;
    return c;
}

class ChannelFixture : public ::testing::Test {
protected:
    ChannelFixture()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("ChannelTest")),
          m_factory(m_env) {}

    ~ChannelFixture() override { StopChannel(); }

    // Stops and ends the channel, if one was started.
    void StopChannel() {
        if (m_channel) {
            m_channel->Stop();
            m_channel.reset();
        }
    }

    // Builds and starts the channel; the result of Init.
    bool Start(const sChannelBoxConfig& config, int index = 0) {
        m_channel = std::make_unique<CChannelBox>(index, config, m_factory.Components());
        return m_channel->Init(*m_owner, "/tmp/logs");
    }

    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    sEnvironment m_env;
    FakeFactory m_factory;
    std::unique_ptr<CChannelBox> m_channel;
};

}  // namespace fakes
