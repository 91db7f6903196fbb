/*
 * Turns the text of board.json into a BoardConfig, or builds a default one when the file is
 * absent. Load chooses between Default and Parse; Parse reads the top-level numbers, then the
 * boards, outputs and inputs, and lastly checks that each loopback input points at an output. The
 * helpers write into structs that already hold defaults, so a missing optional key usually keeps
 * the value found there, while a wrong type or a number out of range ends the whole load with an
 * exception. The place being read travels along as `where`, so the error text can name the entry.
 */
#include "hbsdk/BoardConfig.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "SoundMixer.h"

namespace hbsdk {

namespace {

using nlohmann::json;

// Being noreturn lets a function with a result, such as ReadFieldOrder, end in a call of this one
// without a return statement after it.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("board.json: " + where + ": " + what);
}

// A missing key leaves `value` untouched, so the caller sets the default beforehand. A JSON null
// counts as present: its conversion to a number or a string fails and is reported as a wrong type.
template <typename T>
void Read(const json& object, const char* key, T& value, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return;
    }
    try {
        value = it->get<T>();
    } catch (const json::exception&) {
        Fail(where + "." + key, "wrong type");
    }
}

// The range is inclusive at both ends. It is also applied to the value already held, so a default
// outside low..high would be refused even when the key is missing.
void ReadInt(const json& object, const char* key, int32_t& value, const std::string& where, int64_t low,
             int64_t high) {
    // Read at 64 bits so that the range check sees the number as written: 4294967298 is refused
    // here, whereas read straight into 32 bits it could wrap to 2 and pass.
    int64_t wide = value;
    Read(object, key, wide, where);
    if (wide < low || wide > high) {
        Fail(where + "." + key, "out of range");
    }
    value = static_cast<int32_t>(wide);
}

// A language is heard on one to sixteen channels (stereo, 5.1, 7.1, up to a 16-channel
// bundle); anything else is a typing error that would otherwise size every frame's buffers.
constexpr int32_t kMaxLanguageChannels = 16;

// The position in the array is the language number, so the order of entries must be kept. One bad
// entry fails the whole list.
void ReadLanguageChannels(const json& object, const std::string& where, TitleTargetConfig& target) {
    std::vector<int64_t> entries;
    Read(object, "languageChannels", entries, where);
    // Unlike the other fields, this one does not keep its earlier content when the key is missing:
    // both a missing key and [] leave the list empty.
    target.languageChannels.clear();
    for (size_t language = 0; language < entries.size(); ++language) {
        const int64_t channels = entries[language];
        if (channels < 1 || channels > kMaxLanguageChannels) {
            Fail(where + ".languageChannels[" + std::to_string(language) + "]",
                 std::to_string(channels) + " channels: a language has 1 to " +
                     std::to_string(kMaxLanguageChannels));
        }
        target.languageChannels.push_back(static_cast<int32_t>(channels));
    }
}

// Accepts two spellings: 25 becomes 25/1, and [30000, 1001] stays an exact fraction of about
// 29.97. A number with a decimal point, such as 29.97, is refused, since it could not be held
// exactly as a fraction of the intended rate.
FrameRate ReadRate(const json& object, const std::string& where, FrameRate rate) {
    const auto it = object.find("frameRate");
    if (it == object.end()) {
        return rate;
    }
    if (it->is_number_integer()) {
        rate = {it->get<int32_t>(), 1};
    } else if (it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
               (*it)[1].is_number_integer()) {
        rate = {(*it)[0].get<int32_t>(), (*it)[1].get<int32_t>()};
    } else {
        Fail(where + ".frameRate", "a whole number or [numerator, denominator]");
    }
    // The sign tests come first, so a zero denominator is refused before the division. The
    // division drops the remainder: 30000/1001 counts as 29, and 241/1 is the first whole rate
    // refused.
    if (rate.num <= 0 || rate.den <= 0 || rate.num / rate.den > 240) {
        Fail(where + ".frameRate", "out of range");
    }
    return rate;
}

// An empty string is treated like a missing key and keeps `order`. The words are compared exactly,
// so "TFF" is an error.
FieldOrder ReadFieldOrder(const json& object, const std::string& where, FieldOrder order) {
    std::string text;
    Read(object, "fieldOrder", text, where);
    if (text.empty()) {
        return order;
    }
    if (text == "progressive") {
        return FieldOrder::Progressive;
    }
    if (text == "tff") {
        return FieldOrder::TopFirst;
    }
    if (text == "bff") {
        return FieldOrder::BottomFirst;
    }
    Fail(where + ".fieldOrder", "one of progressive, tff, bff");
}

// The two numbers are set together or not at all. Negative ones are let through, as they stand for
// having no location.
void ReadLocation(const json& object, const std::string& where, int32_t& first, int32_t& second) {
    const auto it = object.find("location");
    if (it == object.end()) {
        return;
    }
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
        !(*it)[1].is_number_integer()) {
        Fail(where + ".location", "[first, second]");
    }
    first = (*it)[0].get<int32_t>();
    second = (*it)[1].get<int32_t>();
}

// A name has no default: a missing key and an empty string give the same error.
std::string RequiredName(const json& object, const std::string& where) {
    std::string name;
    Read(object, "name", name, where);
    if (name.empty()) {
        Fail(where + ".name", "missing");
    }
    return name;
}

// The fields every title target and video source has.
void ReadPort(const json& object, const std::string& where, VideoPortConfig& port) {
    port.name = RequiredName(object, where);
    ReadInt(object, "board", port.board, where, 0, 1000);
    ReadInt(object, "width", port.width, where, 2, 8192);
    ReadInt(object, "height", port.height, where, 2, 8192);
    // UYVY pictures store pixels in pairs that share their colour values, so an odd width would
    // leave half a pair at the end of each line.
    if (port.width % 2 != 0) {
        Fail(where + ".width", "must be even");
    }
    port.rate = ReadRate(object, where, port.rate);
    port.fieldOrder = ReadFieldOrder(object, where, port.fieldOrder);
    ReadLocation(object, where, port.locationFirst, port.locationSecond);
}

// Calls `read` with each entry of the array `key` of `object` (none when it is missing)
// and the entry's place for error texts; `prefix` is the place of `object`.
template <typename ReadEntry>
void ForEachObject(const json& object, const char* key, const std::string& prefix, ReadEntry read) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return;
    }
    if (!it->is_array()) {
        Fail(prefix + key, "must be an array");
    }
    for (size_t i = 0; i < it->size(); ++i) {
        // With an empty prefix the first output is "titleTargets[0]"; with the prefix
        // "titleTargets[0]." its second live region is "titleTargets[0].liveRegions[1]".
        const std::string where = prefix + key + "[" + std::to_string(i) + "]";
        const json& entry = (*it)[i];
        if (!entry.is_object()) {
            Fail(where, "must be an object");
        }
        read(entry, where);
    }
}

// "connector": "address", or {"url": ..., "format": ..., "videoCodec": ..., ...}.
void ReadConnector(const json& object, const std::string& where, ConnectorConfig& connector) {
    const auto it = object.find("connector");
    if (it == object.end()) {
        return;
    }
    const std::string at = where + ".connector";
    // The short form sets just the address, and the other settings keep their defaults.
    if (it->is_string()) {
        connector.url = it->get<std::string>();
    } else if (it->is_object()) {
        Read(*it, "url", connector.url, at);
        Read(*it, "format", connector.format, at);
        Read(*it, "videoCodec", connector.videoCodec, at);
        Read(*it, "audioCodec", connector.audioCodec, at);
        Read(*it, "videoBitRate", connector.videoBitRate, at);
        ReadInt(*it, "queueFrames", connector.queueFrames, at, 1, 1000);
        ReadInt(*it, "width", connector.width, at, 0, 8192);
        ReadInt(*it, "height", connector.height, at, 0, 8192);
        // Zero for both means that no size was given. 1280 by 720 passes; 1280 by 0, 0 by 720 and
        // 1279 by 720 are refused.
        if (connector.width % 2 != 0 || (connector.width == 0) != (connector.height == 0)) {
            Fail(at + ".width", "an even width and a height, or neither");
        }
        if (connector.videoBitRate < 1000) {
            Fail(at + ".videoBitRate", "out of range");
        }
    } else {
        Fail(at, "an address or an object");
    }
    // Checked for both forms, because a non-empty url is what later tells that a port has a
    // connector: Parse relies on it when it looks at loopbacks and sample rates.
    if (connector.url.empty()) {
        Fail(at + ".url", "missing");
    }
}

}  // namespace

BoardConfig BoardConfig::Default() {
    BoardConfig config;
    config.boards.push_back({});
    TitleTargetConfig main;
    main.name = "Main";
    main.locationFirst = 0;
    main.locationSecond = 0;
    // Copied before any live region is added, so the loop below gives both outputs their own
    // copies of the same two regions.
    TitleTargetConfig preview = main;
    preview.name = "Preview";
    preview.locationSecond = 1;
    for (int i = 1; i <= 2; ++i) {
        LiveRegionConfig live;
        live.name = "Input" + std::to_string(i);
        // The region refers to its input by name, so this must match the names given to the video
        // sources further down. The layers come out as 101 and 102.
        live.input = live.name;
        live.layer = 100 + i;
        main.liveRegions.push_back(live);
        preview.liveRegions.push_back(live);
    }
    config.titleTargets = {main, preview};
    for (int i = 1; i <= 2; ++i) {
        VideoSourceConfig input;
        input.name = "Input" + std::to_string(i);
        input.locationFirst = 1;
        input.locationSecond = i - 1;
        config.videoSources.push_back(input);
    }
    // A loopback takes over its output's location, which is how an output and its video source are
    // paired. These come after the two inputs, so Main's loopback is input 3 and Preview's is
    // input 4 in configuration order.
    for (const auto& target : config.titleTargets) {
        VideoSourceConfig loopback;
        loopback.name = target.name + " Loopback";
        loopback.loopbackOf = target.name;
        loopback.locationFirst = target.locationFirst;
        loopback.locationSecond = target.locationSecond;
        config.videoSources.push_back(loopback);
    }
    return config;
}

// The file is not merged with Default(): leaving out titleTargets or videoSources does not bring
// in Main, Preview or their inputs.
BoardConfig BoardConfig::Parse(const std::string& text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error& error) {
        throw std::runtime_error(std::string("board.json: not JSON: ") + error.what());
    }
    if (!root.is_object()) {
        Fail("top level", "must be an object");
    }
    BoardConfig config;
    ReadInt(root, "renderLead", config.renderLead, "top level", 0, 100);
    ReadInt(root, "historyFrames", config.historyFrames, "top level", 1, 1000);
    ReadInt(root, "monitorFrames", config.monitorFrames, "top level", 1, 100000);
    ReadInt(root, "pictureFrames", config.pictureFrames, "top level", 0, 10000);
    Read(root, "captureTimeOffset", config.captureTimeOffset, "top level");

    ForEachObject(root, "boards", "", [&](const json& item, const std::string& where) {
        BoardUnitConfig board;
        board.name = RequiredName(item, where);
        ReadInt(item, "number", board.number, where, 0, 1000);
        Read(item, "teletextLines", board.teletextLines, where);
        config.boards.push_back(board);
    });
    // A file may leave out its boards or give an empty array; one board with default settings then
    // stands in, as in Default().
    if (config.boards.empty()) {
        config.boards.push_back({});
    }

    ForEachObject(root, "titleTargets", "", [&](const json& item, const std::string& where) {
        TitleTargetConfig target;
        ReadPort(item, where, target);
        ReadInt(item, "audioLanguages", target.audioLanguages, where, 0, 64);
        ReadLanguageChannels(item, where, target);
        Read(item, "namedRegions6", target.namedRegions6, where);
        Read(item, "customDataTypes", target.customDataTypes, where);
        Read(item, "hostTimeOffset", target.hostTimeOffset, where);
        ReadConnector(item, where, target.connector);
        ForEachObject(item, "liveRegions", where + ".", [&](const json& region, const std::string& at) {
            LiveRegionConfig live;
            live.name = RequiredName(region, at);
            Read(region, "input", live.input, at);
            Read(region, "flags", live.flags, at);
            // The limits are those of int32_t itself, so any layer that fits is accepted and the
            // check just refuses numbers that do not.
            ReadInt(region, "layer", live.layer, at, INT32_MIN, INT32_MAX);
            const auto options = region.find("options");
            if (options != region.end()) {
                if (!options->is_array()) {
                    Fail(at + ".options", "must be an array");
                }
                for (const json& option : *options) {
                    if (!option.is_object()) {
                        Fail(at + ".options", "entries must be objects");
                    }
                    RegionOption entry;
                    Read(option, "text", entry.text, at);
                    ReadInt(option, "value", entry.value, at, INT32_MIN, INT32_MAX);
                    live.options.push_back(entry);
                }
            }
            target.liveRegions.push_back(live);
        });
        config.titleTargets.push_back(target);
    });

    ForEachObject(root, "videoSources", "", [&](const json& item, const std::string& where) {
        VideoSourceConfig source;
        ReadPort(item, where, source);
        ReadInt(item, "channels", source.channels, where, 0, 32);
        ReadInt(item, "sampleRate", source.sampleRate, where, 8000, 192000);
        std::string pattern;
        Read(item, "pattern", pattern, where);
        // A missing pattern, an empty one and "stamp" all leave the source's default pattern in
        // place; other words are refused.
        if (pattern == "keyRamp") {
            source.pattern = PicturePattern::KeyRamp;
        } else if (pattern == "white") {
            source.pattern = PicturePattern::White;
        } else if (!pattern.empty() && pattern != "stamp") {
            Fail(where + ".pattern", "one of stamp, keyRamp, white");
        }
        Read(item, "loopback", source.loopbackOf, where);
        ReadInt(item, "lag", source.loopbackLag, where, 0, 1000);
        ReadConnector(item, where, source.connector);
        // Both would supply the input's pictures, so an input may name one of them at most.
        if (!source.connector.url.empty() && !source.loopbackOf.empty()) {
            Fail(where + ".connector", "a loopback input shows its output, not a connector");
        }
        // The board's sound runs at 48 kHz; a connector's media is converted to it, and a loopback
        // carries its output's. A capture at another rate would need the board to convert again.
        if (source.sampleRate != kBoardSampleRate &&
            (!source.connector.url.empty() || !source.loopbackOf.empty())) {
            Fail(where + ".sampleRate",
                 "an input with a connector or a loopback carries the board's sound at 48000 Hz, not at " +
                     std::to_string(source.sampleRate));
        }
        config.videoSources.push_back(source);
    });

    // Done once both lists are complete. An input without a loopback starts as found; otherwise
    // its text must equal an output's name exactly, including case.
    for (const auto& source : config.videoSources) {
        bool found = source.loopbackOf.empty();
        for (const auto& target : config.titleTargets) {
            found = found || target.name == source.loopbackOf;
        }
        if (!found) {
            Fail("videoSources " + source.name,
                 "loopback of unknown title target '" + source.loopbackOf + "'");
        }
    }
    return config;
}

// The default stands in for an absent file, not for a bad one: a file that exists but cannot be
// opened or parsed throws.
BoardConfig BoardConfig::Load(const std::filesystem::path& settingsFolder) {
    const std::filesystem::path path = settingsFolder / "board.json";
    std::error_code error;
    // This overload returns false instead of throwing when the path cannot be examined, so that
    // case takes the default as well.
    if (!std::filesystem::exists(path, error)) {
        return Default();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("board.json: cannot open " + path.string());
    }
    // An empty file gives an empty string here, which Parse reports as not JSON.
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

}  // namespace hbsdk
