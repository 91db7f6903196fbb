// The file factory the demuxer opens its files through: disk files or memory-mapped views, with or
// without the read/write interleaver in front, give a reader the same frames; written files keep exactly
// their written bytes; the settings' limits and HTTP names are refused.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "MxfTestSupport.h"
#include "mc/GrowingMXFFile.h"
#include "mxfl/Exceptions.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"

namespace {

using Reelkit::GrowingMXFFileFactory;

// The layer's log lines while one lives.
class CapturedLog {
public:
    CapturedLog() {
        Lines().clear();
        mxfl::SetLogHook(Capture);
    }
    ~CapturedLog() { mxfl::SetLogHook(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const {
        std::string text;
        for (const std::string& line : Lines()) {
            text += line;
        }
        return text;
    }

private:
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Capture(mxfl::LogLevel, const char*, const char* format, va_list args) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        Lines().emplace_back(line);
    }
};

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

std::vector<uint8_t> PatternBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7919) >> 5);
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Another process cuts a mapped file short under the reader: touching its pages past the new end would kill
// the reader with SIGBUS. It reads as ending where it was cut, says so, and reads nothing beyond.
TEST(MXFFileFactory, AMappedFileCutShortByAnotherProcessEndsWhereItWasCut) {
    const std::filesystem::path folder = mxftest::TempDir() / "factory_mapped_cut";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "ten.bin").string();
    const std::vector<uint8_t> bytes = PatternBytes(10 * 1024 * 1024);
    WriteFile(path, bytes);
    GrowingMXFFileFactory factory;
    factory.SetUseMemoryMap(true);
    std::unique_ptr<mxfl::File> opened = factory.OpenRead(path);
    mxfl::MXFFile* file = opened->getCFile();
    std::vector<uint8_t> read(4 * 1024 * 1024);
    ASSERT_EQ(file->read(read.data(), 1024 * 1024), 1024u * 1024u);

    constexpr uint32_t kCut = 3'000'001;  // inside the first view, not on a page boundary
    ASSERT_EQ(mxftest::Run("truncate -s " + std::to_string(kCut) + " '" + path + "'"), 0);
    CapturedLog log;
    ASSERT_EQ(file->read(read.data(), static_cast<uint32_t>(read.size())), kCut - 1024 * 1024);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + (kCut - 1024 * 1024), bytes.begin() + 1024 * 1024));
    EXPECT_EQ(file->read(read.data(), 1), 0u);
    EXPECT_EQ(file->size(), kCut);
    EXPECT_TRUE(file->eof());
    EXPECT_NE(log.Text().find("cut from 10485760 to 3000001 bytes"), std::string::npos) << log.Text();

    // Cut again, below a view the reader has already mapped.
    ASSERT_TRUE(file->seek(2'500'000, SEEK_SET));
    ASSERT_EQ(mxftest::Run("truncate -s 1000000 '" + path + "'"), 0);
    EXPECT_EQ(file->read(read.data(), 4096), 0u);
    EXPECT_EQ(file->size(), 1'000'000);
    opened.reset();
    std::filesystem::remove_all(folder);
}

// The same under the MXF reader: a clip cut in its middle while it is read ends in a read error.
TEST(MXFFileFactory, AMappedClipCutShortWhileReadEndsInAReadError) {
    const std::filesystem::path folder = mxftest::TempDir() / "factory_mapped_clip_cut";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "clip.mxf").string();
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 40 -c:v mpeg2video -g 1 "
        "-pix_fmt yuv422p -f mxf '" +
        path + "'";
    ASSERT_EQ(mxftest::Run(command), 0) << command;
    GrowingMXFFileFactory factory;
    factory.SetUseMemoryMap(true);
    mxfl::MXFFileReader reader;
    reader.SetFileFactory(&factory);
    ASSERT_EQ(reader.Open(path), mxfl::MXFFileReader::MXF_RESULT_SUCCESS);
    int frames = 0;
    for (; frames < 10; ++frames) {
        ASSERT_EQ(reader.Read(1), 1u);
    }
    ASSERT_EQ(mxftest::Run("truncate -s " + std::to_string(std::filesystem::file_size(path) / 2) + " '" +
                           path + "'"),
              0);
    std::string failure;
    try {
        while (reader.Read(1) == 1) {
            ++frames;
        }
        failure = reader.ReadErrorMessage();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    EXPECT_LT(frames, 40);
    EXPECT_NE(failure, "") << "the cut was not reported";
    std::filesystem::remove_all(folder);
}

// The flags the kernel keeps for the mapping of `path` that covers `offset`.
std::string MappingFlags(const std::string& path, int64_t offset) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const std::regex header(R"(^[0-9a-f]+-[0-9a-f]+ \S+ ([0-9a-f]+) \S+ \S+\s+(.*)$)");
    std::smatch match;
    while (std::getline(maps, line)) {
        if (std::regex_match(line, match, header)) {
            inside = match[2] == path && std::stoll(match[1], nullptr, 16) == offset;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// The access hints reach every view the file maps, not its first alone.
TEST(MXFFileFactory, AccessHintsReachEveryMappedView) {
    const std::filesystem::path folder =
        std::filesystem::canonical(mxftest::TempDir()) / "factory_mapped_hints";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "ten.bin").string();
    WriteFile(path, PatternBytes(10 * 1024 * 1024));
    for (const auto& [flags, kernelFlag] :
         {std::pair{mxfl::kMappedRandomAccess, " rr"}, std::pair{mxfl::kMappedSequentialScan, " sr"}}) {
        GrowingMXFFileFactory factory;
        factory.SetUseMemoryMap(true);
        factory.SetInputFlags(flags);
        std::unique_ptr<mxfl::File> opened = factory.OpenRead(path);
        mxfl::MXFFile* file = opened->getCFile();
        EXPECT_NE(MappingFlags(path, 0).find(kernelFlag), std::string::npos) << MappingFlags(path, 0);
        ASSERT_TRUE(file->seek(8 * 1024 * 1024 + 5, SEEK_SET));
        uint8_t byte = 0;
        ASSERT_EQ(file->read(&byte, 1), 1u);
        const std::string last = MappingFlags(path, 8 * 1024 * 1024);
        ASSERT_NE(last, "") << "the view at 8 MiB is not mapped";
        EXPECT_NE(last.find(kernelFlag), std::string::npos) << last;
    }
    std::filesystem::remove_all(folder);
}

// A failed check names the line that checked; each refusal says which step refused which name.
TEST(MXFFileFactory, FailuresAreLoggedWithTheirPlace) {
    const auto nearLine = [](const std::string& text) {
        std::smatch match;
        const std::regex near("near GrowingMXFFileFactory:([0-9]+)");
        return std::regex_search(text, match, near) ? std::stoi(match[1]) : -1;
    };
    GrowingMXFFileFactory factory;
    int interleaveLine = -1;
    {
        CapturedLog log;
        EXPECT_THROW(factory.SetRWInterleave(0x7FFFFFFF), mxfl::BMXException);
        interleaveLine = nearLine(log.Text());
    }
    int mappedLine = -1;
    {
        CapturedLog log;
        factory.SetUseMemoryMap(true);
        EXPECT_THROW(factory.OpenNew((mxftest::TempDir() / "missing_folder" / "new.mxf").string()),
                     mxfl::BMXException);
        EXPECT_NE(log.Text().find("'mxf_mmap_file_open_new(filename, 0)' check failed"), std::string::npos)
            << log.Text();
        mappedLine = nearLine(log.Text());
    }
    EXPECT_GT(interleaveLine, 0);
    EXPECT_GT(mappedLine, 0);
    EXPECT_NE(interleaveLine, mappedLine);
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
    CapturedLog log;
    message([&] { factory.OpenRead("https://host/clip.mxf"); });
    EXPECT_NE(
        log.Text().find("GrowingMXFFileFactory::OpenRead refused 'https://host/clip.mxf': HTTP file access "
                        "is not supported in this build"),
        std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("near GrowingMXFFileFactory:"), std::string::npos) << log.Text();
}

}  // namespace
