#pragma once
// Where a JSON object ends in text that holds more than the object, as a peer reading a stream or a
// test reading a document meets it.

#include <cstddef>
#include <string_view>

// Length of the object at the start of `text` (it begins with "{"), its braces balanced, minding
// strings and their escapes; 0 while it is not complete.
inline size_t JsonObjectLength(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return 0;
}
