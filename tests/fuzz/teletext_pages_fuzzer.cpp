// Feeds arbitrary bytes to the three teletext page file parsers and checks what they give back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "teletext/MainPageSource.h"

// Runs one input through each parser with fresh output and aborts when the result contradicts
// itself. ParseEtpPages takes a string_view, so a captureless lambda gives it the signature the
// other two share.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const auto etp = [](const std::vector<uint8_t>& text, std::vector<sMainPage>& pages, std::string& error) {
        return ParseEtpPages(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), pages,
                             error);
    };
    using Parser = bool (*)(const std::vector<uint8_t>&, std::vector<sMainPage>&, std::string&);
    for (Parser parse : {Parser(&ParseAttPages), Parser(&ParseRawPages), Parser(etp)}) {
        std::vector<sMainPage> pages;
        std::string error;
        const bool parsed = parse(bytes, pages, error);
        // Success needs at least one page and no error text, failure needs no pages and an error
        // text; any other mix aborts.
        if (parsed == pages.empty() || parsed == !error.empty()) {
            std::abort();
        }
        for (const auto& page : pages) {
            // The upper bound is 799 + 255 = 1054.
            if (page.packets.empty() || page.number < 100 || page.number > 799 + 0xFF) {
                std::abort();
            }
        }
    }
    return 0;
}
