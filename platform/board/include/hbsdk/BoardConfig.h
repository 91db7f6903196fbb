#pragma once
// What a virtual board holds: boards, title targets (outputs) and video sources
// (inputs), read from board.json in the settings folder or built in.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hbsdk {

struct FrameRate {
    int32_t num = 25;
    int32_t den = 1;
    double Value() const { return static_cast<double>(num) / den; }
};

enum class FieldOrder { Progressive, TopFirst, BottomFirst };

struct RegionOption {
    std::string text;
    int32_t value = 0;
};

// A region of a title target that shows a live board input.
struct LiveRegionConfig {
    std::string name;
    std::string input;       // the video source shown
    uint32_t flags = 0x20D;  // a live input: one of 0x201 and both bits of 0xC
    int32_t layer = 0;
    std::vector<RegionOption> options;
};

// What a title target and a video source share: name, board, picture and place.
struct VideoPortConfig {
    std::string name;
    int32_t board = 0;
    int32_t width = 1920;
    int32_t height = 1080;
    FrameRate rate;
    FieldOrder fieldOrder = FieldOrder::TopFirst;
    int32_t aspectX = 16;
    int32_t aspectY = 9;
    int32_t locationFirst = -1;
    int32_t locationSecond = -1;
};

// The stand-in for a board's physical connector: where an output's pictures and sound go
// (encoded), or where an input's come from (decoded, looped). The address is anything
// FFmpeg opens: a file path, "udp://127.0.0.1:5000", ... Empty: no connector.
struct ConnectorConfig {
    std::string url;
    std::string format;  // the container; empty: guessed from the address (MPEG-TS for udp://)
    // Outputs only.
    std::string videoCodec = "mpeg2video";
    std::string audioCodec = "mp2";
    int64_t videoBitRate = 8'000'000;
    // The picture size sent (scaled from the output's); 0: the output's own.
    int32_t width = 0;
    int32_t height = 0;
    // Frames that may wait for the encoder (output) or ahead of the board (input); beyond
    // them an output drops frames rather than hold back the board's clock.
    int32_t queueFrames = 25;
};

struct TitleTargetConfig : VideoPortConfig {
    int32_t frameStructure = 2;
    // What GetLanguageCount reports, and the channels of each language.
    int32_t audioLanguages = 1;
    std::vector<int32_t> languageChannels;  // missing entries: 2
    bool namedRegions6 = true;
    std::vector<std::string> customDataTypes = {"SCTE104", "SoundLevelerConfig", "Teletext DVB"};
    std::vector<LiveRegionConfig> liveRegions;
    int64_t hostTimeOffset = 0;  // the host clock against the board clock, 100 ns
    ConnectorConfig connector;
};

enum class PicturePattern {
    Stamp,    // a grey level per source with the stamp in the first line
    KeyRamp,  // luma rising from 16 to 235 across the picture (a key input)
    White,
};

struct VideoSourceConfig : VideoPortConfig {
    int32_t channels = 16;
    int32_t sampleRate = 48000;
    PicturePattern pattern = PicturePattern::Stamp;
    std::string loopbackOf;   // a title target: the source shows that output
    int32_t loopbackLag = 6;  // frames between an output frame and its loopback
    // A media file or stream the input shows in place of its pattern.
    ConnectorConfig connector;
};

struct BoardUnitConfig {
    int32_t number = 0;
    std::string name = "HB-Virtual";
    uint32_t teletextLines = (1u << 7) | (1u << 8);
};

struct BoardConfig {
    std::vector<BoardUnitConfig> boards;
    std::vector<TitleTargetConfig> titleTargets;
    std::vector<VideoSourceConfig> videoSources;
    int32_t renderLead = 2;       // frames the render frame runs ahead of the show frame
    int32_t historyFrames = 25;   // frames each input holds
    int32_t monitorFrames = 500;  // output frames the monitor keeps
    // Output frames whose pictures can be looked at afterwards (VirtualBoard::Picture); the
    // loopbacks keep what they need besides.
    int32_t pictureFrames = 0;
    // The capture clock (of input frame times) against the board clock, 100 ns.
    int64_t captureTimeOffset = 0;

    // "Main" and "Preview" at 1920x1080 interlaced 25 fps, two live inputs shown in
    // regions of both, and a loopback of each output.
    static BoardConfig Default();
    // Parses board.json text; throws std::runtime_error with the reason on bad input.
    static BoardConfig Parse(const std::string& json);
    // board.json in `settingsFolder`, or Default() when there is none. A file that
    // cannot be parsed throws std::runtime_error.
    static BoardConfig Load(const std::filesystem::path& settingsFolder);
};

}  // namespace hbsdk
