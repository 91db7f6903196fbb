#pragma once
// Records that cross the library's interfaces. They are standard-layout and trivially
// copyable; their sizes and offsets are fixed because the service and the library are
// built apart and call each other through them.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "reelkit/SimpleView.h"

struct Rational {
    int32_t num = 0;
    int32_t den = 1;
};

// Audio sample-format codes: 0-5 interleaved, 6-11 the same six planar.
enum SampleFormat : int32_t {
    kSampleFormatNone = -1,
    kSampleFormatU8 = 0,
    kSampleFormatS16 = 1,
    kSampleFormatS24 = 2,
    kSampleFormatS32 = 3,
    kSampleFormatFloat = 4,
    kSampleFormatDouble = 5,
    kSampleFormatU8Planar = 6,
    kSampleFormatS16Planar = 7,
    kSampleFormatS24Planar = 8,
    kSampleFormatS32Planar = 9,
    kSampleFormatFloatPlanar = 10,
    kSampleFormatDoublePlanar = 11,
};

// Field order codes of `VideoFormat::fieldOrder`.
inline constexpr int32_t kFieldOrderUnknown = 0;
inline constexpr int32_t kFieldOrderProgressive = 1;
inline constexpr int32_t kFieldOrderTopFirst = 10;
inline constexpr int32_t kFieldOrderBottomFirst = 12;

struct VideoFormat {
    int32_t width = 0;
    int32_t height = 0;
    int32_t aspectNum = 0;
    int32_t aspectDen = 1;
    int32_t rateNum = 0;
    int32_t rateDen = 1;
    int32_t pixelFormat = -1;
    int32_t fieldOrder = kFieldOrderUnknown;
    int32_t colorRange = 1;
    int32_t colorPrimaries = 2;
    int32_t colorTransfer = 2;
    int32_t colorMatrix = 2;
    int32_t chromaLocation = 3;
};

struct AudioFormat {
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t channelLayout = 0;
    int32_t sampleFormat = 0;

    constexpr int32_t BitsPerSample() const {
        switch (sampleFormat) {
            case kSampleFormatU8:
            case kSampleFormatU8Planar:
                return 8;
            case kSampleFormatS16:
            case kSampleFormatS16Planar:
                return 16;
            case kSampleFormatS24:
            case kSampleFormatS24Planar:
                return 24;
            case kSampleFormatS32:
            case kSampleFormatS32Planar:
            case kSampleFormatFloat:
            case kSampleFormatFloatPlanar:
                return 32;
            case kSampleFormatDouble:
            case kSampleFormatDoublePlanar:
                return 64;
            default:
                return 0;
        }
    }
    // Bytes of one sample frame (one sample of every channel).
    constexpr int32_t BytesPerFrame() const { return channels * (BitsPerSample() / 8); }
    // Mono is never planar; unknown codes count as planar.
    constexpr bool IsPlanar() const {
        if (channels == 1) {
            return false;
        }
        return !(sampleFormat >= kSampleFormatU8 && sampleFormat <= kSampleFormatDouble);
    }
    // The FFmpeg AVSampleFormat value, -1 where the library does not hand the code to FFmpeg.
    constexpr int32_t ToAVSampleFormat() const {
        switch (sampleFormat) {
            case kSampleFormatS16:
                return 1;
            case kSampleFormatS32:
                return 2;
            case kSampleFormatFloat:
                return 3;
            case kSampleFormatDouble:
                return 4;
            case kSampleFormatS16Planar:
                return 6;
            case kSampleFormatS32Planar:
                return 7;
            case kSampleFormatFloatPlanar:
                return 8;
            case kSampleFormatDoublePlanar:
                return 9;
            default:
                return -1;
        }
    }
};

struct MovieOpenParams {
    Rational targetFrameRate;
    int64_t timeBase = 0;
    int64_t markIn = 0;
    int64_t markOut = 0;
    int32_t channelsPerGroup = 0;
    int32_t demuxerKind = 0;
    bool forIndexing = false;
    uint8_t reserved[3] = {};
    int32_t demuxerCount = 0;
};

struct MovieInfo {
    int32_t kind = -1;
    int32_t videoStreams = 0;
    int32_t audioStreams = 0;
    VideoFormat video;
    int32_t videoFourcc = 0;
    bool growing = false;
    bool readerFlag = false;
    uint8_t reserved[2] = {};
    int64_t framesBetweenMarks = 0;
    int64_t markIn = 0;
    int64_t markOut = 0;
    int32_t durationFrames = 0;
    int32_t audioSampleRate = 0;
    int32_t audioChannels = 0;
    int32_t reserved108 = 0;
    int64_t reserved112 = 1;
    int64_t duration = 0;
};

struct AudioInfo {
    int32_t streamNumber = -1;
    int32_t sourceTrack = -1;
    AudioFormat format;
    uint8_t demuxerInfo[88] = {};
};

struct Timecode {
    int32_t dropFrame = 0;
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t frames = 0;
    int32_t reserved = 0;
    int32_t base = 0;
};

struct PrepareAudioEntry {
    int32_t channels = 0;
    int32_t channelLayout = 0;
    int32_t streamIndex = 0;
};

struct PrepareParams {
    int32_t audioSampleRate = 0;
    int32_t audioSampleFormat = 0;
    int32_t audioEntryCount = 0;
    PrepareAudioEntry audioEntries[32];
    int32_t fieldOrder = 0;
    int32_t preferredPixelFormats[4] = {};
    bool useOwnPixelFormat = false;
    uint8_t option = 0;
    bool swapFields = false;
    uint8_t reserved = 0;
    int32_t preparedPixelFormat = -1;
};

// Video frame status codes.
inline constexpr int32_t kFrameDelivered = 0;
inline constexpr int32_t kFrameMarkOut = 1;
inline constexpr int32_t kFrameNone = 2;
inline constexpr int32_t kFrameNotReady = 32;

struct VideoFrame {
    uint8_t* planes[4] = {};
    int32_t strides[4] = {};
    VideoFormat format;
    uint8_t reserved100[4] = {};
    int64_t frameNumber = -1;
    int64_t reserved112 = 0;
    int64_t time = 0;
    int64_t reserved128[3] = {};
    int32_t status = kFrameNone;
    uint8_t reserved156[4] = {};
};

struct AudioFrame {
    uint8_t* planes[8] = {};
    int32_t planeSizes[8] = {};
    AudioFormat format;
    int64_t reserved112[2] = {};
    int32_t samples = 0;
    uint8_t reserved132[4] = {};
    int64_t reserved136 = 0;
    int32_t status = kFrameNone;
    uint8_t reserved148[4] = {};
};

struct IndexParams {
    int32_t demuxerKind = 0;
    int32_t demuxerCount = 0;
};

struct IndexProgress {
    int64_t bytesPushed = 0;
    int64_t progress = 0;
    bool finished = false;
    uint8_t reserved[7] = {};
};

// One already encoded packet handed to the pass-through video stream.
struct BitstreamPacket {
    int64_t reserved = 0;
    int64_t dts = 0;
    const uint8_t* data = nullptr;
    int32_t offset = 0;
    int32_t size = 0;
    int32_t flags = 0;
    int64_t pts = 0;
};

#define REELKIT_CHECK_RECORD(Type, Size)                                    \
    static_assert(sizeof(Type) == (Size), #Type " has the wrong size");     \
    static_assert(std::is_standard_layout_v<Type>, #Type " must be plain"); \
    static_assert(std::is_trivially_copyable_v<Type>, #Type " must be trivially copyable")

REELKIT_CHECK_RECORD(Rational, 8);
REELKIT_CHECK_RECORD(VideoFormat, 52);
REELKIT_CHECK_RECORD(AudioFormat, 16);
REELKIT_CHECK_RECORD(MovieOpenParams, 48);
REELKIT_CHECK_RECORD(MovieInfo, 128);
REELKIT_CHECK_RECORD(AudioInfo, 112);
REELKIT_CHECK_RECORD(Timecode, 28);
REELKIT_CHECK_RECORD(PrepareParams, 424);
REELKIT_CHECK_RECORD(VideoFrame, 160);
REELKIT_CHECK_RECORD(AudioFrame, 152);
REELKIT_CHECK_RECORD(IndexParams, 8);
REELKIT_CHECK_RECORD(IndexProgress, 24);
REELKIT_CHECK_RECORD(BitstreamPacket, 48);

static_assert(offsetof(VideoFormat, pixelFormat) == 24 && offsetof(VideoFormat, chromaLocation) == 48);
static_assert(offsetof(AudioFormat, sampleFormat) == 12);
static_assert(offsetof(MovieOpenParams, timeBase) == 8 && offsetof(MovieOpenParams, markIn) == 16 &&
              offsetof(MovieOpenParams, markOut) == 24 && offsetof(MovieOpenParams, channelsPerGroup) == 32 &&
              offsetof(MovieOpenParams, demuxerKind) == 36 && offsetof(MovieOpenParams, forIndexing) == 40 &&
              offsetof(MovieOpenParams, demuxerCount) == 44);
static_assert(offsetof(MovieInfo, video) == 12 && offsetof(MovieInfo, videoFourcc) == 64 &&
              offsetof(MovieInfo, growing) == 68 && offsetof(MovieInfo, readerFlag) == 69 &&
              offsetof(MovieInfo, framesBetweenMarks) == 72 && offsetof(MovieInfo, markIn) == 80 &&
              offsetof(MovieInfo, markOut) == 88 && offsetof(MovieInfo, durationFrames) == 96 &&
              offsetof(MovieInfo, audioSampleRate) == 100 && offsetof(MovieInfo, audioChannels) == 104 &&
              offsetof(MovieInfo, reserved108) == 108 && offsetof(MovieInfo, reserved112) == 112 &&
              offsetof(MovieInfo, duration) == 120);
static_assert(offsetof(AudioInfo, sourceTrack) == 4 && offsetof(AudioInfo, format) == 8 &&
              offsetof(AudioInfo, demuxerInfo) == 24);
static_assert(offsetof(Timecode, base) == 24);
static_assert(offsetof(PrepareParams, audioEntries) == 12 && offsetof(PrepareParams, fieldOrder) == 396 &&
              offsetof(PrepareParams, preferredPixelFormats) == 400 &&
              offsetof(PrepareParams, useOwnPixelFormat) == 416 && offsetof(PrepareParams, option) == 417 &&
              offsetof(PrepareParams, swapFields) == 418 &&
              offsetof(PrepareParams, preparedPixelFormat) == 420);
static_assert(offsetof(VideoFrame, strides) == 32 && offsetof(VideoFrame, format) == 48 &&
              offsetof(VideoFrame, frameNumber) == 104 && offsetof(VideoFrame, reserved112) == 112 &&
              offsetof(VideoFrame, time) == 120 && offsetof(VideoFrame, reserved128) == 128 &&
              offsetof(VideoFrame, status) == 152);
static_assert(offsetof(AudioFrame, planeSizes) == 64 && offsetof(AudioFrame, format) == 96 &&
              offsetof(AudioFrame, reserved112) == 112 && offsetof(AudioFrame, samples) == 128 &&
              offsetof(AudioFrame, reserved136) == 136 && offsetof(AudioFrame, status) == 144);
static_assert(offsetof(IndexProgress, progress) == 8 && offsetof(IndexProgress, finished) == 16);
static_assert(offsetof(BitstreamPacket, dts) == 8 && offsetof(BitstreamPacket, data) == 16 &&
              offsetof(BitstreamPacket, offset) == 24 && offsetof(BitstreamPacket, size) == 28 &&
              offsetof(BitstreamPacket, flags) == 32 && offsetof(BitstreamPacket, pts) == 40);

#undef REELKIT_CHECK_RECORD
