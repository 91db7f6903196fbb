#pragma once
// The ring of frame slots between a recorder's capture thread and its writer thread. The
// capture thread fills free slots, the writer thread empties filled ones, in order; the
// lock is held only to move the indices, never across a board or writer call, because a
// slot's bytes belong to one side at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CaptureFifo {
public:
    // Sound channels per slot: a recording carries at most this many mono streams.
    static constexpr int32_t kChannels = 16;

    // Sizes the slots; keeps the buffers when nothing changed. False when memory runs out,
    // and then nothing is recorded as prepared, so that the next call allocates again.
    bool Prepare(int32_t slotCount, int64_t videoFrameSize, int64_t capacity);
    // Empties the ring for a new recording.
    void Reset();

    // Capture side: the slot to fill next, -1 when none is free.
    int32_t FreeSlot();
    // Hands the slot just filled over to the writer side.
    void CommitFilled();

    // Writer side: the oldest filled slot, -1 when none.
    int32_t FilledSlot();
    // Gives the slot just written back to the capture side.
    void ReleaseWritten();

    // The capture has ended after `captured` frames: the writer writes that many and completes.
    void EndCapture(int64_t captured);
    // True once the writer has written every frame of an ended capture.
    bool IsWritingDone(int64_t written) const;

    uint8_t* Video(int32_t slot) { return m_video[slot].get(); }
    uint8_t* Audio(int32_t slot, int32_t channel) {
        return m_audio[slot].get() + static_cast<size_t>(channel) * m_capacity * 4;
    }
    int32_t& AudioBytes(int32_t slot, int32_t channel) {
        return m_audioBytes[static_cast<size_t>(slot) * kChannels + channel];
    }
    int32_t SlotCount() const { return m_slotCount; }
    int32_t Filled() const { return m_filled.load(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> m_video;
    std::vector<std::unique_ptr<uint8_t[]>> m_audio;
    std::vector<int32_t> m_audioBytes;  // slots x kChannels
    int64_t m_videoFrameSize = 0;
    int64_t m_capacity = 0;  // samples per channel and slot
    int32_t m_slotCount = 0;

    std::mutex m_lock;
    int32_t m_writeIndex = 0;
    int32_t m_readIndex = -1;
    std::atomic<int32_t> m_filled{0};
    std::atomic<int32_t> m_free{0};
    // Frames the writer writes before it completes the file, valid once the capture ended.
    std::atomic<int64_t> m_endMark{0};
    std::atomic<bool> m_captureEnded{false};
};
