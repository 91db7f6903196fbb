// Feeds arbitrary bytes to the EBU STL converter as a subtitle file, with and without a mark-in
// and start detection, then walks every event it built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/DebugOutput.h"
#include "teletext/StlConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os::DebugOutputCapture quiet;
    const std::vector<uint8_t> bytes(data, data + size);
    STLtoTeletextConverter converter(4);
    converter.SetPageNumber(888);
    std::string message;
    for (const double markIn : {0.0, 3600.0}) {
        if (converter.LoadStl(bytes, markIn > 0 ? 29.97 : 25.0, markIn, markIn == 0, size % 2 == 0,
                              message) != 0) {
            continue;
        }
        std::vector<sTeletextPacketData> storage(32);
        std::vector<sTeletextPacketData*> pointers;
        for (auto& packet : storage) {
            pointers.push_back(&packet);
        }
        bool shown = false;
        for (int frame = converter.FindNextFrame(0); frame >= 0; frame = converter.FindNextFrame(frame + 1)) {
            converter.GetPacketCount(frame);
            converter.GetPackets(frame, pointers, shown);
        }
    }
    return 0;
}
