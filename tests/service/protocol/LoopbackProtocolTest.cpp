// Clients over real loopback sockets, served the way a channel's work loop serves them: read
// every client, cut and parse its bytes, complete the commands, send the answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "CaptureLogger.h"
#include "SocketTestKit.h"
#include "protocol/CommandReader.h"
#include "protocol/TcpListener.h"

using namespace sockettest;
using nlohmann::json;

namespace {

// A stand-in for the channel's work loop: the loop itself belongs to the channel controller.
class CTestChannel {
public:
    // Each client has its own framer because an unfinished request is kept from one pass to the
    // next. A closed client keeps its entry with a null reader, so positions in the list stay
    // valid.
    struct sClient {
        std::shared_ptr<ITcpReader> reader;
        CCommandFramer framer;
        int id;
    };

    CTestChannel() {
        m_context.pLogger = m_log.Logger();
        m_context.nRenderTime = 133485408000000000LL;
        m_context.nShowTime = m_context.nRenderTime;
    }

    void Add(std::shared_ptr<ITcpReader> reader) {
        // Ids count up and are not reused, so an answer cannot reach a later client by mistake.
        m_clients.push_back({std::move(reader), {}, m_nNextId++});
    }

    // One pass; true when some client sent bytes.
    bool Pass() {
        bool received = false;
        CommandList pending;
        for (sClient& client : m_clients) {
            if (!client.reader) {
                continue;
            }
            const int n = client.reader->Read(m_buffer.data(), static_cast<int>(m_buffer.size()));
            // Zero bytes from an open reader only means nothing has arrived yet; an error, or zero
            // from a closed reader, ends the client.
            if (n < 0 || (n == 0 && !client.reader->IsOpen())) {
                client.reader->Close();
                client.reader.reset();
            } else if (n > 0) {
                received = true;
                ParseCommands(client.id, m_buffer.data(), n, pending, m_context, client.framer);
            }
        }
        // Answers go out after all clients were read, in the order the commands were parsed.
        for (auto& command : pending) {
            // A command refused by the parser already has a higher status and keeps it, so its
            // answer still reports the error.
            if (command->m_nStatus < eCmdStatus_Ok) {
                command->m_nStatus = eCmdStatus_Ok;  // every handler succeeds here
            }
            for (sClient& client : m_clients) {
                // The reader is null if the client was dropped during this same pass; its answers
                // are then discarded.
                if (client.id == command->m_nClientId && client.reader) {
                    const std::string answer = CompactDump(command->ToJson());
                    client.reader->Send(answer.data(), static_cast<int>(answer.size()));
                }
            }
        }
        return received;
    }

    std::vector<sClient>& Clients() { return m_clients; }
    CLogCapture& Log() { return m_log; }

private:
    CLogCapture m_log;
    sCommandContext m_context;
    std::vector<sClient> m_clients;
    std::vector<char> m_buffer = std::vector<char>(262144);
    int m_nNextId = 0;
};

// Splits the answers a client received (they come back to back, without separators).
std::vector<json> SplitAnswers(const std::string& bytes) {
    std::vector<json> answers;
    CCommandFramer framer;
    // An incomplete answer at the end stays inside this local framer and is not counted, so
    // callers pass all bytes received so far, not just the newest.
    framer.Feed(
        bytes.data(), bytes.size(), [&](json&& answer) { answers.push_back(std::move(answer)); }, nullptr);
    return answers;
}

// The id is pasted in unescaped, so a caller that wants a quote in it must supply the JSON escape
// itself.
std::string GetInfo(const std::string& id) {
    return R"({"_id":")" + id + R"(","type":"System_GetInfo"})";
}

// The accept callback and the test body share the channel under m_mtx. The listener is declared
// last, so everything its callback touches exists before it starts, and it is released first.
class LoopbackProtocol : public testing::Test {
protected:
    // A client of the test channel, connected through the real listener.
    CFd Connect() {
        const size_t before = m_accepted;
        CFd client = ConnectTo(m_listener->GetPort());
        // Returning only after the callback has run keeps the channel's clients in the order they
        // connected.
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard lock(m_mtx);
            return m_accepted > before;
        }));
        return client;
    }

    // Runs passes until `count` answers reached the client (or the bound passes).
    std::vector<json> Answers(int fd, size_t count) {
        std::string received;
        char buffer[65536];
        WaitUntil([&] {
            {
                // The lock covers just the pass, so a new connection can be added between passes.
                std::lock_guard lock(m_mtx);
                m_channel.Pass();
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            }
            return SplitAnswers(received).size() >= count;
        });
        // Anything beyond what was expected would show here too.
        for (int i = 0; i < 5; ++i) {
            std::lock_guard lock(m_mtx);
            m_channel.Pass();
        }
        // Collects what the extra passes sent, so a surplus answer makes the caller's comparison
        // fail.
        received += DrainArrived(fd);
        return SplitAnswers(received);
    }

    std::vector<std::string> Ids(const std::vector<json>& answers) {
        std::vector<std::string> ids;
        for (const json& answer : answers) {
            // A missing id shows up as "-" instead of throwing.
            ids.push_back(answer.value("_id", std::string("-")));
        }
        return ids;
    }

    std::mutex m_mtx;
    size_t m_accepted = 0;
    CTestChannel m_channel;
    std::shared_ptr<ITcpListener> m_listener = CTcpListener::Create(
        kLoopback, 0,
        [this](std::shared_ptr<ITcpReader> reader) {
            std::lock_guard lock(m_mtx);
            m_channel.Add(std::move(reader));
            ++m_accepted;
        },
        m_channel.Log().Logger());
};

}  // namespace

TEST_F(LoopbackProtocol, TwoCommandsInOnePacket) {
    CFd client = Connect();
    SendAll(client.Get(), GetInfo("1") + "\r\n" + GetInfo("2"));
    const auto answers = Answers(client.Get(), 2);
    EXPECT_EQ(Ids(answers), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(answers[0]["data"]["device_type"], "RorozirUdIRur");
}

TEST_F(LoopbackProtocol, OneCommandSplitAcrossPackets) {
    CFd client = Connect();
    const std::string request = GetInfo("split") + GetInfo("next");
    // The two requests are 39 and 38 bytes long, so the cut at 77 / 3 = 25 falls inside the first.
    const size_t cut = request.size() / 3;
    SendAll(client.Get(), request.substr(0, cut));
    // The first part is read in a pass of its own before the rest is sent.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_mtx);
        return m_channel.Pass();
    }));
    SendAll(client.Get(), request.substr(cut));
    EXPECT_EQ(Ids(Answers(client.Get(), 2)), (std::vector<std::string>{"split", "next"}));
}

TEST_F(LoopbackProtocol, GarbageBetweenCommands) {
    CFd client = Connect();
    // {bad} closes itself and costs nothing after it, and {"x":1} is valid JSON but names no
    // command, so neither gets an answer.
    SendAll(client.Get(), "GET / HTTP/1.1\r\n{bad}" + GetInfo("1") + "]]}} noise {\"x\":1} {not json}" +
                              GetInfo("2") + "tail");
    EXPECT_EQ(Ids(Answers(client.Get(), 2)), (std::vector<std::string>{"1", "2"}));
}

TEST_F(LoopbackProtocol, BraceInsideAString) {
    CFd client = Connect();
    // On the wire the id is a}{\"b: both braces and the escaped quote must be read as text for the
    // request to end in the right place.
    SendAll(client.Get(), GetInfo("a}{\\\"b") + GetInfo("2"));
    EXPECT_EQ(Ids(Answers(client.Get(), 2)), (std::vector<std::string>{"a}{\"b", "2"}));
}

TEST_F(LoopbackProtocol, DeepNestingLeavesTheConnectionUsable) {
    CFd client = Connect();
    SendAll(client.Get(), R"({"_id":"deep","type":"System_GetInfo","params":{"x":)" +
                              std::string(100000, '[') + std::string(100000, ']') + "}}" + GetInfo("after"));
    // Only "after" is answered; the deep request is dropped without an error answer.
    EXPECT_EQ(Ids(Answers(client.Get(), 1)), std::vector<std::string>{"after"});
    SendAll(client.Get(), GetInfo("again"));
    EXPECT_EQ(Ids(Answers(client.Get(), 1)), std::vector<std::string>{"again"});
}

TEST_F(LoopbackProtocol, AClientThatNeverReadsIsClosedWhileOthersAreServed) {
    CFd honest = Connect();
    CFd stalled = ConnectTo(m_listener->GetPort(), 4096);
    // Waiting for both connections fixes the stalled client at index 1, which the loop below
    // relies on.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(m_mtx);
        return m_accepted == 2;
    }));
    // Each request costs its client a 16 KB answer it never takes.
    const std::string request = GetInfo(std::string(16384, 'i'));
    size_t answersToHonest = 0;
    bool closed = false;
    std::string honestBytes;
    char buffer[65536];
    // The bound ends the test at about 80 MB of unread answers if the server never gives up on the
    // client.
    for (int round = 0; round < 5000 && !closed; ++round) {
        // MSG_DONTWAIT keeps the test from blocking once the socket is full, and MSG_NOSIGNAL
        // prevents SIGPIPE after the server has closed it.
        send(stalled.Get(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (round % 50 == 0) {
            SendAll(honest.Get(), GetInfo(std::to_string(round)));
        }
        {
            std::lock_guard lock(m_mtx);
            m_channel.Pass();
            closed = !m_channel.Clients()[1].reader;
        }
        const ssize_t n = recv(honest.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            honestBytes.append(buffer, static_cast<size_t>(n));
        }
    }
    answersToHonest = SplitAnswers(honestBytes + DrainArrived(honest.Get())).size();
    EXPECT_TRUE(closed);
    EXPECT_GT(answersToHonest, 0u);
    EXPECT_TRUE(SeesEndOfStream(stalled.Get()));
}

TEST(LoopbackClients, TheIdleTimeOutEndsASilentClient) {
    CPlainListener listener;
    auto [server, client] = listener.Pair();
    uint32_t now = 5000;
    // The clock is a variable, so time passes only where the test says so. The limit of 2 s is
    // exclusive: silence of exactly 2000 ms keeps the client, 2001 ms ends it.
    auto reader = std::make_shared<CTcpReader>(server.Release(), [&] { return now; });
    reader->SetTimeout(2);
    char buffer[64];
    now += 2000;
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0);
    SendAll(client.Get(), GetInfo("keeps it alive"));
    ASSERT_TRUE(WaitUntil([&] { return reader->Read(buffer, sizeof buffer) > 0; }));
    // The bytes arrived at 7000, which restarted the count, so 9000 is still within the limit and
    // 9001 is not.
    now += 2000;
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(reader->IsOpen());
    now += 1;
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0);
    // Read returns 0 both for an idle client and for one that has just timed out; IsOpen() tells
    // them apart.
    EXPECT_FALSE(reader->IsOpen());
    EXPECT_TRUE(SeesEndOfStream(client.Get()));
}
