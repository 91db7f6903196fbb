// Feeds arbitrary bytes to the SRT parser of the subtitle generator object, then builds the
// teletext pages and data fields of what it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "teletextgen/SrtParser.h"
#include "teletextgen/SubtitlePages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    teletextgen::sSrtFile file;
    std::string error;
    if (!teletextgen::ParseSrt(std::string_view(reinterpret_cast<const char*>(data), size), file, error)) {
        if (error.empty() || !file.cues.empty()) {
            std::abort();
        }
        return 0;
    }
    for (const auto& cue : file.cues) {
        if (cue.endMs <= cue.startMs || cue.lines.empty()) {
            std::abort();
        }
    }
    for (const auto& [frame, packets] : teletextgen::BuildSubtitleFrames(file.cues, 1.0, 10800.0, 25.0)) {
        if (frame < 0 || frame >= 270000 || packets.empty() || packets.size() > 2 + teletextgen::kMaxRows) {
            std::abort();
        }
        const auto field = teletextgen::BuildDataField(packets);
        if ((field.size() + 45) % 184 != 0 || field.size() < 1 + 46 * packets.size()) {
            std::abort();
        }
    }
    return 0;
}
