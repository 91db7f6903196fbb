// The extractor alone: anchoring to the position sought, gaps, overlaps, the end of a
// track, discarding, and the formats it takes.
#include <gtest/gtest.h>

#include "AudioTestSignals.h"
#include "mc/mcAudioExtractor.h"

namespace Reelkit::testing {
namespace {

// Drives one audio extractor directly, without demuxer or muxer, through the cycle its callers
// use: Reset to a position, PutData with time-stamped chunks, HasData and GetData to read, SetEOF
// at the end. Input samples carry their own position, so what is read shows which samples were
// kept, dropped or replaced by silence. The rest covers discarding, very large gaps and the
// formats that creation accepts or refuses.
constexpr AudioFormat kMonoS24 = Format(1, kRate48k, kSampleFormatS24);
constexpr AudioFormat kMonoFloat = Format(1, kRate48k, kSampleFormatFloat);

// A refused format gives a null pointer and the reason in `err`, so callers have to test the
// result before using it.
std::shared_ptr<IMCAudioExtractor> Make(const AudioFormat& input, const AudioFormat& output,
                                        kr::IError& err) {
    return CreateAudioExtractor(input, output, nullptr, nullptr, nullptr, nullptr, nullptr, err);
}

class AudioExtractorTest : public ::testing::Test {
protected:
    // If creation fails, the fatal failure here makes GoogleTest skip the test body, which would
    // otherwise use a null m_extractor.
    void SetUp() override {
        kr::Error err;
        m_extractor = Make(kMonoS24, kMonoFloat, err);
        ASSERT_TRUE(m_extractor) << kr::ToString(err.GetFullText());
    }
    // A chunk of `count` stamped samples at input position `position`.
    void Put(int64_t position, int64_t count) {
        // This buffer is gone when Put returns, while the reads come later, so the tests rely on
        // PutData keeping no pointer into it.
        const std::vector<uint8_t> bytes =
            Encode(kMonoS24, Stamped([](int32_t) { return 1; }), position, count);
        m_extractor->PutData(position, AudioBytes{bytes.data(), static_cast<int64_t>(bytes.size())});
    }
    // The input positions stamped in the next `count` samples; -1 for silence.
    std::vector<int64_t> Read(int64_t count) {
        // Reading consumes: the next Read goes on where this one stopped. Tests call it only when
        // `count` samples can be delivered, since the size is checked in full.
        const AudioBytes bytes = m_extractor->GetData(count);
        EXPECT_EQ(bytes.size, count * 4);
        return StampPositions(bytes.data, bytes.size);
    }
    static std::vector<int64_t> Run(int64_t first, int64_t count) {
        std::vector<int64_t> positions;
        for (int64_t i = 0; i < count; ++i) {
            positions.push_back(first + i);
        }
        return positions;
    }
    static std::vector<int64_t> Silence(int64_t count) { return std::vector<int64_t>(count, -1); }
    static std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::shared_ptr<IMCAudioExtractor> m_extractor;
};

TEST_F(AudioExtractorTest, DeliversNothingBeforeTheFirstReset) {
    // A new extractor counts as ended until Reset gives it a position, and even a request for 0
    // samples is answered with no.
    EXPECT_TRUE(m_extractor->IsEOF());
    for (int64_t count : {0, 1, 1920}) {
        EXPECT_FALSE(m_extractor->HasData(count));
    }
}

// Each row: a seek, chunks (input position, samples), what the reader gets from the
// position sought on.
TEST_F(AudioExtractorTest, LinesChunksUpWithThePositionSought) {
    // Jumps are measured from the end of what has arrived, and 50 ms is 2400 samples at 48 kHz.
    // After a chunk ending at 1000, a stamp of 3400 is 2400 ahead and is simply joined on; 3401 is
    // 2401 ahead and gets that much silence. Backwards, a repeated stamp 1000 samples behind is
    // joined on too, but 2000 after 6000 is 4000 behind, so the 4000 samples already held are
    // dropped and 6000 to 7999 remain.
    const struct {
        const char* name;
        int64_t seek;
        std::vector<std::pair<int64_t, int64_t>> chunks;
        std::vector<int64_t> expected;
    } cases[] = {
        {"first chunk before the position", 48000, {{47000, 1920}}, Run(48000, 920)},
        {"first chunk after the position", 48000, {{50000, 1920}}, Join(Silence(2000), Run(50000, 1920))},
        {"chunk wholly before the position", 48000, {{40000, 1920}, {41920, 8080}}, Run(48000, 2000)},
        {"repeated time stamp continues", 0, {{0, 1000}, {0, 1000}}, Join(Run(0, 1000), Run(0, 1000))},
        {"jump of 50 ms is continuous", 0, {{0, 1000}, {3400, 1000}}, Join(Run(0, 1000), Run(3400, 1000))},
        {"jump beyond 50 ms is silence",
         0,
         {{0, 1000}, {3401, 1000}},
         Join(Join(Run(0, 1000), Silence(2401)), Run(3401, 1000))},
        {"overlap beyond 50 ms is dropped",
         0,
         {{0, 6000}, {2000, 6000}},
         Join(Run(0, 6000), Run(6000, 2000))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one extractor, so Reset must also clear whatever the row before left
        // behind.
        m_extractor->Reset(c.seek);
        for (const auto& [position, count] : c.chunks) {
            Put(position, count);
        }
        const auto size = static_cast<int64_t>(c.expected.size());
        // The pair of checks fixes the exact number of samples available, neither fewer nor more
        // than expected.
        ASSERT_TRUE(m_extractor->HasData(size));
        EXPECT_FALSE(m_extractor->HasData(size + 1));
        EXPECT_EQ(Read(size), c.expected);
        // The position counts samples delivered, not stamps: after the joined jump to 3400 it is
        // 2000, although the last stamp read is 4399.
        EXPECT_EQ(m_extractor->GetStartPosition(), c.seek + size);
    }
}

TEST_F(AudioExtractorTest, CopiesUnchangedFormatsByteForByte) {
    kr::Error err;
    constexpr AudioFormat kStereoS16 = Format(2, kRate48k, kSampleFormatS16);
    auto copy = Make(kStereoS16, kStereoS16, err);
    ASSERT_TRUE(copy) << kr::ToString(err.GetFullText());
    // Two channels of 16 bits make four bytes per sample position.
    std::vector<uint8_t> bytes(1920 * 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The step of 7 runs through all 256 byte values before repeating, so a shifted, swapped
        // or altered byte shows in the comparison.
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    copy->Reset(0);
    copy->PutData(0, AudioBytes{bytes.data(), static_cast<int64_t>(bytes.size())});
    const AudioBytes out = copy->GetData(1920);
    ASSERT_EQ(out.size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), bytes);
}

TEST_F(AudioExtractorTest, ZeroCountReadsNothingAndKeepsThePosition) {
    m_extractor->Reset(100);
    Put(100, 50);
    const AudioBytes bytes = m_extractor->GetData(0);
    EXPECT_EQ(bytes.size, 0);
    EXPECT_EQ(m_extractor->GetStartPosition(), 100);
}

TEST_F(AudioExtractorTest, PadsTheLastReadWithSilenceAtTheEnd) {
    m_extractor->Reset(0);
    Put(0, 1000);
    EXPECT_FALSE(m_extractor->HasData(1920));
    // A read that cannot be met in full returns no data and consumes nothing: the 1000 samples are
    // still there for the read after SetEOF.
    EXPECT_TRUE(m_extractor->GetData(1920).data == nullptr);
    m_extractor->SetEOF();
    EXPECT_TRUE(m_extractor->HasData(1920));
    EXPECT_EQ(Read(1920), Join(Run(0, 1000), Silence(920)));
    // Padding only completes a read that still has some sound in it; once that is used up, there
    // is not even one sample of silence.
    EXPECT_FALSE(m_extractor->HasData(1));
}

TEST_F(AudioExtractorTest, DiscardBeyondTheEndRestartsUnanchoredUnlessEnded) {
    m_extractor->Reset(0);
    Put(0, 1000);
    // Only 1000 samples are held, so the target lies beyond them. The buffer empties and the
    // position still moves to 5000.
    m_extractor->DiscardTo(5000);
    EXPECT_EQ(m_extractor->GetStartPosition(), 5000);
    EXPECT_FALSE(m_extractor->HasData(1));
    Put(4000, 2000);  // anchors again: the part before 5000 is dropped
    // The chunk covers 4000 to 5999, which leaves 1000 samples from 5000 on.
    EXPECT_EQ(Read(1000), Run(5000, 1000));

    m_extractor->Reset(0);
    Put(0, 1000);
    m_extractor->SetEOF();
    // After the end no more data is expected, so the same call moves the position but leaves the
    // extractor ended.
    m_extractor->DiscardTo(5000);
    EXPECT_TRUE(m_extractor->IsEOF());
    EXPECT_EQ(m_extractor->GetStartPosition(), 5000);
    EXPECT_FALSE(m_extractor->HasData(1));
}

TEST_F(AudioExtractorTest, DiscardToMinusOneEmptiesAndKeepsTheEndFlag) {
    for (bool ended : {false, true}) {
        // Reset also takes back the ended state a new extractor starts in; without that the first
        // pass could not expect IsEOF to be false.
        m_extractor->Reset(3000);
        Put(3000, 500);
        if (ended) {
            m_extractor->SetEOF();
        }
        m_extractor->DiscardTo(-1);
        // The position falls back to 0, not to the 3000 of the last Reset.
        EXPECT_EQ(m_extractor->GetStartPosition(), 0);
        EXPECT_EQ(m_extractor->GetEndTime(), 0.0);
        EXPECT_EQ(m_extractor->IsEOF(), ended);
        EXPECT_EQ(m_extractor->GetBufferedDuration(), 0.0);
    }
}

TEST_F(AudioExtractorTest, SkipsForwardOnly) {
    m_extractor->Reset(0);
    Put(0, 1000);
    m_extractor->DiscardSamples(100);
    // A negative count is ignored. Were it taken as a step back, the read would start at 50
    // instead of 100.
    m_extractor->DiscardSamples(-50);
    EXPECT_EQ(Read(10), Run(100, 10));
}

// Data far from the position (a damaged time stamp, or data after a failed seek) must
// not turn into an allocation of its whole distance in silence.
TEST_F(AudioExtractorTest, AGapBeyondTenSecondsInsertsNoSilence) {
    m_extractor->Reset(0);
    // An hour ahead of the position. The chunk is kept and follows on directly, so only its own
    // 1920 samples, 0.04 s, are buffered.
    Put(48000 * 3600, 1920);
    EXPECT_TRUE(m_extractor->HasData(1920));
    EXPECT_FALSE(m_extractor->HasData(1921));
    EXPECT_DOUBLE_EQ(m_extractor->GetBufferedDuration(), 0.04);

    m_extractor->Reset(0);
    Put(48000 * 10, 10);  // ten seconds exactly is still filled
    EXPECT_TRUE(m_extractor->HasData(48000 * 10 + 10));
}

// Acceptance depends on layout as well as sample type: planar input passes with one channel, where
// there is nothing to interleave, and is refused with two. The 65-channel input and the 9-channel
// output are refused for their channel counts.
TEST(AudioExtractorFormats, RefusesWhatItCannotConvert) {
    const struct {
        const char* name;
        AudioFormat input;
        AudioFormat output;
        const char* message;  // empty: accepted
    } cases[] = {
        {"mono s24 to stereo f32", kMonoS24, Format(2, kRate48k, kSampleFormatFloat), ""},
        {"mono s16p", Format(1, kRate48k, kSampleFormatS16Planar), kMonoFloat, ""},
        {"stereo s16p", Format(2, kRate48k, kSampleFormatS16Planar), kMonoFloat,
         "Invalid input Format: [s16p, 2 ch, 48000 Hz]"},
        {"f64", Format(1, kRate48k, kSampleFormatDouble), kMonoFloat,
         "Invalid input Format: [f64, 1 ch, 48000 Hz]"},
        {"no channel", Format(0, kRate48k, kSampleFormatS16), kMonoFloat,
         "Invalid input Format: [s16, 0 ch, 48000 Hz]"},
        {"input rate 0", Format(1, 0, kSampleFormatS16), kMonoFloat,
         "Invalid input Format: [s16, 1 ch, 0 Hz]"},
        {"65 channels", Format(65, kRate48k, kSampleFormatS16), kMonoFloat,
         "Invalid input Format: [s16, 65 ch, 48000 Hz]"},
        {"9-channel output", kMonoS24, Format(9, kRate48k, kSampleFormatFloat),
         "Invalid output Format: [f32, 9 ch"},
        {"s24 output", kMonoS24, Format(2, kRate48k, kSampleFormatS24), "Invalid output Format: [s24, 2 ch"},
        {"planar output", kMonoS24, Format(2, kRate48k, kSampleFormatFloatPlanar),
         "Invalid output Format: [f32p"},
        {"output rate 0", kMonoS24, Format(2, 0, kSampleFormatFloat),
         "Invalid output Format: [f32, 2 ch, 0 Hz]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kr::Error err;
        const auto extractor = Make(c.input, c.output, err);
        // An empty message marks a row that must be accepted; the error checks below do not apply
        // to it.
        if (*c.message == 0) {
            EXPECT_TRUE(extractor) << kr::ToString(err.GetFullText());
            continue;
        }
        EXPECT_FALSE(extractor);
        EXPECT_EQ(err.GetCode().Value(), kr::kErrnoInvalidArgument);
        // rfind with position 0 tests for a prefix, so the table may give just the start of a
        // message.
        EXPECT_EQ(kr::ToString(err.GetMessageText()).rfind(c.message, 0), 0u)
            << kr::ToString(err.GetMessageText());
    }
}

}  // namespace
}  // namespace Reelkit::testing
