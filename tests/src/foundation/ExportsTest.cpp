// Loads the built library the way the service does, by dlopen, and uses its objects
// through their vtables only.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "DynamicModule.h"
#include "reelkit/Exports.h"
#include "reelkit/Interfaces.h"

namespace {

// Opens the library afresh for each test. The failed assertion in SetUp keeps the test body from
// running without a library. The library member has to outlive the objects made from it, since
// their vtables and code lie in the loaded module; the tests therefore release them before they
// end.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = kr::DynamicModule::Open(REELKIT_LIBRARY_PATH);
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
    }
    // The name is looked up as written, so a factory must be exported under its plain, unmangled C
    // name.
    CreateObjectFunction Factory(const char* name) { return library.SymbolAs<CreateObjectFunction>(name); }

    kr::DynamicModule library;
};

TEST_F(ExportsTest, AllFourFactoriesAreExported) {
    for (const char* name :
         {"CreateFFMpegReader", "CreateFFMpegWriter", "CreateMCReader", "CreateMCWriter"}) {
        EXPECT_NE(Factory(name), nullptr) << name;
    }
}

TEST_F(ExportsTest, EmptyFFmpegReaderThroughTheVtable) {
    // The factory hands out an object without a counted reference. The QueryInterface below takes
    // the first one, which is why a single Release at the end frees it and unknown needs none of
    // its own.
    kr::IKRUnknown* unknown = Factory("CreateFFMpegReader")();
    ASSERT_NE(unknown, nullptr);

    IKRMovieReader* reader = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieReader, reinterpret_cast<void**>(&reader)), kr::S_OK);
    ASSERT_NE(reader, nullptr);

    // Starts as a non-null value, so that the check below proves the failed query writes null.
    void* reader2 = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(reader->QueryInterface(IID_IKRMovieReader2, &reader2), kr::E_NOINTERFACE);
    EXPECT_EQ(reader2, nullptr);

    kr::Error err;
    err.SetErrno(22, "left over", "f.cpp", "F", 1);
    const MovieInfo info = reader->GetInfo(err);
    EXPECT_TRUE(err.IsOk()) << "a call clears the caller's error";
    EXPECT_EQ(info.kind, -1);
    EXPECT_EQ(info.reserved112, 1);

    const std::string name = "/srv/media/clip.mxf";
    // The false return is the only sign here: err stays clear, and the reader still has no file
    // name and a position of 0.
    EXPECT_FALSE(reader->Init(kr::MakeView(name), MovieOpenParams{}, err));
    EXPECT_TRUE(err.IsOk());
    EXPECT_FALSE(reader->SetMarkIn(1'000'000, err));
    EXPECT_EQ(reader->GetMarkIn(), 0);
    EXPECT_EQ(reader->GetFileName().data, nullptr);
    EXPECT_EQ(reader->GetFileName().size, 0u);
    EXPECT_EQ(reader->GetFrameRate().den, 1);

    // Repeated reads on the empty reader must neither fail nor move the position.
    for (int i = 0; i < 3; ++i) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        EXPECT_EQ(frame.status, kFrameNone);
        EXPECT_EQ(frame.frameNumber, -1);
    }
    EXPECT_EQ(reader->GetFramePosition(), 0);
    EXPECT_EQ(reader->GetAudioFrameAndNext(0, err).status, kFrameNone);
    EXPECT_EQ(reader->GetAudioInfo(0, err).streamNumber, -1);
    EXPECT_EQ(reader->SetKFramePosition(5, err), 0);
    reader->Unprepare();

    // The reader holds the only reference; this Release must free the object. Under
    // the sanitizer preset a leak or double free here fails the run.
    EXPECT_EQ(reader->Release(), 0u);
}

TEST_F(ExportsTest, TheReaderAndWriterFactoriesGiveUsableUnknowns) {
    for (const char* name : {"CreateFFMpegWriter", "CreateMCReader", "CreateMCWriter"}) {
        kr::IKRUnknown* unknown = Factory(name)();
        ASSERT_NE(unknown, nullptr) << name;
        void* out = nullptr;
        ASSERT_EQ(unknown->QueryInterface(kr::IID_IUnknown, &out), kr::S_OK) << name;
        // The void pointer is cast to the interface that was asked for, as casting it to another
        // base could give a wrong address.
        EXPECT_EQ(static_cast<kr::IKRUnknown*>(out)->Release(), 0u) << name;
    }
}

}  // namespace
