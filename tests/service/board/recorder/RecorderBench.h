#pragma once
// A channel whose recorders are real, on a stepped virtual board, writing through a recording
// writer; every other component is a fake. The test runs the channel's passes itself, one per
// board frame, and waits for the recorder's threads only where they must catch up.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestKit.h"
#include "RecordingWriter.h"
#include "TestBoardOptions.h"
#include "TestFolder.h"
#include "WaitUntil.h"
#include "board/HBRecorder.h"
#include "channel/ChannelBox.h"
#include "hbsdk/VirtualBoard.h"
#include "protocol/RecorderCommands.h"

namespace recorder_test {

// The command's exit status, its standard output kept in `output`.
inline int RunTool(const std::string& command, std::string& output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    std::array<char, 4096> buffer;
    size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int64_t kFrame = 400000;  // 25 frames per second

// "MAIN", recorded from the input "Cam" (4 sound channels) at its place on the board.
inline hbsdk::BoardConfig RecordingBoard(int32_t history = 1000, int32_t channels = 4) {
    hbsdk::BoardConfig config;
    config.boards.push_back({});
    config.historyFrames = history;
    hbsdk::TitleTargetConfig main;
    main.name = "MAIN";
    main.width = 64;
    main.height = 36;
    main.locationFirst = 0;
    main.locationSecond = 0;
    config.titleTargets.push_back(main);
    hbsdk::VideoSourceConfig other;
    other.name = "Other";
    other.width = 64;
    other.height = 36;
    other.locationFirst = 1;
    other.locationSecond = 0;
    hbsdk::VideoSourceConfig cam = other;
    cam.name = "Cam";
    cam.channels = channels;
    cam.locationFirst = 0;
    config.videoSources = {other, cam};
    return config;
}

class RecorderBench : public ::testing::Test {
protected:
    RecorderBench()
        : m_sink(std::make_shared<logservice::MemorySink>()),
          m_service(m_sink),
          m_owner(CreateLogOwner("RecorderTest")),
          m_factory(m_env) {
        config = fakes::FullConfig();
        config.rec_stereo_cnt = 2;
        config.rec_profile_index = 2;
    }

    ~RecorderBench() override {
        studio.Hold(false);
        if (m_channel) {
            m_channel->Stop();
        }
    }

    // Builds the board and the channel; the board and configuration may be set before.
    void Start(const hbsdk::BoardConfig& boardConfig = RecordingBoard()) {
        m_clock = std::make_shared<hbsdk::SteppedClock>();
        board =
            std::make_unique<hbsdk::VirtualBoard>(boardConfig, m_clock, testboard::OptionsFromEnvironment());
        m_registrations = board->Register();
        sChannelComponents components = m_factory.Components();
        components.createRecorder = [this](const std::string& input, int number, uint16_t profile,
                                           uint16_t stereo, const std::string& timecode, int32_t offset,
                                           bool wrec, uint16_t fifo, std::shared_ptr<ILogger> logger) {
            const sRecorderSettings settings{input, number, profile, stereo, timecode, offset, wrec, fifo};
            std::shared_ptr<IRecorder> made = useLibrary
                                                  ? CHBRecorder::Create(input, number, profile, stereo,
                                                                        timecode, offset, wrec, fifo, logger)
                                                  : HBRecorder::Create(settings, WritersOf(studio), logger);
            recorder[number - 1] = made;
            return made;
        };
        components.startWorkThread = false;
        components.systemTime = [this] { return board->FrameTime("MAIN", board->ShowFrame("MAIN")); };
        components.steadyTimeNs = [this] { return m_steadyNs; };
        m_channel = std::make_unique<CChannelBox>(0, config, components);
        ASSERT_TRUE(m_channel->Init(*m_owner, "/tmp/logs"));
    }

    // The newest frame of the recorded input and its board time.
    int64_t NowFrame() {
        int64_t frame = 0;
        int64_t time = 0;
        Capture()->HBGetVideoTime(&frame, &time);
        return frame;
    }
    int64_t TimeOf(int64_t frame) { return board->FrameTime("MAIN", frame); }

    // One pass of the channel's work loop: dispatcher and answers.
    void Pass() {
        bool shortSleep = false;
        m_channel->ProcessCommands(tasks, recorders, dskState, shortSleep, m_pending);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if ((*it)->m_nStatus < eCmdStatus_Ok) {
                ++it;
                continue;
            }
            m_answers.push_back(CompactDump((*it)->ToJson()));
            it = m_pending.erase(it);
        }
    }

    // Steps the board one frame at a time with a pass after each. The board holds enough
    // history that the recorders' threads lose nothing while they catch up.
    void Step(int frames) {
        for (int i = 0; i < frames; ++i) {
            board->StepFrames(1);
            m_steadyNs += 40'000'000;
            Pass();
        }
    }

    // Runs passes (real time passing, board time standing) until the condition holds, or fails.
    template <typename Condition>
    ::testing::AssertionResult PassUntil(Condition condition) {
        return testwait::Until(
            [&] {
                Pass();
                return condition();
            },
            "the channel's passes and the recorder's threads");
    }

    template <typename T>
    T* Send(std::unique_ptr<T> command) {
        T* raw = command.get();
        m_pending.push_back(std::move(command));
        Pass();
        return raw;
    }

    std::string AnswerOf(const std::string& id) const {
        for (const std::string& text : m_answers) {
            if (text.find("\"_id\":\"" + id + "\"") != std::string::npos) {
                return text;
            }
        }
        return {};
    }
    std::string StatusOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        return answer.empty() ? std::string()
                              : nlohmann::json::parse(answer).value("status", std::string("?"));
    }
    nlohmann::json DataOf(const std::string& id) const {
        const std::string answer = AnswerOf(id);
        return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer)["data"];
    }
    bool Logged(const std::string& text) const {
        for (const logservice::LogRecord& record : m_sink->Records()) {
            if (record.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Every logged line, for a failure's message.
    std::string LogText() const {
        std::string text;
        for (const logservice::LogRecord& record : m_sink->Records()) {
            text += record.logger + ": " + record.text;
        }
        return text;
    }

    std::unique_ptr<CRecorderCommand_Cue> Cue(const std::string& id, int target, const std::string& name,
                                              int64_t duration = 0) {
        auto c = std::make_unique<CRecorderCommand_Cue>(1, id, target);
        c->m_strMediaId = name;
        c->m_pathFile = folder.Path() / (name + ".mxf");
        c->m_nDuration = duration;
        return c;
    }
    std::unique_ptr<CRecorderCommand_Start> StartAt(const std::string& id, int target, int64_t time) {
        auto c = std::make_unique<CRecorderCommand_Start>(1, id, target);
        c->m_nStartTime = time;
        return c;
    }
    std::unique_ptr<CRecorderCommand_StopOrCancel> StopAt(const std::string& id, int target, int64_t time,
                                                          eCommandType type = eCmd_Recorder_Stop) {
        auto c = std::make_unique<CRecorderCommand_StopOrCancel>(1, type, id, target);
        c->m_nStopTime = time;
        return c;
    }

    // Cues the file on the recorder and waits for its answer.
    void Cued(int target, const std::string& name, int64_t duration = 0) {
        const std::string id = "cue-" + name;
        Send(Cue(id, target, name, duration));
        ASSERT_TRUE(PassUntil([&] { return !StatusOf(id).empty(); }));
        ASSERT_EQ(StatusOf(id), "Ok") << AnswerOf(id);
    }

    // Steps until the command is answered; false when that takes more than `frames` frames.
    bool StepUntilAnswered(const std::string& id, int frames) {
        for (int i = 0; i < frames && StatusOf(id).empty(); ++i) {
            Step(1);
        }
        return !StatusOf(id).empty() || PassUntil([&] { return !StatusOf(id).empty(); });
    }

    // The board frames whose pictures a file holds, in the order written.
    static std::vector<int64_t> StampsOf(const WriterRecord& file) {
        std::vector<int64_t> frames;
        for (const WrittenVideo& video : file.video) {
            frames.push_back(video.stamp ? video.stamp->frame : -1);
        }
        return frames;
    }
    static std::vector<int64_t> Run(int64_t first, int64_t count) {
        std::vector<int64_t> frames;
        for (int64_t i = 0; i < count; ++i) {
            frames.push_back(first + i);
        }
        return frames;
    }

    TestFolder folder;
    WriterStudio studio;
    // The recorders write through the media library, as the channel's own do.
    bool useLibrary = false;
    sChannelBoxConfig config;
    std::unique_ptr<hbsdk::VirtualBoard> board;
    std::shared_ptr<IRecorder> recorder[2];
    PlayerTasks tasks;
    RecorderStates recorders;
    DskLayerStates dskState;

private:
    com::ComPtr<hbsdk::IHBCapture> Capture() {
        if (!m_capture) {
            com::ComPtr<hbsdk::IHBExtMgr> manager;
            com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, hbsdk::IHBExtMgr::iid,
                                  manager.ReleaseAndGetVoidAddress());
            com::ComPtr<com::IUnknown> object;
            manager->get_HBObjectByIndex(1, hbsdk::HBObjType_VideoSrc, object.ReleaseAndGetAddressOf());
            m_capture = object.As<hbsdk::IHBCapture>();
        }
        return m_capture;
    }
    std::shared_ptr<logservice::MemorySink> m_sink;
    logservice::ScopedService m_service;
    os::DebugOutputCapture m_debug;
    std::unique_ptr<CLogOwner> m_owner;
    fakes::sEnvironment m_env;
    fakes::FakeFactory m_factory;
    std::shared_ptr<hbsdk::SteppedClock> m_clock;
    std::vector<com::ClassRegistration> m_registrations;
    std::unique_ptr<CChannelBox> m_channel;
    com::ComPtr<hbsdk::IHBCapture> m_capture;
    CommandList m_pending;
    std::vector<std::string> m_answers;
    int64_t m_steadyNs = 1'000'000'000;
};

}  // namespace recorder_test
