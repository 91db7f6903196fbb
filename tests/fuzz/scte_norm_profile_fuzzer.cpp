// The norm-profile reader on any bytes a profile file may hold: it either gives a line no
// longer than the longest allowed, ending with its line end, or a reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scte/NormProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string line;
    std::string error;
    const bool read = ParseNormProfile(std::string_view(reinterpret_cast<const char*>(data), size), line, error);
    if (read != error.empty() || (read && (line.empty() || line.size() > kMaxNormProfileLine || line.back() != u'\n'))) {
        std::abort();
    }
    return 0;
}
