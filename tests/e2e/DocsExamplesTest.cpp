// The examples of README.md and docs/commands.md, read from the documents themselves and run in
// their order against a channel made by scripts/demo, the setup scripts/run starts: each request
// must be answered as the document says.
//
// How a document says it. Every JSON request in a code block (an object with "type", or a
// subtitle controller's "Command") is sent, in order, on one client connection; a shell `sleep N`
// between them is kept, and a `%s` a request holds for its time is the time `$(at N)` names after
// it: N seconds from now. A request is answered Ok (a subtitle request "1") unless the same code
// block shows its answer beneath it: an object with "status" (or "Result") and the same "_id"
// (or "Command"), whose status and message must match. The answers of a block are awaited before
// the next block runs. A block that starts the test graphics engine makes this test connect one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "GlyphonTestEngine.h"
#include "JsonObjectLength.h"
#include "ServiceHarness.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One thing a code block asks for, in its order.
struct sExampleStep {
    enum class eKind { Request, Answer, Sleep, Engine } kind;
    json object;         // request or answer
    std::string text;    // the request's text, `%s` kept
    double seconds = 0;  // sleep, or the `$(at N)` of a request's `%s`
    int line = 0;        // in its document
};

struct sExampleBlock {
    std::string document;
    int line = 0;
    std::vector<sExampleStep> steps;
};

// The JSON object that starts at `at`; empty when none.
std::string ObjectAt(const std::string& text, size_t at) {
    return text.substr(at, JsonObjectLength(std::string_view(text).substr(at)));
}

// An answer: a status (or a subtitle controller's result), or the subtitle inserter's state, which
// its GetStatus answers with and no request carries.
bool IsAnswer(const json& object) {
    return object.contains("status") || object.contains("Result") ||
           (object.value("Command", json()) == "GetStatus" && object.contains("Status"));
}

int LineOf(const std::string& text, size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

// The steps of one code block, its text starting at `offset` of the document.
std::vector<sExampleStep> StepsOf(const std::string& document, size_t offset, const std::string& block) {
    static const std::regex kToken(
        R"re(\{\s*"(_id|Command)"|\bsleep\s+([0-9.]+)|\$\(at\s+([0-9.]+)\)|glyphon_test_engine)re");
    std::vector<sExampleStep> steps;
    size_t at = 0;
    std::smatch match;
    std::string::const_iterator from = block.begin();
    while (std::regex_search(from, block.end(), match, kToken)) {
        at = static_cast<size_t>(match.position(0) + (from - block.begin()));
        const int line = LineOf(document, offset + at);
        if (match[1].matched) {
            const std::string text = ObjectAt(block, at);
            if (text.empty()) {
                break;
            }
            std::string parsed = text;
            // A time the shell fills in: any number parses; the run puts the real one.
            for (size_t hole = parsed.find("%s"); hole != std::string::npos; hole = parsed.find("%s")) {
                parsed.replace(hole, 2, "0");
            }
            json object = json::parse(parsed, nullptr, false);
            const bool answer = IsAnswer(object);
            steps.push_back(
                {answer ? sExampleStep::eKind::Answer : sExampleStep::eKind::Request, object, text, 0, line});
            from = block.begin() + static_cast<long>(at + text.size());
            continue;
        }
        if (match[2].matched) {
            steps.push_back({sExampleStep::eKind::Sleep, {}, {}, std::stod(match[2]), line});
        } else if (match[3].matched) {
            // The time of the last request that waits for one.
            for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
                if (it->kind == sExampleStep::eKind::Request && it->text.find("%s") != std::string::npos) {
                    it->seconds = std::stod(match[3]);
                    break;
                }
            }
        } else {
            steps.push_back({sExampleStep::eKind::Engine, {}, {}, 0, line});
        }
        from = match[0].second;
    }
    return steps;
}

// The code blocks of a markdown document that hold something to run.
std::vector<sExampleBlock> BlocksOf(const std::string& name) {
    const std::string document = e2e::ReadFile(std::string(CORVANE_SOURCE_DIR) + "/" + name);
    std::vector<sExampleBlock> blocks;
    size_t at = 0;
    while ((at = document.find("```", at)) != std::string::npos) {
        const size_t start = document.find('\n', at);
        const size_t end = document.find("\n```", start);
        if (start == std::string::npos || end == std::string::npos) {
            break;
        }
        sExampleBlock block{name, LineOf(document, at),
                            StepsOf(document, start, document.substr(start, end - start))};
        if (!block.steps.empty()) {
            blocks.push_back(std::move(block));
        }
        at = end + 4;
    }
    return blocks;
}

int64_t HnsFromNow(double seconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
           static_cast<int64_t>(seconds * 10000000);
}

// The demonstration channel of scripts/demo in a test folder of its own: its port, engine port
// and output stream are this run's, and the output stream is small.
class DemoChannel {
public:
    bool Start() {
        const std::string variables =
            e2e::Shell("CORVANE_DEMO_PORT=" + std::to_string(m_port) + " CORVANE_DEMO_UDP=udp://127.0.0.1:" +
                       std::to_string(e2e::FreePort(SOCK_DGRAM)) + " CORVANE_DEMO_OUTPUT_SIZE=320x180 '" +
                       CORVANE_SOURCE_DIR + "/scripts/demo' '" + m_folder.Path().string() + "'");
        std::map<std::string, std::string> environment{
            {"CORVANEW_ENGINE_PORT_BASE", std::to_string(m_enginePort)}};
        std::istringstream lines(variables);
        for (std::string line; std::getline(lines, line);) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                environment[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        if (!environment.count("CORVANEW_REGISTRY")) {
            return false;
        }
        m_process =
            std::make_unique<ChildProcess>(std::vector<std::string>{}, environment, m_folder / "stderr.txt");
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (e2e::Client(m_port).Connected()) {
                return true;
            }
            if (m_process->WaitExit(0ms)) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    ~DemoChannel() { Stop(); }

    // SIGTERM, then the exit code (nothing when the program did not end in time).
    std::optional<int> Stop() {
        if (!m_process) {
            return std::nullopt;
        }
        m_process->Signal(SIGTERM);
        auto code = m_process->WaitExit(60s);
        m_process.reset();
        return code;
    }

    std::string Errors() const { return e2e::ReadFile(m_folder / "stderr.txt"); }

    uint16_t Port() const { return m_port; }
    uint16_t EnginePort() const { return m_enginePort; }
    std::string Diagnostics() const {
        return "--- stderr\n" + Errors() + "\n--- log\n" +
               e2e::ReadFile(m_folder.Path() / "data" / "CorvaneW" / "Logs" / "CorvaneW.log");
    }

private:
    TestFolder m_folder;
    uint16_t m_port = e2e::FreePort();
    uint16_t m_enginePort = e2e::FreePort();
    std::unique_ptr<ChildProcess> m_process;
};

// What the document says of a request's answer: Ok, or the answer it shows.
json Expected(const sExampleBlock& block, const sExampleStep& request) {
    const bool subtitle = request.object.contains("Command");
    const std::string key = subtitle ? "Command" : "_id";
    for (const sExampleStep& step : block.steps) {
        if (step.kind == sExampleStep::eKind::Answer &&
            step.object.value(key, json()) == request.object[key]) {
            return step.object;
        }
    }
    if (!subtitle) {
        return {{"status", "Ok"}};
    }
    // A subtitle status says what runs, which only a shown answer promises.
    return request.object["Command"] == "GetStatus" ? json() : json{{"Result", "1"}};
}

// The parts of an answer a document promises: status or result and the message with them, and a
// subtitle inserter's state; status data vary from run to run.
json Promised(const json& answer) {
    json promised;
    for (const char* key : {"status", "message", "Result", "Message", "Status", "FileName"}) {
        if (answer.contains(key)) {
            promised[key] = answer[key];
        }
    }
    return promised;
}

// GCC says it builds for AddressSanitizer with a macro of its own, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define DOCS_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DOCS_ADDRESS_SANITIZED 1
#endif
#endif

TEST(DocsExamples, EveryExampleOfTheReadmeAndTheCommandsIsAnsweredAsItsTextSays) {
#if defined(DOCS_ADDRESS_SANITIZED)
    // The examples are timed for the release build: 1080i clips decoded, recorded and played back
    // in real time at once, with the pauses a person leaves. An instrumented build falls behind
    // them (a cue is not ready by the time its play comes), which says nothing of the documents.
    GTEST_SKIP() << "the documents' real-time timing: not under the address sanitizer";
#endif
    std::vector<sExampleBlock> blocks = BlocksOf("README.md");
    for (sExampleBlock& block : BlocksOf("docs/commands.md")) {
        blocks.push_back(std::move(block));
    }
    ASSERT_GT(blocks.size(), 10u);

    DemoChannel channel;
    ASSERT_TRUE(channel.Start()) << channel.Diagnostics();
    e2e::Client client(channel.Port());
    ASSERT_TRUE(client.Connected());
    peers::GlyphonTestEngine engine;

    for (const sExampleBlock& block : blocks) {
        SCOPED_TRACE(block.document + ":" + std::to_string(block.line));
        std::vector<const sExampleStep*> sent;
        for (const sExampleStep& step : block.steps) {
            switch (step.kind) {
                case sExampleStep::eKind::Engine:
                    if (!engine.IsConnected()) {
                        ASSERT_TRUE(engine.Connect(channel.EnginePort())) << channel.Diagnostics();
                        ASSERT_TRUE(engine.WaitFor(
                            [](const peers::sServiceMessage& m) { return m.json.contains("board1"); }));
                    }
                    break;
                case sExampleStep::eKind::Sleep:
                    std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
                    break;
                case sExampleStep::eKind::Request: {
                    std::string text = step.text;
                    if (const size_t hole = text.find("%s"); hole != std::string::npos) {
                        text.replace(hole, 2, std::to_string(HnsFromNow(step.seconds)));
                    }
                    client.SendText(text);
                    sent.push_back(&step);
                    break;
                }
                case sExampleStep::eKind::Answer:
                    break;
            }
        }
        for (const sExampleStep* request : sent) {
            const json shown = Expected(block, *request);
            const bool subtitle = request->object.contains("Command");
            const std::optional<json> answer =
                subtitle ? client.AnswerWith("Command", request->object["Command"], 30s)
                         : client.AnswerWith("_id", request->object["_id"], 30s);
            ASSERT_TRUE(answer.has_value())
                << "line " << request->line << ": no answer to " << request->text << "\n"
                << channel.Diagnostics();
            if (shown.is_null()) {
                continue;
            }
            EXPECT_EQ(Promised(*answer), Promised(shown))
                << "line " << request->line << ": " << request->text << "\nanswered " << answer->dump();
        }
    }

    // stderr, the journal of a service, holds what an operator needs: the log's Warning and Error
    // lines and the board's word on its outputs, not the debugger's trace.
    ASSERT_EQ(channel.Stop(), 0) << channel.Diagnostics();
    static const std::regex kOperatorLine(R"re((Warning|Error) \S+: .*|VirtualBoard: .*|logservice: .*|)re");
    std::istringstream errors(channel.Errors());
    for (std::string line; std::getline(errors, line);) {
        EXPECT_TRUE(std::regex_match(line, kOperatorLine)) << line;
    }
}

}  // namespace
