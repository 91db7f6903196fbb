#include "teletextgen/SrtParser.h"

#include <algorithm>
#include <optional>

#include "com/Utf8.h"

namespace teletextgen {

namespace {

// The file's lines, ends of line CR LF, LF or CR.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

bool IsBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool IsIndexLine(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return !line.empty() && line.size() <= 9 &&
           std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads up to `maxDigits` digits (at least one); nullopt when there is none.
std::optional<int64_t> ReadNumber(std::string_view line, size_t& at, size_t maxDigits) {
    int64_t value = 0;
    size_t digits = 0;
    while (at < line.size() && digits < maxDigits && line[at] >= '0' && line[at] <= '9') {
        value = value * 10 + (line[at] - '0');
        ++at;
        ++digits;
    }
    return digits == 0 ? std::nullopt : std::optional<int64_t>(value);
}

void SkipSpaces(std::string_view line, size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
}

// "H:MM:SS,mmm" (also with '.' before the milliseconds) in milliseconds.
std::optional<int64_t> ReadTime(std::string_view line, size_t& at) {
    const auto hours = ReadNumber(line, at, 3);
    if (!hours || at >= line.size() || line[at++] != ':') {
        return std::nullopt;
    }
    const auto minutes = ReadNumber(line, at, 2);
    if (!minutes || *minutes > 59 || at >= line.size() || line[at++] != ':') {
        return std::nullopt;
    }
    const auto seconds = ReadNumber(line, at, 2);
    if (!seconds || *seconds > 59 || at >= line.size() || (line[at] != ',' && line[at] != '.')) {
        return std::nullopt;
    }
    ++at;
    const size_t fractionStart = at;
    auto fraction = ReadNumber(line, at, 3);
    if (!fraction) {
        return std::nullopt;
    }
    for (size_t digits = at - fractionStart; digits < 3; ++digits) {
        *fraction *= 10;
    }
    return ((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *fraction;
}

// Start and end of a time line; anything after the end time (a position) is ignored.
bool ReadTimeLine(std::string_view line, int64_t& startMs, int64_t& endMs) {
    size_t at = 0;
    SkipSpaces(line, at);
    const auto start = ReadTime(line, at);
    SkipSpaces(line, at);
    if (!start || line.substr(at, 3) != "-->") {
        return false;
    }
    at += 3;
    SkipSpaces(line, at);
    const auto end = ReadTime(line, at);
    if (!end || (at < line.size() && line[at] != ' ' && line[at] != '\t')) {
        return false;
    }
    startMs = *start;
    endMs = *end;
    return true;
}

// The text of a line without its styling: HTML-like tags (<i>, </b>, <font color=...>) and
// override blocks in braces ({\an8}). A '<' or '{' that opens no such tag stays.
std::u32string StripTags(const std::u32string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'<') {
            size_t j = i + 1;
            if (j < text.size() && text[j] == U'/') {
                ++j;
            }
            const bool letter = j < text.size() && ((text[j] >= U'a' && text[j] <= U'z') ||
                                                    (text[j] >= U'A' && text[j] <= U'Z'));
            const size_t close = text.find(U'>', j);
            if (letter && close != std::u32string::npos) {
                i = close;
                continue;
            }
        } else if (text[i] == U'{' && i + 1 < text.size() && text[i + 1] == U'\\') {
            const size_t close = text.find(U'}', i);
            if (close != std::u32string::npos) {
                i = close;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string Skipped(size_t line, const std::string& why) {
    return "line " + std::to_string(line + 1) + ": " + why;
}

}  // namespace

bool ParseSrt(std::string_view bytes, sSrtFile& file, std::string& error) {
    file = {};
    if (bytes.size() > kMaxSrtBytes) {
        error = "SRT file of " + std::to_string(bytes.size()) + " bytes is larger than " +
                std::to_string(kMaxSrtBytes) + " bytes";
        return false;
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    const auto lines = SplitLines(bytes);
    // Checked whole first: a file that is not text is refused, not read as empty blocks.
    std::vector<std::u32string> decoded(lines.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        if (line.find('\0') != std::string_view::npos) {
            error = Skipped(n, "binary data (a NUL byte), not SRT text");
            return false;
        }
        for (size_t at = 0; at < line.size();) {
            const size_t before = at;
            const char32_t code = com::DecodeUtf8(line, at);
            const bool encodedReplacement = line.substr(before, 3) == "\xEF\xBF\xBD";
            if (code == com::kReplacementCharacter && !encodedReplacement) {
                error = Skipped(n, "not UTF-8 text (byte " + std::to_string(before + 1) + ")");
                return false;
            }
            decoded[n].push_back(code);
        }
    }

    size_t n = 0;
    while (n < lines.size()) {
        if (IsBlank(lines[n])) {
            ++n;
            continue;
        }
        const size_t blockStart = n;
        size_t end = n;
        while (end < lines.size() && !IsBlank(lines[end])) {
            ++end;
        }
        // The block's number is optional; the time line follows it.
        size_t timeLine = n;
        int64_t startMs = 0;
        int64_t endMs = 0;
        bool timed = ReadTimeLine(lines[timeLine], startMs, endMs);
        if (!timed && IsIndexLine(lines[timeLine]) && timeLine + 1 < end) {
            ++timeLine;
            timed = ReadTimeLine(lines[timeLine], startMs, endMs);
        }
        n = end;
        if (!timed) {
            file.skipped.push_back(Skipped(timeLine, "no valid time line"));
            continue;
        }
        if (endMs <= startMs) {
            file.skipped.push_back(Skipped(timeLine, "the subtitle ends before it starts"));
            continue;
        }
        sSrtCue cue{startMs, endMs, {}, static_cast<int>(timeLine + 1)};
        for (size_t t = timeLine + 1; t < end; ++t) {
            cue.lines.push_back(StripTags(decoded[t]));
        }
        while (!cue.lines.empty() && cue.lines.back().find_first_not_of(U" \t") == std::u32string::npos) {
            cue.lines.pop_back();
        }
        if (cue.lines.empty()) {
            file.skipped.push_back(Skipped(blockStart, "a subtitle without text"));
            continue;
        }
        file.cues.push_back(std::move(cue));
    }
    std::stable_sort(file.cues.begin(), file.cues.end(),
                     [](const sSrtCue& a, const sSrtCue& b) { return a.startMs < b.startMs; });
    return true;
}

}  // namespace teletextgen
