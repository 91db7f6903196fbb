#pragma once
// The codec SDK's MXF multiplexer (mc_mux_mxf) as the library calls it: OP1a, frame-wrapped, readable
// while it is written, with the recording's index file (codecsdk/IndexFile.h) appended on request.
//
// Inputs are the reading faces of the encoders' FIFOs. The multiplexer installs its own auxinfo callback
// and context on each: the encoders' records (mcenc.h) arrive there, and every kAuxSampleInfo pulls the
// unit's bytes out of the FIFO. Content packages are written as soon as every input has its share.
#include <cstddef>
#include <cstdint>

#include "codecsdk/bufstream.h"

extern "C" {

inline constexpr size_t kMxfSettingsSize = 126;
struct mxf_m_settings {
    uint8_t bytes[kMxfSettingsSize];
};
// Offsets of the MXF settings record (packed, little-endian).
inline constexpr size_t kMxfVersion = 0x00;           // int32
inline constexpr size_t kMxfProfile = 0x04;           // int32, the profile of the defaults
inline constexpr size_t kMxfFrameRateCode = 0x1C;     // int32
inline constexpr size_t kMxfIdentification = 0x20;    // pointer to MxfIdentificationRecord
inline constexpr size_t kMxfIndexMode = 0x28;         // int32, 2: VBE index in the body partitions
inline constexpr size_t kMxfMetadataRepeat = 0x30;    // int32
inline constexpr size_t kMxfFlags = 0x50;             // int32
inline constexpr size_t kMxfStartTimecode = 0x54;     // int32, frames
inline constexpr size_t kMxfHeaderReserveKiB = 0x58;  // int32, room kept for the final header
inline constexpr size_t kMxfMaxPartition = 0x79;      // int32, unaligned: edit units per body partition
inline constexpr uint32_t kMxfFlagFrameWrapped = 0x100;
inline constexpr uint32_t kMxfFlagIdentification = 0x10000;

// The product that writes the file, handed over by pointer in the settings (copied by mxfMuxNew).
#pragma pack(push, 1)
struct MxfIdentificationRecord {
    int32_t size;  // 100
    char company[32];
    char product[32];
    char version[16];
    uint32_t productUid[4];
};
#pragma pack(pop)
static_assert(sizeof(MxfIdentificationRecord) == 100);

inline constexpr size_t kMxfInputSettingsSize = 98;

enum : int32_t {
    kMuxOk = 0,
    kMuxGeneralError = 1,
    kMuxNotSupported = 2,
    kMuxUnknownParameter = 3,
    kMuxParameterAdjusted = 4,
    kMuxOutOfMemory = 5,
};

struct mxfmux_tt;
void mxfMuxDefaults(mxf_m_settings* settings, int32_t profile);
int32_t mxfMuxChkSettings(const mc_callbacks* callbacks, const mxf_m_settings* settings, int32_t, int32_t);
mxfmux_tt* mxfMuxNew(const mc_callbacks* callbacks, int32_t, const mxf_m_settings* settings);
int32_t mxfMuxAddInputStream(mxfmux_tt* mux, const uint8_t* inputSettings, bufstream* input);
int32_t mxfMuxAddOutputStream(mxfmux_tt* mux, int32_t, bufstream* output);
// Starts a new body partition at the next key frame and appends what is written since the last call to
// the index file.
int32_t mxfMuxWriteIndex(mxfmux_tt* mux, bufstream* index);
// Coded pictures held until every input has its share of their content packages. Pictures wait for sound
// a second at most: then their packages are written with silence for the samples not yet come, and those
// samples, when they come, are dropped, so that the sound after them keeps its place. Sound that comes
// back as fast as the pictures without making up what it missed goes on at its place instead.
int64_t mxfMuxWaitingPictures(const mxfmux_tt* mux);
// Bytes of sound held for content packages not yet written, over all inputs. Sound waits for pictures
// that stopped a second at most beyond its place against the pictures given (kAuxPictureTaken).
int64_t mxfMuxHeldSoundBytes(const mxfmux_tt* mux);
// Writes what the inputs still hold, the footer and the final header; non-zero when the file is not
// whole.
int32_t mxfMuxDone(mxfmux_tt* mux, int32_t abort);
void mxfMuxFree(mxfmux_tt* mux);

}  // extern "C"
