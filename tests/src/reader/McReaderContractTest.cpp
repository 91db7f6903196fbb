// The movie reader's rules through the binary contract: states, marks, positions, preparation, indexing
// and the errors its callers are told, on a small DV file with two sound tracks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::Quote;

constexpr int64_t kFrame = 400'000;  // 100-ns units at 25 frames per second
constexpr int kFrames = 10;

std::string Text(const kr::IError& err) {
    return kr::ToString(err.GetMessageText());
}

class McReaderContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sharedFolder = new std::filesystem::path(std::filesystem::path(testing::TempDir()) /
                                                 ("corvane_reader_contract_" + std::to_string(::getpid())));
        std::filesystem::create_directories(*sharedFolder / "sub");
        sharedPath = new std::string((*sharedFolder / "sub" / "Clip.MXF").string());
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25:duration=0.4 -f lavfi -i "
            "sine=f=440:r=48000:duration=0.4 -f lavfi -i sine=f=660:r=48000:duration=0.4 -map 0:v -map 1:a "
            "-map "
            "2:a -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 1 -f mxf " +
            Quote(*sharedPath);
        ASSERT_EQ(readertest::Run(command), 0);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(*sharedFolder, ignored);
        delete sharedPath;
        delete sharedFolder;
    }

    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        reader = library.CreateReader();
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override {
        if (reader) {
            EXPECT_EQ(reader->Release(), 0u);
        }
    }

    static MovieOpenParams ServiceOpen() { return readertest::OpenParams(1); }
    bool Open(const MovieOpenParams& open = ServiceOpen()) {
        return reader->Init(kr::MakeView(Path()), open, err);
    }
    static PrepareParams ServicePrepare() {
        PrepareParams params{};
        params.audioSampleRate = 48000;
        params.audioSampleFormat = 4;
        params.audioEntryCount = 1;
        params.audioEntries[0] = {2, 0, 0};
        params.fieldOrder = 1;
        params.preferredPixelFormats[0] = 0;
        params.preferredPixelFormats[1] = params.preferredPixelFormats[2] = params.preferredPixelFormats[3] =
            -1;
        return params;
    }
    static const std::string& Path() { return *sharedPath; }

    static std::filesystem::path* sharedFolder;
    static std::string* sharedPath;
    readertest::Library library;
    IKRMovieReader* reader = nullptr;
    // Held apart: the error object's destructor may throw, which a fixture's destructor must not.
    std::unique_ptr<kr::Error> errHolder = std::make_unique<kr::Error>();
    kr::Error& err = *errHolder;
};

std::filesystem::path* McReaderContract::sharedFolder = nullptr;
std::string* McReaderContract::sharedPath = nullptr;

TEST_F(McReaderContract, InterfacesOfTheObject) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(reader->QueryInterface(kr::IID_IMarshal, &out), kr::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const kr::IID& iid : {IID_IKRMovieReader2, IID_IKRMovieIndexer, kr::IID_IUnknown}) {
        kr::IKRUnknown* other = nullptr;
        ASSERT_EQ(reader->QueryInterface(iid, reinterpret_cast<void**>(&other)), kr::S_OK);
        EXPECT_EQ(other->Release(), 1u);
    }
}

TEST_F(McReaderContract, WithoutAFileEveryCallSaysSo) {
    EXPECT_EQ(reader->GetDuration(), 0);
    EXPECT_EQ(reader->GetFileName().size, 0u);
    EXPECT_EQ(reader->GetMaxPosition(), 0);
    EXPECT_EQ(reader->GetFramePosition(), 0);

    const MovieInfo info = reader->GetInfo(err);
    EXPECT_EQ(err.GetCode().Value(), 127);
    EXPECT_EQ(Text(err), "Not valid state");
    EXPECT_EQ(info.kind, -1);
    EXPECT_EQ(info.reserved112, 1);
    EXPECT_EQ(reader->GetAudioInfo(0, err).streamNumber, -1);
    EXPECT_EQ(Text(err), "Not valid state");
    EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameNone);
    EXPECT_EQ(reader->GetAudioFrameAndNext(0, err).status, kFrameNone);
    EXPECT_FALSE(reader->SetPosition(0, err));
    EXPECT_FALSE(reader->SetMarkIn(0, err));
    EXPECT_EQ(Text(err), "Invalid state");

    IKRMovieReader2* reader2 = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieReader2, reinterpret_cast<void**>(&reader2)), kr::S_OK);
    const Timecode timecode = reader2->GetStartTimecode();
    reader2->Release();
    EXPECT_EQ(timecode.base, 0);
    EXPECT_EQ(timecode.hours, 0);

    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    const IndexProgress progress = indexer->ReadNext(err);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(Text(err), "Not valid state");
    EXPECT_FALSE(indexer->StopIndexing(err));
    EXPECT_EQ(Text(err), "Not valid state");
    indexer->Release();
}

TEST_F(McReaderContract, OpeningRefusals) {
    struct Case {
        std::string name;
        const char* message;
    };
    const Case cases[] = {
        {"", "file name not present"},
        {std::string("\0clip.mxf", 9), "file name not present"},
        {(std::filesystem::path(Path()).parent_path() / "clip.mov").string(),
         "Could not deduce input format from file extension."},
        {Path() + ".part", "Could not deduce input format from file extension."},
    };
    for (const Case& test : cases) {
        EXPECT_FALSE(reader->Init(kr::MakeView(test.name), ServiceOpen(), err)) << test.name;
        EXPECT_EQ(Text(err), test.message) << test.name;
        EXPECT_EQ(reader->GetFileName().size, 0u);
    }
    // Another rate than the file's is refused, and the reader stays closed for a next try.
    MovieOpenParams open = ServiceOpen();
    open.targetFrameRate = Rational{30000, 1001};
    EXPECT_FALSE(Open(open));
    EXPECT_EQ(Text(err), "Set target frame rate is not implemented");
    open.targetFrameRate = Rational{25, 0};
    EXPECT_FALSE(Open(open));
    open.markIn = kFrames * kFrame;
    open.targetFrameRate = Rational{0, 0};
    EXPECT_FALSE(Open(open));
    EXPECT_EQ(Text(err), "MarkIn greater then duration");
    EXPECT_EQ(reader->GetDuration(), 0);

    open.markIn = 0;
    ASSERT_TRUE(Open(open)) << Text(err);
    EXPECT_EQ(reader->GetFrameRate().num, 25);
    EXPECT_FALSE(Open());
    EXPECT_EQ(Text(err), "Not valid state");
    EXPECT_EQ(reader->GetDuration(), kFrames * kFrame) << "the first file stays open";
}

TEST_F(McReaderContract, BackslashesInTheNameAreSeparators) {
    std::string name = Path();
    const size_t last = name.rfind('/');
    name[last] = '\\';
    ASSERT_TRUE(reader->Init(kr::MakeView(name), ServiceOpen(), err)) << Text(err);
    EXPECT_EQ(kr::ToString(reader->GetFileName()), Path());
}

TEST_F(McReaderContract, MarksAndTheirStates) {
    ASSERT_TRUE(Open()) << Text(err);
    EXPECT_TRUE(reader->SetMarkIn(-5, err));
    EXPECT_EQ(reader->GetMarkIn(), 0);
    EXPECT_TRUE(reader->SetMarkOut(0, err));
    EXPECT_EQ(reader->GetMarkOut(), kFrames * kFrame);
    EXPECT_FALSE(reader->SetMarkOut(kFrames * kFrame, err));
    EXPECT_EQ(Text(err), "MarkOut greater then duration");
    EXPECT_TRUE(reader->SetMarkIn(2 * kFrame, err));
    EXPECT_TRUE(reader->SetMarkOut(5 * kFrame, err));

    PrepareParams params = ServicePrepare();
    ASSERT_TRUE(reader->Prepare(params, err)) << Text(err);
    EXPECT_FALSE(reader->SetMarkIn(0, err));
    EXPECT_EQ(Text(err), "Invalid state");

    const MovieInfo info = reader->GetInfo(err);
    EXPECT_EQ(info.framesBetweenMarks, 3);
    EXPECT_EQ(reader->GetFramePosition(), 0);
    for (int64_t i = 0; i < 3; ++i) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        ASSERT_EQ(frame.status, kFrameDelivered) << Text(err);
        EXPECT_EQ(frame.frameNumber, i);
        EXPECT_EQ(frame.time, i * kFrame);
        EXPECT_EQ(reader->GetAudioFrameAndNext(0, err).status, kFrameDelivered);
    }
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(reader->GetFrameAndNext(err).status, kFrameMarkOut);
        EXPECT_EQ(reader->VideoSkip(err), 1);
        EXPECT_EQ(reader->GetAudioFrameAndNext(0, err).status, kFrameMarkOut);
    }

    EXPECT_FALSE(reader->SetPosition(3 * kFrame, err));
    EXPECT_EQ(Text(err), "position is greater then mark out");
    EXPECT_FALSE(reader->SetPosition(-1, err));
    EXPECT_EQ(Text(err), "pos must be positive");
    ASSERT_TRUE(reader->SetPosition(3 * kFrame - 1, err)) << Text(err);
    EXPECT_EQ(reader->GetFramePosition(), 3) << "snapped to the nearest frame";
    ASSERT_TRUE(reader->SetPosition(kFrame + 100, err));
    EXPECT_EQ(reader->GetFrameAndNext(err).frameNumber, 1);
    EXPECT_EQ(reader->SetKFramePosition(0, err), 2 * kFrame) << "DV frames are all key frames";
    EXPECT_EQ(reader->FindKeyFramePosition(kFrame, 0, err), kFrame);

    reader->Unprepare();
    EXPECT_TRUE(reader->SetMarkIn(0, err)) << Text(err);
}

TEST_F(McReaderContract, AudioRequestsAreChecked) {
    ASSERT_TRUE(Open()) << Text(err);
    ASSERT_EQ(reader->GetInfo(err).audioStreams, 1);
    const AudioInfo audio = reader->GetAudioInfo(0, err);
    EXPECT_EQ(audio.format.channels, 2);
    EXPECT_EQ(audio.format.sampleRate, 48000);

    struct Case {
        const char* name;
        void (*change)(PrepareParams&);
        bool accepted;
    };
    const Case cases[] = {
        {"rate 3999", [](PrepareParams& p) { p.audioSampleRate = 3999; }, false},
        {"rate 192001", [](PrepareParams& p) { p.audioSampleRate = 192001; }, false},
        {"rate 4000", [](PrepareParams& p) { p.audioSampleRate = 4000; }, true},
        {"rate 192000", [](PrepareParams& p) { p.audioSampleRate = 192000; }, true},
        {"stream twice",
         [](PrepareParams& p) {
             p.audioEntryCount = 2;
             p.audioEntries[1] = p.audioEntries[0];
         },
         false},
        {"stream 1 of 1", [](PrepareParams& p) { p.audioEntries[0].streamIndex = 1; }, false},
        {"33 requests", [](PrepareParams& p) { p.audioEntryCount = 33; }, false},
        {"no sound", [](PrepareParams& p) { p.audioEntryCount = 0; }, true},
    };
    for (const Case& test : cases) {
        PrepareParams params = ServicePrepare();
        test.change(params);
        EXPECT_EQ(reader->Prepare(params, err), test.accepted) << test.name << ": " << Text(err);
        if (!test.accepted) {
            EXPECT_EQ(Text(err), "Invalid audio parameters") << test.name;
        }
    }
    PrepareParams params = ServicePrepare();
    ASSERT_TRUE(reader->Prepare(params, err));
    EXPECT_EQ(reader->GetAudioFrameAndNext(1, err).status, kFrameNone);
    EXPECT_EQ(Text(err), "invalid index");
    EXPECT_EQ(reader->AudioSkip(1, err), 2);
    EXPECT_EQ(reader->AudioSkip(0, err), 0);
    EXPECT_EQ(reader->VideoSkip(err), 0);
    EXPECT_EQ(reader->GetFramePosition(), 1);
}

TEST_F(McReaderContract, IndexingPassesOverTheFile) {
    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(reader->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    readertest::Releaser<IKRMovieIndexer> release{indexer};
    ASSERT_TRUE(indexer->StartIndexing(kr::MakeView(Path()), IndexParams{1, 0}, err)) << Text(err);
    EXPECT_EQ(kr::ToString(indexer->GetFileName()), Path());
    PrepareParams params = ServicePrepare();
    EXPECT_FALSE(reader->Prepare(params, err));
    EXPECT_EQ(Text(err), "indexing mode is active.");

    IndexProgress progress{};
    int steps = 0;
    while (!(progress = indexer->ReadNext(err)).finished && steps < 100) {
        ASSERT_TRUE(err.IsOk()) << Text(err);
        ++steps;
    }
    EXPECT_EQ(steps, kFrames);
    EXPECT_EQ(progress.bytesPushed, kFrames);
    EXPECT_EQ(progress.progress, static_cast<int64_t>(std::filesystem::file_size(Path())));
    EXPECT_TRUE(indexer->StopIndexing(err)) << Text(err);
    EXPECT_FALSE(indexer->StopIndexing(err));
    EXPECT_EQ(Text(err), "Not valid state");
    EXPECT_EQ(indexer->GetInfo(err).durationFrames, kFrames);
}

// A file cut short or with damaged bytes gives an error or a short read, never a crash or a hang.
TEST_F(McReaderContract, DamagedFilesEndCleanly) {
    const std::filesystem::path damaged = std::filesystem::path(Path()).parent_path() / "damaged.mxf";
    std::filesystem::copy_file(Path(), damaged, std::filesystem::copy_options::overwrite_existing);
    const auto size = std::filesystem::file_size(damaged);
    {
        // Essence bytes of the middle frames overwritten.
        FILE* file = std::fopen(damaged.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, static_cast<long>(size / 2), SEEK_SET);
        std::vector<uint8_t> noise(20000);
        for (size_t i = 0; i < noise.size(); ++i) {
            noise[i] = static_cast<uint8_t>(i * 7919 + 13);
        }
        std::fwrite(noise.data(), 1, noise.size(), file);
        std::fclose(file);
    }
    ASSERT_TRUE(reader->Init(kr::MakeView(damaged.string()), ServiceOpen(), err)) << Text(err);
    PrepareParams params = ServicePrepare();
    ASSERT_TRUE(reader->Prepare(params, err)) << Text(err);
    int delivered = 0;
    for (int i = 0; i < kFrames + 5; ++i) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        reader->GetAudioFrameAndNext(0, err);
        if (frame.status == kFrameDelivered) {
            ++delivered;
        }
    }
    EXPECT_GT(delivered, 0);
    EXPECT_LE(delivered, kFrames);
}

}  // namespace
