// The AVC-Intra parameter sets built from a class, size, scan and rate, against those
// libx264 writes into pictures of that class.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PixelFormats.h"
#include "TestFolder.h"
#include "mc/AvcIntraParameterSets.h"

namespace Reelkit::test {
namespace {

struct ClassCase {
    int32_t avcClass;
    int width;
    int height;
    bool interlaced;
    Rational rate;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.avcClass << " " << c.width << "x" << c.height << (c.interlaced ? "i" : "p") << " " << c.rate.num
        << "/" << c.rate.den;
}

std::string ReadFile(const std::string& path) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.append(buffer, count);
        }
        std::fclose(file);
    }
    return bytes;
}

// The payload of the first NAL unit of `type` (after its header, up to the next start
// code), without the zero bytes that may pad it.
std::string NalPayload(const std::string& stream, int type) {
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1 || (stream[i + 3] & 0x1F) != type) {
            continue;
        }
        const size_t begin = i + 4;
        size_t end = stream.find(std::string("\0\0\1", 3), begin);
        end = end == std::string::npos ? stream.size() : end;
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        return stream.substr(begin, end - begin);
    }
    return {};
}

class AvcIntraParameterSetsTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(AvcIntraParameterSetsTest, MatchThoseTheEncoderWritesForTheClass) {
    const ClassCase& c = GetParam();
    TestFolder folder;
    const std::string path = folder / "picture.h264";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" +
        std::to_string(c.height) + ":rate=" + std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den) +
        " -frames:v 1 -c:v libx264 -avcintra-class " + std::to_string(c.avcClass) + " -pix_fmt " +
        (c.avcClass == 50 ? "yuv420p10le" : "yuv422p10le") + (c.interlaced ? " -flags +ildct" : "") +
        " -f h264 '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string written = ReadFile(path);
    ASSERT_FALSE(written.empty());

    const std::vector<uint8_t> built =
        AvcIntraParameterSets(AvcIntraFormat{c.avcClass, c.height, c.interlaced, c.rate});
    ASSERT_FALSE(built.empty());
    const std::string ours(built.begin(), built.end());
    EXPECT_EQ(NalPayload(ours, 7), NalPayload(written, 7)) << "sequence parameter set";
    EXPECT_EQ(NalPayload(ours, 8), NalPayload(written, 8)) << "picture parameter set";

    const std::string frame = written.substr(written.find(std::string("\0\0\1\x65", 4)));
    const uint32_t fourcc = c.avcClass == 50 ? MakeFourcc("ai55") : MakeFourcc("ai15");
    EXPECT_EQ(AvcIntraClassOf(fourcc, written.size(), c.rate), c.avcClass);
    EXPECT_TRUE(HasSequenceParameterSet(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
    EXPECT_FALSE(HasSequenceParameterSet(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, AvcIntraParameterSetsTest,
    ::testing::Values(ClassCase{100, 1920, 1080, true, {25, 1}},
                      ClassCase{100, 1920, 1080, true, {30000, 1001}},
                      ClassCase{100, 1920, 1080, false, {25, 1}}, ClassCase{100, 1280, 720, false, {50, 1}},
                      ClassCase{100, 1280, 720, false, {60000, 1001}},
                      ClassCase{200, 1920, 1080, true, {25, 1}}, ClassCase{200, 1920, 1080, false, {25, 1}},
                      ClassCase{200, 1280, 720, false, {50, 1}}, ClassCase{50, 1440, 1080, true, {25, 1}},
                      ClassCase{50, 1440, 1080, true, {30000, 1001}},
                      ClassCase{50, 1440, 1080, false, {25, 1}}, ClassCase{50, 960, 720, false, {50, 1}}));

}  // namespace
}  // namespace Reelkit::test
