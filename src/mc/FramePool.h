#pragma once
// A set of FFmpeg buffer pools, one per plane, sized for one picture geometry: frames
// get their planes from it and give them back when their last reference goes.

#include <cstdint>

struct AVFrame;
struct AVBufferPool;

namespace Reelkit {

struct FramePool {
    FramePool() = default;
    ~FramePool() { uninit(); }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Makes the pools fit the frame's width, height and format; 0 or an FFmpeg error.
    int32_t update(const AVFrame* frame, int32_t alignment);
    // Gives the frame pooled planes; 0 or an FFmpeg error (the frame is then unreferenced).
    int32_t get_buffer(AVFrame* frame, int32_t alignment);
    void uninit();
    int32_t query(int32_t* outWidth, int32_t* outHeight, int32_t* outFormat, int32_t* outAlignment) const;

    int32_t flag = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    int32_t alignment = 0;
    int32_t linesizes[4] = {};
    AVBufferPool* pools[4] = {};
};

}  // namespace Reelkit
