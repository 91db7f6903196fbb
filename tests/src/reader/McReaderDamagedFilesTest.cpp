// Damaged and cut copies of an ffmpeg-made MPEG-2 4:2:2 long-GOP recording (written to a pipe, so its
// header stays open and its index is in a body partition after 10 s and in the footer), played through the
// library as the service plays them: every picture delivered is the one ffmpeg decodes for that frame number,
// no half-written frame is delivered, and the sound of every delivered frame is that frame's. Then damaged
// copies of an ffmpeg-made D10 (IMX) file, whose sound is an AES3 element in each content package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include <unistd.h>

#include "PreparedReader.h"
#include "ReaderTestSupport.h"
#include "TestFolder.h"

namespace {

using readertest::Quote;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFrames = 300;
constexpr int kSamplesPerFrame = 1920;
constexpr int64_t kFrameTime = 400'000;  // 100-ns units at 25 frames per second
constexpr int32_t kCodecSdkDemuxer = 0;
constexpr int32_t kMxfReaderDemuxer = 1;
constexpr size_t kPictureSize = size_t{kWidth} * 2 * kHeight;
// Mean absolute difference of a picture from ffmpeg's: concealment of a damaged picture differs a little.
constexpr double kMaxMeanDifference = 6.0;

using Bytes = std::vector<char>;

// One KLV of the file: where its key starts, where its value starts, and the value's length.
// How far a delivered picture lies from ffmpeg's decode of frame `frame` (`pictures`: the decoded
// frames one after another), as the mean difference of its bytes.
double MeanPictureDifference(const uint8_t* ours, const std::string& pictures, int64_t frame) {
    const auto* theirs = reinterpret_cast<const uint8_t*>(pictures.data()) + frame * kPictureSize;
    double sum = 0;
    for (size_t i = 0; i < kPictureSize; ++i) {
        sum += std::abs(static_cast<int>(ours[i]) - static_cast<int>(theirs[i]));
    }
    return sum / static_cast<double>(kPictureSize);
}

struct Klv {
    size_t key;
    size_t value;
    uint64_t length;
    size_t lengthSize;
};

bool HasPrefix(const Bytes& bytes, size_t at, const char* prefix, size_t size) {
    return at + size <= bytes.size() && std::memcmp(bytes.data() + at, prefix, size) == 0;
}

// The KLVs from the start of the file to its end or its first unreadable KLV.
std::vector<Klv> KlvsOf(const Bytes& bytes) {
    std::vector<Klv> klvs;
    size_t at = 0;
    while (at + 17 <= bytes.size()) {
        const auto first = static_cast<uint8_t>(bytes[at + 16]);
        uint64_t length = first;
        size_t lengthSize = 1;
        if (first & 0x80) {
            lengthSize = 1 + (first & 0x7F);
            length = 0;
            for (size_t i = 1; i < lengthSize && at + 16 + i < bytes.size(); ++i) {
                length = (length << 8) | static_cast<uint8_t>(bytes[at + 16 + i]);
            }
        }
        const size_t value = at + 16 + lengthSize;
        klvs.push_back({at, value, length, lengthSize});
        if (value + length > bytes.size()) {
            break;
        }
        at = value + length;
    }
    return klvs;
}

constexpr char kPictureElement[] = "\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x15";
constexpr char kFooterPartition[] = "\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04";

// The elements whose keys start with `prefix`, in the order they are stored.
template <size_t N>
std::vector<Klv> ElementsOf(const Bytes& bytes, const char (&prefix)[N]) {
    std::vector<Klv> elements;
    for (const Klv& klv : KlvsOf(bytes)) {
        if (HasPrefix(bytes, klv.key, prefix, N - 1)) {
            elements.push_back(klv);
        }
    }
    return elements;
}

std::vector<Klv> PictureElements(const Bytes& bytes) {
    return ElementsOf(bytes, kPictureElement);
}

// Rewrites the element's BER length (keeping its size) to claim `extra` bytes more than it holds.
void ClaimMore(Bytes& bytes, const Klv& element, uint64_t extra) {
    const size_t last = element.key + 16 + element.lengthSize - 1;
    const uint64_t claimed = element.length + extra;
    for (size_t i = 0; i + 1 < element.lengthSize; ++i) {
        bytes[last - i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
    }
}

size_t FooterOf(const Bytes& bytes) {
    for (const Klv& klv : KlvsOf(bytes)) {
        if (HasPrefix(bytes, klv.key, kFooterPartition, sizeof kFooterPartition - 1)) {
            return klv.key;
        }
    }
    return bytes.size();
}

// What a damaged copy holds: its frames shown whole from the start, and the frame whose picture is damaged.
struct Holding {
    int whole = kFrames;
    int damaged = -1;
    int silenced = -1;  // the frame whose sound is lost with the damage: silence in its place
    // The last frame damaged with it, when pictures predicted from it are too: from the damaged frame
    // through this one, every frame shows the picture before the damaged frame.
    int damagedThrough = -1;
};

struct Damage {
    const char* name;
    std::function<Holding(const Bytes& source, Bytes& damaged)> make;
};

// Stored picture 20 is the B-frame shown as frame 19 (the GOPs after the first are open: I, B, B, P, ...).
constexpr size_t kDamagedPicture = 20;
constexpr int kDamagedFrame = 19;
// Stored picture 10 is the key frame shown as frame 12: the pictures shown as frames 10 to 23 are predicted
// from it (10 and 11 are shown before it, 22 and 23 before the next key frame, and predicted from 21).
constexpr size_t kDamagedKey = 10;
constexpr int kFirstFramePredictedFromKey = 10;
constexpr int kLastFramePredictedFromKey = 23;

const Damage kDamages[] = {
    {"ZeroedEssenceBytes",
     [](const Bytes& source, Bytes& damaged) {
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedPicture];
         // A run inside the picture's bytes: the picture is damaged, the package around it is not.
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.value + picture.length / 3),
                     picture.length / 2, '\0');
         return Holding{kFrames, kDamagedFrame};
     }},
    {"ZeroedRunAcrossElements",
     [](const Bytes& source, Bytes& damaged) {
         // From inside the picture over the keys after it: the package's sound is lost with it.
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedPicture];
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.value + picture.length - 16),
                     picture.length + 600, '\0');
         return Holding{kFrames, kDamagedFrame, static_cast<int>(kDamagedPicture)};
     }},
    {"ZeroedPictureKey",
     [](const Bytes& source, Bytes& damaged) {
         // The picture element cannot be found from its key: its unit reaches the decoder empty, and its
         // package's sound is lost with it.
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedPicture];
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.key), 32, '\0');
         return Holding{kFrames, kDamagedFrame, static_cast<int>(kDamagedPicture)};
     }},
    {"ZeroedKeyPictureKey",
     [](const Bytes& source, Bytes& damaged) {
         // The key frame reaches the decoder empty: nothing predicted from it is shown, the picture before
         // stands in up to the next key frame.
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedKey];
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.key), 32, '\0');
         return Holding{kFrames, kFirstFramePredictedFromKey, static_cast<int>(kDamagedKey),
                        kLastFramePredictedFromKey};
     }},
    {"ZeroedKeyPictureBytes",
     [](const Bytes& source, Bytes& damaged) {
         // libavcodec conceals the key frame: neither it nor what is predicted from it after it is shown.
         // (Frames 10 and 11 leave the decoder before it, and are mostly predicted from frame 9.)
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedKey];
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.value + picture.length / 3),
                     picture.length / 3, '\0');
         return Holding{kFrames, kFirstFramePredictedFromKey + 2, -1, kLastFramePredictedFromKey};
     }},
    {"PictureLibavcodecRefuses",
     [](const Bytes& source, Bytes& damaged) {
         damaged = source;
         const Klv picture = PictureElements(source)[kDamagedPicture];
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(picture.value), picture.length, '\xff');
         return Holding{kFrames, kDamagedFrame};
     }},
    {"DamagedKlvLength",
     [](const Bytes& source, Bytes& damaged) {
         damaged = source;
         ClaimMore(damaged, PictureElements(source)[kDamagedPicture], 4096);
         // The element swallows the sound element of its package.
         return Holding{kFrames, kDamagedFrame, static_cast<int>(kDamagedPicture)};
     }},
    {"CutBeforeTheFooter",
     [](const Bytes& source, Bytes& damaged) {
         damaged.assign(source.begin(), source.begin() + static_cast<ptrdiff_t>(FooterOf(source)));
         return Holding{};
     }},
    {"CutInsideAContentPackage",
     [](const Bytes& source, Bytes& damaged) {
         // Past the index of the body partition written after 10 s; the footer's is cut off with it. Stored
         // picture 281 is the B-frame shown as frame 280: frames 0 to 279 are whole.
         const Klv picture = PictureElements(source)[281];
         damaged.assign(source.begin(),
                        source.begin() + static_cast<ptrdiff_t>(picture.value + picture.length / 2));
         return Holding{280, -1};
     }},
    {"CutInsideAnUnindexedContentPackage",
     [](const Bytes& source, Bytes& damaged) {
         // No index reaches this far. Stored pictures 0 to 19 are whole; picture 20 is the B-frame shown as
         // frame 19, so frames 0 to 18 are whole (stored picture 19 is the P-frame shown as frame 21).
         const Klv picture = PictureElements(source)[20];
         damaged.assign(source.begin(),
                        source.begin() + static_cast<ptrdiff_t>(picture.value + picture.length / 2));
         return Holding{19, -1};
     }},
};

// The source, its pictures and its sound as ffmpeg decodes them, made once for every copy.
struct Source {
    Bytes bytes;
    std::string pictures;
    std::string sound;
};

// Runs `encode`, which writes the file at `path`, and keeps the file's bytes with ffmpeg's decode of its
// pictures (as UYVY, after `pictureOptions`) and of its sound (as 32-bit float); the file itself goes.
Source EncodedSource(const std::string& encode, const std::string& path, const std::string& pictureOptions) {
    Source made;
    if (readertest::Run(encode) == 0) {
        readertest::Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:v " + pictureOptions +
                            " -f rawvideo -pix_fmt uyvy422 -",
                        &made.pictures);
        readertest::Run(
            "ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -f f32le -acodec pcm_f32le -",
            &made.sound);
        std::ifstream in(path, std::ios::binary);
        made.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    return made;
}

const Source& TheSource() {
    static const Source source = [] {
        const std::string path =
            testing::TempDir() + "corvane_damaged_source_" + std::to_string(::getpid()) + ".mxf";
        // A recording written to a pipe: the header partition stays open, the index is in a body partition
        // after 10 s and in the footer. The inputs end the encode, so its last GOP is whole.
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
            std::to_string(kHeight) +
            ":rate=25:duration=12 -f lavfi -i sine=f=440:r=48000:duration=12 -c:v mpeg2video "
            "-pix_fmt yuv422p -b:v 2M -g 12 -bf 2 -flags +ildct+ilme -top 1 -c:a pcm_s16le -ac 2 "
            "-f mxf - > " +
            Quote(path);
        return EncodedSource(command, path, "-fps_mode passthrough");
    }();
    return source;
}

class McReaderDamagedFiles : public ::testing::TestWithParam<std::tuple<Damage, int32_t>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        const Source& source = TheSource();
        pictures = source.pictures;
        sound = source.sound;
        frames = static_cast<int>(PictureElements(source.bytes).size());
        ASSERT_EQ(frames, kFrames);
        Bytes damaged;
        holding = std::get<0>(GetParam()).make(source.bytes, damaged);
        path = folder / "damaged.mxf";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        // A copy of a recording, not one still being written: its writer stopped long ago.
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }

    double MeanDifference(const uint8_t* ours, int64_t frame) const {
        return MeanPictureDifference(ours, pictures, frame);
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
    std::string pictures;
    std::string sound;
    int frames = 0;
    Holding holding;
};

TEST_P(McReaderDamagedFiles, EveryPictureDeliveredIsItsFramesAndTheSoundStaysWithIt) {
    IKRMovieReader* reader = readertest::OpenAndPrepare(library, path, std::get<1>(GetParam()),
                                                        readertest::Sound::FirstPairAsFloat);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;

    const int64_t available = static_cast<int64_t>(pictures.size() / kPictureSize);
    ASSERT_EQ(available, kFrames);
    std::vector<uint8_t> previous;
    int64_t delivered = 0;
    for (; delivered <= frames; ++delivered) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        if (frame.status != kFrameDelivered) {
            break;
        }
        ASSERT_EQ(frame.frameNumber, delivered);
        EXPECT_EQ(frame.time, delivered * kFrameTime) << "frame " << delivered;
        ASSERT_LT(delivered, available) << "a frame ffmpeg's decode of the whole file does not have";
        ASSERT_EQ(frame.strides[0], kWidth * 2);
        const uint8_t* picture = frame.planes[0];
        const double own = MeanDifference(picture, delivered);
        const bool closest = (delivered == 0 || own < MeanDifference(picture, delivered - 1)) &&
                             (delivered + 1 >= available || own < MeanDifference(picture, delivered + 1));
        const bool isOwn = own < kMaxMeanDifference && closest;
        // A frame lost to damage or to the cut may show the picture before it, never a later one.
        const bool lost = delivered == holding.damaged || delivered >= holding.whole;
        const bool held = delivered >= holding.damaged && delivered <= holding.damagedThrough;
        const bool repeat = !previous.empty() && std::equal(previous.begin(), previous.end(), picture);
        EXPECT_TRUE(held ? repeat : isOwn || (lost && repeat))
            << "frame " << delivered << ": mean difference " << own << " from its own picture, "
            << (delivered + 1 < available ? MeanDifference(picture, delivered + 1) : -1.0)
            << " from the next";
        previous.assign(picture, picture + kPictureSize);

        const AudioFrame audio = reader->GetAudioFrameAndNext(0, err);
        ASSERT_EQ(audio.status, kFrameDelivered) << "frame " << delivered;
        ASSERT_EQ(audio.samples, kSamplesPerFrame);
        const size_t first = static_cast<size_t>(delivered) * kSamplesPerFrame * 2 * sizeof(float);
        ASSERT_LE(first + kSamplesPerFrame * 2 * sizeof(float), sound.size());
        const auto* samples = reinterpret_cast<const float*>(audio.planes[0]);
        const bool silent =
            std::all_of(samples, samples + kSamplesPerFrame * 2, [](float v) { return v == 0; });
        EXPECT_TRUE(std::memcmp(samples, sound.data() + first, kSamplesPerFrame * 2 * sizeof(float)) == 0 ||
                    (delivered == holding.silenced && silent))
            << "sound of frame " << delivered;
    }
    // Every frame shown whole is played, and after a cut no frame the file does not hold whole.
    EXPECT_EQ(delivered, holding.whole);
}

INSTANTIATE_TEST_SUITE_P(Copies, McReaderDamagedFiles,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(kMxfReaderDemuxer, kCodecSdkDemuxer)),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, int32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == kCodecSdkDemuxer ? "_CodecSdkDemuxer"
                                                                                 : "_MxfReaderDemuxer");
                         });

// An edited long-GOP MPEG-2 file: two open GOPs of an ffmpeg encode cut out of its elementary stream, and the
// GOP after the cut marked broken_link, as an editor marks it. The pictures shown before that GOP's key were
// predicted from a picture that is no longer there: each shows the picture before it instead; every other
// frame is ffmpeg's decode of its own picture in the source.
class McReaderBrokenLink : public ::testing::TestWithParam<int32_t> {
protected:
    static constexpr int kSourceFrames = 100;
    static constexpr int kFirstGopCut = 3;
    static constexpr int kGopsCut = 2;
    // Nothing is concealed here: a whole picture is libavcodec's own decode, as ffmpeg's is. One decoded
    // from the wrong reference differs by a few levels on average.
    static constexpr double kMaxDifferenceOfAWholePicture = 0.5;

    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        const std::string source = folder / "source.mxf";
        ASSERT_EQ(readertest::Run(
                      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
                      std::to_string(kHeight) + ":rate=25 -frames:v " + std::to_string(kSourceFrames) +
                      " -c:v mpeg2video -pix_fmt yuv422p -b:v 2M -g 12 -bf 2 -f mxf " + Quote(source)),
                  0);
        readertest::Run("ffmpeg -nostdin -v error -i " + Quote(source) + " -f rawvideo -pix_fmt uyvy422 -",
                        &pictures);
        ASSERT_EQ(pictures.size(), kPictureSize * kSourceFrames);
        std::string stream;
        readertest::Run("ffmpeg -nostdin -v error -i " + Quote(source) + " -c copy -f mpeg2video -", &stream);

        // Each GOP starts with a sequence header; its key is the first picture after it.
        const std::string sequenceHeader("\0\0\x01\xb3", 4);
        const std::string pictureStart("\0\0\x01\0", 4);
        std::vector<size_t> gops;
        for (size_t at = stream.find(sequenceHeader); at != std::string::npos;
             at = stream.find(sequenceHeader, at + 4)) {
            gops.push_back(at);
        }
        ASSERT_GT(gops.size(), size_t{kFirstGopCut + kGopsCut});
        const auto picturesIn = [&](size_t from, size_t to) {
            int count = 0;
            for (size_t at = stream.find(pictureStart, from); at < to;
                 at = stream.find(pictureStart, at + 4)) {
                ++count;
            }
            return count;
        };
        const size_t cutFrom = gops[kFirstGopCut];
        const size_t cutTo = gops[kFirstGopCut + kGopsCut];
        // The pictures coded before the cut are the frames shown before it: the GOP cut first begins with
        // the pictures shown before its key.
        cutAt = picturesIn(0, cutFrom);
        picturesCut = picturesIn(cutFrom, cutTo);
        const size_t key = stream.find(pictureStart, cutTo);
        ASSERT_NE(key, std::string::npos);
        // The key's temporal reference counts the pictures shown before it in its GOP.
        brokenPictures =
            (static_cast<uint8_t>(stream[key + 4]) << 2) | (static_cast<uint8_t>(stream[key + 5]) >> 6);
        ASSERT_GT(brokenPictures, 0) << "the GOP after the cut is not open";

        std::string edited = stream.substr(0, cutFrom) + stream.substr(cutTo);
        const size_t gop = edited.find(std::string("\0\0\x01\xb8", 4), cutFrom);
        ASSERT_NE(gop, std::string::npos);
        ASSERT_EQ(edited[gop + 7] & 0x40, 0) << "the GOP after the cut is closed";
        edited[gop + 7] = static_cast<char>(edited[gop + 7] | 0x20);  // broken_link
        const std::string elementary = folder / "edited.m2v";
        std::ofstream(elementary, std::ios::binary) << edited;
        path = folder / "edited.mxf";
        ASSERT_EQ(readertest::Run("ffmpeg -nostdin -v error -y -f mpegvideo -framerate 25 -i " +
                                  Quote(elementary) + " -c copy -f mxf " + Quote(path)),
                  0);
    }

    // The source frame an edited frame shows.
    int SourceFrame(int frame) const { return frame < cutAt ? frame : frame + picturesCut; }

    double MeanDifference(const uint8_t* ours, int sourceFrame) const {
        return MeanPictureDifference(ours, pictures, sourceFrame);
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
    std::string pictures;
    int cutAt = 0;
    int picturesCut = 0;
    int brokenPictures = 0;
};

TEST_P(McReaderBrokenLink, ThePicturesShownBeforeTheKeyAfterTheCutAreNotShownBroken) {
    IKRMovieReader* reader = readertest::OpenAndPrepare(library, path, GetParam());
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;
    const int frames = kSourceFrames - picturesCut;
    std::vector<uint8_t> previous;
    int held = 0;
    int delivered = 0;
    for (; delivered <= frames; ++delivered) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        if (frame.status != kFrameDelivered) {
            break;
        }
        ASSERT_EQ(frame.frameNumber, delivered);
        ASSERT_LT(delivered, frames);
        ASSERT_EQ(frame.strides[0], kWidth * 2);
        const uint8_t* picture = frame.planes[0];
        const bool own = MeanDifference(picture, SourceFrame(delivered)) < kMaxDifferenceOfAWholePicture;
        const bool repeat = !previous.empty() && std::equal(previous.begin(), previous.end(), picture);
        EXPECT_TRUE(own || repeat) << "frame " << delivered << " differs from its picture by "
                                   << MeanDifference(picture, SourceFrame(delivered));
        held += !own && repeat ? 1 : 0;
        previous.assign(picture, picture + kPictureSize);
    }
    EXPECT_EQ(delivered, frames);
    EXPECT_LE(held, brokenPictures);
}

INSTANTIATE_TEST_SUITE_P(Demuxers, McReaderBrokenLink, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? "CodecSdkDemuxer" : "MxfReaderDemuxer";
                         });

// D10 (IMX) copies: the sound of one content package, an AES3 element, is damaged. That frame's sound is
// the silence of its samples, and every other frame keeps the picture and the sound ffmpeg decodes for it.
constexpr int kD10Frames = 25;
constexpr int kD10Width = 720;
constexpr int kD10Height = 576;  // shown without the 32 lines of vertical interval stored above it
constexpr size_t kD10PictureSize = size_t{kD10Width} * 2 * kD10Height;
constexpr size_t kD10DamagedPackage = 10;
constexpr char kD10PictureElement[] = "\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x05";
constexpr char kD10SoundElement[] = "\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x06";

struct D10Damage {
    const char* name;
    std::function<void(Bytes& damaged)> make;
    bool pictureLost = false;  // the damage takes the package's picture too
    bool soundLost = true;     // the damaged package's sound is silence
};

// The sound descriptor's QuantizationBits item (local tag 3D01, four bytes) as ffmpeg writes it for 16-bit
// sound, in the header metadata and in its copy in the footer.
void DeclareTwentyBitSound(Bytes& bytes) {
    static const char kSixteenBits[] = "\x3d\x01\x00\x04\x00\x00\x00\x10";
    int patched = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), kSixteenBits,
                                                    kSixteenBits + sizeof kSixteenBits - 1)) != bytes.end();
         ++patched) {
        at[7] = 20;
    }
    ASSERT_GT(patched, 0) << "no 16-bit sound descriptor";
}

Klv D10Sound(const Bytes& bytes) {
    return ElementsOf(bytes, kD10SoundElement)[kD10DamagedPackage];
}

const D10Damage kD10Damages[] = {
    {"ZeroedSoundElement",
     [](Bytes& damaged) {
         const Klv sound = D10Sound(damaged);
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(sound.value), sound.length, '\0');
     }},
    {"SoundClaimsMoreThanItsPackage", [](Bytes& damaged) { ClaimMore(damaged, D10Sound(damaged), 4096); }},
    {"ZeroedSoundKey",
     [](Bytes& damaged) {
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(D10Sound(damaged).key), 16, '\0');
     }},
    {"ZeroedRunAcrossElements",
     [](Bytes& damaged) {
         const Klv picture = ElementsOf(damaged, kD10PictureElement)[kD10DamagedPackage];
         const size_t end = D10Sound(damaged).value + 64;
         const size_t start = picture.value + picture.length - 256;
         std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(start), end - start, '\0');
     },
     true},
    // Not damaged: the sound is declared as 20-bit, whose samples fill the top of the 24-bit AES3 fields.
    {"SoundDeclaredTwentyBit", DeclareTwentyBitSound, false, false},
};

const Source& TheD10Source() {
    static const Source source = [] {
        const std::string path =
            testing::TempDir() + "corvane_damaged_d10_" + std::to_string(::getpid()) + ".mxf";
        const std::string seconds = std::to_string(kD10Frames / 25.0);
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x608:rate=25:duration=" + seconds +
            " -f lavfi -i sine=f=440:r=48000:duration=" + seconds +
            " -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 -g 1 "
            "-flags +ildct+low_delay -intra_vlc 1 -non_linear_quant 1 -qmax 28 -ps 1 -rc_init_occupancy "
            "2000000 "
            "-rc_max_vbv_use 1 -rc_min_vbv_use 1 -dc 10 -c:a pcm_s16le -ac 2 -f mxf_d10 " +
            Quote(path);
        return EncodedSource(command, path, "-vf crop=720:576:0:32");
    }();
    return source;
}

class McReaderDamagedD10Files : public ::testing::TestWithParam<std::tuple<D10Damage, int32_t>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.IsLoaded()) << library.LastError();
        const Source& source = TheD10Source();
        ASSERT_EQ(ElementsOf(source.bytes, kD10SoundElement).size(), size_t{kD10Frames});
        ASSERT_EQ(source.pictures.size(), kD10PictureSize * kD10Frames);
        Bytes damaged = source.bytes;
        std::get<0>(GetParam()).make(damaged);
        path = folder / "damaged_d10.mxf";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }

    double MeanDifference(const uint8_t* ours, int64_t frame) const {
        const auto* theirs =
            reinterpret_cast<const uint8_t*>(TheD10Source().pictures.data()) + frame * kD10PictureSize;
        double sum = 0;
        for (size_t i = 0; i < kD10PictureSize; ++i) {
            sum += std::abs(static_cast<int>(ours[i]) - static_cast<int>(theirs[i]));
        }
        return sum / static_cast<double>(kD10PictureSize);
    }

    readertest::Library library;
    TestFolder folder;
    std::string path;
};

TEST_P(McReaderDamagedD10Files, TheDamagedSoundIsSilenceOfItsFramesSamplesAndLaterSoundStaysAligned) {
    IKRMovieReader* reader = readertest::OpenAndPrepare(library, path, std::get<1>(GetParam()),
                                                        readertest::Sound::FirstPairAsFloat);
    ASSERT_NE(reader, nullptr);
    readertest::Releaser<IKRMovieReader> release{reader};
    kr::Error err;

    const std::string& sound = TheD10Source().sound;
    const D10Damage& damage = std::get<0>(GetParam());
    std::vector<uint8_t> previous;
    int64_t delivered = 0;
    for (; delivered <= kD10Frames; ++delivered) {
        const VideoFrame frame = reader->GetFrameAndNext(err);
        if (frame.status != kFrameDelivered) {
            break;
        }
        ASSERT_EQ(frame.frameNumber, delivered);
        EXPECT_EQ(frame.time, delivered * kFrameTime) << "frame " << delivered;
        ASSERT_LT(delivered, kD10Frames);
        ASSERT_EQ(frame.format.height, kD10Height);
        const uint8_t* picture = frame.planes[0];
        const bool repeat = !previous.empty() && std::equal(previous.begin(), previous.end(), picture);
        const bool lost = damage.pictureLost && delivered == static_cast<int64_t>(kD10DamagedPackage);
        EXPECT_TRUE(MeanDifference(picture, delivered) < kMaxMeanDifference || (lost && repeat))
            << "frame " << delivered;
        previous.assign(picture, picture + kD10PictureSize);

        const AudioFrame audio = reader->GetAudioFrameAndNext(0, err);
        ASSERT_EQ(audio.status, kFrameDelivered) << "frame " << delivered;
        ASSERT_EQ(audio.samples, kSamplesPerFrame) << "frame " << delivered;
        const size_t bytes = kSamplesPerFrame * 2 * sizeof(float);
        const size_t first = static_cast<size_t>(delivered) * bytes;
        ASSERT_LE(first + bytes, sound.size());
        const auto* samples = reinterpret_cast<const float*>(audio.planes[0]);
        if (damage.soundLost && delivered == static_cast<int64_t>(kD10DamagedPackage)) {
            EXPECT_TRUE(std::all_of(samples, samples + kSamplesPerFrame * 2, [](float v) { return v == 0; }))
                << "the damaged package's sound";
        } else {
            EXPECT_EQ(std::memcmp(samples, sound.data() + first, bytes), 0) << "sound of frame " << delivered;
        }
    }
    EXPECT_EQ(delivered, kD10Frames);
}

INSTANTIATE_TEST_SUITE_P(Copies, McReaderDamagedD10Files,
                         ::testing::Combine(::testing::ValuesIn(kD10Damages), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<D10Damage, int32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "_CodecSdkDemuxer" : "_MxfReaderDemuxer");
                         });

}  // namespace
