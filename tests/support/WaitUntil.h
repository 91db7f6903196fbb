#pragma once
// A test's wait on another thread: polls for the very effect the test then checks, and fails,
// naming what it waited for, when that effect does not come. The patience is no timing of the
// code under test: only a fault, never a slow or loaded machine, should use it up.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace testwait {

inline constexpr std::chrono::seconds kPatience{30};

// Use as ASSERT_TRUE(testwait::Until([&] { return ...; }, "the worker to ...")).
template <typename Condition>
::testing::AssertionResult Until(Condition done, std::string_view what,
                                 std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << "waited " << std::chrono::duration<double>(patience).count() << " s for " << what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testwait
