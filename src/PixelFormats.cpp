/*
 * Translates between the program's pixel-format codes, FFmpeg's pixel formats and fourcc codes by
 * searching one constant table, and reads the field order of a decoded frame. The conversions
 * share one lookup, which is told the column to match and the column to answer from. An input
 * without a match or an answer comes out as -1. A fourcc of 0 bypasses the table and is decided by
 * the bit depth. Nothing here keeps state between calls.
 */
#include "PixelFormats.h"

#include <array>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "reelkit/Records.h"

namespace Reelkit {
namespace {

// The fourcc is held in 64 bits so that each 32-bit code stays non-negative and cannot be confused
// with the -1 that marks an empty column.
struct PixelFormatRow {
    int32_t code;
    int32_t avFormat;
    int64_t fourcc;  // -1: none
    int32_t depth;
};

// The array size of 5 counts the terminating zero, so a text that is not exactly four characters
// long does not compile.
constexpr int64_t F(const char (&text)[5]) {
    return MakeFourcc(text);
}
constexpr int64_t kNone = -1;

// Searched from the top; the first row that matches and answers wins, so the order
// decides between aliases (I420 before IYUV, row 16's NV12 before row 19's).
constexpr std::array<PixelFormatRow, 89> kPixelFormatTable = {{
    {0, AV_PIX_FMT_UYVY422, F("UYVY"), 8},
    {1, -1, 0x00363159, 8},
    {2, -1, F("Y16a"), 8},
    {3, -1, kNone, 8},
    {4, -1, kNone, 8},
    {5, AV_PIX_FMT_YUYV422, F("YUY2"), 8},
    {6, AV_PIX_FMT_YVYU422, F("YVYU"), 8},
    {7, AV_PIX_FMT_BGR24, F("BGR3"), 8},
    {8, AV_PIX_FMT_BGRA, F("BGRA"), 8},
    {11, AV_PIX_FMT_YUV420P, F("I420"), 8},
    {11, AV_PIX_FMT_YUV420P, F("IYUV"), 8},
    {11, -1, F("YV12"), 8},
    {12, -1, kNone, 8},
    {13, -1, kNone, 8},
    {14, AV_PIX_FMT_UYVY422, F("UYVY"), 8},
    {15, AV_PIX_FMT_YUYV422, F("YUY2"), 8},
    {16, AV_PIX_FMT_NV12, F("NV12"), 8},
    {17, AV_PIX_FMT_BGR24, F("BGR3"), 8},
    {18, AV_PIX_FMT_BGRA, F("BGRA"), 8},
    {24, AV_PIX_FMT_NV12, F("NV12"), 8},
    {25, -1, F("IMC2"), 8},
    {26, -1, F("IMC4"), 8},
    {28, AV_PIX_FMT_P010LE, F("P010"), 10},
    {29, AV_PIX_FMT_YUV420P10LE, F("X010"), 10},
    {29, -1, F("W010"), 10},
    {29, AV_PIX_FMT_YUV420P10LE, 0x0A0B3359, 10},
    {30, AV_PIX_FMT_YUV422P, F("I422"), 8},
    {30, -1, F("YV16"), 8},
    {31, AV_PIX_FMT_YUV422P10LE, F("X210"), 10},
    {31, -1, F("W210"), 10},
    {31, AV_PIX_FMT_YUV422P10LE, 0x0A0A3359, 10},
    {-1, AV_PIX_FMT_YUV420P9LE, kNone, 9},
    {-1, AV_PIX_FMT_YUV420P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV420P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV420P16LE, kNone, 16},
    {-1, AV_PIX_FMT_YUV422P9LE, kNone, 9},
    {-1, AV_PIX_FMT_YUV422P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV422P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV422P16LE, kNone, 16},
    {256, -1, kNone, 10},
    {512, AV_PIX_FMT_BGRA64LE, kNone, 10},
    {1024, -1, F("v210"), 10},
    {32, AV_PIX_FMT_UYVY422, F("UYVY"), 8},
    {37, AV_PIX_FMT_YUYV422, F("YUY2"), 8},
    {38, AV_PIX_FMT_YVYU422, F("YVYU"), 8},
    {42, -1, F("YV12"), 8},
    {43, AV_PIX_FMT_YUV420P, F("I420"), 8},
    {56, AV_PIX_FMT_NV12, F("NV12"), 8},
    {57, -1, F("IMC2"), 8},
    {58, -1, F("IMC4"), 8},
    {59, -1, F("P210"), 10},
    {60, AV_PIX_FMT_P010LE, F("P010"), 10},
    {-1, AV_PIX_FMT_YUV420P9LE, kNone, 9},
    {61, AV_PIX_FMT_YUV420P10LE, 0x0A0B3359, 10},
    {-1, AV_PIX_FMT_YUV420P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV420P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV420P16LE, kNone, 16},
    {62, AV_PIX_FMT_YUV422P, F("I422"), 8},
    {-1, AV_PIX_FMT_YUV422P9LE, kNone, 9},
    {63, AV_PIX_FMT_YUV422P10LE, 0x0A0A3359, 10},
    {-1, AV_PIX_FMT_YUV422P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV422P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV422P16LE, kNone, 16},
    {288, -1, kNone, 10},
    {1056, -1, F("v210"), 10},
    {96, AV_PIX_FMT_UYVY422, F("UYVY"), 8},
    {101, AV_PIX_FMT_YUYV422, F("YUY2"), 8},
    {102, AV_PIX_FMT_YVYU422, F("YVYU"), 8},
    {106, -1, F("YV12"), 8},
    {107, AV_PIX_FMT_YUVJ420P, F("I420"), 8},
    {120, AV_PIX_FMT_NV12, F("NV12"), 8},
    {121, -1, F("IMC2"), 8},
    {122, -1, F("IMC4"), 8},
    {123, -1, F("P210"), 10},
    {124, AV_PIX_FMT_P010LE, F("P010"), 10},
    {-1, AV_PIX_FMT_YUV420P9LE, kNone, 9},
    {125, AV_PIX_FMT_YUV420P10LE, 0x0A0B3359, 10},
    {-1, AV_PIX_FMT_YUV420P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV420P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV420P16LE, kNone, 16},
    {126, AV_PIX_FMT_YUVJ422P, F("I422"), 8},
    {-1, AV_PIX_FMT_YUV422P9LE, kNone, 9},
    {127, AV_PIX_FMT_YUV422P10LE, 0x0A0A3359, 10},
    {-1, AV_PIX_FMT_YUV422P12LE, kNone, 12},
    {-1, AV_PIX_FMT_YUV422P14LE, kNone, 14},
    {-1, AV_PIX_FMT_YUV422P16LE, kNone, 16},
    {128, -1, kNone, 0},
    {107, AV_PIX_FMT_YUVJ420P, F("J420"), 8},
    {126, AV_PIX_FMT_YUVJ422P, F("J422"), 8},
}};

// The first row whose key column equals `key` and whose answer column is not -1.
template <typename KeyOf, typename AnswerOf>
int64_t Lookup(int64_t key, KeyOf keyOf, AnswerOf answerOf) {
    // Without this, -1 would match the rows whose key column is empty: asking for the FFmpeg
    // format of code -1 would give YUV420P9LE, from the first such row.
    if (key == -1) {
        return -1;
    }
    // Several rows can share a key. UYVY422 stands in the rows of codes 0, 14, 32 and 96, and the
    // search gives 0, so a row inserted higher up can change existing answers.
    for (const PixelFormatRow& row : kPixelFormatTable) {
        if (keyOf(row) == key && answerOf(row) != -1) {
            return answerOf(row);
        }
    }
    return -1;
}

// The column readers widen to 64 bits, so one lookup serves signed codes and unsigned fourccs
// alike.
constexpr auto kCode = [](const PixelFormatRow& row) -> int64_t { return row.code; };
constexpr auto kAvFormat = [](const PixelFormatRow& row) -> int64_t { return row.avFormat; };
constexpr auto kFourcc = [](const PixelFormatRow& row) -> int64_t { return row.fourcc; };

// No row of the table carries this fourcc; the functions that take a fourcc must test for it
// before the lookup.
constexpr uint32_t kUncompressedRgb = 0;

// The sample-format codes that the shared records hand to FFmpeg must be FFmpeg's.
static_assert(AudioFormat{0, 0, 0, kSampleFormatS16}.ToAVSampleFormat() == AV_SAMPLE_FMT_S16);
static_assert(AudioFormat{0, 0, 0, kSampleFormatS32}.ToAVSampleFormat() == AV_SAMPLE_FMT_S32);
static_assert(AudioFormat{0, 0, 0, kSampleFormatFloat}.ToAVSampleFormat() == AV_SAMPLE_FMT_FLT);
static_assert(AudioFormat{0, 0, 0, kSampleFormatDouble}.ToAVSampleFormat() == AV_SAMPLE_FMT_DBL);
static_assert(AudioFormat{0, 0, 0, kSampleFormatS16Planar}.ToAVSampleFormat() == AV_SAMPLE_FMT_S16P);
static_assert(AudioFormat{0, 0, 0, kSampleFormatS32Planar}.ToAVSampleFormat() == AV_SAMPLE_FMT_S32P);
static_assert(AudioFormat{0, 0, 0, kSampleFormatFloatPlanar}.ToAVSampleFormat() == AV_SAMPLE_FMT_FLTP);
static_assert(AudioFormat{0, 0, 0, kSampleFormatDoublePlanar}.ToAVSampleFormat() == AV_SAMPLE_FMT_DBLP);

}  // namespace

// Code 11 has three rows and gives I420, the first. The result is signed: a caller that casts it
// to uint32_t sees 0xFFFFFFFF where there is no fourcc.
int32_t PixelFormatToFourcc(int32_t code) {
    return static_cast<int32_t>(Lookup(code, kCode, kFourcc));
}

// Code 29 gives YUV420P10LE, while a code such as 1024, whose row names no FFmpeg format, gives
// -1.
int32_t PixelFormatToAVPixelFormat(int32_t code) {
    return static_cast<int32_t>(Lookup(code, kCode, kAvFormat));
}

// The bit depth matters only for fourcc 0, where 32 gives BGRA's code 8, 24 gives BGR3's code 7
// and other depths give -1.
int32_t FourccToPixelFormat(uint32_t fourcc, int32_t bits) {
    if (fourcc == kUncompressedRgb) {
        return bits == 32 ? 8 : bits == 24 ? 7 : -1;
    }
    return static_cast<int32_t>(Lookup(fourcc, kFourcc, kCode));
}

int32_t FourccToAVPixelFormat(uint32_t fourcc, int32_t bits) {
    if (fourcc == kUncompressedRgb) {
        // 24 bits answers 2 (not BGR24's 3), as callers have always been given.
        return bits == 32 ? AV_PIX_FMT_BGRA : bits == 24 ? 2 : -1;
    }
    // A fourcc can have a code and still no FFmpeg format: YV12 gives -1 here, since none of its
    // rows names one, while FourccToPixelFormat answers 11.
    return static_cast<int32_t>(Lookup(fourcc, kFourcc, kAvFormat));
}

// The table gives the base code, and range or matrix adds a flag to it. Full range is tested
// first, so for a JPEG-range BT.709 picture the matrix is not looked at.
int32_t AVPixelFormatToPixelFormat(int32_t avPixelFormat, int32_t colorRange, int32_t colorMatrix) {
    const auto code = static_cast<int32_t>(Lookup(avPixelFormat, kAvFormat, kCode));
    if (code == -1) {
        return -1;
    }
    if (colorRange == AVCOL_RANGE_JPEG) {
        return code | kPixelFormatFullRangeFlag;
    }
    if (colorMatrix == AVCOL_SPC_BT709) {
        return code | kPixelFormatBt709Flag;
    }
    return code;
}

// The top-field mark counts only on an interlaced frame; a progressive frame that carries it is
// still progressive.
int32_t FieldOrderFromFlags(const AVFrame* frame) {
    if (!frame) {
        return kFieldOrderUnknown;
    }
#ifdef AV_FRAME_FLAG_INTERLACED
    // Where libavutil defines this macro, both facts are bits in the frame's flags; otherwise the
    // separate older fields are read.
    const bool interlaced = frame->flags & AV_FRAME_FLAG_INTERLACED;
    const bool topFirst = frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
    const bool interlaced = frame->interlaced_frame != 0;
    const bool topFirst = frame->top_field_first != 0;
#endif
    if (interlaced) {
        return topFirst ? kFieldOrderTopFirst : kFieldOrderBottomFirst;
    }
    return kFieldOrderProgressive;
}

}  // namespace Reelkit
