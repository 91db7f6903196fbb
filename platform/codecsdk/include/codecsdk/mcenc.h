#pragma once
// The codec SDK's encoders as the library calls them: AVC (mc_enc_avc), MPEG-2 video (mc_enc_mp2v) and
// PCM/AES3 (mc_enc_pcm), with their settings records. Plain C calls over records of fixed sizes; the
// offsets named here are the ones callers set or read, every other byte is the SDK's own.
//
// An encoder writes its output into the bufstream given to its Init: the bytes of each coded unit (an
// access unit or a block of samples) with copybytes, then a kAuxSampleInfo record describing the unit.
// Before the first unit it sends kAuxEncoderRecord with the stream's description (EncoderRecord below).
#include <cstddef>
#include <cstdint>

#include "codecsdk/bufstream.h"

extern "C" {

// ---- common return codes and records ----
enum : int32_t {
    kEncOk = 0,
    kEncGeneralError = 1,
    kEncNotSupported = 2,
    kEncUnknownParameter = 3,
    kEncParameterAdjusted = 4,
    kEncFrameNotEncoded = 5,
    kEncOutOfMemory = 6,
};

// Media types of the stream records.
enum : int32_t {
    kMediaMpeg2Video = 3,
    kMediaAvcVideo = 10,
    kMediaPcm = 201,
    kMediaAes3_382 = 212,
    kMediaAes3_331 = 213,
};

// The data of kAuxEncoderRecord (kEncoderRecordSize bytes): what the muxer needs to label the stream.
struct EncoderRecord {
    int32_t mediaType;
    int32_t width;   // coded picture width (1440 for AVC-Intra 50 at 1080)
    int32_t height;  // frame height
    int32_t interlaced;
    int32_t topFieldFirst;
    int32_t chromaVertical;  // 1 for 4:2:2, 2 for 4:2:0
    int32_t bitDepth;
    int32_t avcIntraClass;  // 0, 50, 100 or 200
    int32_t profileIdc;     // H.264 profile_idc, or the MPEG-2 profile-and-level byte
    int32_t bitRate;
    int32_t gopSize;
    int32_t bFrames;
    int32_t closedGop;
    int32_t d10;  // MPEG-2 IMX/D10 intra
    int32_t aspectNum, aspectDen;
    int32_t sampleRate;
    int32_t channels;
    int32_t bitsPerSample;
    uint8_t reserved[kEncoderRecordSize - 19 * 4];
};
static_assert(sizeof(EncoderRecord) == kEncoderRecordSize);

// The data of kAuxSampleInfo (kSampleInfoSize bytes): one coded unit, sent after its bytes.
inline constexpr size_t kSampleInfoByteCountOffset = 16;  // uint32
inline constexpr size_t kSampleInfoFlagsOffset = 20;      // uint8, MXF index flags
inline constexpr size_t kSampleInfoDisplayOffset = 32;    // int64, display index of the picture
inline constexpr size_t kSampleInfoDecodeOffset = 40;     // int64, stored (decode) index

// The picture handed to the encoders: up to four planes, then the FourCC.
#pragma pack(push, 1)
struct EncoderPlane {
    uint8_t* data;
    int32_t stride;
    int32_t width;
    int32_t lines;
    int32_t reserved;
};
struct EncoderPicture {
    EncoderPlane planes[4];
    uint32_t fourcc;
    uint8_t reserved[20];
};
#pragma pack(pop)
static_assert(sizeof(EncoderPicture) == 120);

// ---- AVC ----
inline constexpr size_t kAvcSettingsSize = 8624;
inline constexpr size_t kAvcConfigAreaSize = 12528;
struct h264_v_settings {
    uint8_t bytes[kAvcSettingsSize];
};
// Offsets of the AVC settings record.
inline constexpr size_t kAvcProfileIdc = 0x00;     // int32
inline constexpr size_t kAvcLevelIdc = 0x04;       // int32
inline constexpr size_t kAvcInterlaced = 0x14;     // int32
inline constexpr size_t kAvcWidth = 0x18;          // int32
inline constexpr size_t kAvcHeight = 0x1C;         // int32
inline constexpr size_t kAvcFrameRate = 0x20;      // double
inline constexpr size_t kAvcVbvBuffer = 0x4C;      // int64, bits
inline constexpr size_t kAvcBitRate = 0x54;        // int64
inline constexpr size_t kAvcMaxBitRate = 0x5C;     // int64
inline constexpr size_t kAvcIntraClass = 0x100;    // int32: 0, 50, 100, 200
inline constexpr size_t kAvcGopSize = 0x104;       // int32
inline constexpr size_t kAvcBFrames = 0x108;       // int32
inline constexpr size_t kAvcChroma422 = 0x10C;     // int32
inline constexpr size_t kAvcBitDepth = 0x110;      // int32
inline constexpr size_t kAvcSpeed = 0x114;         // int32, performance level 0 (fastest) to 15
inline constexpr size_t kAvcCodedWidth = 0x118;    // int32, 0 = the frame width
inline constexpr size_t kAvcPreset = 0x720;        // int32
inline constexpr size_t kAvcAspectNum = 0xC7C;     // int32
inline constexpr size_t kAvcAspectDen = 0xC80;     // int32
inline constexpr size_t kAvcBottomFirst = 0x1144;  // int32

struct h264venc_tt;
int32_t h264OutVideoDefaultSettings(int32_t preset, int32_t width, int32_t height, double fps,
                                    int32_t interlaced, const mc_callbacks* callbacks,
                                    h264_v_settings* settings, int32_t reserved);
int32_t h264OutVideoPerformance(h264_v_settings* settings, int32_t mode, int32_t level, int32_t, int32_t);
int32_t h264OutVideoChkSettings(const mc_callbacks* callbacks, const h264_v_settings* settings,
                                int32_t options, int32_t reserved);
h264venc_tt* h264OutVideoNew(const mc_callbacks* callbacks, const h264_v_settings* settings, int32_t, int32_t,
                             int32_t, int32_t);
int32_t h264OutVideoInit(h264venc_tt* instance, bufstream* output, void* extras, int32_t reserved);
int32_t h264OutVideoPutFrameV(h264venc_tt* instance, const EncoderPicture* picture, void* extras);
int32_t h264OutVideoFlush(h264venc_tt* instance, int32_t reserved);
int32_t h264OutVideoDone(h264venc_tt* instance, int32_t abort);
void h264OutVideoFree(h264venc_tt* instance);

// ---- MPEG-2 video ----
inline constexpr size_t kMp2vSettingsSize = 873;
inline constexpr size_t kMp2vConfigAreaSize = 4972;
struct mpeg_v_settings {
    uint8_t bytes[kMp2vSettingsSize];
};
inline constexpr size_t kMp2vPreset = 0x000;          // int32
inline constexpr size_t kMp2vVideoType = 0x00C;       // int32
inline constexpr size_t kMp2vConstantRate = 0x01C;    // int32
inline constexpr size_t kMp2vAspectCode = 0x030;      // int32: 1 square, 2 4:3, 3 16:9
inline constexpr size_t kMp2vFrameRate = 0x038;       // double
inline constexpr size_t kMp2vBitRate = 0x040;         // double
inline constexpr size_t kMp2vMaxBitRate = 0x048;      // double
inline constexpr size_t kMp2vProfile = 0x068;         // int32: 0 4:2:2, 4 main
inline constexpr size_t kMp2vLevel = 0x06C;           // int32: 2 high, 4 high, 8 main
inline constexpr size_t kMp2vProgressive = 0x070;     // int32
inline constexpr size_t kMp2vXdcamType = 0x078;       // int32
inline constexpr size_t kMp2vGopSize = 0x080;         // int32
inline constexpr size_t kMp2vBFrames = 0x084;         // int32
inline constexpr size_t kMp2vIntraOnly = 0x088;       // int32 (D10)
inline constexpr size_t kMp2vChroma420 = 0x08C;       // int32
inline constexpr size_t kMp2vVbvBits = 0x090;         // int32
inline constexpr size_t kMp2vTopFirst = 0x1B8;        // int32
inline constexpr size_t kMp2vProgressiveSeq = 0x1FC;  // int32
inline constexpr size_t kMp2vRate = 0x331;            // double
inline constexpr size_t kMp2vMinRate = 0x339;         // double
inline constexpr size_t kMp2vWidth = 0x361;           // int32
inline constexpr size_t kMp2vHeight = 0x365;          // int32

// The frame description of mpegOutVideoPutFrameV.
#pragma pack(push, 1)
struct Mp2vFrame {
    uint8_t* data;
    int32_t stride;
    int32_t width;
    int32_t lines;
    uint32_t fourcc;
    void* extras;
    int64_t zero32;
    int64_t zero40;
    int32_t frameNumber;
    int32_t reserved;
};
#pragma pack(pop)
static_assert(offsetof(Mp2vFrame, fourcc) == 20 && offsetof(Mp2vFrame, frameNumber) == 48);

struct mpegvenc_tt;
// Non-zero on success.
int32_t mpegOutVideoDefaults(mpeg_v_settings* settings, int32_t preset, int32_t notNtsc, double fps);
int32_t mpegOutVideoPerformance(mpeg_v_settings* settings, int32_t mode, int32_t level, int32_t);
int32_t mpegOutVideoChkSettings(const mc_callbacks* callbacks, const mpeg_v_settings* settings, int32_t,
                                int32_t);
mpegvenc_tt* mpegOutVideoNew(const mc_callbacks* callbacks, const mpeg_v_settings* settings, int32_t, int32_t,
                             int32_t, int32_t);
int32_t mpegOutVideoInit(mpegvenc_tt* instance, bufstream* output, void* extras, int32_t reserved);
int32_t mpegOutVideoPutFrameV(mpegvenc_tt* instance, const Mp2vFrame* frame);
int32_t mpegOutVideoFlush(mpegvenc_tt* instance, int32_t reserved);
int32_t mpegOutVideoDone(mpegvenc_tt* instance, int32_t abort);
void mpegOutVideoFree(mpegvenc_tt* instance);

// ---- PCM / AES3 ----
inline constexpr size_t kPcmSettingsSize = 4096;
struct pcm_a_settings {
    uint8_t bytes[kPcmSettingsSize];
};
inline constexpr size_t kPcmType = 4;           // int32: 12 AES3 after SMPTE 382M, 11 after 331M
inline constexpr size_t kPcmQuantization = 16;  // int32: 2 = 24-bit, 0 = 16-bit
inline constexpr size_t kPcmChannels = 36;      // int16

enum : int32_t {
    kPcmSampleRateError = 0x100000,
    kPcmChannelsError = 0x100001,
    kPcmMuteFlagError = 0x100002,
    kPcmQuantizationError = 0x100003,
    kPcmEmphasisError = 0x100004,
};

struct pcmaenc_tt;
void pcmOutAudioDefaults(pcm_a_settings* settings, int32_t pcmType);
int32_t pcmOutAudioChkSettings(const mc_callbacks* callbacks, const pcm_a_settings* settings, int32_t,
                               int32_t sampleRate, int32_t, int32_t);
pcmaenc_tt* pcmOutAudioNew(const mc_callbacks* callbacks, const pcm_a_settings* settings, int32_t,
                           int32_t frameRateCode, int32_t sampleRate);
int32_t pcmOutAudioInit(pcmaenc_tt* instance, bufstream* output);
int32_t pcmOutAudioPutBytesEx(pcmaenc_tt* instance, const uint8_t* data, int32_t size, int32_t, int32_t);
int32_t pcmOutAudioDone(pcmaenc_tt* instance, int32_t abort);
void pcmOutAudioFree(pcmaenc_tt* instance);

}  // extern "C"

namespace codecsdk {
// Little-endian access to the fields of the settings records.
template <typename T>
T GetField(const void* record, size_t offset) {
    T value;
    __builtin_memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}
template <typename T>
void SetField(void* record, size_t offset, T value) {
    __builtin_memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}
}  // namespace codecsdk
