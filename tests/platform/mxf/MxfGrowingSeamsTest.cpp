// The steps a growing-file reader replaces: the file's partition searches, the essence reader made by the
// file reader and its growth check, and a file size that is asked again on every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "MxfTestSupport.h"
#include "mxfl/Exceptions.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"

namespace {

using namespace mxfl;

// A file that records the partition steps it is asked for.
class RecordingFile : public File {
public:
    using File::File;
    bool readPartitions(bool has_constant_edit_unit_size, uint64_t search_size) override {
        ++partitionReads;
        lastSearchSize = search_size;
        lastConstantEditUnitSize = has_constant_edit_unit_size;
        return File::readPartitions(has_constant_edit_unit_size, search_size);
    }
    bool findFooterPartition() override {
        ++footerSearches;
        return File::findFooterPartition();
    }
    bool findLastPartition(uint64_t search_size) override {
        ++lastPartitionSearches;
        return File::findLastPartition(search_size);
    }

    int partitionReads = 0;
    int footerSearches = 0;
    int lastPartitionSearches = 0;
    uint64_t lastSearchSize = 0;
    bool lastConstantEditUnitSize = true;
};

class RecordingFactory : public MXFFileFactory {
public:
    explicit RecordingFactory(std::shared_ptr<MemoryBytes> bytes) : bytes_(std::move(bytes)) {}
    std::unique_ptr<File> OpenRead(const std::string&) override {
        auto file = std::make_unique<RecordingFile>(std::make_unique<MemoryMXFFile>(bytes_));
        opened = file.get();
        return file;
    }
    std::unique_ptr<File> OpenNew(const std::string&) override { throw BMXException("read only"); }
    std::unique_ptr<File> OpenModify(const std::string&) override { throw BMXException("read only"); }

    RecordingFile* opened = nullptr;

private:
    std::shared_ptr<MemoryBytes> bytes_;
};

// An essence reader whose growth check is replaced; it shows the state the replacement works with.
class RecordingEssenceReader : public EssenceReader {
public:
    using EssenceReader::EssenceReader;
    void UpdateFileSize() override {
        ++updates;
        sizeSeen = mFileReader->GetFile()->size();
        EssenceReader::UpdateFileSize();
    }
    int updates = 0;
    int64_t sizeSeen = 0;
    int32_t TryCount() const { return mTryCnt; }
    int32_t MaxTryCount() const { return mMaxTryCnt; }
    int64_t SizeThreshold() const { return mSizeThreshold; }
    int64_t MaxPartitionSize() const { return mMaxPartitionSize; }
    int64_t LastFileSize() const { return mLastFileSize; }
};

// Log lines with their source, as a log routing hook sees them.
std::vector<std::pair<std::string, std::string>> g_lines;
void CaptureLine(LogLevel, const char* source, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    g_lines.emplace_back(source ? source : "", text);
}

class RecordingReader : public MXFFileReader {
protected:
    std::unique_ptr<EssenceReader> CreateEssenceReader(bool file_is_complete) override {
        return std::make_unique<RecordingEssenceReader>(this, file_is_complete);
    }
};

TEST(MxfGrowingSeams, ReplacedStepsSeeAFileThatGrows) {
    OP1aWriterSettings settings;
    WriterPictureTrack picture;
    picture.type = AVC_HIGH;
    picture.width = 320;
    picture.height = 240;
    settings.picture = picture;
    mxftest::Fixture fixture;
    for (int i = 0; i < 12; ++i) {
        mxftest::EncodedFrame frame;
        frame.data = mxftest::MakePcm(200 + i * 11, 1, 8, i);
        frame.key = true;
        fixture.video.push_back(frame);
    }
    auto bytes = std::make_shared<MemoryBytes>();
    File output(std::make_unique<MemoryMXFFile>(bytes));
    OP1aWriter writer(output, settings);
    writer.Prepare();
    auto write = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            writer.WriteContentPackage(fixture.video[i].data.data(),
                                       static_cast<uint32_t>(fixture.video[i].data.size()), {}, {});
        }
    };
    write(0, 4);
    writer.StartBodyPartition();
    write(4, 6);

    RecordingFactory factory(bytes);
    RecordingReader reader;
    reader.SetFileFactory(&factory);
    g_lines.clear();
    SetLogHook(CaptureLine);
    const auto opened = reader.Open("growing.mxf");
    SetLogHook(nullptr);
    ASSERT_EQ(opened, MXFFileReader::MXF_RESULT_SUCCESS);
    // The partition layer's lines carry their own source name.
    const std::vector<std::pair<std::string, std::string>> search_lines = {
        {"libMXF", "Footer partition not found.\n"}, {"libMXF", "Trying to find last partition\n"}};
    EXPECT_EQ(std::vector(g_lines.begin(), g_lines.begin() + std::min<size_t>(2, g_lines.size())),
              search_lines);
    ASSERT_NE(factory.opened, nullptr);
    // Open looks for the partitions of a file without footer and RIP through the replaceable searches.
    EXPECT_EQ(factory.opened->partitionReads, 1);
    EXPECT_EQ(factory.opened->lastSearchSize, 0u);
    EXPECT_FALSE(factory.opened->lastConstantEditUnitSize);
    EXPECT_EQ(factory.opened->footerSearches, 1);
    EXPECT_EQ(factory.opened->lastPartitionSearches, 1);
    EXPECT_EQ(factory.opened->getPartitions().size(), 3u);
    EXPECT_TRUE(reader.IsGrowing());

    auto* essence = dynamic_cast<RecordingEssenceReader*>(reader.GetEssenceReader());
    ASSERT_NE(essence, nullptr);
    EXPECT_EQ(essence->TryCount(), 0);
    EXPECT_EQ(essence->MaxTryCount(), 200);
    EXPECT_EQ(essence->SizeThreshold(), 104857600);
    const auto& partitions = factory.opened->getPartitions();
    // The largest ThisPartition - PreviousPartition: here the first body partition, behind the header
    // metadata.
    EXPECT_EQ(
        essence->MaxPartitionSize(),
        static_cast<int64_t>(std::max(partitions[1]->thisPartition - partitions[1]->previousPartition,
                                      partitions[2]->thisPartition - partitions[2]->previousPartition)));
    EXPECT_EQ(essence->LastFileSize(), static_cast<int64_t>(bytes->Size()));
    EXPECT_EQ(reader.GetReadDuration(), INT64_MAX);  // no read end while the file grows

    int read = 0;
    while (reader.Read(1) == 1)
        ++read;
    EXPECT_EQ(read, 5);  // four indexed, and the fifth package, which the sixth follows
    EXPECT_GE(essence->updates, 1);

    write(6, 9);
    writer.StartBodyPartition();
    EXPECT_EQ(reader.Read(1), 1u);
    // The size is asked again and the partitions are read again with four thirds of the largest span.
    EXPECT_EQ(essence->sizeSeen, static_cast<int64_t>(bytes->Size()));
    EXPECT_EQ(factory.opened->partitionReads, 2);
    EXPECT_EQ(factory.opened->lastSearchSize, static_cast<uint64_t>(4 * essence->MaxPartitionSize() / 3));
    EXPECT_EQ(reader.GetAvailableDuration(), 9);

    writer.Complete();
    while (reader.Read(1) == 1)
        ++read;
    EXPECT_EQ(read + 1, 9);
    EXPECT_FALSE(reader.IsGrowing());
    EXPECT_EQ(reader.GetReadDuration(), 9);
}

TEST(MxfGrowingSeams, ReadLimitsBoundTheRead) {
    OP1aWriterSettings settings;
    settings.sounds = {{1, 16, 48000}};
    auto bytes = std::make_shared<MemoryBytes>();
    File output(std::make_unique<MemoryMXFFile>(bytes));
    mxftest::Fixture fixture;
    for (int i = 0; i < 6; ++i)
        fixture.sound.push_back({mxftest::MakePcm(1920, 1, 16, i)});
    mxftest::WriteFile(output, settings, fixture, 0);
    MemoryMXFFileFactory factory;
    factory.Put("sound.mxf", bytes);
    MXFFileReader reader;
    reader.SetFileFactory(&factory);
    ASSERT_EQ(reader.Open("sound.mxf"), MXFFileReader::MXF_RESULT_SUCCESS);
    EXPECT_EQ(reader.GetReadDuration(), 6);
    reader.SetReadLimits(2, 3, true);
    EXPECT_EQ(reader.GetPosition(), 2);
    EXPECT_EQ(reader.Read(10), 3u);
    EXPECT_EQ(reader.GetPosition(), 5);
    reader.Seek(0);
    EXPECT_EQ(reader.Read(1), 0u);  // before the read start
}

// A disk file's size is asked of the file system each time, so a reader sees another writer append.
TEST(MxfGrowingSeams, DiskFileSizeIsAskedAgain) {
    const std::string path = (mxftest::TempDir() / "growing_on_disk.bin").string();
    DefaultMXFFileFactory factory;
    auto writing = factory.OpenNew(path);
    const std::vector<uint8_t> block(1000, 0x5a);
    writing->write(block);
    auto reading = factory.OpenRead(path);
    EXPECT_EQ(reading->size(), 1000);
    writing->write(block);
    writing->write(block);
    EXPECT_EQ(reading->size(), 3000);
    EXPECT_THROW(factory.OpenRead("http://example.com/a.mxf"), BMXException);
}

}  // namespace
