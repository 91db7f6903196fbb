#pragma once
// The sound of a recording read back content package by content package: each package holds the
// samples sent for its own place, or silence, and the silent packages make one run.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace packagesound {

struct SilentRun {
    int first = -1;  // -1: no package is silent
    int last = -1;
};

// `read(p, s)` is sample s of package p as read back, `sent(p, s)` the sample sent for that place.
inline SilentRun CheckPackages(int packages, int samplesPerPackage,
                               const std::function<int64_t(int package, int sample)>& read,
                               const std::function<int64_t(int package, int sample)>& sent) {
    SilentRun run;
    for (int p = 0; p < packages; ++p) {
        int own = 0, silent = 0;
        for (int s = 0; s < samplesPerPackage; ++s) {
            const int64_t value = read(p, s);
            own += value == sent(p, s);
            silent += value == 0;
        }
        if (silent == samplesPerPackage) {
            if (run.first < 0) {
                run.first = p;
            }
            EXPECT_EQ(run.last, run.first == p ? -1 : p - 1) << "package " << p << " silent after sound";
            run.last = p;
        } else {
            EXPECT_EQ(own, samplesPerPackage) << "package " << p << " holds other samples than its own";
        }
    }
    return run;
}

}  // namespace packagesound
