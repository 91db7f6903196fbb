// The listener and the reader over real loopback sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "CaptureLogger.h"
#include "SocketTestKit.h"
#include "os/DebugOutput.h"
#include "protocol/TcpListener.h"

using namespace sockettest;

namespace {

// Keeps the readers the listener hands over.
class CAcceptedReaders {
public:
    // The callback keeps a plain pointer to this object, so it must outlive the listener that
    // calls it. Each test therefore declares it before the listener, and locals are destroyed in
    // reverse order.
    AcceptCallback Callback() {
        return [this](std::shared_ptr<ITcpReader> reader) {
            std::lock_guard lock(m_mtx);
            m_readers.push_back(std::move(reader));
        };
    }
    size_t Count() const {
        std::lock_guard lock(m_mtx);
        return m_readers.size();
    }
    // Returns a shared pointer copied under the lock, so the caller's reader stays valid when a
    // later push_back moves the vector's storage. An index that has not been accepted yet throws,
    // which is why tests wait on Count first.
    std::shared_ptr<ITcpReader> At(size_t index) const {
        std::lock_guard lock(m_mtx);
        return m_readers.at(index);
    }

private:
    mutable std::mutex m_mtx;
    std::vector<std::shared_ptr<ITcpReader>> m_readers;
};

// Reads until bytes arrive or the bound passes.
int ReadSome(ITcpReader& reader, char* buffer, int capacity) {
    int n = 0;
    // The lambda stores each result in n, so the value that ended the wait is the one returned: a
    // byte count, or -1 for an ended reader. A return of 0 means the ten-second bound passed with
    // nothing read.
    WaitUntil([&] { return (n = reader.Read(buffer, capacity)) != 0; });
    return n;
}

// A clock that moves only when a test moves it, so timeouts can be checked to the millisecond
// without sleeping. Source captures this object, so it must outlive the reader using it.
class SteppedTick {
public:
    TickSource Source() {
        return [this] { return m_nNow.load(); };
    }
    void Advance(uint32_t ms) { m_nNow += ms; }
    void Set(uint32_t now) { m_nNow = now; }

private:
    std::atomic<uint32_t> m_nNow{1000};
};

}  // namespace

TEST(TcpListener, HandsEachConnectionToTheCallback) {
    CLogCapture log;
    CAcceptedReaders accepted;
    // Port 0 lets the system choose a free port, so tests cannot collide on a fixed one; GetPort
    // tells the clients where to connect.
    auto listener = CTcpListener::Create(kLoopback, 0, accepted.Callback(), log.Logger());
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->IsOpen());
    ASSERT_NE(listener->GetPort(), 0);

    CFd first = ConnectTo(listener->GetPort());
    CFd second = ConnectTo(listener->GetPort());
    // connect succeeds as soon as the kernel finishes the handshake, possibly before the listener
    // has accepted, so the count has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return accepted.Count() == 2; }));

    auto reader = accepted.At(0);
    EXPECT_TRUE(reader->IsOpen());
    EXPECT_EQ(reader->Send("hello", 5), 5);
    EXPECT_EQ(ReceiveExactly(first.Get(), 5), "hello");
    SendAll(first.Get(), "abc");
    char buffer[16];
    ASSERT_EQ(ReadSome(*reader, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(TcpListener, StopIsFinalAndFreesThePort) {
    CLogCapture log;
    CAcceptedReaders accepted;
    auto listener = CTcpListener::Create(kLoopback, 0, accepted.Callback(), log.Logger());
    ASSERT_TRUE(listener);
    const uint16_t port = listener->GetPort();
    listener->Stop();
    // Stopping twice must be harmless.
    listener->Stop();
    EXPECT_FALSE(listener->IsOpen());
    EXPECT_THROW(ConnectTo(port), std::runtime_error);
    // The stopped listener object still exists here, so binding its port again shows that Stop
    // itself released the port, not the destructor.
    auto again = CTcpListener::Create(kLoopback, port, accepted.Callback(), log.Logger());
    EXPECT_TRUE(again);
}

TEST(TcpListener, BindFailuresGiveNothing) {
    CLogCapture log;
    CAcceptedReaders accepted;
    // An address this machine does not have.
    EXPECT_FALSE(CTcpListener::Create(0xCB007101, 0, accepted.Callback(), log.Logger()));
    EXPECT_TRUE(
        log.ContainsPart("Can't bind TCP/IP socket to port 0 on interface 203.0.113.1 with ERROR=99, Cannot "
                         "assign requested address"));

    // This listener has to stay alive through the next Create, because it is what keeps the port
    // occupied.
    auto taken = CTcpListener::Create(kLoopback, 0, accepted.Callback(), log.Logger());
    ASSERT_TRUE(taken);
    EXPECT_FALSE(CTcpListener::Create(kLoopback, taken->GetPort(), accepted.Callback(), log.Logger()));
    EXPECT_TRUE(log.ContainsPart("Can't bind TCP/IP socket to port " + std::to_string(taken->GetPort()) +
                                 " on interface 127.0.0.1 with ERROR=98, Address already in use"));
}

TEST(TcpListener, ATransientAcceptFailureDoesNotEndIt) {
    os::DebugOutputCapture debug;
    CLogCapture log;
    CAcceptedReaders accepted;
    auto listener = CTcpListener::Create(kLoopback, 0, accepted.Callback(), log.Logger());
    ASSERT_TRUE(listener);

    // Asked before the descriptor limit is lowered: the sanitizers need descriptors of
    // their own to check the call. For the same reason two clients are taken before: clang's
    // checks of each call the accepting thread makes for the first time need descriptors too
    // (the second accept asks the first reader whether it is gone).
    const uint16_t port = listener->GetPort();
    // The address is filled in by hand because ConnectTo opens a socket of its own, which could
    // not succeed once the descriptor limit is lowered.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopback);
    std::vector<CFd> earlier;
    for (size_t i = 1; i <= 2; ++i) {
        earlier.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(connect(earlier.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return accepted.Count() == i; }))
            << "client " << i << " was not accepted";
    }

    // Out of descriptors: accept fails with EMFILE while the connection waits in the backlog.
    CFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // dup returns the lowest unused descriptor number, and the limit is one above the highest
    // number allowed. If dup gives 9, then 0 to 8 are all in use, and a limit of 9 leaves no
    // number for accept to return.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Connecting a socket that already exists needs no new descriptor. The result is only stored,
    // since a failing ASSERT would leave the test here with the process still under the lowered
    // limit.
    const int connected = connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const bool sawFailure = WaitUntil([&] {
        return debug.Text().find("Accept TCP/IP port ERROR=24, Too many open files") != std::string::npos;
    });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(sawFailure);

    // The two earlier clients and the one left in the backlog make three: the same listener must
    // pick up the waiting connection once descriptors are available again.
    EXPECT_TRUE(WaitUntil([&] { return accepted.Count() == 3; }));
    EXPECT_TRUE(listener->IsOpen());
}

TEST(TcpListener, APeerThatResetsBeforeItIsAcceptedCostsNothing) {
    CLogCapture log;
    CAcceptedReaders accepted;
    auto listener = CTcpListener::Create(kLoopback, 0, accepted.Callback(), log.Logger());
    ASSERT_TRUE(listener);
    {
        CFd rude = ConnectTo(listener->GetPort());
        // Lingering for zero seconds makes close send a reset instead of the normal end of stream.
        const linger abort{1, 0};
        setsockopt(rude.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    CFd polite = ConnectTo(listener->GetPort());
    SendAll(polite.Get(), "p");
    // The reset one may or may not have been handed over before its reset; the polite one is
    // the one that reads its byte.
    std::shared_ptr<ITcpReader> politeReader;
    // One or two readers may turn up, in which case the index says nothing about which client is
    // behind it. Polling all of them until one yields 'p' identifies the polite one either way.
    ASSERT_TRUE(WaitUntil([&] {
        for (size_t i = 0; i < accepted.Count() && !politeReader; ++i) {
            char byte = 0;
            if (accepted.At(i)->Read(&byte, 1) == 1 && byte == 'p') {
                politeReader = accepted.At(i);
            }
        }
        return politeReader != nullptr;
    }));
    EXPECT_TRUE(listener->IsOpen());
    EXPECT_EQ(politeReader->Send("x", 1), 1);
    EXPECT_EQ(ReceiveExactly(polite.Get(), 1), "x");
}

// The cap on handed connections counts the ones in use: a connection whose peer has gone but that
// its owner has not read yet must not turn a newcomer away, while live ones above the cap must.
TEST(TcpListener, TheCapCountsOnlyConnectionsWhosePeerIsStillThere) {
    CLogCapture log;
    CAcceptedReaders accepted;
    // Constructed directly and then started, in order to pass a cap of 2.
    auto listener = std::make_shared<CTcpListener>(2);
    ASSERT_TRUE(listener->Start(kLoopback, 0, accepted.Callback(), log.Logger()));
    {
        CFd first = ConnectTo(listener->GetPort());
        CFd second = ConnectTo(listener->GetPort());
        ASSERT_TRUE(WaitUntil([&] { return accepted.Count() == 2; }));
    }
    CFd third = ConnectTo(listener->GetPort());
    CFd fourth = ConnectTo(listener->GetPort());
    // Four accepted under a cap of 2 is possible only if the first two, whose clients closed at
    // the end of the block above, no longer count.
    ASSERT_TRUE(WaitUntil([&] { return accepted.Count() == 4; }));
    EXPECT_TRUE(accepted.At(0)->IsOpen()) << "nobody has read the first one's end yet";

    // This connect succeeds even though the listener will turn the client away, because the kernel
    // completes the handshake. The refusal shows only afterwards, as an end of stream.
    CFd fifth = ConnectTo(listener->GetPort());
    pollfd closed{fifth.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 20000), 1);
    char byte = 0;
    EXPECT_EQ(recv(fifth.Get(), &byte, 1, MSG_DONTWAIT), 0) << "two live connections fill a cap of two";
    EXPECT_EQ(accepted.Count(), 4u);
}

class TcpReaderTest : public testing::Test {
protected:
    void SetUp() override {
        auto [server, client] = m_listener.Pair();
        m_client = std::move(client);
        // Release gives up the descriptor without closing it, so the reader becomes its only owner
        // and the pair's CFd cannot close it a second time.
        m_reader = std::make_shared<CTcpReader>(server.Release(), m_tick.Source());
    }

    CPlainListener m_listener;
    // Declared before the reader so that it is destroyed after it; the reader's tick source points
    // here.
    SteppedTick m_tick;
    CFd m_client;
    std::shared_ptr<CTcpReader> m_reader;
    char m_buffer[4096];
};

TEST_F(TcpReaderTest, ReadNeverWaits) {
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    SendAll(m_client.Get(), "{\"a\":1}");
    EXPECT_EQ(ReadSome(*m_reader, m_buffer, sizeof m_buffer), 7);
}

TEST_F(TcpReaderTest, PeerCloseEndsTheReader) {
    m_client.Reset();
    EXPECT_EQ(ReadSome(*m_reader, m_buffer, sizeof m_buffer), -1);
    EXPECT_FALSE(m_reader->IsOpen());
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), -1);
}

// The timeout is in seconds and must be exceeded, not just reached: 1000 idle milliseconds keep
// the reader open, 1001 close it. The read that closes still returns 0, and only the next one
// returns -1.
TEST_F(TcpReaderTest, IdleTimeoutClosesOnTheReadThatNoticesIt) {
    m_reader->SetTimeout(1);
    m_tick.Advance(1000);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_TRUE(m_reader->IsOpen());
    m_tick.Advance(1);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_FALSE(m_reader->IsOpen());
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), -1);
    EXPECT_TRUE(SeesEndOfStream(m_client.Get()));
}

// 2700 ms pass in total, but never more than 900 between renewals: first by received data, then by
// Touch. Without either renewal the idle time would exceed the 1000 ms limit.
TEST_F(TcpReaderTest, ActivityRenewsTheIdleTime) {
    m_reader->SetTimeout(1);
    m_tick.Advance(900);
    SendAll(m_client.Get(), "x");
    ASSERT_EQ(ReadSome(*m_reader, m_buffer, sizeof m_buffer), 1);
    m_tick.Advance(900);
    m_reader->Touch();
    m_tick.Advance(900);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_TRUE(m_reader->IsOpen());
}

// Zero is a real limit here, not a way to switch the timeout off.
TEST_F(TcpReaderTest, TimeoutZeroClosesAtTheFirstIdleMillisecond) {
    m_reader->SetTimeout(0);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_TRUE(m_reader->IsOpen());
    m_tick.Advance(1);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_FALSE(m_reader->IsOpen());
}

TEST_F(TcpReaderTest, IdleTimeSurvivesTheTickWrap) {
    m_tick.Set(0xFFFFFF00u);
    m_reader->Touch();
    // Unsigned subtraction wraps: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms, which is below the
    // one-second timeout set next.
    EXPECT_EQ(m_reader->GetIdleTime(0x100u), 0x200u);
    m_tick.Set(0x100u);
    m_reader->SetTimeout(1);
    EXPECT_EQ(m_reader->Read(m_buffer, sizeof m_buffer), 0);
    EXPECT_TRUE(m_reader->IsOpen());
}

TEST_F(TcpReaderTest, SendOnAClosedReader) {
    os::DebugOutputCapture debug;
    m_reader->Close();
    m_reader->Close();
    EXPECT_FALSE(m_reader->IsOpen());
    // Sending on a closed reader gives 0, unlike the -1 that Read gives, and leaves a line in the
    // debug output.
    EXPECT_EQ(m_reader->Send("hello", 5), 0);
    EXPECT_NE(debug.Text().find("CTcpReader::Send(5) CANCEL (INVALID_SOCKET == m_hSocket)\n"),
              std::string::npos);
}

TEST_F(TcpReaderTest, SendToAResetPeerClosesWithoutASignal) {
    const linger abort{1, 0};
    setsockopt(m_client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    m_client.Reset();
    const std::string answer(1000, 'a');
    // The reset may be noticed by either call, so both are repeated until the reader closes. An
    // unsuppressed SIGPIPE would by default end the whole test process.
    EXPECT_TRUE(WaitUntil([&] {
        m_reader->Send(answer.data(), static_cast<int>(answer.size()));
        m_reader->Read(m_buffer, sizeof m_buffer);
        return !m_reader->IsOpen();
    }));
}

// Both socket buffers are requested small and the client does not read by itself, so the kernel
// soon stops taking the 64 KiB answers and the rest collects in the reader's own queue.
class NonReadingClient : public testing::Test {
protected:
    void SetUp() override {
        auto [server, client] = m_listener.Pair(4096, 4096);
        m_client = std::move(client);
        m_reader = std::make_shared<CTcpReader>(server.Release(), m_tick.Source());
    }

    CPlainListener m_listener;
    SteppedTick m_tick;
    CFd m_client;
    std::shared_ptr<CTcpReader> m_reader;
    const std::string m_answer = std::string(65536, 'a');
};

TEST_F(NonReadingClient, SendsNeverBlockAndTheClientIsClosedAtTheCap) {
    os::DebugOutputCapture debug;
    int result = 0;
    size_t sends = 0;
    bool queued = false;
    // The limit of 1000 sends, about 62 MiB, ends the loop even if the cap never takes effect.
    while (result >= 0 && sends < 1000) {
        result = m_reader->Send(m_answer.data(), static_cast<int>(m_answer.size()));
        // Remembered across passes, because the final state after closing need not show that
        // anything was ever queued.
        queued = queued || m_reader->GetPendingOutput() > 0;
        ++sends;
    }
    EXPECT_TRUE(queued);
    EXPECT_EQ(result, -1);
    // The extra 4 MiB leaves room for bytes the kernel buffers absorbed before the queue grew; the
    // count also includes the refused send.
    EXPECT_LE(sends * m_answer.size(), 2 * CTcpReader::kMaxPendingOutput + (4u << 20))
        << "closed near the cap";
    EXPECT_FALSE(m_reader->IsOpen());
    EXPECT_NE(debug.Text().find("CTcpReader::Send(-1/65536) ERROR "), std::string::npos);
}

TEST_F(NonReadingClient, AStalledClientIsClosedAfterItsTimeout) {
    m_reader->SetTimeout(5);
    // Sends until something stays queued. Each call must still report the full size, since queued
    // bytes count as accepted.
    while (m_reader->GetPendingOutput() == 0) {
        ASSERT_EQ(m_reader->Send(m_answer.data(), static_cast<int>(m_answer.size())),
                  static_cast<int>(m_answer.size()));
    }
    m_tick.Advance(5000);
    // With no room for input, this call only gives the reader its chance to notice the timeout.
    // Exactly 5000 ms is still within it; 5001 is not.
    EXPECT_EQ(m_reader->Read(nullptr, 0), 0);
    EXPECT_TRUE(m_reader->IsOpen());
    m_tick.Advance(1);
    EXPECT_EQ(m_reader->Read(nullptr, 0), 0);
    EXPECT_FALSE(m_reader->IsOpen());
}

TEST_F(NonReadingClient, ASlowClientGetsEveryByteInOrder) {
    std::string expected;
    // Runs for at least 40 answers, and longer if nothing has been queued by then, so the queue is
    // certain to be used. The differing ids would expose answers that were swapped.
    for (int i = 0; m_reader->GetPendingOutput() == 0 || i < 40; ++i) {
        std::string answer =
            "{\"_id\":\"" + std::to_string(i) + "\",\"pad\":\"" + std::string(8000, 'p') + "\"}";
        ASSERT_EQ(m_reader->Send(answer.data(), static_cast<int>(answer.size())),
                  static_cast<int>(answer.size()));
        expected += answer;
    }
    std::string received;
    char buffer[65536];
    ASSERT_TRUE(WaitUntil([&] {
        m_reader->Read(nullptr, 0);  // the work loop's pass moves the queue on
        // One thread plays both sides, so this receive must not block: the queue moves on only
        // when the loop comes back to Read.
        const ssize_t n = recv(m_client.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        return received.size() >= expected.size();
    }));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(m_reader->GetPendingOutput(), 0u);
}
