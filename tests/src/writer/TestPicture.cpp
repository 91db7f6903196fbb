#include "TestPicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RecorderLikeWriter.h"

namespace writertest {
namespace {

struct Chroma {
    int u, v;
};

// The patches above the bar code, left to right; below it they come two places on. Each is at least 40
// from its swap and from the patch above or below it, and inside the gamut at the luma levels used.
constexpr Chroma kPatches[4] = {{80, 168}, {168, 88}, {120, 176}, {176, 120}};
constexpr int kDarkLuma = 100, kBrightLuma = 152, kBelowLuma = 126, kBarChroma = 128;
constexpr int kTolerance = 12;

enum class Band { Above, Bars, Below };

Band BandOf(int y, int height) {
    return y < height / 4 ? Band::Above : y < height * 3 / 4 ? Band::Bars : Band::Below;
}

Chroma PatchAt(int x, int width, Band band) {
    const int column = x * 4 / width;
    return kPatches[band == Band::Above ? column : (column + 2) % 4];
}

// The first bright pixel above the bar code: the third of a v210 group, the second of its chroma pair.
int StepColumn(int width) {
    return width * 3 / 8 / 6 * 6 + 3;
}

int Luma(int x, int y, int width, int height, int number) {
    switch (BandOf(y, height)) {
        case Band::Above:
            return x < StepColumn(width) ? kDarkLuma : kBrightLuma;
        case Band::Bars:
            return (number >> (15 - x * 16 / width)) & 1 ? 235 : 16;
        case Band::Below:
            return kBelowLuma;
    }
    return 16;
}

std::string Near(const char* what, int frame, int x, int y, int seen, int expected) {
    if (std::abs(seen - expected) <= kTolerance)
        return {};
    return "frame " + std::to_string(frame) + ": " + what + " at " + std::to_string(x) + "," +
           std::to_string(y) + " is " + std::to_string(seen) + ", not " + std::to_string(expected);
}

}  // namespace

void DrawTestPicture(std::vector<uint8_t>& uyvy, int width, int height, int number) {
    // Every line of a band is the same: each is drawn once and copied.
    const size_t line_bytes = static_cast<size_t>(width) * 2;
    for (const int first : {0, height / 4, height * 3 / 4}) {
        const Band band = BandOf(first, height);
        uint8_t* line = uyvy.data() + first * line_bytes;
        for (int x = 0; x < width; x += 2) {
            const Chroma chroma =
                band == Band::Bars ? Chroma{kBarChroma, kBarChroma} : PatchAt(x, width, band);
            line[x * 2 + 0] = static_cast<uint8_t>(chroma.u);
            line[x * 2 + 1] = static_cast<uint8_t>(Luma(x, first, width, height, number));
            line[x * 2 + 2] = static_cast<uint8_t>(chroma.v);
            line[x * 2 + 3] = static_cast<uint8_t>(Luma(x + 1, first, width, height, number));
        }
        for (int y = first + 1; y < height && BandOf(y, height) == band; ++y)
            std::memcpy(uyvy.data() + y * line_bytes, line, line_bytes);
    }
}

std::string PictureFaults(const Recording& recording) {
    const int width = recording.width, height = recording.height;
    std::string size;
    RunCommand("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x '" +
                   recording.path + "'",
               &size);
    int coded_width = 0, coded_height = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &coded_width, &coded_height) != 2)
        return "no picture size from ffprobe: " + size;
    // D10 codes blanking lines above the picture; AVC-Intra 50 codes fewer columns.
    std::string filters = "crop=" + std::to_string(coded_width) + ":" + std::to_string(height) +
                          ":0:" + std::to_string(coded_height - height);
    const bool scaled = coded_width != width;
    if (scaled)
        filters += ",scale=" + std::to_string(width) + ":" + std::to_string(height);
    std::string decoded;
    if (RunCommand("ffmpeg -nostdin -v error -i '" + recording.path + "' -map 0:v -vf " + filters +
                       " -f rawvideo -pix_fmt yuv444p -",
                   &decoded) != 0)
        return "ffmpeg cannot decode the pictures";
    const size_t plane = static_cast<size_t>(width) * height;
    if (decoded.size() != plane * 3 * recording.frames)
        return "ffmpeg decodes " + std::to_string(decoded.size() / (plane * 3)) + " pictures of " +
               std::to_string(width) + "x" + std::to_string(height) + ", not " +
               std::to_string(recording.frames);
    for (int frame = 0; frame < recording.frames; ++frame) {
        const auto* y_plane = reinterpret_cast<const uint8_t*>(decoded.data()) + plane * 3 * frame;
        const uint8_t* u_plane = y_plane + plane;
        const uint8_t* v_plane = u_plane + plane;
        auto at = [&](const uint8_t* samples, int x, int y) {
            return samples[static_cast<size_t>(y) * width + x];
        };
        if (const int number = ReadFrameNumber(y_plane, width, height); number != frame)
            return "frame " + std::to_string(frame) + " shows number " + std::to_string(number);
        for (const Band band : {Band::Above, Band::Below}) {
            const int y = band == Band::Above ? height / 8 : height * 7 / 8;
            for (int column = 0; column < 4; ++column) {
                const int x = (2 * column + 1) * width / 8;
                const Chroma expected = PatchAt(x, width, band);
                for (const std::string& fault : {Near("U", frame, x, y, at(u_plane, x, y), expected.u),
                                                 Near("V", frame, x, y, at(v_plane, x, y), expected.v)})
                    if (!fault.empty())
                        return fault;
            }
        }
        const int y = height / 8;
        const int step = StepColumn(width);
        if (const std::string fault = Near("Y", frame, step - 3, y, at(y_plane, step - 3, y), kDarkLuma) +
                                      Near("Y", frame, step + 2, y, at(y_plane, step + 2, y), kBrightLuma);
            !fault.empty())
            return fault;
        // The step itself between two pixels, where a scaled decode blurs it.
        const int middle = (kDarkLuma + kBrightLuma) / 2;
        if (!scaled && !(at(y_plane, step - 1, y) < middle && at(y_plane, step, y) > middle))
            return "frame " + std::to_string(frame) + ": the luma step is not between columns " +
                   std::to_string(step - 1) + " and " + std::to_string(step) + " (" +
                   std::to_string(at(y_plane, step - 1, y)) + ", " + std::to_string(at(y_plane, step, y)) +
                   ")";
    }
    return {};
}

}  // namespace writertest
