#pragma once
// The codec SDK's settings parsers (mc_config_avc, mc_config_mp2v): settings written as text, one
// "key = value" a line, into the encoders' settings records. Keys are the names of the record fields below;
// "#" starts a comment. The format is described for users in docs/encoder-settings-files.md.
//
// A parser gives 0 when every line was applied; otherwise non-zero, the record changed only by the lines
// before the failing one, and the reason ("line N: ...") in the caller's buffer when it gives one.
#include <cstdint>

#include "codecsdk/mcenc.h"

extern "C" {

inline constexpr uint32_t kConfigAvcTextParser = 0x2004;
inline constexpr uint32_t kConfigMp2vFileParser = 0x2001;

// mc_config_avc function 0x2004: the text of a settings file into the AVC settings record.
using McAvcSettingsTextParser = int32_t (*)(const mc_callbacks* callbacks, h264_v_settings* settings,
                                            const char* text, int32_t length, char* reason,
                                            int32_t reasonSize);
// mc_config_mp2v function 0x2001: a settings file, read by the parser, into the MPEG-2 settings record.
using McMp2vSettingsFileParser = int32_t (*)(mpeg_v_settings* settings, const char* path, char* reason,
                                             int32_t reasonSize);

// Ordinal 1 of each library: the function of an id, null for an id it does not have.
void* mc_config_avc_get_function(uint32_t id);
void* mc_config_mp2v_get_function(uint32_t id);

}  // extern "C"
