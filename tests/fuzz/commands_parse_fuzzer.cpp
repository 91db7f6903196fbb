// Feeds arbitrary bytes to the command reader the way a client's reads arrive: in two pieces
// through one framer, then builds and dumps every answer, and reads every object as a peer's
// answer too.
#include <cstddef>
#include <cstdint>

#include "os/DebugOutput.h"
#include "protocol/CommandAnswer.h"
#include "protocol/CommandReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The log lines of a run are not of interest and must not pile up on stderr.
    os::DebugOutputCapture quiet;
    sCommandContext context;
    context.pathMedia = {"/media/clip.mxf", "/media2/"};
    context.pathDsk = "/dsk";
    context.pathRec = "/rec/";
    context.nRenderTime = 133485408000000000LL;
    context.nShowTime = context.nRenderTime - 1200000;
    context.nTimeOffset = 40000;
    context.fnSystemTime = [] { return 133485408000123456LL; };

    const size_t cut = size > 0 ? data[0] * size / 256 : 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    CCommandFramer framer;
    CommandList pending;
    ParseCommands(1, bytes, static_cast<int>(cut), pending, context, framer);
    ParseCommands(1, bytes + cut, static_cast<int>(size - cut), pending, context, framer);
    for (const auto& command : pending) {
        CompactDump(command->ToJson());
    }

    framer.Feed(
        bytes, size,
        [](nlohmann::json&& value) {
            try {
                ParseCommandAnswer(value, nullptr);
            } catch (const nlohmann::json::exception&) {
                // A peer's answer with a wrongly typed member: the link's caller handles it.
            }
        },
        nullptr);
    return 0;
}
