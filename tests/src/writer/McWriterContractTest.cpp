// The MC writer's operations through the exported interface: states, refusals and their texts.
#include <gtest/gtest.h>

#include <memory>

#include "RecorderLikeWriter.h"
#include "TestFolder.h"

namespace {

using writertest::RunCommand;

class McWriterContract : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(writer(), nullptr) << loaded_.LoadError(); }
    IKRMovieWriter* writer() { return loaded_.Writer(); }
    std::string Text() { return kr::ToString(err_.GetFullText()); }
    bool Create(const std::string& name, const std::string& format = "", const std::string& options = "") {
        const std::string path = folder_ / name;
        return writer()->Create(kr::MakeView(path), kr::MakeView(format), kr::MakeView(options), {}, err_);
    }
    int32_t AddVideo(const std::string& codec = "libx264", const std::string& options = "preset=HIGH") {
        VideoFormat format;
        format.width = 160;
        format.height = 90;
        format.aspectNum = 16;
        format.aspectDen = 9;
        format.rateNum = 25;
        format.pixelFormat = 0;
        format.fieldOrder = 1;
        return writer()->CreateStreamVideo(format, kr::MakeView(codec), -1, kr::MakeView(options), {}, err_);
    }

    TestFolder folder_;
    writertest::LoadedWriter loaded_;
    // Held apart: the error's destructor may throw, which a fixture's may not.
    std::unique_ptr<kr::Error> error_ = std::make_unique<kr::Error>();
    kr::Error& err_ = *error_;
};

TEST_F(McWriterContract, CompletingAnIdleWriterDoesNothing) {
    EXPECT_TRUE(writer()->CompleteWrite(err_));
    EXPECT_TRUE(writer()->CompleteWrite(err_));
    EXPECT_TRUE(err_.IsOk());
}

TEST_F(McWriterContract, OperationsOutOfOrderAreRefused) {
    VideoFrame frame;
    EXPECT_FALSE(writer()->WriteFrameVideo(0, frame, err_));
    EXPECT_EQ(err_.GetCode().Value(), 127);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Not valid state");
    EXPECT_EQ(AddVideo(), -1);
    EXPECT_EQ(err_.GetCode().Value(), 127);
    EXPECT_FALSE(writer()->BeginWrite(err_));
    EXPECT_EQ(err_.GetCode().Value(), 127);

    ASSERT_TRUE(Create("a.mxf", "write_index=0", "profile=AVC_LONGG_CLASS_G50")) << Text();
    EXPECT_FALSE(Create("b.mxf"));
    EXPECT_EQ(err_.GetCode().Value(), 127);
    ASSERT_EQ(AddVideo(), 0) << Text();
    // Before BeginWrite every index is refused for the state, whatever it is.
    EXPECT_FALSE(writer()->WriteFrameVideo(5, frame, err_));
    EXPECT_EQ(err_.GetCode().Value(), 127);
    ASSERT_TRUE(writer()->BeginWrite(err_)) << Text();
    for (const int32_t index : {-1, 1}) {
        EXPECT_FALSE(writer()->WriteFrameVideo(index, frame, err_));
        EXPECT_EQ(err_.GetCode().Value(), 22);
        EXPECT_EQ(kr::ToString(err_.GetMessageText()), "index out of range");
    }
    EXPECT_TRUE(writer()->CompleteWrite(err_)) << Text();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "b.mxf"));
}

struct ContainerCase {
    const char* name;
    const char* format;
    bool accepted;
};

TEST_F(McWriterContract, TheContainerComesFromTheExtensionOrTheFormat) {
    for (const ContainerCase& test :
         {ContainerCase{"clip.MXF", "", true}, ContainerCase{"clip.mov", "MXF", true},
          ContainerCase{"clip.mxf", "write_index=0", true}, ContainerCase{"clip.mov", "mov", false},
          ContainerCase{".mxf", "", false}}) {
        EXPECT_EQ(Create(test.name, test.format), test.accepted) << test.name << " " << test.format;
        if (!test.accepted) {
            EXPECT_EQ(kr::ToString(err_.GetMessageText()),
                      "Could not deduce output format from file extension.");
        }
        EXPECT_TRUE(writer()->CompleteWrite(err_));
    }
}

TEST_F(McWriterContract, RefusalsNameTheirReason) {
    ASSERT_TRUE(Create("clip.mxf", "", "profile=AVC_LONGG_CLASS_G50"));
    EXPECT_EQ(AddVideo("H264"), -1);
    EXPECT_EQ(static_cast<uint32_t>(err_.GetCode().Value()), 0x80004001u);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Codec 'H264' not implemented yet");
    EXPECT_EQ(AddVideo("libx264", "config=/nonexistent/settings.txt"), -1);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Failed to open config file");
    AudioFormat sound{2, 24000, 3, kSampleFormatS16};
    EXPECT_EQ(writer()->CreateStreamAudio(sound, {}, {}, {}, err_), -1);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Sample rate not supported: [s16, 2 ch, 24000 Hz]");
    // 16-bit sound is passed on as it is: at another rate than MXF's it would never be written.
    AudioFormat cd_sound{2, 44100, 3, kSampleFormatS16};
    EXPECT_EQ(writer()->CreateStreamAudio(cd_sound, {}, {}, {}, err_), -1);
    EXPECT_EQ(err_.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()),
              "Sound at 44100 Hz is refused: MXF sound is at 48000 Hz (the codec \"aes\" resamples to it)");
    EXPECT_EQ(writer()->CreateStreamAudio(cd_sound, kr::MakeView(std::string("aes")), {}, {}, err_), 0)
        << Text();
    // One picture track a file: a second video stream would be fed and never written.
    ASSERT_EQ(AddVideo(), 0) << Text();
    EXPECT_EQ(AddVideo(), -1);
    EXPECT_EQ(err_.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()),
              "An MXF file carries one video stream: a second one is refused");
    EXPECT_TRUE(writer()->CompleteWrite(err_));

    // A profile the multiplexer does not write.
    EXPECT_FALSE(Create("clip.mxf", "", "profile=VC3_SQ_720p"));
    EXPECT_EQ(err_.GetCode().Value(), 22);
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "mxfMuxChkSettings failed");
}

TEST_F(McWriterContract, AnOutputThatCannotBeOpenedIsReportedWithItsPath) {
    const std::string path = folder_ / "missing/clip.mxf";
    ASSERT_TRUE(writer()->Create(kr::MakeView(path), {},
                                 kr::MakeView(std::string("profile=AVC_LONGG_CLASS_G50")), {}, err_));
    ASSERT_EQ(AddVideo(), 0);
    EXPECT_FALSE(writer()->BeginWrite(err_));
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Could not open file '" + path + "'\n");
    EXPECT_TRUE(writer()->CompleteWrite(err_));
}

TEST_F(McWriterContract, ChunksOfPicturesAndSamplesAreWritten) {
    ASSERT_TRUE(Create("chunks.mxf", "", "profile=AVC_LONGG_CLASS_G50"));
    ASSERT_EQ(AddVideo(), 0);
    AudioFormat sound{1, 48000, 4, kSampleFormatS16};
    ASSERT_EQ(writer()->CreateStreamAudio(sound, kr::MakeView(std::string("pcm")), {}, {}, err_), 0)
        << Text();
    ASSERT_TRUE(writer()->BeginWrite(err_)) << Text();
    std::vector<uint8_t> picture(160 * 90 * 2, 128);
    std::vector<uint8_t> samples(1920 * 2, 0);
    for (int f = 0; f < 5; ++f) {
        ASSERT_TRUE(writer()->WriteChunkAudio(0, {samples.data(), samples.size()}, 0, err_)) << Text();
        ASSERT_TRUE(writer()->WriteChunkVideo(0, {picture.data(), picture.size()}, 0, err_)) << Text();
    }
    EXPECT_FALSE(writer()->WriteChunkVideo(0, {picture.data(), picture.size() - 1}, 0, err_));
    EXPECT_EQ(kr::ToString(err_.GetMessageText()), "Error video frame size");
    ASSERT_TRUE(writer()->CompleteWrite(err_)) << Text();
    std::string output;
    RunCommand(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 '" +
            folder_ / "chunks.mxf" + "'",
        &output);
    EXPECT_EQ(output, "h264,5\npcm_s16le,5\n");
}

TEST_F(McWriterContract, ReleasingTheLastReferenceCompletesTheFile) {
    const std::string path = folder_ / "released.mxf";
    {
        writertest::LoadedWriter other;
        writertest::Recording r = writertest::SmallAvc(path);
        r.frames = 4;
        ASSERT_EQ(writertest::WriteRecording(*other.Writer(), r, nullptr, nullptr, false), "");
    }
    std::string output;
    RunCommand("mediainfo --Inform='General;%Format_Settings%' '" + path + "'", &output);
    EXPECT_NE(output.find("Closed / Complete"), std::string::npos) << output;
}

}  // namespace
