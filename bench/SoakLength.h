#pragma once
// The length of a soak run, as its command line gives it: --seconds=N, --minutes=N or --hour.

#include <cstdint>
#include <string>

// True when `arg` gives the length, which goes into `seconds`; false for any other option.
inline bool ParseSoakLength(const std::string& arg, int64_t& seconds) {
    if (arg.rfind("--seconds=", 0) == 0) {
        seconds = std::stoll(arg.substr(10));
    } else if (arg.rfind("--minutes=", 0) == 0) {
        seconds = 60 * std::stoll(arg.substr(10));
    } else if (arg == "--hour") {
        seconds = 3600;
    } else {
        return false;
    }
    return true;
}
