// Feeds arbitrary bytes to both teletext page file parsers and checks what they give back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "teletext/MainPageSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    for (auto parse : {&ParseAttPages, &ParseRawPages}) {
        std::vector<sMainPage> pages;
        std::string error;
        const bool parsed = parse(bytes, pages, error);
        if (parsed == pages.empty() || parsed == !error.empty()) {
            std::abort();
        }
        for (const auto& page : pages) {
            if (page.packets.empty() || page.number < 100 || page.number > 799 + 0xFF) {
                std::abort();
            }
        }
    }
    return 0;
}
