#pragma once
// The codec SDK's AVC and MPEG-2 video decoders. A decoder is a `bufstream`: coded
// frames go in through copybytes (one coded frame per call; null and 0 end the input),
// requests and queries through auxinfo (the records of mcrecords.h), and done(0) then
// free drop it.

#include <cstdint>

#include "codecsdk/bufstream.h"
#include "codecsdk/mcrecords.h"

using mc_dec_create_fn = bufstream* (*)(mc_callbacks* callbacks, int32_t flags, int32_t reserved);

// Ordinal 1.
bufstream* mc_dec_avc(mc_callbacks* callbacks, int32_t flags, int32_t reserved);
// Ordinal 10; flags 0x10 or 0.
bufstream* mc_dec_mp2v(mc_callbacks* callbacks, int32_t flags, int32_t reserved);

// Replaces the decoders the two creators make (null restores the SDK's own), so that
// a test can drive its callers with a scripted decoder. Not for use while decoders are
// being created on another thread.
void mc_dec_set_creators(mc_dec_create_fn avc, mc_dec_create_fn mp2v);
