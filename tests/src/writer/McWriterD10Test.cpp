// D10 (IMX) recordings as a D10 deck expects them: every frame the same number of bytes, a constant-rate
// sequence header with one frame of buffer, the real vbv_delay in each picture, no complaint from
// libavcodec while writing, and the picture intact. Checked with ffprobe, ffmpeg and mediainfo.
#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using writertest::RunCommand;

// What libavcodec reports while it is installed, at information level and above: the encoder's doubts
// about its rate settings come at that level.
class LibavMessages {
public:
    LibavMessages() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        av_log_set_callback(&LibavMessages::Record);
    }
    ~LibavMessages() { av_log_set_callback(av_log_default_callback); }
    LibavMessages(const LibavMessages&) = delete;
    LibavMessages& operator=(const LibavMessages&) = delete;

    std::string Text() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    static void Record(void* object, int level, const char* format, va_list arguments) {
        if (level > AV_LOG_INFO)
            return;
        char line[1024];
        int prefix = 1;
        av_log_format_line(object, level, format, arguments, line, sizeof line, &prefix);
        std::lock_guard lock(mutex_);
        lines_ += line;
    }

    // libavutil's log callback takes no context of its own.
    static inline std::mutex mutex_;
    static inline std::string lines_;
};

struct D10Case {
    const char* name;
    const char* preset;
    int height;  // the shown lines; 32 more are coded above them
    int rateNum, rateDen;
    int64_t bitRate;
    int64_t frameBytes;  // the fixed size of each frame
    int vbvDelay;        // one frame period in 90 kHz ticks: the buffer holds exactly one frame
    // Least average PSNR over the plain and the grainy pictures: ffmpeg's own D10 encode of them, less a
    // margin.
    double minimumPsnr;
};

const D10Case kCases[] = {
    {"Imx30", "D10_30", 576, 25, 1, 30'000'000, 150'000, 3600, 33},
    {"Imx40", "D10_40", 576, 25, 1, 40'000'000, 200'000, 3600, 35},
    {"Imx50", "D10_50", 576, 25, 1, 50'000'000, 250'000, 3600, 39},
    {"Imx30_525", "D10_30", 480, 30000, 1001, 30'000'000, 125'125, 3003, 33},
    {"Imx50_525", "D10_50", 480, 30000, 1001, 50'000'000, 208'541, 3003, 39},
};

void PrintTo(const D10Case& test, std::ostream* out) {
    *out << test.name;
}

constexpr int kWidth = 720, kFrames = 6;

class McWriterD10 : public ::testing::TestWithParam<D10Case> {
protected:
    void SetUp() override {
        const D10Case& test = GetParam();
        source_ = folder_ / "source.uyvy";
        path_ = folder_ / (std::string(test.name) + ".mxf");
        // ffmpeg's test pattern, plain and then under heavy grain: the rate control meets pictures far
        // below the frame size, which it must fill, and pictures far above it, which it must squeeze.
        ASSERT_EQ(
            RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
                       std::to_string(test.height) + ":rate=" + std::to_string(test.rateNum) + "/" +
                       std::to_string(test.rateDen) + " -vf \"noise=alls=40:allf=t+u:enable='gte(n," +
                       std::to_string(kFrames / 2) + ")'\" -frames:v " + std::to_string(kFrames) +
                       " -pix_fmt uyvy422 -f rawvideo '" + source_ + "'"),
            0);
        const std::string pictures = ReadText(source_);
        const size_t picture_bytes = static_cast<size_t>(kWidth) * test.height * 2;
        ASSERT_EQ(pictures.size(), picture_bytes * kFrames);

        writertest::LoadedWriter loaded;
        ASSERT_NE(loaded.Writer(), nullptr) << loaded.LoadError();
        IKRMovieWriter& writer = *loaded.Writer();
        kr::Error err;
        LibavMessages messages;
        ASSERT_TRUE(writer.Create(kr::MakeView(path_), {},
                                  kr::MakeView("profile=" + std::string(test.preset)), {}, err))
            << kr::ToString(err.GetFullText());
        VideoFormat format;
        format.width = kWidth;
        format.height = test.height;
        format.aspectNum = 4;
        format.aspectDen = 3;
        format.rateNum = test.rateNum;
        format.rateDen = test.rateDen;
        format.pixelFormat = writertest::kUyvy;
        format.fieldOrder = 10;
        ASSERT_EQ(writer.CreateStreamVideo(format, kr::MakeView(std::string("mpeg2video")), -1,
                                           kr::MakeView("preset=" + std::string(test.preset)), {}, err),
                  0)
            << kr::ToString(err.GetFullText());
        ASSERT_TRUE(writer.BeginWrite(err)) << kr::ToString(err.GetFullText()) << "\n" << messages.Text();
        for (int f = 0; f < kFrames; ++f) {
            VideoFrame frame;
            frame.planes[0] =
                reinterpret_cast<uint8_t*>(const_cast<char*>(pictures.data())) + picture_bytes * f;
            frame.strides[0] = kWidth * 2;
            frame.format = format;
            ASSERT_TRUE(writer.WriteFrameVideo(0, frame, err)) << kr::ToString(err.GetFullText()) << "\n"
                                                               << messages.Text();
        }
        ASSERT_TRUE(writer.CompleteWrite(err)) << kr::ToString(err.GetFullText()) << "\n" << messages.Text();
        libavMessages_ = messages.Text();
    }

    // The values a header field of the trace takes, in stream order.
    std::vector<int64_t> TracedField(const std::string& trace, const std::string& field) const {
        std::vector<int64_t> values;
        const std::regex line(" " + field + " +[01]+ = ([0-9]+)");
        for (auto at = std::sregex_iterator(trace.begin(), trace.end(), line); at != std::sregex_iterator();
             ++at)
            values.push_back(std::stoll((*at)[1]));
        return values;
    }

    void EveryFrameHasTheFixedSize();
    void HeadersAnnounceTheConstantRate();
    void PictureMatchesTheSource();

    TestFolder folder_;
    std::string source_, path_, libavMessages_;
};

void McWriterD10::EveryFrameHasTheFixedSize() {
    std::string sizes;
    ASSERT_EQ(
        RunCommand("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" + path_ + "'",
                   &sizes),
        0);
    std::string expected;
    for (int f = 0; f < kFrames; ++f)
        expected += std::to_string(GetParam().frameBytes) + "\n";
    EXPECT_EQ(sizes, expected);
}

void McWriterD10::HeadersAnnounceTheConstantRate() {
    const D10Case& test = GetParam();
    std::string trace;
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v trace -i '" + path_ +
                             "' -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers",
                         &trace),
              0);
    const auto rates = TracedField(trace, "bit_rate_value");
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(std::set<int64_t>(rates.begin(), rates.end()), std::set<int64_t>{test.bitRate / 400});
    // The buffer of one frame, in the header's units of 16 kbit rounded up.
    const auto buffers = TracedField(trace, "vbv_buffer_size_value");
    ASSERT_FALSE(buffers.empty());
    EXPECT_EQ(std::set<int64_t>(buffers.begin(), buffers.end()),
              std::set<int64_t>{(test.frameBytes * 8 + 16383) / 16384});
    // 0xFFFF would mark a variable rate.
    const auto delays = TracedField(trace, "vbv_delay");
    EXPECT_EQ(delays, std::vector<int64_t>(kFrames, test.vbvDelay));

    std::string mediainfo;
    ASSERT_EQ(RunCommand("mediainfo --Inform='Video;%BitRate_Mode%|%BitRate%' '" + path_ + "'", &mediainfo),
              0);
    EXPECT_EQ(mediainfo, "CBR|" + std::to_string(test.bitRate) + "\n");
}

void McWriterD10::PictureMatchesTheSource() {
    const D10Case& test = GetParam();
    std::string report;
    ASSERT_EQ(
        RunCommand("ffmpeg -nostdin -v info -i '" + path_ + "' -f rawvideo -pix_fmt uyvy422 -s " +
                       std::to_string(kWidth) + "x" + std::to_string(test.height) + " -r " +
                       std::to_string(test.rateNum) + "/" + std::to_string(test.rateDen) + " -i '" + source_ +
                       "' -lavfi '[0:v]crop=" + std::to_string(kWidth) + ":" + std::to_string(test.height) +
                       ":0:32,format=yuv422p[coded];[1:v]format=yuv422p[source];[coded][source]psnr' "
                       "-f null - 2>&1",
                   &report),
        0)
        << report;
    std::smatch psnr;
    ASSERT_TRUE(std::regex_search(report, psnr, std::regex("average:([0-9.]+)"))) << report;
    EXPECT_GE(std::stod(psnr[1]), test.minimumPsnr) << report;
}

// One recording per rate, then every check in turn.
TEST_P(McWriterD10, RecordingIsConstantRateD10) {
    {
        SCOPED_TRACE("libavcodec's messages while writing");
        EXPECT_EQ(libavMessages_, "");
    }
    {
        SCOPED_TRACE("frame sizes");
        EveryFrameHasTheFixedSize();
    }
    {
        SCOPED_TRACE("headers");
        HeadersAnnounceTheConstantRate();
    }
    {
        SCOPED_TRACE("picture");
        PictureMatchesTheSource();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, McWriterD10, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
