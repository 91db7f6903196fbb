// A channel with fake components serving real clients on a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestKit.h"
#include "common/Logging.h"
#include "protocol/SystemClock.h"

namespace fakes {
namespace {

// A blocking loopback client that cuts what it receives into top-level JSON objects.
class Client {
public:
    // Does not throw when the connection fails; the result is kept for Connected, since one test
    // expects a closed port.
    explicit Client(uint16_t port, int receiveBuffer = 0) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        // Set before connecting, because TCP settles its window scaling during the handshake. A
        // size of 0 keeps the system's default.
        if (receiveBuffer > 0) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(0x7F000001);
        m_connected = connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(m_fd); }

    bool Connected() const { return m_connected; }

    void Send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the channel into an error; otherwise SIGPIPE would end the
            // whole test process.
            const ssize_t n = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    // The next answer; empty when none came within the bound.
    std::string Receive(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            // Looks in the buffer before reading, because one read may have brought several
            // answers.
            if (std::string object = CutObject(); !object.empty()) {
                return object;
            }
            // A failed read may mean only 100 ms of silence, so nothing but the deadline ends the
            // wait.
            if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return {};
                }
            }
        }
    }

    // True once the channel closed the connection; false when it stays open for the bound.
    bool SeesEnd(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
            return false;
        }
        char byte = 0;
        // An orderly close gives 0 and a reset gives -1. A waiting byte counts as still open and
        // is consumed, so read every expected answer before calling this.
        return recv(m_fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

    // True when bytes are waiting right now.
    bool HasData() {
        // Answers already read but not yet handed out count too. So does a closed connection,
        // since poll reports it as readable.
        pollfd p{m_fd, POLLIN, 0};
        return !m_buffer.empty() || poll(&p, 1, 0) > 0;
    }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        // Polling first keeps the blocking recv below from waiting longer than the timeout.
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Counts braces outside strings and cuts where the depth returns to 0. For {"a":"}"}{"b":1}
    // the quoted brace is skipped, the depth reaches 0 at index 8, and the first 9 characters are
    // returned while the rest stays in the buffer.
    std::string CutObject() {
        int depth = 0;
        bool inString = false;
        bool escape = false;
        // Each call scans from the start of the buffer again, so no state has to survive between
        // partial reads.
        for (size_t i = 0; i < m_buffer.size(); ++i) {
            const char c = m_buffer[i];
            if (inString) {
                escape = !escape && c == '\\';
                if (c == '"' && !escape) {
                    inString = false;
                }
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                // Takes everything from the start of the buffer, so stray bytes before an object
                // show up in an exact comparison.
                std::string object = m_buffer.substr(0, i + 1);
                m_buffer.erase(0, i + 1);
                return object;
            }
        }
        // Empty means that the object is not complete yet; its bytes stay for the next read.
        return {};
    }

    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

// Requests carry their time in another epoch than the board's clock, so the offset is subtracted
// here; the senders' log shows the board time again. The event id 7 is the number found after
// "SpliceRequest" in that log.
std::string SpliceRequest(const std::string& id, int64_t boardTime) {
    return R"({"_id":")" + id + R"(","type":"SCTE_SetMessage","params":{"time":)" +
           std::to_string(boardTime - kFileTimeEpochOffset) +
           R"(,"message":{"splice_insert_type":"StartNormal","splice_event_id":7,"unique_program_id":1,)"
           R"("preroll_time":40000000,"break_duration":300000000,"avail_num":0,"avails_expected":0,)"
           R"("auto_return_flag":true}}})";
}

class ChannelService : public ChannelFixture {
protected:
    void SetUp() override {
        // Set before Start, because the channel matches the lists while it starts. All three hold
        // the same two names, which gives the source_count of 2 in the system information.
        m_factory.liveInputs["Player1"] = {L"Live 1", L"Live 2"};
        m_factory.liveInputs["Player2"] = {L"Live 1", L"Live 2"};
        m_factory.liveInputs["Preview"] = {L"Live 1", L"Live 2"};
        ASSERT_TRUE(Start(FullConfig()));
        ASSERT_TRUE(m_factory.listener);
        // Asked from the listener and not fixed, so the tests do not depend on a certain port.
        m_port = m_factory.listener->GetPort();
        m_sender = m_factory.Get<FakeSender>("SCTE_PGM");
    }

    // Steps the board clock and lets the work loop see the new time in a whole pass.
    void Step(int frames) {
        m_env.clock.Step(frames);
        // The first pass to end may have begun before the clock moved; the second has surely seen
        // the new time.
        ASSERT_TRUE(m_sender->WaitPasses(2));
    }

    uint16_t m_port = 0;
    // Its count of passes tells the tests how far the work loop has come.
    std::shared_ptr<FakeSender> m_sender;
};

TEST_F(ChannelService, AnswersSystemInformationUnknownTypesAndBadRequests) {
    Client client(m_port);
    ASSERT_TRUE(client.Connected());
    // Two objects in one send with nothing between them, and two more below parted by a space: the
    // channel must split both kinds and answer in order.
    client.Send(R"({"_id":"1","type":"System_GetInfo"}{"_id":"2","type":"Foo","params":{}})");
    client.Send(
        R"({"_id":"3","type":"Cancel","params":{}} {"_id":"4","type":"Cancel","params":{"command_id":"none"}})");
    EXPECT_EQ(client.Receive(),
              R"({"_id":"1","data":{"device_type":"RorozirUdIRur","dsk_count":2,"playback_ports":[)"
              R"({"heads_count":1,"port_id":"Player1"},{"heads_count":1,"port_id":"Player2"},)"
              R"({"heads_count":2,"port_id":"PlayerS"}],"protocol_version":1,)"
              R"("recording_ports":[{"heads_count":2,"port_id":"Rec1"}],"source_count":2},)"
              R"("status":"Ok","type":"System_GetInfo"})");
    EXPECT_EQ(client.Receive(), R"({"_id":"2","message":"Unknown type","status":"Error","type":"Foo"})");
    EXPECT_EQ(
        client.Receive(),
        R"({"_id":"3","message":"All follow parameter must exist: command_id","status":"Error","type":"Cancel"})");
    EXPECT_EQ(client.Receive(), R"({"_id":"4","message":"Invalid param","status":"Error","type":"Cancel"})");
    EXPECT_TRUE(Logged("Send to client answer as JSON : '{\"_id\":\"2\""));
}

TEST_F(ChannelService, ARequestSplitAcrossReadsIsAnsweredOnce) {
    Client client(m_port);
    client.Send(R"({"_id":"9","ty)");
    // Lets the channel read the first half alone. Sent back to back, both halves could arrive in
    // one read and the split would go untested.
    ASSERT_TRUE(m_sender->WaitPasses(3));
    client.Send(R"(pe":"System_GetInfo"})");
    // The first 16 characters reach to the end of the word data, which refusals do not contain.
    EXPECT_EQ(client.Receive().substr(0, 16), R"({"_id":"9","data)");
}

TEST_F(ChannelService, ASlowClientNeverDelaysAnotherClientsAnswer) {
    // This client asks a great deal and reads nothing.
    Client slow(m_port, 4096);
    std::string burst;
    // An answer is several hundred bytes long, so 3000 of them come to around a megabyte, far more
    // than the client's small receive buffer takes.
    for (int i = 0; i < 3000; ++i) {
        burst += R"({"_id":")" + std::to_string(i) + R"(","type":"System_GetInfo"})";
    }
    slow.Send(burst);
    // Gives the loop time to run into the unread answers before the second client connects.
    ASSERT_TRUE(m_sender->WaitPasses(3));
    Client quick(m_port);
    quick.Send(R"({"_id":"q","type":"System_GetInfo"})");
    EXPECT_EQ(quick.Receive().substr(0, 16), R"({"_id":"q","data)");
}

// Counted in frames of 40 ms from the start, the message is due at 50. At 25 the render time plus
// 25 frames only equals 50; at 26 it is past it and the message goes out. At 52 the output shows
// frame 50 and there is no answer yet; at 53 it has passed that frame and the answer comes.
TEST_F(ChannelService, ATimedMessageGoesOutOneSecondAheadAndIsAnsweredWhenShown) {
    const int64_t start = m_env.clock.RenderTime();
    const int64_t time = start + 50 * kFrame;
    Client client(m_port);
    client.Send(SpliceRequest("s1", time));
    // The request must be waiting in the channel before the clock moves, or the steps below would
    // not count from its arrival.
    ASSERT_TRUE(m_sender->WaitPasses(3));
    // Render time + 1 s must pass the message's time: 25 frames ahead is not yet.
    Step(25);
    EXPECT_TRUE(m_env.log.CallsOf("SCTE_PGM.SpliceRequest").empty());
    Step(1);
    const std::string at = " at " + std::to_string(start + 26 * kFrame);
    const std::vector<std::string> expected = {"SCTE_PGM2.SpliceRequest 7 " + std::to_string(time) + at,
                                               "SCTE_PGM.SpliceRequest 7 " + std::to_string(time) + at};
    std::vector<std::string> sent = m_env.log.CallsOf("SCTE_PGM");
    // The filter above also lets through other calls of both senders, such as those made at the
    // start, so only the splice requests are kept.
    sent.erase(
        std::remove_if(sent.begin(), sent.end(),
                       [](const std::string& c) { return c.find("SpliceRequest") == std::string::npos; }),
        sent.end());
    EXPECT_EQ(sent, expected);
    // Answered once the output shows the message's frame: the shown frame lags two frames.
    Step(26);
    // Silence proves something only if the loop has had passes in which it could have answered.
    ASSERT_TRUE(m_sender->WaitPasses(2));
    EXPECT_FALSE(client.HasData());
    Step(1);
    EXPECT_EQ(client.Receive(), R"({"_id":"s1","status":"Ok","type":"SCTE_SetMessage"})");
    EXPECT_EQ(m_env.log.CallsOf("SCTE_PGM.SpliceRequest").size(), 1u);
}

TEST_F(ChannelService, TimedMessagesOutsideTheirWindowAreRefused) {
    // The clock is never stepped in this test, so all three times are measured against the same
    // moment and the limits can be hit exactly.
    const int64_t now = m_env.clock.RenderTime();
    Client client(m_port);
    // delay4play_in_sec is 2: 50 frames late is still carried out, 51 are not.
    client.Send(SpliceRequest("late", now - 51 * kFrame));
    EXPECT_EQ(
        client.Receive(),
        R"({"_id":"late","message":"Speified time already finished","status":"Error","type":"SCTE_SetMessage"})");
    // 7501 frames of 40 ms are 300040 ms, one frame beyond the limit of 300 seconds.
    client.Send(SpliceRequest("early", now + 7501 * kFrame));
    EXPECT_EQ(
        client.Receive(),
        R"({"_id":"early","message":"Specified time in the future","status":"Error","type":"SCTE_SetMessage"})");
    client.Send(SpliceRequest("edge", now - 50 * kFrame));
    EXPECT_EQ(client.Receive(), R"({"_id":"edge","status":"Ok","type":"SCTE_SetMessage"})");
    EXPECT_TRUE(Logged("Command SCTE_SetMessage is too late : delay=2040ms > 2sec"));
    EXPECT_TRUE(Logged("Command SCTE_SetMessage is too early: delay 300sec"));
}

TEST_F(ChannelService, TheLaterMessageForATimeReplacesTheWaitingOne) {
    const int64_t time = m_env.clock.RenderTime() + 100 * kFrame;
    Client client(m_port);
    // Both requests have the same time, which is what makes the second replace the first.
    client.Send(SpliceRequest("first", time) + SpliceRequest("second", time));
    EXPECT_EQ(client.Receive(), R"({"_id":"first","status":"Cancelled","type":"SCTE_SetMessage"})");
    // At frame 80 the message for frame 100 is less than a second away and goes out. The next step
    // reaches 103, where the output, two frames behind, has passed frame 100 and the answer is
    // due.
    Step(80);
    Step(23);
    EXPECT_EQ(client.Receive(), R"({"_id":"second","status":"Ok","type":"SCTE_SetMessage"})");
    EXPECT_EQ(m_env.log.CallsOf("SCTE_PGM.SpliceRequest").size(), 1u);
}

TEST_F(ChannelService, CancelWithdrawsAWaitingTimedMessage) {
    Client client(m_port);
    client.Send(SpliceRequest("s", m_env.clock.RenderTime() + 100 * kFrame));
    // The message has to be waiting before the cancel is sent.
    ASSERT_TRUE(m_sender->WaitPasses(3));
    client.Send(R"({"_id":"c","type":"Cancel","params":{"command_id":"s"}})");
    // The withdrawn message is answered first, then the cancel itself. The command_id names the
    // _id of the earlier request.
    EXPECT_EQ(client.Receive(), R"({"_id":"s","status":"Cancelled","type":"SCTE_SetMessage"})");
    EXPECT_EQ(client.Receive(), R"({"_id":"c","status":"Ok","type":"Cancel"})");
}

TEST_F(ChannelService, DispatcherRefusals) {
    Client client(m_port);
    client.Send(R"({"_id":"z","type":"ZETA_DSK_TEST","params":{"param":5}})");
    EXPECT_EQ(client.Receive(), R"({"_id":"z","status":"Ok","type":"ZETA_DSK_TEST"})");
    EXPECT_EQ(m_env.log.CallsOf("Dsk0.Test4ZETA"), std::vector<std::string>{"Dsk0.Test4ZETA 5"});
    EXPECT_TRUE(Logged("CChannelBox::OnDskTest4ZETA - OK"));
}

TEST_F(ChannelService, AudioProfilesGoToTheSendersAndTheDelayLines) {
    const int64_t time = m_env.clock.RenderTime() + 10 * kFrame;
    const std::string t = std::to_string(time - kFileTimeEpochOffset);
    Client client(m_port);
    client.Send(R"({"_id":"n","type":"Audio_SetNormProfile","params":{"profile_name":"loud","time":)" + t +
                "}}");
    client.Send(R"({"_id":"r","type":"Audio_SetRouteProfile","params":{"profile_name":"route","time":)" + t +
                "}}");
    // Three frames beyond the time of the profiles: two for the lag of the output and one to pass
    // the frame.
    Step(13);
    EXPECT_EQ(client.Receive(), R"({"_id":"n","status":"Ok","type":"Audio_SetNormProfile"})");
    EXPECT_EQ(client.Receive(), R"({"_id":"r","status":"Ok","type":"Audio_SetRouteProfile"})");
    const std::string ts = std::to_string(time);
    EXPECT_EQ(m_env.log.CallsOf("SCTE_PGM2.SetNormProfile"),
              std::vector<std::string>{"SCTE_PGM2.SetNormProfile loud " + ts});
    EXPECT_EQ(m_env.log.CallsOf("SCTE_PGM.SetNormProfile"),
              std::vector<std::string>{"SCTE_PGM.SetNormProfile loud " + ts});
    EXPECT_EQ(m_env.log.CallsOf("Delay0.SetAudioRoute"),
              std::vector<std::string>{"Delay0.SetAudioRoute route " + ts});
    EXPECT_EQ(m_env.log.CallsOf("Delay2.SetAudioRoute"),
              std::vector<std::string>{"Delay2.SetAudioRoute route " + ts});
    // Delay1 carries the CLN output; the route goes only to the lines of PGM and PGM2.
    EXPECT_TRUE(m_env.log.CallsOf("Delay1.SetAudioRoute").empty());
}

// The channel's own work loop with a tick that can be made to throw, so that a pass fails.
class ChannelWorkLoop : public ChannelFixture {
protected:
    // The channel's tick reads this fixture's members, so the channel ends before they do.
    ~ChannelWorkLoop() override { StopChannel(); }

    // Does not start the channel, so each test decides when its passes begin to fail.
    void SetUp() override {
        // Runs inside the channel's work loop, where an exception makes the pass fail. Once the
        // given number is used up, the system's tick is returned again.
        m_factory.tick = [this] {
            if (m_failingPasses > 0) {
                --m_failingPasses;
                throw std::runtime_error("tick broke");
            }
            return SystemTickCount();
        };
    }

    // Usable only after a successful Start, which creates the listener.
    uint16_t Port() { return m_factory.listener->GetPort(); }

    // Waits until the loop has run into every failing pass it was given.
    bool FailingPassesUsed() {
        // Bounded, so a loop that has stopped makes the test fail and not hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_failingPasses > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_failingPasses <= 0;
    }

    static std::string GetInfo(const std::string& id) {
        return R"({"_id":")" + id + R"(","type":"System_GetInfo"})";
    }

    // Set by the test and counted down on the channel's thread, hence atomic.
    std::atomic<int> m_failingPasses{0};
};

TEST_F(ChannelWorkLoop, APassThatThrowsIsLoggedAndTheNextPassGoesOn) {
    ASSERT_TRUE(Start(FullConfig()));
    // Set only after Start, so the start itself is not disturbed.
    m_failingPasses = 3;
    ASSERT_TRUE(FailingPassesUsed());
    Client client(Port());
    client.Send(GetInfo("after"));
    const std::string answer = client.Receive();
    EXPECT_NE(answer.find(R"("_id":"after")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("status":"Ok")"), std::string::npos) << answer;
    // The number counts failures in a row, so the third failing pass logs 3. The passes after it
    // succeed, and the channel does not count as failed.
    EXPECT_TRUE(Logged("CChannelBox::WorkLoop ERROR - pass 3 in a row failed: tick broke"));
    EXPECT_FALSE(m_channel->HasFailed());
}

TEST_F(ChannelWorkLoop, PassesThatKeepFailingCloseThePortAndTheClients) {
    ASSERT_TRUE(Start(FullConfig()));
    const uint16_t port = Port();
    Client before(port);
    before.Send(GetInfo("before"));
    // The answer proves that the channel has accepted this connection, and reading it leaves no
    // bytes that SeesEnd would take for an open connection.
    ASSERT_NE(before.Receive().find(R"("_id":"before")"), std::string::npos);
    // Far more than the loop puts up with, so no pass succeeds before the channel gives up.
    m_failingPasses = 1000000;
    EXPECT_TRUE(before.SeesEnd());
    EXPECT_TRUE(m_channel->HasFailed());
    // The listening port is gone, so a new connection is refused.
    EXPECT_FALSE(Client(port).Connected());
    EXPECT_TRUE(Logged("passes in a row failed: channel 'Channel1' stops serving and closes its port"));
}

TEST_F(ChannelWorkLoop, BeyondAHundredClientsTheLongestIdleOneIsClosed) {
    ASSERT_TRUE(Start(FullConfig()));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 101; ++i) {
        // Held by pointer: a growing vector would copy a Client itself, and destroying the old
        // copy would close the descriptor the new one still uses.
        clients.push_back(std::make_unique<Client>(Port()));
        ASSERT_TRUE(clients.back()->Connected());
        if (i == 1) {
            // One client waits for the answer of a message due later: the only one counted.
            clients[1]->Send(SpliceRequest("waits", m_env.clock.RenderTime() + 100 * kFrame));
            // Makes sure the message is waiting before more clients push the number beyond a
            // hundred.
            ASSERT_TRUE(m_factory.Get<FakeSender>("SCTE_PGM")->WaitPasses(3));
        }
    }
    // The first connection was idle longest: it goes, and the newest is served.
    EXPECT_TRUE(clients[0]->SeesEnd());
    clients[100]->Send(GetInfo("newest"));
    EXPECT_NE(clients[100]->Receive().find(R"("_id":"newest")"), std::string::npos);
    // The second oldest connection is spared because it still awaits an answer. A bound of 0 looks
    // only at the present state.
    EXPECT_FALSE(clients[1]->SeesEnd(std::chrono::milliseconds(0)));
    EXPECT_TRUE(Logged("Remove oldest TCP/IP client, total_cnt=1."));
}

// A connection the flood leaves behind: closed, half-closed by its peer, or held open silently.
enum class eFloodKind { Closed, HalfClosed, HeldOpen };

struct sFloodCase {
    // Becomes the suffix of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    eFloodKind kind;
    int connections;
    int closedByChannel;  // of those the flood holds, how many the channel must close
};

class ConnectionFlood : public ChannelWorkLoop, public ::testing::WithParamInterface<sFloodCase> {};

TEST_P(ConnectionFlood, ANewClientIsAnsweredOnceTheFloodEnds) {
    ASSERT_TRUE(Start(FullConfig()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port());
    address.sin_addr.s_addr = htonl(0x7F000001);
    std::vector<int> held;
    for (int i = 0; i < GetParam().connections; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // A full accept queue would make connect wait for the kernel's retries.
        const timeval bound{2, 0};
        // On Linux the send timeout also bounds a blocking connect; it has to be set before the
        // call.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result != 0) {
            close(fd);
            // FAIL leaves the test at once, so the descriptors held so far are closed first.
            for (int open : held) {
                close(open);
            }
            FAIL() << "connection " << i << " of the flood waited: " << SystemErrorText(errno);
        }
        if (GetParam().kind == eFloodKind::Closed) {
            close(fd);
            continue;
        }
        if (GetParam().kind == eFloodKind::HalfClosed) {
            // Sends the end of the stream but keeps the descriptor, so the test can see whether
            // the channel closes its side.
            shutdown(fd, SHUT_WR);
        }
        held.push_back(fd);
    }
    // The flood has ended once the channel has closed what it will not keep.
    int closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Skipped altogether when the flood holds nothing, as with connections that were closed at
    // once.
    while (closed < GetParam().closedByChannel && std::chrono::steady_clock::now() < deadline) {
        // Counted afresh each round, since peeking leaves a closed connection looking closed the
        // next time.
        closed = 0;
        for (int fd : held) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            // Readable with 0 bytes to peek at means that the channel has closed its side.
            closed += poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(closed, GetParam().closedByChannel);

    Client client(Port());
    ASSERT_TRUE(client.Connected());
    client.Send(GetInfo("after"));
    // The work loop may still be draining closed connections from the accept queue; the bound only
    // tells a channel that stopped serving from a slow machine.
    EXPECT_NE(client.Receive().find(R"("_id":"after")"), std::string::npos);
    // Closed only after the answer was checked, so the new client is served while the flood's
    // connections are still held.
    for (int fd : held) {
        close(fd);
    }
}

// Of 500 silent connections the channel may keep a hundred, so at least 400 must be closed.
// Half-closed ones must all go. Those closed at once are not held, so none are counted.
INSTANTIATE_TEST_SUITE_P(Floods, ConnectionFlood,
                         ::testing::Values(sFloodCase{"Closed", eFloodKind::Closed, 5000, 0},
                                           sFloodCase{"HalfClosed", eFloodKind::HalfClosed, 500, 500},
                                           sFloodCase{"HeldOpen", eFloodKind::HeldOpen, 500, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fakes
