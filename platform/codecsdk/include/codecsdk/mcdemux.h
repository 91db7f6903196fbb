#pragma once
// The codec SDK's MXF demultiplexer (mc_demux_mxf) as the library calls it, over platform/mxf.
//
// One instance opens one file, by name or through the caller's external file I/O (then it reads only
// through those callbacks and never past the size they announce, which the caller raises as a recording
// grows). Parsers are sets of attached streams with a read cursor of their own: each push reads the next
// edit unit at the parser's cursor and hands each attached sink its element with a DMUX_CHUNK_INFO record.
// Positions come from the file's index table, from the recording's index file beside it
// (codecsdk/IndexFile.h) where the index table does not reach yet, and otherwise from the content
// packages themselves. With INDEX_MODE_WRITE_IDX the instance writes that index file as it parses.
#include <cstddef>
#include <cstdint>

#include "codecsdk/bufstream.h"
#include "codecsdk/mcrecords.h"

extern "C" {

// ---- Settings record (160 bytes, packed, little-endian) ----
inline constexpr size_t kDemuxSettingsSize = 160;
struct mxf_dmux_settings {
    uint8_t bytes[kDemuxSettingsSize];
};
inline constexpr size_t kDemuxSettingsVersion = 0;  // int32 1000
inline constexpr size_t kDemuxUseExternalIo = 32;   // int32: 1 reads through the external I/O record
inline constexpr size_t kDemuxExternalIo = 94;      // pointer to mxf_dmux_external_io
inline constexpr size_t kDemuxPreviewRange =
    108;  // uint16: 0 (with a version set) takes a file without footer as finished
inline constexpr size_t kDemuxIndexMode = 111;  // uint8, below

inline constexpr uint8_t INDEX_MODE_DEFAULT = 0;
inline constexpr uint8_t INDEX_MODE_WRITE_IDX = 1;     // writes "<file>.idx" while parsing
inline constexpr uint8_t INDEX_MODE_EXT_IDX_ONLY = 2;  // relies on an existing "<file>.idx"

// ---- External file I/O (the caller's callbacks; `context` is handed back to each) ----
#pragma pack(push, 1)
struct mxf_dmux_external_io {
    int32_t (*open)(void* context, const char* name, void** handle);
    int32_t (*open_wide)(void* context, const wchar_t* name, void** handle);
    int32_t (*seek)(void* context, void* handle, int64_t offset);  // from the start
    int32_t (*read)(void* context, void* handle, uint8_t* buffer, int32_t count);
    void (*close)(void* context, void** handle);
    int64_t file_size;  // the readable size
    void* context;
};

// ---- File information (121 bytes) ----
struct mxf_dmux_file_info {
    int32_t stream_count;
    uint8_t reserved4[4];
    int64_t duration;   // edit units
    int32_t file_type;  // 10: generic MXF
    int64_t file_size;  // the readable size
    uint8_t reserved28[16];
    uint8_t growing;
    uint8_t end_flag;
    uint8_t reserved46[3];
    uint8_t operational_pattern;  // 1 OP-Atom, 2..10 OP1a..OP3c
    uint8_t reserved50[71];
};

// ---- Stream format (153 bytes) and the descriptors it points to ----
struct mxf_dmux_video_descriptor {
    uint8_t reserved0[16];
    int32_t width;  // stored width; a field's height for field-based layouts
    int32_t height;
    int32_t aspect_num;
    int32_t aspect_den;
    uint8_t reserved32[4];
    uint32_t flags;  // kVideoFlag*
};
struct mxf_dmux_audio_descriptor {
    uint8_t reserved0[2];
    uint16_t channels;
    int32_t samples_per_sec;
    uint8_t reserved8[4];
    int32_t bits_per_sample;
    uint8_t reserved16[4];
    uint16_t channel_words[4];
    uint32_t flags;  // bit 0: floating-point samples
};
struct mxf_dmux_picture_descriptor {
    uint8_t reserved0[2];
    int32_t stored_width;
    int32_t stored_height;  // a field's lines for field-based layouts
    uint8_t reserved10[4];
    int32_t sampled_width;
    int32_t sampled_height;
    uint8_t reserved22[8];
    int32_t display_height;  // a field's lines for field-based layouts
    int32_t display_width;
    int32_t display_x_offset;
    int32_t display_y_offset;  // lines of the frame above the shown picture
};
struct mxf_dmux_stream_format {
    uint8_t reserved0[8];
    int32_t stream_type;  // kStreamType*
    void* descriptor;     // mxf_dmux_video_descriptor or mxf_dmux_audio_descriptor
    uint8_t reserved20[48];
    uint8_t frame_layout;  // 0 full frame, 1 separate fields, 2 single field, 3 mixed fields, 4 segmented
    int32_t picture_coding;
    int64_t duration;  // edit units
    uint8_t reserved81[16];
    int32_t has_picture_descriptor;
    mxf_dmux_picture_descriptor* picture_descriptor;
    uint8_t reserved109;
    uint8_t frame_rate_code;
    uint8_t reserved111[8];
    int64_t sample_count;
    uint8_t field_dominance;  // 1: the first field is the top field
    uint8_t reserved128[4];
    int64_t positionable_duration;  // edit units that can be positioned now
    uint8_t reserved140[13];
};

// ---- Positioning record (96 bytes) ----
struct mxf_dmux_position {
    int64_t request;  // in: frame (video) or 27 MHz ticks (audio); out: start_pos
    int64_t zero;
    int32_t kind;        // kPositionVideo or kPositionAudio
    int64_t ref_time;    // out: 27 MHz ticks of the reference unit
    int64_t ref_offset;  // out: file offset of the reference unit's content package
    int64_t ref_frame;   // out: the reference frame
    uint8_t reserved44;
    uint8_t precharge;  // 1: only asks where decoding must start; the parser does not move
    uint8_t reserved46[50];
};
#pragma pack(pop)

static_assert(sizeof(mxf_dmux_external_io) == 56 && offsetof(mxf_dmux_external_io, file_size) == 40 &&
              offsetof(mxf_dmux_external_io, context) == 48);
static_assert(sizeof(mxf_dmux_file_info) == 121 && offsetof(mxf_dmux_file_info, file_size) == 20 &&
              offsetof(mxf_dmux_file_info, growing) == 44 &&
              offsetof(mxf_dmux_file_info, operational_pattern) == 49);
static_assert(offsetof(mxf_dmux_video_descriptor, width) == 16 &&
              offsetof(mxf_dmux_video_descriptor, aspect_num) == 24 &&
              offsetof(mxf_dmux_video_descriptor, flags) == 36);
static_assert(offsetof(mxf_dmux_audio_descriptor, channels) == 2 &&
              offsetof(mxf_dmux_audio_descriptor, samples_per_sec) == 4 &&
              offsetof(mxf_dmux_audio_descriptor, bits_per_sample) == 12 &&
              offsetof(mxf_dmux_audio_descriptor, channel_words) == 20 &&
              offsetof(mxf_dmux_audio_descriptor, flags) == 28);
static_assert(offsetof(mxf_dmux_picture_descriptor, stored_width) == 2 &&
              offsetof(mxf_dmux_picture_descriptor, stored_height) == 6 &&
              offsetof(mxf_dmux_picture_descriptor, sampled_width) == 14 &&
              offsetof(mxf_dmux_picture_descriptor, display_height) == 30 &&
              offsetof(mxf_dmux_picture_descriptor, display_width) == 34 &&
              offsetof(mxf_dmux_picture_descriptor, display_x_offset) == 38 &&
              offsetof(mxf_dmux_picture_descriptor, display_y_offset) == 42);
static_assert(sizeof(mxf_dmux_stream_format) == 153 && offsetof(mxf_dmux_stream_format, stream_type) == 8 &&
              offsetof(mxf_dmux_stream_format, descriptor) == 12 &&
              offsetof(mxf_dmux_stream_format, frame_layout) == 68 &&
              offsetof(mxf_dmux_stream_format, picture_coding) == 69 &&
              offsetof(mxf_dmux_stream_format, duration) == 73 &&
              offsetof(mxf_dmux_stream_format, has_picture_descriptor) == 97 &&
              offsetof(mxf_dmux_stream_format, picture_descriptor) == 101 &&
              offsetof(mxf_dmux_stream_format, frame_rate_code) == 110 &&
              offsetof(mxf_dmux_stream_format, sample_count) == 119 &&
              offsetof(mxf_dmux_stream_format, field_dominance) == 127 &&
              offsetof(mxf_dmux_stream_format, positionable_duration) == 132);
static_assert(sizeof(mxf_dmux_position) == 96 && offsetof(mxf_dmux_position, kind) == 16 &&
              offsetof(mxf_dmux_position, ref_time) == 20 && offsetof(mxf_dmux_position, ref_offset) == 28 &&
              offsetof(mxf_dmux_position, ref_frame) == 36 && offsetof(mxf_dmux_position, precharge) == 45);

inline constexpr uint32_t kVideoFlagInterlaced = 0x1;
inline constexpr uint32_t kVideoFlagProgressive = 0x2;
inline constexpr uint32_t kVideoFlagPulldown = 0x4;
inline constexpr uint32_t kVideoFlagTopFieldFirst = 0x10;
inline constexpr uint32_t kVideoFlagBottomFieldFirst = 0x20;

inline constexpr int32_t kStreamTypeVideo = 2;  // a picture coding this demuxer does not name
inline constexpr int32_t kStreamTypeMpeg2 = 3;
inline constexpr int32_t kStreamTypeAvc = 10;
inline constexpr int32_t kStreamTypeDv = 20;
inline constexpr int32_t kStreamTypeJpeg2000 = 25;
inline constexpr int32_t kStreamTypeVc3 = 30;
inline constexpr int32_t kStreamTypePcm = 201;
inline constexpr int32_t kStreamTypeAes331 = 213;  // D10's AES3 sound, delivered as PCM
inline constexpr int32_t kStreamTypeData = 300;

inline constexpr int32_t kPositionVideo = 0x701;
inline constexpr int32_t kPositionAudio = 0x702;

// Results besides 0 (success).
enum : int32_t {
    kDemuxError = -1,
    kDemuxOpenFailed = 1,       // the file cannot be opened or is not a readable MXF file
    kDemuxIndexFileRefused = 2  // INDEX_MODE_EXT_IDX_ONLY: the index file is missing, damaged or foreign
};

struct mxfdmux_tt;

mxfdmux_tt* mxfDemuxNew(const mc_callbacks* callbacks, int32_t reserved, const mxf_dmux_settings* settings);
void mxfDemuxFree(mxfdmux_tt* demux);
int32_t mxfDemuxOpen(mxfdmux_tt* demux, int32_t reserved, const wchar_t* path);
int32_t mxfDemuxClose(mxfdmux_tt* demux);
int32_t mxfDemuxGetFileInfo(mxfdmux_tt* demux, mxf_dmux_file_info* info);
// The descriptors stay valid until the next call for the stream or the instance is closed.
int32_t mxfDemuxGetStreamFormat(mxfdmux_tt* demux, mxf_dmux_stream_format* format, int32_t stream);
int32_t mxfDemuxGetStartTimecode(mxfdmux_tt* demux, TimecodeInfo* timecode);
// A parser id above 0, or kDemuxError.
int32_t mxfDemuxNewParser(mxfdmux_tt* demux, const uint8_t* parser_settings);
int32_t mxfDemuxFreeParser(mxfdmux_tt* demux, int32_t parser);
int32_t mxfDemuxAddStream(mxfdmux_tt* demux, int32_t parser, const StreamAttachRecord* record);
int32_t mxfDemuxRemoveStream(mxfdmux_tt* demux, int32_t parser, const StreamAttachRecord* record);
int32_t mxfDemuxSetReadableSize(mxfdmux_tt* demux, int32_t parser, int64_t bytes);
// Elements delivered (above 0), 0 when the next edit unit is not (yet) there, kDemuxError on damage.
int32_t mxfDemuxPush(mxfdmux_tt* demux, int32_t parser);
int32_t mxfDemuxSeek(mxfdmux_tt* demux, int32_t parser, int64_t file_position);
int32_t mxfDemuxSetPositions(mxfdmux_tt* demux, int32_t parser, mxf_dmux_position* position);
// The caller knows that the writer of a file without footer has stopped: the file is taken as it stands,
// as an open with preview range 0 takes it (its last content package that ends with the file is whole).
// This build's own call, beside the SDK's.
int32_t mxfDemuxTakeAsFinished(mxfdmux_tt* demux);

}  // extern "C"
