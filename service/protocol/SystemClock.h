#pragma once
#include <cstdint>
#include <functional>

#include "common/TimeUnits.h"

// The two clocks the protocol layer reads: a wrapping 32-bit millisecond tick for idle
// times and command ages, and the UTC wall time in 100-ns units since 1601 for requested
// start times. Both are passed in as functions so that tests can step them.
using TickSource = std::function<uint32_t()>;
using FileTimeSource = std::function<int64_t()>;

// Milliseconds of the monotonic clock, kept to 32 bits so that it wraps like the tick count
// the idle arithmetic was written for.
uint32_t SystemTickCount();

// The current UTC time in 100-ns units since 1601-01-01.
int64_t SystemFileTime();
