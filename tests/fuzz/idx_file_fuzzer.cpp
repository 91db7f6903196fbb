// The recording's index file as a reader meets it: any bytes, with or without a movie size.
#include <cstddef>
#include <cstdint>

#include "codecsdk/IndexFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecsdk::ParseIndexFile(data, size);
    codecsdk::ParseIndexFile(data, size, 1 << 20);
    return 0;
}
