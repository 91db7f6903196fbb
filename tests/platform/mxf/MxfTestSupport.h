// Shared helpers of the MXF tests: real essence from libavcodec, fixture files from the write core,
// running the outside tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mxfl/Writer.h"

namespace mxftest {

struct EncodedFrame {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // display index
    bool key = false;
};

struct VideoProfile {
    const char* name;
    mxfl::EssenceType type;
    const char* codec;        // libavcodec encoder
    const char* pixelFormat;  // av_get_pix_fmt name
    int width, height;
    bool interlaced;
    const char* options;  // "key=value:key=value" encoder options
    uint32_t componentDepth;
    uint32_t verticalSubsampling;
    const char* mediainfoFormat;      // what mediainfo names the video format
    const char* mediainfoCommercial;  // its commercial name of the format, "" when it gives none
};

// Encodes `count` moving test pictures; packets come in stored (decode) order.
std::vector<EncodedFrame> EncodeVideo(const VideoProfile& profile, int count, mxfl::Rational rate);

// Index values of each stored frame from display indexes (temporal and key-frame offsets).
std::vector<mxfl::PictureUnitInfo> IndexInfo(const std::vector<EncodedFrame>& frames);

// Deterministic PCM for one edit unit of one track.
std::vector<uint8_t> MakePcm(uint32_t samples, uint32_t channels, uint32_t bits, int seed);

struct Fixture {
    std::vector<EncodedFrame> video;
    std::vector<std::vector<std::vector<uint8_t>>> sound;  // [frame][track] PCM
};

// Writes a complete OP1a file with a body partition every `partition_interval` frames.
void WriteFile(mxfl::File& file, const mxfl::OP1aWriterSettings& settings, const Fixture& fixture,
               int partition_interval);

std::filesystem::path TempDir();
// Runs a command; answers its exit status and fills `output` with its standard output.
int Run(const std::string& command, std::string* output = nullptr);
std::string Md5Hex(const uint8_t* data, size_t size);

}  // namespace mxftest
