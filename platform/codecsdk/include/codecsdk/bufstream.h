#pragma once
// The codec SDK's stream-callback record, its callback record and the auxinfo ids that
// travel through streams. Plain C records: SDK objects and the library exchange them
// by pointer, so their layouts are fixed and checked below.

#include <cstddef>
#include <cstdint>

struct bufstream;

using bufstream_usable_bytes_fn = uint32_t (*)(bufstream* bs);
using bufstream_request_fn = uint8_t* (*)(bufstream* bs, uint32_t count);
using bufstream_confirm_fn = uint32_t (*)(bufstream* bs, uint32_t count);
using bufstream_copybytes_fn = uint32_t (*)(bufstream* bs, uint8_t* bytes, uint32_t count);
using bufstream_chunksize_fn = uint32_t (*)(bufstream* bs);
using bufstream_auxinfo_fn = uint32_t (*)(bufstream* bs, uint32_t offs, uint32_t infoId, void* data,
                                          uint32_t size);
using bufstream_split_fn = uint32_t (*)(bufstream* bs);
using bufstream_done_fn = void (*)(bufstream* bs, int32_t abort);
using bufstream_free_fn = void (*)(bufstream* bs);

// Every callback takes the record itself first. `split` and `free` may be null: a caller
// tests them before calling. `auxinfo` answers 0 when it handled or ignored the id and
// kBufstreamFailure when it failed.
struct bufstream {
    bufstream_usable_bytes_fn usable_bytes;
    bufstream_request_fn request;
    bufstream_confirm_fn confirm;
    bufstream_copybytes_fn copybytes;
    bufstream_chunksize_fn chunksize;
    bufstream_auxinfo_fn auxinfo;
    bufstream_split_fn split;
    bufstream_done_fn done;
    bufstream_free_fn free;
    // The owner's word: a consumer that installs its own callbacks keeps its object here.
    void* context;
    // The implementation's private block.
    void* priv;
    void* reserved88;
    uint32_t flags;
    uint32_t reserved100;
    void* reserved104;
};
static_assert(sizeof(bufstream) == 112);
static_assert(offsetof(bufstream, usable_bytes) == 0);
static_assert(offsetof(bufstream, request) == 8);
static_assert(offsetof(bufstream, confirm) == 16);
static_assert(offsetof(bufstream, copybytes) == 24);
static_assert(offsetof(bufstream, chunksize) == 32);
static_assert(offsetof(bufstream, auxinfo) == 40);
static_assert(offsetof(bufstream, split) == 48);
static_assert(offsetof(bufstream, done) == 56);
static_assert(offsetof(bufstream, free) == 64);
static_assert(offsetof(bufstream, context) == 72);
static_assert(offsetof(bufstream, priv) == 80);
static_assert(offsetof(bufstream, flags) == 96);

// The failure answer of `auxinfo` and `split`.
inline constexpr uint32_t kBufstreamFailure = 0xFFFFFFFFu;

// Auxinfo ids. Offsets and sizes are those the sender passes.
// File streams and the append stream.
inline constexpr uint32_t kAuxGetPosition = 0xF0010;          // int64 out, size 8
inline constexpr uint32_t kAuxGetHighestPosition = 0xF00008;  // int64 out, size 8
inline constexpr uint32_t kAuxSeek = 0xF00010;                // int64 in, size 8; offs = origin 0/1/2
inline constexpr uint32_t kAuxWriteAt = 0xC0011;              // BufstreamWriteAt, size 20
inline constexpr uint32_t kAuxSwitchToWrite = 0xF00020;       // file stream: write at the position
inline constexpr uint32_t kAuxSwitchToRead = 0xF00040;        // file stream: read at the position
inline constexpr uint32_t kAuxFlush = 0xF0020;                // append stream: fflush
inline constexpr uint32_t kAuxSplit = 0xF0040;                // append stream: next numbered file
inline constexpr uint32_t kAuxGetFileName = 0xF00002;         // wide text out, size in bytes
// DVD-Video navigation collected by the append stream.
inline constexpr uint32_t kAuxNavStart = 0xF1000;
inline constexpr uint32_t kAuxNavVobu = 0xF2000;     // int32 start sector, duration, flags
inline constexpr uint32_t kAuxNavEndTime = 0xF4000;  // int32 90 kHz
inline constexpr uint32_t kAuxNavSkipPatching = 0xF8000;
inline constexpr uint32_t kAuxNavHighlight = 0xE0020;
inline constexpr uint32_t kAuxNavCellStart = 0xE0080;
inline constexpr uint32_t kAuxNavAddAudioSync = 0xE0101;
inline constexpr uint32_t kAuxNavAudioSyncValue = 0xE0102;  // int32 table, int32 value
inline constexpr uint32_t kAuxNavAddSubpictureSync = 0xE0201;
inline constexpr uint32_t kAuxNavSubpictureSyncValue = 0xE0202;  // int32 table, int32 value
inline constexpr uint32_t kAuxNavAudioSyncLimit = 0xE0203;       // offs = sector
// Encoders, muxer and demuxer.
inline constexpr uint32_t kAuxEncoderRecord = 0xF000001;             // 152 bytes from an encoder
inline constexpr uint32_t kAuxStreamRecord = 0xF0000000;             // 64 bytes
inline constexpr uint32_t kAuxEndOfInput = 0xF0080;                  // size 0
inline constexpr uint32_t kAuxPictureTaken = 0xF0081;                // size 0: a video encoder took a picture
inline constexpr uint32_t kAuxChunkInfo = 0xD1000;                   // DMUX_CHUNK_INFO, 82 bytes
inline constexpr uint32_t kAuxTimecodeInfo = 0xF000005;              // 64 bytes
inline constexpr uint32_t kAuxSampleInfo = 0xF001000;                // 72 bytes
inline constexpr uint32_t kAuxOverrideNativeColorimetry = 0x300009;  // 152 bytes

inline constexpr uint32_t kEncoderRecordSize = 152;
inline constexpr uint32_t kChunkInfoSize = 82;
inline constexpr uint32_t kTimecodeInfoSize = 64;
inline constexpr uint32_t kSampleInfoSize = 72;

// Byte offsets inside a DMUX_CHUNK_INFO record (packed, little-endian).
inline constexpr size_t kChunkInfoLengthOffset = 8;    // uint32
inline constexpr size_t kChunkInfoFlagsOffset = 12;    // uint32
inline constexpr size_t kChunkInfoPackPosOffset = 16;  // int64
inline constexpr size_t kChunkInfoFilePosOffset = 24;  // int64
inline constexpr size_t kChunkInfoPtsOffset = 32;      // int64, 27 MHz
inline constexpr size_t kChunkInfoEofOffset = 73;      // uint8

// The PTS of a sound element at edit unit `unit`: the time of its first sample, where the units' sample
// cadence puts it (1602, 1601, 1602, 1601, 1602 samples a unit at 30000/1001 and 48 kHz), raised to the
// next 100-ns unit and then to the next tick. A reader that truncates the PTS to 100 ns and that to
// samples so finds exactly that sample; the unit's own start time would name the sample before it
// whenever the cadence rounded up.
inline int64_t SoundChunkPts(int64_t unit, int64_t rate_num, int64_t rate_den, int64_t sample_rate) {
    if (unit <= 0 || rate_num <= 0 || rate_den <= 0 || sample_rate <= 0) {
        return 0;
    }
    __extension__ typedef __int128 Wide;
    const Wide sample = (Wide{unit} * sample_rate * rate_den * 2 + rate_num) / (Wide{rate_num} * 2);
    const Wide hns = (sample * 10'000'000 + sample_rate - 1) / sample_rate;
    return static_cast<int64_t>((hns * 27 + 9) / 10);
}

// The data of kAuxWriteAt: the sender passes size 20, the three fields packed.
inline constexpr uint32_t kWriteAtSize = 20;
inline constexpr size_t kWriteAtPositionOffset = 0;  // int64
inline constexpr size_t kWriteAtBytesOffset = 8;     // pointer
inline constexpr size_t kWriteAtCountOffset = 16;    // uint32

// The demuxer's record for attaching a sink stream to a parser.
#pragma pack(push, 1)
struct StreamAttachRecord {
    int32_t streamIndex;
    bufstream* sink;
    uint8_t reserved[64];
};
#pragma pack(pop)
static_assert(sizeof(StreamAttachRecord) == 76);

// The callback record handed to every SDK create call: memory and messages. The
// callbacks receive `context` first and may ignore it.
struct mc_callbacks {
    void* context;
    void* (*allocate)(void* context, size_t size);
    void (*release)(void* context, void* block);
    void* (*reallocate)(void* context, void* block, size_t size);
    void* unused_a;
    void* unused_b;
    void (*message1)(void* context, const char* format, ...);
    void (*message2)(void* context, int32_t number, const char* format, ...);
    void (*message3)(void* context, const char* format, ...);
    void (*message4)(void* context, const char* format, ...);
    void (*message5)(void* context, const char* format, ...);
    void* unused[17];
};
static_assert(sizeof(mc_callbacks) == 224);
static_assert(offsetof(mc_callbacks, allocate) == 8);
static_assert(offsetof(mc_callbacks, release) == 16);
static_assert(offsetof(mc_callbacks, reallocate) == 24);
static_assert(offsetof(mc_callbacks, message1) == 48);
static_assert(offsetof(mc_callbacks, message2) == 56);
static_assert(offsetof(mc_callbacks, message3) == 64);
static_assert(offsetof(mc_callbacks, message4) == 72);
static_assert(offsetof(mc_callbacks, message5) == 80);
static_assert(offsetof(mc_callbacks, unused) == 88);
