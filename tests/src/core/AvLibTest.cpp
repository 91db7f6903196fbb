// The FFmpeg binding: how it loads and gives up, through a loader seam, and the real
// table bound from Debian's FFmpeg and used for actual work.
#include "AvLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace Reelkit {
namespace {

// Only its address matters: a non-null entry counts as found, and the tests with the fake loader
// never call through it.
void SomeEntry() {}

// Fake modules write here from their destructors, so a log has to be declared before the AvLib
// that uses it and outlive it.
struct LoaderLog {
    std::vector<std::string> asked;
    std::vector<std::string> freed;
    int lookups = 0;
};

class FakeModule final : public ILoadedModule {
public:
    FakeModule(std::string name, LoaderLog& log, const std::set<std::string>& missing)
        : m_name(std::move(name)), m_log(log), m_missing(missing) {}
    // Recording the name on destruction makes `freed` show both which libraries were unloaded and
    // in what order.
    ~FakeModule() override { m_log.freed.push_back(m_name); }
    void* Symbol(const char* name) override {
        ++m_log.lookups;
        return m_missing.count(name) ? nullptr : reinterpret_cast<void*>(&SomeEntry);
    }

private:
    std::string m_name;
    LoaderLog& m_log;
    std::set<std::string> m_missing;
};

// The loader keeps copies of both sets but only a reference to the log. Every module gets the same
// missing names, so a test needn't know which library an entry belongs to.
ModuleLoader FakeLoader(LoaderLog& log, std::set<std::string> absentFiles,
                        std::set<std::string> missingNames) {
    return [&log, absentFiles, missingNames](const std::string& file,
                                             std::string& error) -> std::unique_ptr<ILoadedModule> {
        log.asked.push_back(file);
        if (absentFiles.count(file)) {
            error = file + ": cannot open shared object file";
            return nullptr;
        }
        return std::make_unique<FakeModule>(file, log, missingNames);
    };
}

// Taken from AvLib so that the loading tests hold for whichever FFmpeg is installed; the first
// test checks the names themselves.
const std::string kAvutil = AvLib::FileName(AvLib::Library::Avutil);
const std::string kSwresample = AvLib::FileName(AvLib::Library::Swresample);
const std::string kSwscale = AvLib::FileName(AvLib::Library::Swscale);
const std::string kAvcodec = AvLib::FileName(AvLib::Library::Avcodec);
const std::string kAvformat = AvLib::FileName(AvLib::Library::Avformat);

bool AnyLoaded(const AvLib& av) {
    for (auto library : {AvLib::Library::Avutil, AvLib::Library::Swresample, AvLib::Library::Swscale,
                         AvLib::Library::Avcodec, AvLib::Library::Avformat}) {
        if (av.IsLoaded(library)) {
            return true;
        }
    }
    return false;
}

TEST(AvLibTest, FileNamesFollowTheHeadersCompiledAgainst) {
    EXPECT_EQ(kAvutil, "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(kAvcodec, "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(kAvformat, "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR));
    EXPECT_EQ(kSwresample, "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR));
    EXPECT_EQ(kSwscale, "libswscale.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR));
}

TEST(AvLibTest, AMissingLibraryFreesTheLoadedOnesAndStops) {
    LoaderLog log;
    AvLib av(FakeLoader(log, {kSwscale}, {}));
    // Swscale is third in line, so avcodec and avformat are never asked for.
    EXPECT_EQ(log.asked, (std::vector<std::string>{kAvutil, kSwresample, kSwscale}));
    // Compared as sets, which leaves the order of unloading open in this case.
    EXPECT_EQ(std::set<std::string>(log.freed.begin(), log.freed.end()),
              (std::set<std::string>{kAvutil, kSwresample}));
    // Entries are looked up only once all five libraries are loaded, so a missing one costs no
    // lookups.
    EXPECT_EQ(log.lookups, 0);
    EXPECT_EQ(av.GetStatus(), kr::E_NOTIMPL);
    EXPECT_FALSE(AnyLoaded(av));
    EXPECT_EQ(av.av_frame_alloc, nullptr);
    // The name appears twice: AvLib puts it in front, and the loader's own reason begins with it.
    EXPECT_EQ(av.GetLoadError(), kSwscale + ": " + kSwscale + ": cannot open shared object file");
}

TEST(AvLibTest, TheSystemLoaderGivesTheLoadersReason) {
    std::string error;
    EXPECT_EQ(AvLib::SystemLoader("/nonexistent/")("libnotthere.so.1", error), nullptr);
    // Searched for rather than compared, as the reason may start with the folder that was tried.
    EXPECT_NE(error.find("libnotthere.so.1: cannot open shared object file"), std::string::npos) << error;
}

TEST(AvLibTest, OneMissingEntryLeavesTheTableUnusable) {
    LoaderLog log;
    AvLib av(FakeLoader(log, {}, {"avpriv_get_raw_pix_fmt_tags"}));
    // A missing entry shows up only after all five files have been loaded, and then all five are
    // freed again.
    EXPECT_EQ(log.asked.size(), 5u);
    EXPECT_EQ(log.freed.size(), 5u);
    EXPECT_EQ(av.GetLoadError(), "no entry avpriv_get_raw_pix_fmt_tags");
    EXPECT_FALSE(av.IsComplete());
    EXPECT_FALSE(AnyLoaded(av));
    // No entry is left pointing into an unloaded library.
    EXPECT_EQ(av.av_frame_alloc, nullptr);
    EXPECT_EQ(av.swr_convert, nullptr);

    // The failure is remembered: asking for the status again neither looks up entries nor loads
    // anything.
    const int lookups = log.lookups;
    EXPECT_EQ(av.GetStatus(), kr::E_NOTIMPL);
    EXPECT_EQ(av.GetStatus(), kr::E_NOTIMPL);
    EXPECT_EQ(log.lookups, lookups);
    EXPECT_EQ(log.freed.size(), 5u);
}

TEST(AvLibTest, ACompleteTableAnswersWithoutTouchingTheLibraries) {
    LoaderLog log;
    {
        AvLib av(FakeLoader(log, {}, {}));
        EXPECT_TRUE(av.IsComplete());
        EXPECT_EQ(av.GetLoadError(), "");
        const int lookups = log.lookups;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(av.GetStatus(), kr::S_OK);
        }
        EXPECT_EQ(log.lookups, lookups);
        EXPECT_TRUE(log.freed.empty());
    }
    // Destruction unloads avformat first and swscale last.
    EXPECT_EQ(log.freed, (std::vector<std::string>{kAvformat, kAvcodec, kAvutil, kSwresample, kSwscale}));
}

TEST(AvLibTest, TheProcessTableIsCompleteOnThisSystem) {
    AvLib& av = AvLib::Instance();
    EXPECT_EQ(av.GetStatus(), kr::S_OK);
    EXPECT_TRUE(av.IsComplete());
    // Compares the version reached through the table with the one of the directly linked function.
    EXPECT_EQ(av.avcodec_version(), avcodec_version());
}

TEST(AvLibTest, ParsesAnOptionStringIntoADictionary) {
    AvLib& av = AvLib::Instance();
    // Must start as null: parsing allocates the dictionary on the first entry, and freeing it sets
    // the pointer back to null.
    AVDictionary* options = nullptr;
    ASSERT_EQ(av.av_dict_parse_string(&options, "g=12:bf=0:preset=fast", "=", ":", 0), 0);
    const AVDictionaryEntry* entry = av.av_dict_get(options, "preset", nullptr, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->value, "fast");
    EXPECT_STREQ(av.av_dict_get(options, "g", nullptr, 0)->value, "12");
    av.av_dict_free(&options);
    EXPECT_EQ(options, nullptr);
}

// One grey 64x48 picture through the MPEG-2 encoder and back through its decoder.
TEST(AvLibTest, EncodesAndDecodesOneFrame) {
    AvLib& av = AvLib::Instance();
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;

    const AVCodec* encoder = av.avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    ASSERT_NE(encoder, nullptr);
    AVCodecContext* encoding = av.avcodec_alloc_context3(encoder);
    encoding->width = kWidth;
    encoding->height = kHeight;
    encoding->pix_fmt = AV_PIX_FMT_YUV420P;
    encoding->time_base = AVRational{1, 25};
    // With a group of one picture and no B-frames the packet holds an intra picture, which decodes
    // without any other.
    encoding->gop_size = 1;
    encoding->max_b_frames = 0;
    ASSERT_EQ(av.avcodec_open2(encoding, encoder, nullptr), 0);

    AVFrame* picture = av.av_frame_alloc();
    // Size and format have to be set before the buffer is requested, since they decide how much is
    // allocated.
    picture->width = kWidth;
    picture->height = kHeight;
    picture->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av.av_frame_get_buffer(picture, 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        // In 4:2:0 both chroma planes have half the width and height: 32x24 here against 64x48 for
        // luma.
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        for (int row = 0; row < rows; ++row) {
            // Rows are `linesize` bytes apart, which may be more than the width because of
            // padding. Chroma 128 is neutral, so luma 100 gives plain grey.
            std::memset(picture->data[plane] + row * picture->linesize[plane], plane == 0 ? 100 : 128,
                        static_cast<size_t>(plane == 0 ? kWidth : kWidth / 2));
        }
    }
    picture->pts = 0;
    ASSERT_EQ(av.avcodec_send_frame(encoding, picture), 0);
    // A null frame marks the end of input and makes the encoder give out what it still holds;
    // without it the next call could ask for more input. The decoder is drained the same way
    // below.
    ASSERT_EQ(av.avcodec_send_frame(encoding, nullptr), 0);
    AVPacket* packet = av.av_packet_alloc();
    ASSERT_EQ(av.avcodec_receive_packet(encoding, packet), 0);
    EXPECT_GT(packet->size, 0);

    const AVCodec* decoder = av.avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    ASSERT_NE(decoder, nullptr);
    AVCodecContext* decoding = av.avcodec_alloc_context3(decoder);
    ASSERT_EQ(av.avcodec_open2(decoding, decoder, nullptr), 0);
    ASSERT_EQ(av.avcodec_send_packet(decoding, packet), 0);
    ASSERT_EQ(av.avcodec_send_packet(decoding, nullptr), 0);
    AVFrame* decoded = av.av_frame_alloc();
    ASSERT_EQ(av.avcodec_receive_frame(decoding, decoded), 0);
    EXPECT_EQ(decoded->width, kWidth);
    EXPECT_EQ(decoded->height, kHeight);
    EXPECT_EQ(decoded->format, AV_PIX_FMT_YUV420P);
    // Looks at the centre pixel, column 32 of row 24, and allows a difference of 2 because MPEG-2
    // is lossy.
    EXPECT_NEAR(decoded->data[0][kWidth / 2 + (kHeight / 2) * decoded->linesize[0]], 100, 2);

    av.av_frame_free(&decoded);
    av.avcodec_free_context(&decoding);
    FreeAvPacket(packet);
    av.av_frame_free(&picture);
    av.avcodec_free_context(&encoding);
}

}  // namespace
}  // namespace Reelkit
