#pragma once
// The records the codec SDK's video decoders exchange with their callers, and the
// side-information records every demuxer sends to its sinks. Packed C records: their
// layouts are fixed and checked below.

#include <cstddef>
#include <cstdint>

// Requests and queries of the video decoders: auxinfo(decoder, value, id, data, size).
inline constexpr uint32_t kDecSetOptions = 0x10002;  // value: option word
inline constexpr uint32_t kDecValue101B5 = 0x101B5;
inline constexpr uint32_t kDecValue101B7 = 0x101B7;
inline constexpr uint32_t kDecValue1008D = 0x1008D;
inline constexpr uint32_t kDecReset = 0x10000;         // drop every picture and reference
inline constexpr uint32_t kDecWaitSequence = 0x101B3;  // wait for a sequence header
inline constexpr uint32_t kDecSequenceSeen = 0x10202;
inline constexpr uint32_t kDecStart = 0x10001;             // decode pictures
inline constexpr uint32_t kDecRequest10096 = 0x10096;      // 16 bytes {int64 -1, int32 -1, int32 0}
inline constexpr uint32_t kDecRequest101B2 = 0x101B2;      // 16 zero bytes
inline constexpr uint32_t kDecGetStatus = 0x10010;         // answers the status word
inline constexpr uint32_t kDecGetPictureSize = 0x10014;    // pointer out: {int32 width, height, ...}
inline constexpr uint32_t kDecGetSeqParams = 0x10004;      // GET_SEQ_PARAMSP, pointer out
inline constexpr uint32_t kDecGetSeqExtension = 0x101B4;   // pointer out: int32 chroma format at 8
inline constexpr uint32_t kDecGetNativeFourcc = 0x10305;   // uint32 out
inline constexpr uint32_t kDecGetPictureParams = 0x1000F;  // pointer out: McPictureParams
inline constexpr uint32_t kDecGetPicture = 0x10007;        // GET_PIC into a frame record
// AVC only: Annex B parameter sets (SPS and PPS) for pictures that carry none; data and
// size give the bytes, size 0 forgets them.
inline constexpr uint32_t kDecSetParameterSets = 0x10410;
// A coded frame the caller could not read (an empty unit): counted as fed, so that the
// pictures after it keep their places; the decoder's pictures and references stay.
inline constexpr uint32_t kDecFrameLost = 0x10411;

// Status-word bits.
inline constexpr uint32_t kDecStatusPicturePending = 0x1;
inline constexpr uint32_t kDecStatusError = 0x2;  // unrecoverable (MPEG-2)
inline constexpr uint32_t kDecStatusSequence = 0x100;
inline constexpr uint32_t kDecStatusSequenceExt = 0x400;
inline constexpr uint32_t kDecStatusExtraRequest = 0x1000;
inline constexpr uint32_t kDecStatusPictureDecoded = 0x100000;
inline constexpr uint32_t kDecStatusPictureComplete = 0x200000;
inline constexpr uint32_t kDecStatusPictureReady = 0x400000;
inline constexpr uint32_t kDecStatusNewFormat = 0x4000000;
inline constexpr uint32_t kDecStatusCritical = 0x1000000;  // unrecoverable (AVC)

// Chroma formats of the sequence-extension record.
inline constexpr int32_t kChroma420 = 1;
inline constexpr int32_t kChroma422 = 2;
inline constexpr int32_t kChroma444 = 3;

#pragma pack(push, 1)
// The picture layout a decoder writes into; all zero lets the decoder choose.
struct McFrameRecord {
    int32_t width;
    int32_t height;
    uint32_t fourcc;
    uint8_t sdk12[4];
    uint8_t* planes[4];
    int32_t strides[4];
    uint8_t sdk64[24];
};

// The MPEG-2 decoder's picture request: a flag byte, the frame record and a pointer to
// 16 bytes of extra information.
struct McPictureDescriptor {
    uint8_t flag;
    McFrameRecord frame;
    void* extra;
};

// What the sequence queries point to.
struct McSequenceParams {
    int32_t width;
    int32_t height;
};
struct McSequenceExtension {
    int32_t reserved[2];
    int32_t chromaFormat;
};

// What kDecGetPictureParams points to: non-zero progressive at 88, else top field first
// at 56, gives the field-order code 1, 2 or 4. When `pictureNumberKnown` is set,
// `pictureNumber` is the picture's place in display order counted from the first coded
// frame fed after the last reset, whatever pictures before it were lost.
struct McPictureParams {
    int64_t pictureNumber;
    int32_t pictureNumberKnown;
    uint8_t reserved12[44];
    int32_t topFieldFirst;
    uint8_t reserved60[28];
    int32_t progressiveFrame;
    uint8_t reserved92[4];
};

// DMUX_CHUNK_INFO: one per frame or sound chunk.
struct DmuxChunkInfo {
    uint8_t reserved0[8];
    uint32_t length;
    uint32_t flags;
    int64_t packPosition;
    int64_t filePosition;
    int64_t pts;  // 27 MHz
    uint8_t reserved40[33];
    uint8_t endOfFile;
    uint8_t reserved74[8];
};

struct TimecodeInfo {
    int32_t dropFrame;
    int32_t hours;
    int32_t minutes;
    int32_t seconds;
    int32_t frames;
    int32_t fieldPhase;
    int32_t base;
    uint8_t reserved[36];
};

struct SampleInfo {
    int64_t start;
    int64_t stop;
    uint8_t reserved16[4];
    uint8_t sampleStart;
    uint8_t reserved21[51];
};

struct OverrideNativeColorimetry {
    int32_t colorPrimaries;
    uint8_t reserved4[32];
    int32_t transfer;
    int32_t matrix;
    uint8_t reserved44[108];
};
#pragma pack(pop)

static_assert(sizeof(McFrameRecord) == 88);
static_assert(offsetof(McFrameRecord, fourcc) == 8);
static_assert(offsetof(McFrameRecord, planes) == 16);
static_assert(offsetof(McFrameRecord, strides) == 48);
static_assert(sizeof(McPictureDescriptor) == 97);
static_assert(offsetof(McPictureDescriptor, frame) == 1);
static_assert(offsetof(McPictureDescriptor, extra) == 89);
static_assert(offsetof(McSequenceExtension, chromaFormat) == 8);
static_assert(offsetof(McPictureParams, topFieldFirst) == 56);
static_assert(offsetof(McPictureParams, progressiveFrame) == 88);
static_assert(sizeof(DmuxChunkInfo) == 82);
static_assert(offsetof(DmuxChunkInfo, length) == 8);
static_assert(offsetof(DmuxChunkInfo, flags) == 12);
static_assert(offsetof(DmuxChunkInfo, pts) == 32);
static_assert(offsetof(DmuxChunkInfo, endOfFile) == 73);
static_assert(sizeof(TimecodeInfo) == 64);
static_assert(sizeof(SampleInfo) == 72);
static_assert(offsetof(SampleInfo, sampleStart) == 20);
static_assert(sizeof(OverrideNativeColorimetry) == 152);
static_assert(offsetof(OverrideNativeColorimetry, transfer) == 36);

// MCDMUX_FLAGS_* of DMUX_CHUNK_INFO.
inline constexpr uint32_t kChunkFlagUnitStart = 0x1;
inline constexpr uint32_t kChunkFlagUnitEnd = 0x4;
inline constexpr uint32_t kChunkFlagKeyFrame = 0x8;
