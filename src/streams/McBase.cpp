/*
 * Fills an SDK callback record with plain C run-time functions: malloc, free and realloc for
 * memory, printf for messages. The mc_base constructor fills its own record this way and
 * callbacks() hands out its address, so that pointer is good only as long as the mc_base object
 * lives. None of the functions uses its first argument or keeps state between calls.
 */
#include "streams/McBase.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* Allocate(void*, size_t size) {
    return std::malloc(size);
}
void Release(void*, void* block) {
    std::free(block);
}
void* Reallocate(void*, void* block, size_t size) {
    return std::realloc(block, size);
}

// One printf per message, so that messages of different threads do not mix.
template <size_t Size>
void PrintLine(const char* format, va_list arguments) {
    char text[Size];
    // Longer text is cut to Size - 1 characters plus the terminator: 2047 for Message1, 1023 for
    // Message4.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::printf("%s\n", text);
}

void Message1(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PrintLine<2048>(format, arguments);
    va_end(arguments);
}

void Message2(void*, int32_t number, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::printf(" %d - %s\n", number, text);
}

void Message4(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PrintLine<1024>(format, arguments);
    va_end(arguments);
}

void Message5(void*, const char*, ...) {}

}  // namespace

void InitMcCallbacks(mc_callbacks& callbacks) {
    // Members not assigned below stay zero.
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.allocate = Allocate;
    callbacks.release = Release;
    callbacks.reallocate = Reallocate;
    callbacks.message1 = Message1;
    callbacks.message2 = Message2;
    callbacks.message3 = Message1;
    callbacks.message4 = Message4;
    callbacks.message5 = Message5;
}

namespace Reelkit {

mc_base::mc_base() {
    InitMcCallbacks(m_callbacks);
}

}  // namespace Reelkit
