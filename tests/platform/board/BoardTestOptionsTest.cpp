// The test holds of the board: a test's board holds its workers when asked to; the service's
// board cannot be made to, whatever its environment says.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BoardFixture.h"
#include "TestFolder.h"
#include "WaitUntil.h"
#include "com/ComPtr.h"
#include "hbsdk/HBSdk.h"
#include "hbsdk/VirtualBoard.h"

namespace hbsdk::testing {
namespace {

using namespace std::chrono_literals;

// One call of the registered board's extension manager from a thread of its own, as a channel's
// worker makes its calls; `returned` is set once the call has come back.
std::thread CallFromAWorker(std::shared_ptr<std::atomic<bool>> returned) {
    return std::thread([returned] {
        void* out = nullptr;
        if (com::CoCreateInstance(CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL, IHBExtMgr::iid, &out) ==
            com::S_OK) {
            auto manager = com::ComPtr<IHBExtMgr>::Adopt(static_cast<IHBExtMgr*>(out));
            int32_t counter = 0;
            HBObjectDesc desc{};
            manager->NextObject(HBObjType_TitleTarget, &counter, &desc);
        }
        *returned = true;
    });
}

// An environment variable set for the life of the object, then restored.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* before = ::getenv(name)) {
            m_before = before;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (m_before) {
            ::setenv(m_name, m_before->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_before;
};

TEST(BoardTestOptions, ATestsBoardHoldsAWorkerAtEachCallForAsLongAsAsked) {
    constexpr auto kHold = 200ms;
    VirtualBoard board(BoardConfig::Parse(kTestBoardJson), std::make_shared<SteppedClock>(),
                       BoardTestOptions{kHold});
    const auto registrations = board.Register();
    const auto start = std::chrono::steady_clock::now();
    std::thread worker = CallFromAWorker(std::make_shared<std::atomic<bool>>(false));
    worker.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHold);
}

// The holds were once read from VIRTUAL_BOARD_HOLD_MS by every board: a service left with it set
// held every call of every worker. An hour's hold asked there must leave the service's calls alone.
TEST(BoardTestOptions, TheServicesBoardTakesNoHoldFromItsEnvironment) {
    TestFolder settings;
    WriteText(settings.Path() / "board.json", kTestBoardJson);
    const EnvironmentVariable hold("VIRTUAL_BOARD_HOLD_MS", "3600000");
    InstalledBoard installed(settings.Path());
    const auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread worker = CallFromAWorker(returned);
    const bool cameBack = testwait::Until([&] { return returned->load(); }, "the worker's board call");
    if (!cameBack) {
        // Held for the hour: the process ends with the test program, the worker with it.
        worker.detach();
        FAIL() << "the service's board held a worker's call";
    }
    worker.join();
}

}  // namespace
}  // namespace hbsdk::testing
