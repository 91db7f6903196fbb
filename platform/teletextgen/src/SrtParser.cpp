#include "teletextgen/SrtParser.h"

#include <algorithm>
#include <optional>

#include "com/Utf8.h"

namespace teletextgen {

namespace {

// The file's lines one after the other, ends of line CR LF, LF or CR, without keeping them.
class LineReader {
public:
    explicit LineReader(std::string_view text) : m_text(text) {}

    bool Next(std::string_view& line) {
        if (m_at >= m_text.size()) {
            return false;
        }
        size_t end = m_text.find_first_of("\r\n", m_at);
        if (end == std::string_view::npos) {
            end = m_text.size();
        }
        line = m_text.substr(m_at, end - m_at);
        m_at = end + (m_text.substr(end, 2) == "\r\n" ? 2 : 1);
        ++m_number;
        return true;
    }
    // Of the line read last, from 1.
    size_t Number() const { return m_number; }

private:
    std::string_view m_text;
    size_t m_at = 0;
    size_t m_number = 0;
};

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

std::u32string Decode(std::string_view line) {
    std::u32string text;
    for (size_t at = 0; at < line.size();) {
        text.push_back(com::DecodeUtf8(line, at));
    }
    return text;
}

std::string Skipped(size_t lineNumber, const std::string& why) {
    return "line " + std::to_string(lineNumber) + ": " + why;
}

// False with the reason for bytes that are no text: a NUL byte or a sequence that is not UTF-8.
bool CheckText(std::string_view bytes, std::string& error) {
    LineReader reader(bytes);
    std::string_view line;
    while (reader.Next(line)) {
        if (line.find('\0') != std::string_view::npos) {
            error = Skipped(reader.Number(), "binary data (a NUL byte), not SRT text");
            return false;
        }
        for (size_t at = 0; at < line.size();) {
            const size_t before = at;
            const bool encodedReplacement = line.substr(at, 3) == "\xEF\xBF\xBD";
            if (com::DecodeUtf8(line, at) == com::kReplacementCharacter && !encodedReplacement) {
                error = Skipped(reader.Number(), "not UTF-8 text (byte " + std::to_string(before + 1) + ")");
                return false;
            }
        }
    }
    return true;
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
    // Checked whole first: a file that is not text is refused, not read as damaged blocks.
    if (!CheckText(bytes, error)) {
        return false;
    }
    LineReader reader(bytes);
    std::string_view line;
    bool more = reader.Next(line);
    while (more) {
        if (IsBlank(line)) {
            more = reader.Next(line);
            continue;
        }
        const size_t blockStart = reader.Number();
        // The block's number is optional; the time line follows it.
        int64_t startMs = 0;
        int64_t endMs = 0;
        bool timed = ReadTimeLine(line, startMs, endMs);
        if (!timed && IsIndexLine(line)) {
            more = reader.Next(line);
            if (!more || IsBlank(line)) {
                file.skipped.push_back(Skipped(blockStart + 1, "no valid time line"));
                continue;
            }
            timed = ReadTimeLine(line, startMs, endMs);
        }
        sSrtCue cue{startMs, endMs, {}, static_cast<int>(reader.Number())};
        // The text up to the blank line; more lines than a page could show are not kept.
        while ((more = reader.Next(line)) && !IsBlank(line)) {
            if (timed && cue.lines.size() < kMaxCueLines) {
                cue.lines.push_back(StripTags(Decode(line)));
            }
        }
        if (!timed) {
            file.skipped.push_back(Skipped(static_cast<size_t>(cue.fileLine), "no valid time line"));
            continue;
        }
        if (endMs <= startMs) {
            file.skipped.push_back(
                Skipped(static_cast<size_t>(cue.fileLine), "the subtitle ends before it starts"));
            continue;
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
