// The capture FIFO as its two threads use it: slots in order around the ring, a full ring
// refusing the capture side, an empty one the writer side, and the end of a capture.

#include <gtest/gtest.h>

#include "board/CaptureFifo.h"

namespace {

TEST(CaptureFifo, SlotsGoRoundTheRingInOrder) {
    CaptureFifo fifo;
    ASSERT_TRUE(fifo.Prepare(3, 16, 4));
    fifo.Reset();
    EXPECT_EQ(fifo.FilledSlot(), -1);
    std::vector<int32_t> written;
    for (int frame = 0; frame < 7; ++frame) {
        const int32_t slot = fifo.FreeSlot();
        ASSERT_GE(slot, 0);
        fifo.Video(slot)[0] = static_cast<uint8_t>(frame);
        fifo.AudioBytes(slot, 15) = frame;
        fifo.CommitFilled();
        const int32_t read = fifo.FilledSlot();
        ASSERT_GE(read, 0);
        written.push_back(fifo.Video(read)[0]);
        EXPECT_EQ(fifo.AudioBytes(read, 15), frame);
        fifo.ReleaseWritten();
    }
    EXPECT_EQ(written, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(CaptureFifo, AFullRingHasNoFreeSlotUntilTheWriterTakesOne) {
    CaptureFifo fifo;
    ASSERT_TRUE(fifo.Prepare(2, 16, 4));
    fifo.Reset();
    fifo.CommitFilled();
    fifo.CommitFilled();
    EXPECT_EQ(fifo.FreeSlot(), -1);
    EXPECT_EQ(fifo.Filled(), 2);
    EXPECT_EQ(fifo.FilledSlot(), 0);
    fifo.ReleaseWritten();
    EXPECT_EQ(fifo.FreeSlot(), 0);
    EXPECT_EQ(fifo.FilledSlot(), 1);
}

TEST(CaptureFifo, AnEndedCaptureIsWrittenWhenItsFramesAreOut) {
    CaptureFifo fifo;
    ASSERT_TRUE(fifo.Prepare(4, 16, 4));
    fifo.Reset();
    EXPECT_FALSE(fifo.IsWritingDone(0));
    fifo.EndCapture(2);
    EXPECT_FALSE(fifo.IsWritingDone(1));
    EXPECT_TRUE(fifo.IsWritingDone(2));
    // A capture that ended before its first frame needs nothing written.
    fifo.Reset();
    fifo.EndCapture(0);
    EXPECT_TRUE(fifo.IsWritingDone(0));
}

TEST(CaptureFifo, PreparingTheSameSizesKeepsTheBuffers) {
    CaptureFifo fifo;
    ASSERT_TRUE(fifo.Prepare(2, 32, 8));
    const uint8_t* video = fifo.Video(1);
    const uint8_t* audio = fifo.Audio(1, 3);
    EXPECT_EQ(fifo.Audio(1, 3) - fifo.Audio(1, 0), 3 * 8 * 4);
    ASSERT_TRUE(fifo.Prepare(2, 32, 8));
    EXPECT_EQ(fifo.Video(1), video);
    EXPECT_EQ(fifo.Audio(1, 3), audio);
    ASSERT_TRUE(fifo.Prepare(3, 32, 8));
    EXPECT_EQ(fifo.SlotCount(), 3);
    EXPECT_FALSE(fifo.Prepare(0, 32, 8));
    EXPECT_EQ(fifo.SlotCount(), 0);
}

}  // namespace
