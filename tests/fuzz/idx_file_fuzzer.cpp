// The recording's index file as a reader meets it: any bytes, with or without a movie size. What is read
// from them, written again as the demuxer's indexing pass writes it, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecsdk/IndexFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecsdk::ParseIndexFile(data, size, 1 << 20);
    const codecsdk::IndexFileContent content = codecsdk::ParseIndexFile(data, size);
    using Status = codecsdk::IndexFileContent::Status;
    if (content.status == Status::NotAnIndex || content.status == Status::OtherVersion)
        return 0;
    std::vector<uint8_t> again = codecsdk::SerializeIndexHeader(content.header);
    const auto batch = codecsdk::SerializeIndexBatch(0, content.entries, content.bytesWritten);
    if (!content.entries.empty())
        again.insert(again.end(), batch.begin(), batch.end());
    const codecsdk::IndexFileContent reread = codecsdk::ParseIndexFile(again.data(), again.size());
    if (reread.status != Status::Ok || !(reread.header == content.header) ||
        reread.entries != content.entries)
        std::abort();
    return 0;
}
