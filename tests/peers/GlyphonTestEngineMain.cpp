// The test graphics engine as a program, to run beside the service by hand: it connects to a
// channel's engine port, prints what the service sends and answers as told.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "GlyphonTestEngine.h"

namespace {

// Printed for --help on standard output and after a bad option on standard error. The options are
// parsed in main and the typed lines in SendTyped, so a change there needs one here.
constexpr const char* kUsage = R"(Usage: glyphon_test_engine [options]
Plays the graphics engine for one channel of CorvaneW: connects to 127.0.0.1 on the channel's
engine port (5565 + channel index), says "SetVersion_1", prints every message the service sends
("<- ...") and answers the DSK commands.

With scripts/run: set "dsk_layer_cnt" in build/default/demo/settings/CorvaneW/config.json
(the demo has 2), start scripts/run, then in another terminal:
  build/default/bin/glyphon_test_engine --engine 0
and send DSK_Cue, DSK_Play, ... to the channel (docs/commands.md).

Options:
  --engine N            channel index 0..3 (port 5565 + N; default 0)
  --port P              connect to this port instead
  --answer TYPE=MODE    how to answer one command type; MODE is ok, error[:message] or silent
  --default MODE        how to answer every other type (default ok)
  --status TEXT         what DSK_GetStatus reports (Play, Idle or Error; default Play)
  --delay-ms N          wait N ms before each answer
  --version V           protocol version to announce (default 1; the service accepts only 1)
  --once                do not connect again when the service drops the link
  --help                this text

Lines typed on standard input are sent to the service:
  reset                 the engine's reset request {"command":"Reset"}
  status L              a DSK_GetStatus script command for link layer L
  drop                  drop the connection (and connect again unless --once)
  {...}                 a JSON object as typed (an answer or a script command)
  anything else         a plain text with its NUL (CheckAlive, SetHnsTimeBase=..., CorvaneDelay=...)
)";

// Changes only the mode and, for an error with text, the message; the other fields keep what the
// caller set. False means the mode is unknown.
bool ParseMode(const std::string& text, peers::sAnswerRule& rule) {
    if (text == "ok") {
        rule.mode = peers::sAnswerRule::kOk;
    } else if (text == "silent") {
        rule.mode = peers::sAnswerRule::kSilent;
    } else if (text.rfind("error", 0) == 0) {
        rule.mode = peers::sAnswerRule::kError;
        // "error:busy" gives the message "busy"; "error" and "error:" keep the rule's default
        // message.
        if (text.size() > 6 && text[5] == ':') {
            rule.message = text.substr(6);
        }
    } else {
        return false;
    }
    return true;
}

// A line typed by the user, as the help text says.
void SendTyped(peers::GlyphonTestEngine& engine, const std::string& line) {
    if (line == "reset") {
        engine.SendJson({{"command", "Reset"}});
    } else if (line.rfind("status ", 0) == 0) {
        // Skips the 7 characters of "status ", so "status 3" asks for layer 3; text that is not a
        // number gives layer 0.
        engine.SendJson(
            {{"command", "DSK_GetStatus"}, {"params", {{"layer_id", std::atoi(line.c_str() + 7)}}}});
    } else if (line == "drop") {
        engine.Drop();
    } else if (!line.empty() && line[0] == '{') {
        // An object goes out without a NUL, since its closing brace marks its end; a plain text
        // gets one from SendText.
        engine.SendRaw(line);
    } else if (!line.empty()) {
        engine.SendText(line);
    }
}

}  // namespace

// Three threads work together once connected: this one reads typed lines, the watcher reconnects,
// and the engine's reader prints and answers. Options that cannot be used end the program with
// code 2.
int main(int argc, char** argv) {
    uint16_t port = 5565;
    bool once = false;
    std::string version = "1";
    std::string status = "Play";
    int delayMs = 0;
    peers::sAnswerRule defaultRule;
    std::vector<std::pair<std::string, peers::sAnswerRule>> rules;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and moves it on, so the loop skips the value: in "--engine 2" i
        // goes from 1 to 2 and the next option is read at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--engine") {
            // Channel 2 gives port 5567.
            port = static_cast<uint16_t>(5565 + std::atoi(value().c_str()));
        } else if (arg == "--port") {
            port = static_cast<uint16_t>(std::atoi(value().c_str()));
        } else if (arg == "--answer") {
            const std::string answer = value();
            const size_t equal = answer.find('=');
            peers::sAnswerRule rule;
            // Splits at the first '=' only, so an error message may contain more of them:
            // "DSK_Cue=error:a=b" gives the type "DSK_Cue" and the message "a=b".
            if (equal == std::string::npos || !ParseMode(answer.substr(equal + 1), rule)) {
                std::cerr << "bad --answer '" << answer << "'\n" << kUsage;
                return 2;
            }
            rules.emplace_back(answer.substr(0, equal), rule);
        } else if (arg == "--default") {
            if (!ParseMode(value(), defaultRule)) {
                std::cerr << kUsage;
                return 2;
            }
        } else if (arg == "--status") {
            status = value();
        } else if (arg == "--delay-ms") {
            delayMs = std::atoi(value().c_str());
        } else if (arg == "--version") {
            version = value();
        } else if (arg == "--once") {
            once = true;
        } else {
            std::cerr << "unknown option '" << arg << "'\n" << kUsage;
            return 2;
        }
    }

    peers::GlyphonTestEngine engine;
    engine.SetGreeting({"SetVersion_" + version});
    // Applied after all options are read, so --status and --delay-ms work on every rule wherever
    // they stand on the command line. When a type is given twice, SetRule keeps the last one.
    defaultRule.status = status;
    defaultRule.delayMs = delayMs;
    engine.SetDefaultRule(defaultRule);
    for (auto& [type, rule] : rules) {
        rule.status = status;
        rule.delayMs = delayMs;
        engine.SetRule(type, rule);
    }
    // Set before connecting, so the first message is printed too. It runs on the reader thread,
    // and endl shows each line at once.
    engine.OnMessage(
        [](const peers::sServiceMessage& message) { std::cout << "<- " << message.text << std::endl; });

    auto connect = [&] {
        std::cout << "connecting to 127.0.0.1:" << port << std::endl;
        while (!engine.Connect(port, std::chrono::hours(24))) {
        }
        std::cout << "connected" << std::endl;
    };
    connect();
    // Connects again whenever the service drops the link, unless told to stop then.
    std::atomic<bool> quit{false};
    std::thread watcher([&] {
        while (!quit) {
            // The closed flag stays set until Connect clears it, so connect() below has to finish
            // before the next wait, or that wait would return immediately.
            engine.WaitForClose(std::chrono::hours(24 * 365));
            std::cout << "the service closed the link" << std::endl;
            if (once) {
                // The main loop notices this within about 200 ms, the longest it waits without
                // looking at quit.
                quit = true;
                return;
            }
            connect();
        }
    });

    // Standard input is read without blocking the end: with --once the program ends when the
    // link does, typed input or not; at the end of the input it keeps answering.
    bool input = true;
    std::string pending;
    while (!quit) {
        pollfd wanted{STDIN_FILENO, POLLIN, 0};
        // Once the input has ended, poll would report it as ready every time; sleeping instead
        // keeps the loop from spinning while the other threads go on answering.
        if (!input || poll(&wanted, 1, 200) <= 0) {
            if (!input) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0) {
            input = false;
            continue;
        }
        pending.append(buffer, static_cast<size_t>(got));
        // One read may bring several lines or part of one: "res" stays in pending until "et" and a
        // newline arrive, then goes out as "reset".
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            SendTyped(engine, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // The watcher may be inside Connect, which also joins the reader, so it has to end before
    // Disconnect does the same here. A thread still joinable when destroyed would end the program.
    watcher.join();
    engine.Disconnect();
    return 0;
}
