#include "os/MessageLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace {

TEST(MessageLoop, QuitFromAnotherThreadEndsRun) {
    os::MessageLoop loop;
    std::thread other([&loop] { loop.PostQuit(); });
    EXPECT_TRUE(loop.Run(nullptr));
    other.join();
}

TEST(MessageLoop, StopSignalsArriveAsMessages) {
    os::MessageLoop loop;
    ASSERT_TRUE(loop.CatchStopSignals());
    std::vector<int> received;
    std::raise(SIGTERM);
    std::raise(SIGINT);
    EXPECT_TRUE(loop.Run([&](int signal) {
        received.push_back(signal);
        if (received.size() == 2) {
            loop.PostQuit();
        }
    }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(MessageLoop, OneLoopCatchesSignalsAtATime) {
    os::MessageLoop first;
    ASSERT_TRUE(first.CatchStopSignals());
    {
        os::MessageLoop second;
        EXPECT_FALSE(second.CatchStopSignals());
    }
}

TEST(MessageLoop, SignalsGoBackToTheirHandlersAfterTheLoop) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        os::MessageLoop loop;
        ASSERT_TRUE(loop.CatchStopSignals());
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    os::MessageLoop next;
    EXPECT_TRUE(next.CatchStopSignals());
}

}  // namespace
