#pragma once
// The library's front ends of its console sink (AvLib::PrintMessage). Formats are fmt
// format strings read at run time: a bad one becomes a printed error text, never a
// thrown exception or a failed build.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "AvLib.h"

namespace Reelkit {

namespace detail {

template <typename... Args>
std::string FormatMessage(fmt::string_view format, const Args&... args) {
    return fmt::vformat(format, fmt::make_format_args(args...));
}

// Formats and prints at level 1; a std::exception prints its text instead, anything
// else is dropped. Logging never fails its caller.
template <typename... Args>
void PrintFormatted(fmt::string_view format, const Args&... args) noexcept {
    try {
        const std::string text = FormatMessage(format, args...);
        AvLib::Instance().PrintMessage(1, "%s", text.c_str());
    } catch (const std::exception& exception) {
        std::printf("%s\n", exception.what());
    } catch (...) {
    }
}

}  // namespace detail

// The logger held by the decoders and demultiplexers: prints a message only when its
// bits meet the mask and no sink is set (a set sink silences the logger).
struct mc_logger {
    void* sink = nullptr;
    uint32_t mask = 0;

    template <typename... Args>
    void log(uint32_t bits, fmt::string_view format, const Args&... args) const noexcept {
        if ((bits & mask) == 0 || sink != nullptr) {
            return;
        }
        detail::PrintFormatted(format, args...);
    }
};

// Prints when `enabled` is true; otherwise the format is not even looked at.
template <typename... Args>
void LogIf(const bool& enabled, fmt::string_view format, const Args&... args) noexcept {
    if (!enabled) {
        return;
    }
    detail::PrintFormatted(format, args...);
}

// A failure that no caller can be told of (a close, a stream's end): printed always,
// naming the component and the step that failed.
template <typename... Args>
void LogFailure(fmt::string_view format, const Args&... args) noexcept {
    detail::PrintFormatted(format, args...);
}

}  // namespace Reelkit
