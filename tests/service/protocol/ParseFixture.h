#pragma once
#include <gtest/gtest.h>

#include <string>

#include "CaptureLogger.h"
#include "protocol/CommandReader.h"
#include "protocol/SystemClock.h"

// A channel's view of the command reader: fixed board times, folders and a logger to read.
class ParseFixture : public testing::Test {
protected:
    static constexpr int64_t kFrame = 400000;                 // 25 fps
    static constexpr int64_t kRender = 133485408000000000LL;  // 2024-01-01 00:00:00 UTC
    static constexpr int64_t kNow = kRender + 123456;
    static constexpr int kClient = 7;

    ParseFixture() {
        m_context.pathMedia = {"/media/clip.mxf", "/media2/"};
        m_context.pathDsk = "/dsk";
        m_context.pathRec = "/rec/";
        m_context.nRenderTime = kRender;
        m_context.nShowTime = kRender - 3 * kFrame;
        m_context.dFps = 25.0;
        m_context.pLogger = m_logger;
        m_context.fnSystemTime = [] { return kNow; };
    }

    // Everything one read of these bytes appends.
    CommandList Parse(const std::string& bytes) {
        CommandList pending;
        ParseCommands(kClient, bytes.data(), static_cast<int>(bytes.size()), pending, m_context, m_framer);
        return pending;
    }

    // The one command a request makes.
    CommandSlot ParseOne(const std::string& request) {
        CommandList pending = Parse(request);
        EXPECT_EQ(pending.size(), 1u) << request;
        if (pending.empty()) {
            return nullptr;
        }
        return std::move(pending.front());
    }

    static std::string Request(const std::string& type, const std::string& params,
                               const std::string& id = "1") {
        return "{\"_id\":\"" + id + "\",\"type\":\"" + type + "\",\"params\":" + params + "}";
    }

    template <typename T>
    std::unique_ptr<T> ParseAs(const std::string& type, const std::string& params) {
        CommandSlot command = ParseOne(Request(type, params));
        T* typed = dynamic_cast<T*>(command.get());
        EXPECT_NE(typed, nullptr) << (command ? CompactDump(command->ToJson()) : std::string("nothing"));
        if (typed == nullptr) {
            return nullptr;
        }
        command.release();
        return std::unique_ptr<T>(typed);
    }

    static std::string Answer(const CPlayerCommand& command) { return CompactDump(command.ToJson()); }

    CLogCapture m_log;
    std::shared_ptr<ILogger> m_logger = m_log.Logger();
    sCommandContext m_context;
    CCommandFramer m_framer;
};
