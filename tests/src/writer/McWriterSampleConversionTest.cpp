// Sample formats the writer converts on their way into the file: 8-bit offset binary around 128, and
// float sound beyond full scale or not a number. Each value of the table written as a file of sound alone
// and read back from ffmpeg's decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

namespace {

struct ConversionCase {
    const char* name;
    int sampleFormat;
    const char* codec;  // "" lets the writer choose; "pcm" keeps 16 bits, "aes" writes 24
    std::vector<double> input;
    std::vector<int32_t> expected;  // as ffmpeg decodes the file: full scale is 32 bits
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::vector<double> kFloats = {0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0, kNaN, kInf, -kInf};

std::vector<int32_t> Scaled(std::vector<int32_t> values, int shift) {
    for (int32_t& value : values)
        value = static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
    return values;
}

const ConversionCase kCases[] = {
    {"U8IsOffsetBinary",
     kSampleFormatU8,
     "",
     {0, 1, 127, 128, 129, 255},
     Scaled({-32768, -32512, -256, 0, 256, 32512}, 16)},
    {"FloatTo16", kSampleFormatFloat, "pcm", kFloats,
     Scaled({0, 16383, -16383, 32767, -32767, 32767, -32768, 0, 32767, -32768}, 16)},
    {"DoubleTo16", kSampleFormatDouble, "pcm", kFloats,
     Scaled({0, 16383, -16383, 32767, -32767, 32767, -32768, 0, 32767, -32768}, 16)},
    {"FloatTo24", kSampleFormatFloat, "aes", kFloats,
     Scaled({0, 4194304, -4194304, 8388607, -8388608, 8388607, -8388608, 0, 8388607, -8388608}, 8)},
};

void PrintTo(const ConversionCase& test, std::ostream* out) {
    *out << test.name;
}

// The input bytes of `value` in `format`.
void Append(std::vector<uint8_t>& bytes, double value, int format) {
    auto put = [&](const auto sample) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof sample);
        std::memcpy(bytes.data() + at, &sample, sizeof sample);
    };
    switch (format) {
        case kSampleFormatU8:
            put(static_cast<uint8_t>(value));
            break;
        case kSampleFormatFloat:
            put(static_cast<float>(value));
            break;
        default:
            put(value);
    }
}

class SampleConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SampleConversion, EveryValueArrivesAsTheTableSays) {
    const ConversionCase& test = GetParam();
    TestFolder folder;
    const std::string path = folder / "sound.mxf";
    writertest::LoadedWriter loaded;
    ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
    IKRMovieWriter& writer = *loaded.Writer();
    kr::Error err;
    ASSERT_TRUE(writer.Create(kr::MakeView(path), {}, {}, {}, err)) << kr::ToString(err.GetFullText());
    const AudioFormat format{1, 48000, 4, test.sampleFormat};
    ASSERT_EQ(writer.CreateStreamAudio(format, kr::MakeView(std::string(test.codec)), {}, {}, err), 0)
        << kr::ToString(err.GetFullText());
    ASSERT_TRUE(writer.BeginWrite(err)) << kr::ToString(err.GetFullText());
    // Two packages of sound at 25 frames a second: the table over and over.
    constexpr int kSamples = 2 * 1920;
    std::vector<uint8_t> bytes;
    for (int s = 0; s < kSamples; ++s)
        Append(bytes, test.input[s % test.input.size()], test.sampleFormat);
    AudioFrame frame;
    frame.planes[0] = bytes.data();
    frame.planeSizes[0] = static_cast<int32_t>(bytes.size());
    frame.format = format;
    frame.samples = kSamples;
    ASSERT_TRUE(writer.WriteFrameAudio(0, frame, err)) << kr::ToString(err.GetFullText());
    ASSERT_TRUE(writer.CompleteWrite(err)) << kr::ToString(err.GetFullText());

    int channels = 0;
    const std::vector<int32_t> decoded = writertest::DecodeSound(path, &channels);
    ASSERT_EQ(channels, 1);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(kSamples));
    int wrong = 0;
    for (size_t s = 0; s < decoded.size(); ++s) {
        const size_t row = s % test.input.size();
        if (decoded[s] != test.expected[row] && wrong++ < 10)
            ADD_FAILURE() << "sample " << s << " (input " << test.input[row] << "): " << decoded[s]
                          << " instead of " << test.expected[row];
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, SampleConversion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
