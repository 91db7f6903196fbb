/*
 * Runs the ring on two wrapping indices and a pair of counts, filled and free. Prepare sizes the
 * buffers and Reset then frees the slots, so both come before the first FreeSlot; after that
 * CommitFilled and ReleaseWritten move one slot at a time between the counts, under the lock.
 */
#include "board/CaptureFifo.h"

#include <new>

bool CaptureFifo::Prepare(int32_t slotCount, int64_t videoFrameSize, int64_t capacity) {
    if (slotCount == m_slotCount && videoFrameSize == m_videoFrameSize && capacity == m_capacity) {
        return true;
    }
    m_video.clear();
    m_audio.clear();
    m_slotCount = 0;
    m_videoFrameSize = 0;
    m_capacity = 0;
    if (slotCount <= 0 || videoFrameSize <= 0 || capacity <= 0) {
        return false;
    }
    try {
        m_audioBytes.assign(static_cast<size_t>(slotCount) * kChannels, 0);
        m_video.reserve(slotCount);
        m_audio.reserve(slotCount);
        for (int32_t slot = 0; slot < slotCount; ++slot) {
            m_video.emplace_back(new uint8_t[videoFrameSize]());
            // One block holds a slot's channels one after another at four bytes a sample, so
            // channel 2 starts at 2 * capacity * 4.
            m_audio.emplace_back(new uint8_t[capacity * kChannels * 4]());
        }
    } catch (const std::bad_alloc&) {
        m_video.clear();
        m_audio.clear();
        return false;
    }
    m_slotCount = slotCount;
    m_videoFrameSize = videoFrameSize;
    m_capacity = capacity;
    return true;
}

void CaptureFifo::Reset() {
    std::lock_guard lock(m_lock);
    m_writeIndex = 0;
    m_readIndex = -1;
    m_filled = 0;
    m_free = m_slotCount;
    m_endMark = 0;
    m_captureEnded = false;
}

int32_t CaptureFifo::FreeSlot() {
    // The look without the lock spares taking it while the ring is full; the count is read again
    // under it.
    if (m_free.load() <= 0) {
        return -1;
    }
    std::lock_guard lock(m_lock);
    return m_free.load() > 0 ? m_writeIndex : -1;
}

void CaptureFifo::CommitFilled() {
    std::lock_guard lock(m_lock);
    if (m_free.load() <= 0) {
        return;
    }
    // Coming from empty, the read index is set to the slot just filled, since Reset leaves it at
    // -1.
    if (m_filled.load() == 0) {
        m_readIndex = m_writeIndex;
    }
    ++m_filled;
    --m_free;
    m_writeIndex = (m_writeIndex + 1) % m_slotCount;
}

int32_t CaptureFifo::FilledSlot() {
    if (m_filled.load() <= 0) {
        return -1;
    }
    std::lock_guard lock(m_lock);
    return m_filled.load() > 0 ? m_readIndex : -1;
}

void CaptureFifo::ReleaseWritten() {
    std::lock_guard lock(m_lock);
    if (m_filled.load() <= 0) {
        return;
    }
    ++m_free;
    --m_filled;
    m_readIndex = (m_readIndex + 1) % m_slotCount;
}

void CaptureFifo::EndCapture(int64_t captured) {
    m_endMark = captured;
    // Stored after the mark, because IsWritingDone tests this flag first and then relies on the
    // mark.
    m_captureEnded = true;
}

bool CaptureFifo::IsWritingDone(int64_t written) const {
    return m_captureEnded.load() && written >= m_endMark.load();
}
