#pragma once
// Drives the MC writer of the built library, loaded with dlopen, the way the recorder does: UYVY
// pictures carrying their number as a bar code, and mono float sound per channel.
#include <cstdint>
#include <string>
#include <vector>

#include "DynamicModule.h"
#include "reelkit/Error.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace writertest {

struct Recording {
    std::string path;
    std::string codec;          // "libx264" or "mpeg2video"
    std::string profileOption;  // "profile=..."
    std::string presetOption;   // "preset=..."
    int width = 1920, height = 1080;
    int rateNum = 25, rateDen = 1;
    int fieldOrder = 10;  // 1 progressive, 10 top field first
    int soundChannels = 2;
    int frames = 3;
    double startSeconds = 36000.0;  // 10:00:00:00
};

// The number drawn as 16 bars across the middle half of the picture, white for 1.
void DrawFrameNumber(std::vector<uint8_t>& uyvy, int width, int height, int number);
// The number read back from 8-bit gray pictures of any width and height.
int ReadFrameNumber(const uint8_t* gray, int width, int height);

class LoadedWriter {
public:
    LoadedWriter();
    ~LoadedWriter();
    bool Loaded() const { return module_.IsLoaded(); }
    std::string LoadError() const { return module_.LastError(); }
    IKRMovieWriter* Writer() const { return writer_; }

private:
    kr::DynamicModule module_;
    IKRMovieWriter* writer_ = nullptr;
};

// Creates, writes `recording.frames` frames (calling `afterFrame` after each) and completes; answers the
// first error text, empty on success.
std::string WriteRecording(IKRMovieWriter& writer, const Recording& recording,
                           void (*afterFrame)(int frame, void* context) = nullptr, void* context = nullptr,
                           bool complete = true);

// Runs a command; its exit status, with its standard output in `output`.
int RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace writertest
