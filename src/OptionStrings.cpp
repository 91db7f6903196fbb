/*
 * Turns option text into an FFmpeg dictionary, with a trimming helper for the values. FFmpeg's own
 * parser gets the whole text first, and a line-by-line reading takes over in the same dictionary
 * when it fails.
 */
#include "OptionStrings.h"

#include "AvLib.h"

namespace kr {

namespace {
constexpr std::string_view kBlanks = " \t\n";
constexpr std::string_view kQuotes = "\"'";
}  // namespace

std::string Trim(std::string_view text, std::string_view set) {
    if (set.empty())
        set = kBlanks;
    const size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

AVDictionary* ParseOptionText(SimpleView<char> text) {
    if (text.empty() || !text.data)
        return nullptr;
    auto& av = Reelkit::AvLib::Instance();
    if (av.GetStatus() != 0)
        return nullptr;

    // FFmpeg's parser wants a terminated text; the view need not carry one.
    const std::string owned = ToString(text);
    AVDictionary* dictionary = nullptr;
    if (av.av_dict_parse_string(&dictionary, owned.c_str(), "=", ";\n", 0) >= 0)
        return dictionary;

    std::string_view rest = owned;
    while (true) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const size_t equals = line.find('=');
        const std::string key(line.substr(0, equals));
        // Blanks go first, then quotes, so blanks inside the quotes survive. In this reading ";"
        // no longer separates: the line a=1;b=2 stores "1;b=2" under a. Flags of 0 let a pair
        // replace one already stored under its key.
        const std::string value =
            equals == std::string_view::npos ? std::string() : Trim(Trim(line.substr(equals + 1)), kQuotes);
        av.av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return dictionary;
}

}  // namespace kr
