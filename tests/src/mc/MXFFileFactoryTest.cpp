// The file factory the demuxer opens its files through: disk files or memory-mapped views, with or
// without the read/write interleaver in front, give a reader the same frames; written files keep exactly
// their written bytes; the settings' limits and HTTP names are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "MxfTestSupport.h"
#include "mc/GrowingMXFFile.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Reader.h"

namespace {

using Reelkit::GrowingMXFFileFactory;

struct FactorySetting {
    const char* name;
    std::function<void(GrowingMXFFileFactory&)> apply;
};

// clang-format off
const FactorySetting kSettings[] = {
    {"DiskFiles", [](GrowingMXFFileFactory&) {}},
    {"MemoryMapped", [](GrowingMXFFileFactory& f) { f.SetUseMemoryMap(true); f.SetInputFlags(mxfl::kMappedSequentialScan); }},
    {"Interleaved", [](GrowingMXFFileFactory& f) { f.SetRWInterleave(0x10000); }},
    {"MemoryMappedAndInterleaved", [](GrowingMXFFileFactory& f) { f.SetUseMemoryMap(true); f.SetRWInterleave(0x3000); }},
};
// clang-format on

class MXFFileFactorySettings : public ::testing::TestWithParam<FactorySetting> {
protected:
    void SetUp() override {
        folder = mxftest::TempDir() / ("factory_" + std::string(GetParam().name));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
};

std::vector<std::vector<uint8_t>> ReadPictures(GrowingMXFFileFactory& factory, const std::string& path) {
    mxfl::MXFFileReader reader;
    reader.SetFileFactory(&factory);
    std::vector<std::vector<uint8_t>> pictures;
    EXPECT_EQ(reader.Open(path), mxfl::MXFFileReader::MXF_RESULT_SUCCESS);
    while (reader.Read(1) == 1) {
        pictures.push_back(reader.GetTrackReader(0)->GetFrameBuffer()->PopFrame()->data);
    }
    return pictures;
}

TEST_P(MXFFileFactorySettings, AReaderGetsTheFramesOfDiskFiles) {
    const std::string path = (folder / "clip.mxf").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 40 "
        "-c:v mpeg2video -g 10 -bf 2 -pix_fmt yuv422p -f mxf '" +
        path + "'";
    ASSERT_EQ(mxftest::Run(command), 0) << command;
    GrowingMXFFileFactory disk;
    const auto expected = ReadPictures(disk, path);
    ASSERT_EQ(expected.size(), 40u);
    GrowingMXFFileFactory factory;
    GetParam().apply(factory);
    EXPECT_EQ(ReadPictures(factory, path), expected);
}

TEST_P(MXFFileFactorySettings, AWrittenFileHoldsExactlyItsBytes) {
    const std::string path = (folder / "written.bin").string();
    // Crosses the first view (4 MiB) and ends inside the second; written in odd pieces, partly out of order.
    std::vector<uint8_t> bytes(5'000'000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7919) >> 5);
    }
    GrowingMXFFileFactory factory;
    GetParam().apply(factory);
    {
        std::unique_ptr<mxfl::File> opened = factory.OpenNew(path);
        mxfl::MXFFile* file = opened->getCFile();
        const size_t head = 1000;
        ASSERT_TRUE(file->seek(head, SEEK_SET));
        for (size_t at = head; at < bytes.size(); at += 77777) {
            const size_t count = std::min<size_t>(77777, bytes.size() - at);
            ASSERT_EQ(file->write(bytes.data() + at, static_cast<uint32_t>(count)), count);
        }
        ASSERT_TRUE(file->seek(0, SEEK_SET));
        ASSERT_EQ(file->write(bytes.data(), head), head);
        EXPECT_EQ(file->size(), static_cast<int64_t>(bytes.size()));
    }
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
    {
        std::unique_ptr<mxfl::File> opened = factory.OpenModify(path);
        mxfl::MXFFile* file = opened->getCFile();
        ASSERT_TRUE(file->seek(4 * 1024 * 1024 - 3, SEEK_SET));
        const uint8_t patch[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(file->write(patch, 6), 6u);
        std::copy(std::begin(patch), std::end(patch), bytes.begin() + 4 * 1024 * 1024 - 3);
    }
    std::unique_ptr<mxfl::File> file = factory.OpenRead(path);
    std::vector<uint8_t> read(bytes.size());
    // A read across the views' boundary is served from both.
    ASSERT_EQ(file->read(read.data(), static_cast<uint32_t>(read.size())), read.size());
    EXPECT_TRUE(read == bytes);
}

INSTANTIATE_TEST_SUITE_P(Factory, MXFFileFactorySettings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<FactorySetting>& info) {
                             return info.param.name;
                         });

TEST(MXFFileFactory, InterleaveCacheSizes) {
    GrowingMXFFileFactory factory;
    EXPECT_EQ(factory.GetRWInterleaver(), nullptr);
    factory.SetRWInterleave(0x100000);
    EXPECT_EQ(factory.GetRWInterleaver()->CacheSize(), 0x200000u);
    factory.SetRWInterleave(0x300000);
    EXPECT_EQ(factory.GetRWInterleaver()->InterleaveSize(), 0x300000u);
    EXPECT_EQ(factory.GetRWInterleaver()->CacheSize(), 0x600000u);
    try {
        factory.SetRWInterleave(0x7FFFFFFF);
        ADD_FAILURE() << "no exception";
    } catch (const mxfl::BMXException& error) {
        EXPECT_STREQ(error.what(), "'rw_interleave_size < UINT32_MAX / 2' check failed");
    }
    EXPECT_EQ(factory.GetRWInterleaver(), nullptr);
}

TEST(MXFFileFactory, MappedFilesRefuseWhatCannotBeMapped) {
    const std::filesystem::path folder = mxftest::TempDir() / "factory_mapped_limits";
    std::filesystem::create_directories(folder);
    GrowingMXFFileFactory factory;
    factory.SetUseMemoryMap(true);
    const std::string empty = (folder / "empty.mxf").string();
    std::ofstream(empty).close();
    EXPECT_THROW(factory.OpenRead(empty), mxfl::BMXException);
    EXPECT_THROW(factory.OpenRead((folder / "missing.mxf").string()), mxfl::BMXException);

    const std::string path = (folder / "ten.bin").string();
    {
        std::ofstream out(path, std::ios::binary);
        const std::vector<char> bytes(10 * 1024 * 1024, 'x');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::unique_ptr<mxfl::File> file = factory.OpenRead(path);
    EXPECT_TRUE(file->getCFile()->seek(10 * 1024 * 1024 - 1, SEEK_SET));
    EXPECT_FALSE(file->getCFile()->seek(10 * 1024 * 1024, SEEK_SET));
    std::filesystem::remove_all(folder);
}

TEST(MXFFileFactory, HttpNamesAreRefused) {
    GrowingMXFFileFactory factory;
    factory.SetHTTPMinReadSize(0x2000);
    factory.SetHTTPEnableSeek(false);
    EXPECT_EQ(factory.GetHTTPMinReadSize(), 0x2000u);
    EXPECT_FALSE(factory.GetHTTPEnableSeek());
    const auto message = [](const std::function<void()>& open) -> std::string {
        try {
            open();
        } catch (const mxfl::BMXException& error) {
            return error.what();
        }
        return "";
    };
    EXPECT_EQ(message([&] { factory.OpenRead("http://host/clip.mxf"); }),
              "HTTP file access is not supported in this build");
    EXPECT_EQ(message([&] { factory.OpenNew("https://host/clip.mxf"); }),
              "HTTP file access is not supported for writing new files");
    EXPECT_EQ(message([&] { factory.OpenModify("http://host/clip.mxf"); }),
              "HTTP file access is not supported for updating files");
}

}  // namespace
