// mc_config_avc and mc_config_mp2v: "key = value" settings text into the encoders' settings records.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "codecsdk/mcconfig.h"

using codecsdk::SetField;

namespace {

// Turns settings text into fields of an encoder's record, driven by one table of keys per encoder.
// The two exported lookups hand out the AVC parser, which takes text in memory, and the MPEG-2
// parser, which reads a file; both pass their table to ParseSettings. It cuts the text into lines,
// finds each key in the table, checks the value and writes it at the key's byte offset in the
// record. Nothing is shared between calls, and fields whose keys the text leaves out keep what the
// caller put there.
enum class FieldKind { Int32, Int64, Double };

// A settings key and the record fields it sets (a value may set two fields that carry the same thing), with
// the range of its values or, for a key that names one of a few codes, the codes the encoders take.
struct SettingsKey {
    const char* name;
    // Decides both how the text is read and how many bytes are written, so it has to match the
    // type of the field at the offset.
    FieldKind kind;
    size_t offset;
    size_t secondOffset;  // 0: none
    // Both ends are inclusive. Values travel as double even for Int64 fields; the largest limit,
    // 1e10, is far below 2^53, so whole numbers stay exact.
    double minimum, maximum;
    // Checked after the range, so a code outside minimum to maximum could never be accepted.
    std::span<const int32_t> allowed = {};  // empty: any whole number in the range
};

// Offset 0 means no second field, so a field at the very start of a record can only be a key's
// first offset.
constexpr size_t kNone = 0;

// AVC profile_idc: Baseline, Main, High, High 10, High 4:2:2.
constexpr int32_t kAvcProfiles[] = {66, 77, 100, 110, 122};
// AVC level_idc, ten times the level (9 is level 1b); 0 lets the encoder choose.
constexpr int32_t kAvcLevels[] = {0,  9,  10, 11, 12, 13, 20, 21, 22, 30, 31,
                                  32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
// 0 is long GOP; libx264 codes the HD classes and not the 4K ones (300, 480).
constexpr int32_t kAvcIntraClasses[] = {0, 50, 100, 200};
// The key's range of 8 to 10 alone would let 9 through; this list turns it away.
constexpr int32_t kAvcBitDepths[] = {8, 10};
// MPEG-2 profile: 0 the 4:2:2 profile (an escaped value in the stream), 1 High, 4 Main, 5 Simple; the
// scalable profiles (2, 3) need layers libavcodec does not code.
constexpr int32_t kMp2vProfiles[] = {0, 1, 4, 5};
// MPEG-2 level: 4 High, 6 High-1440, 8 Main, 10 Low, and the 4:2:2 profile's 2 (High) and 5 (Main).
constexpr int32_t kMp2vLevels[] = {2, 4, 5, 6, 8, 10};

constexpr SettingsKey kAvcKeys[] = {
    {"preset", FieldKind::Int32, kAvcPreset, kNone, 0, 255},
    {"profile_idc", FieldKind::Int32, kAvcProfileIdc, kNone, 0, 255, kAvcProfiles},
    {"level_idc", FieldKind::Int32, kAvcLevelIdc, kNone, 0, 62, kAvcLevels},
    {"interlaced", FieldKind::Int32, kAvcInterlaced, kNone, 0, 1},
    {"bottom_field_first", FieldKind::Int32, kAvcBottomFirst, kNone, 0, 1},
    {"width", FieldKind::Int32, kAvcWidth, kNone, 16, 8192},
    {"height", FieldKind::Int32, kAvcHeight, kNone, 16, 8192},
    {"coded_width", FieldKind::Int32, kAvcCodedWidth, kNone, 0, 8192},
    {"frame_rate", FieldKind::Double, kAvcFrameRate, kNone, 1, 300},
    {"bit_rate", FieldKind::Int64, kAvcBitRate, kNone, 10'000, 1e10},
    {"max_bit_rate", FieldKind::Int64, kAvcMaxBitRate, kNone, 10'000, 1e10},
    {"vbv_buffer", FieldKind::Int64, kAvcVbvBuffer, kNone, 10'000, 1e10},
    {"intra_class", FieldKind::Int32, kAvcIntraClass, kNone, 0, 200, kAvcIntraClasses},
    {"gop_size", FieldKind::Int32, kAvcGopSize, kNone, 1, 1000},
    {"b_frames", FieldKind::Int32, kAvcBFrames, kNone, 0, 16},
    {"chroma_422", FieldKind::Int32, kAvcChroma422, kNone, 0, 1},
    {"bit_depth", FieldKind::Int32, kAvcBitDepth, kNone, 8, 10, kAvcBitDepths},
    {"speed", FieldKind::Int32, kAvcSpeed, kNone, 0, 15},
    {"aspect_num", FieldKind::Int32, kAvcAspectNum, kNone, 1, 10000},
    {"aspect_den", FieldKind::Int32, kAvcAspectDen, kNone, 1, 10000},
};

// The rates are Double here but Int64 in the AVC table, so "bit_rate = 1e7" is accepted for MPEG-2
// and refused for AVC, where it must be written 10000000.
constexpr SettingsKey kMp2vKeys[] = {
    {"preset", FieldKind::Int32, kMp2vPreset, kNone, 0, 255},
    {"constant_rate", FieldKind::Int32, kMp2vConstantRate, kNone, 0, 1},
    {"aspect_code", FieldKind::Int32, kMp2vAspectCode, kNone, 1, 4},
    {"frame_rate", FieldKind::Double, kMp2vFrameRate, kNone, 1, 120},
    {"bit_rate", FieldKind::Double, kMp2vBitRate, kMp2vRate, 10'000, 3e8},
    {"max_bit_rate", FieldKind::Double, kMp2vMaxBitRate, kNone, 0, 3e8},
    {"min_bit_rate", FieldKind::Double, kMp2vMinRate, kNone, 0, 3e8},
    {"profile", FieldKind::Int32, kMp2vProfile, kNone, 0, 5, kMp2vProfiles},
    {"level", FieldKind::Int32, kMp2vLevel, kNone, 2, 10, kMp2vLevels},
    {"progressive", FieldKind::Int32, kMp2vProgressive, kMp2vProgressiveSeq, 0, 1},
    {"top_field_first", FieldKind::Int32, kMp2vTopFirst, kNone, 0, 1},
    {"gop_size", FieldKind::Int32, kMp2vGopSize, kNone, 1, 1000},
    {"b_frames", FieldKind::Int32, kMp2vBFrames, kNone, 0, 7},
    {"intra_only", FieldKind::Int32, kMp2vIntraOnly, kNone, 0, 1},
    {"chroma_420", FieldKind::Int32, kMp2vChroma420, kNone, 0, 1},
    {"vbv_bits", FieldKind::Int32, kMp2vVbvBits, kNone, 1, 1e9},
    {"width", FieldKind::Int32, kMp2vWidth, kNone, 16, 4096},
    {"height", FieldKind::Int32, kMp2vHeight, kNone, 16, 4096},
};

// Carriage return counts as blank, so text with CRLF line ends parses like text with plain
// newlines.
std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    // The last search cannot fail, because a non-blank character was already found.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Cuts the message to fit and always terminates it: a size of 8 keeps 7 characters. A null buffer
// or a size of zero or less means the caller wants no message.
void Report(char* reason, int32_t size, const std::string& text) {
    if (reason && size > 0) {
        const size_t count = std::min(text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(reason, text.data(), count);
        reason[count] = '\0';
    }
}

// A whole number for whole-number fields; the value of the text, or why not.
bool ParseValue(std::string_view text, FieldKind kind, double* value) {
    // strtod and strtoll need a terminated string, which a view into the middle of the text is
    // not.
    const std::string copy(text);
    if (copy.empty())
        return false;
    char* end = nullptr;
    // The conversions set errno on overflow but never clear it, so an older error would otherwise
    // fail a good value.
    errno = 0;
    *value = kind == FieldKind::Double ? std::strtod(copy.c_str(), &end)
                                       : static_cast<double>(std::strtoll(copy.c_str(), &end, 10));
    // The end test refuses leftovers such as "12x", or "1.5" for a whole number. The finite test
    // stops "nan", which would pass the range check because every comparison with it is false.
    return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(*value);
}

// Stops at the first bad line, with the settings of the lines before it already in the record.
// Returns 0 on success, 1 for a line without "=", and 3 for an unknown key or an unacceptable
// value. A key given twice takes its last value.
template <size_t N>
int32_t ParseSettings(const SettingsKey (&keys)[N], void* record, std::string_view text, char* reason,
                      int32_t reasonSize) {
    int line_number = 0;
    while (!text.empty() || line_number == 0) {
        // Blank and comment lines count too, so the number in a message matches what an editor
        // shows.
        ++line_number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A "#" starts a comment anywhere in the line, even straight after a value.
        if (const size_t comment = line.find('#'); comment != std::string_view::npos)
            line = line.substr(0, comment);
        line = Trim(line);
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        // Splits at the first "="; in "width = 5 = 6" the value is "5 = 6", which then fails as a
        // number.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            Report(reason, reasonSize, where + "\"" + std::string(line) + "\" is not \"key = value\"");
            return 1;
        }
        const std::string_view name = Trim(line.substr(0, equals));
        const std::string_view value_text = Trim(line.substr(equals + 1));
        const SettingsKey* key = nullptr;
        for (const SettingsKey& candidate : keys)
            if (name == candidate.name)
                key = &candidate;
        if (!key) {
            Report(reason, reasonSize, where + "unknown key \"" + std::string(name) + "\"");
            return 3;
        }
        double value = 0;
        if (!ParseValue(value_text, key->kind, &value)) {
            Report(reason, reasonSize,
                   where + "\"" + std::string(value_text) + "\" is not " +
                       (key->kind == FieldKind::Double ? "a number" : "a whole number") + " for " +
                       key->name);
            return 3;
        }
        if (value < key->minimum || value > key->maximum) {
            // Each number takes at most 22 characters in this format, so with the words between
            // them the text fits in 96.
            char range[96];
            std::snprintf(range, sizeof range, "%.15g is outside %.15g to %.15g for ", value, key->minimum,
                          key->maximum);
            Report(reason, reasonSize, where + range + key->name);
            return 3;
        }
        // The range check has to come first: it makes the cast to int32_t safe. For level_idc, 70
        // fails the range, while 14 passes it and is refused here.
        if (!key->allowed.empty() && std::find(key->allowed.begin(), key->allowed.end(),
                                               static_cast<int32_t>(value)) == key->allowed.end()) {
            std::string codes;
            for (const int32_t code : key->allowed)
                codes += (codes.empty() ? "" : ", ") + std::to_string(code);
            Report(reason, reasonSize,
                   where + std::to_string(static_cast<int64_t>(value)) + " is not one of " + codes + " for " +
                       key->name);
            return 3;
        }
        // Both offsets of a key are written with the same kind, so paired fields must have the
        // same type.
        const auto set = [&](size_t offset) {
            switch (key->kind) {
                case FieldKind::Int32:
                    SetField<int32_t>(record, offset, static_cast<int32_t>(value));
                    break;
                case FieldKind::Int64:
                    SetField<int64_t>(record, offset, static_cast<int64_t>(value));
                    break;
                case FieldKind::Double:
                    SetField<double>(record, offset, value);
                    break;
            }
        };
        set(key->offset);
        if (key->secondOffset != kNone)
            set(key->secondOffset);
    }
    return 0;
}

int32_t AvcSettingsText(const mc_callbacks* callbacks, h264_v_settings* settings, const char* text,
                        int32_t length, char* reason, int32_t reasonSize) {
    // A null text is fine with length 0 and changes nothing. A negative length must stop here,
    // since it would become a huge size in the string view.
    if (!settings || (!text && length > 0) || length < 0) {
        Report(reason, reasonSize, "no settings record or text");
        return 1;
    }
    // A buffer of its own lets the callback receive the message even when the caller gave no
    // reason buffer; longer messages are cut to 255 characters.
    char own[256] = {};
    const int32_t result =
        ParseSettings(kAvcKeys, settings, std::string_view(text ? text : "", length), own, sizeof own);
    if (result != 0) {
        Report(reason, reasonSize, own);
        if (callbacks && callbacks->message1)
            callbacks->message1(callbacks->context, "AVC settings: %s", own);
    }
    return result;
}

int32_t Mp2vSettingsFile(mpeg_v_settings* settings, const char* path, char* reason, int32_t reasonSize) {
    if (!settings || !path) {
        Report(reason, reasonSize, "no settings record or file name");
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Report(reason, reasonSize, "cannot be opened");
        return 1;
    }
    // The parser works on views into this string, so it has to live until ParseSettings returns.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseSettings(kMp2vKeys, settings, text, reason, reasonSize);
}

}  // namespace

extern "C" {

// The pointer comes back untyped, so the caller must cast it to the exact signature of
// AvcSettingsText before calling it. Any other id gives null.
void* mc_config_avc_get_function(uint32_t id) {
    return id == kConfigAvcTextParser ? reinterpret_cast<void*>(&AvcSettingsText) : nullptr;
}

void* mc_config_mp2v_get_function(uint32_t id) {
    return id == kConfigMp2vFileParser ? reinterpret_cast<void*>(&Mp2vSettingsFile) : nullptr;
}

}  // extern "C"
