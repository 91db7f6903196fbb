// The two exception types every failure of the layer is raised as.
#pragma once

#include <stdexcept>
#include <string>

namespace mxfl {

// Failures of the KLV, partition and header-metadata layer.
class MXFException : public std::runtime_error {
public:
    explicit MXFException(const std::string& message) : std::runtime_error(message) {}
};

// Failures of the reader and writer facades.
class BMXException : public std::runtime_error {
public:
    explicit BMXException(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void ThrowCheckFailed(const char* condition, const char* file, int line);
[[noreturn]] void ThrowAssertionFailed(const char* condition, const char* file, int line);

}  // namespace mxfl

// Logs "'cond' check failed" with the place and raises a BMXException.
#define MXFL_CHECK(cond)                                         \
    do {                                                         \
        if (!(cond))                                             \
            ::mxfl::ThrowCheckFailed(#cond, __FILE__, __LINE__); \
    } while (0)
#define MXFL_ASSERT(cond)                                            \
    do {                                                             \
        if (!(cond))                                                 \
            ::mxfl::ThrowAssertionFailed(#cond, __FILE__, __LINE__); \
    } while (0)
