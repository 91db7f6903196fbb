#pragma once
// Shared helpers of the movie reader's tests: running the ffmpeg command line, reading its raw output,
// picture comparison, and the library loaded the way the service loads it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DynamicModule.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace readertest {

constexpr int32_t kUyvy = 0;

// 25 fps in 100-ns units, sound in stereo pairs, through the demuxer of `kind`.
inline MovieOpenParams OpenParams(int32_t kind) {
    MovieOpenParams open{};
    open.targetFrameRate = Rational{25, 1};
    open.timeBase = 10'000'000;
    open.channelsPerGroup = 2;
    open.demuxerKind = kind;
    return open;
}

// Asks for UYVY pictures and nothing else.
inline void PreferOnlyUyvy(PrepareParams& params) {
    params.preferredPixelFormats[0] = kUyvy;
    params.preferredPixelFormats[1] = params.preferredPixelFormats[2] = params.preferredPixelFormats[3] = -1;
}

// Runs a shell command; its standard output goes to `output` when given. Answers the exit status.
inline int Run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    std::string text;
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    if (output) {
        *output = std::move(text);
    }
    return status;
}

inline std::string Quote(const std::string& path) {
    return "'" + path + "'";
}

// Peak signal-to-noise ratio of two 8-bit buffers; infinity when they are equal.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t size) {
    double sum = 0;
    for (size_t i = 0; i < size; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) {
        return INFINITY;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(size) / sum);
}

// The library, loaded by dlopen as the service loads it, and reader objects made through its factory.
class Library {
public:
    Library() : m_module(kr::DynamicModule::Open(REELKIT_LIBRARY_PATH)) {}
    bool IsLoaded() const { return m_module.IsLoaded(); }
    std::string LastError() const { return m_module.LastError(); }

    // A new reader's IKRMovieReader (holding one reference), null on failure.
    IKRMovieReader* CreateReader() {
        auto factory = m_module.SymbolAs<CreateObjectFunction>("CreateMCReader");
        if (!factory) {
            return nullptr;
        }
        kr::IKRUnknown* unknown = factory();
        if (!unknown) {
            return nullptr;
        }
        IKRMovieReader* reader = nullptr;
        if (unknown->QueryInterface(IID_IKRMovieReader, reinterpret_cast<void**>(&reader)) != kr::S_OK) {
            return nullptr;
        }
        return reader;
    }

private:
    kr::DynamicModule m_module;
};

// Releases an interface at the end of a scope.
template <typename T>
struct Releaser {
    T* object;
    ~Releaser() {
        if (object) {
            object->Release();
        }
    }
};

}  // namespace readertest
