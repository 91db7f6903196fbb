#pragma once
// A reader of the loaded library opened on a file and prepared for UYVY pictures, as the tests
// that compare the pictures of two reads use it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ReaderTestSupport.h"

namespace readertest {

enum class Sound { None, FirstPairAsFloat };

// Opens a reader on the file and prepares its video, and with `sound` its first pair as interleaved
// 48 kHz float; null on failure (with the test failed).
inline IKRMovieReader* OpenAndPrepare(Library& library, const std::string& path, int32_t kind,
                                      Sound sound = Sound::None) {
    IKRMovieReader* reader = library.CreateReader();
    EXPECT_NE(reader, nullptr);
    if (!reader) {
        return nullptr;
    }
    kr::Error err;
    const bool opened = reader->Init(kr::MakeView(path), OpenParams(kind), err);
    EXPECT_TRUE(opened) << kr::ToString(err.GetFullText());
    const MovieInfo info = reader->GetInfo(err);
    PrepareParams params{};
    params.fieldOrder = info.video.fieldOrder;
    if (sound == Sound::FirstPairAsFloat) {
        params.audioSampleRate = 48000;
        params.audioSampleFormat = 4;  // float, interleaved
        params.audioEntryCount = 1;
        params.audioEntries[0] = {2, 0, 0};
    }
    PreferOnlyUyvy(params);
    const bool prepared = opened && reader->Prepare(params, err);
    EXPECT_TRUE(prepared) << kr::ToString(err.GetFullText());
    if (!prepared) {
        reader->Release();
        return nullptr;
    }
    return reader;
}

// The bytes of a delivered picture's first plane.
inline std::string PictureBytes(const VideoFrame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.planes[0]),
                       static_cast<size_t>(frame.strides[0]) * static_cast<size_t>(frame.format.height));
}

}  // namespace readertest
