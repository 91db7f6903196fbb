/*
 * Checks a stream that yields no data, and the release of stream records. A stream is a record of
 * function pointers that take the record itself as first argument, so a holder can replace single
 * callbacks and keep its state in context. The record is ended with done and then given back
 * through free or ReleaseBufstream.
 */
#include <gtest/gtest.h>

#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

TEST(NullBufstreamTest, AnswersNothing) {
    bufstream* bs = open_null_bufstream();
    ASSERT_NE(bs, nullptr);
    EXPECT_NE(bs->priv, nullptr);
    EXPECT_EQ(bs->flags, 0u);
    EXPECT_EQ(bs->usable_bytes(bs), 0u);
    EXPECT_EQ(bs->request(bs, 10), nullptr);
    EXPECT_EQ(bs->confirm(bs, 10), 0u);
    uint8_t byte = 0;
    EXPECT_EQ(bs->copybytes(bs, &byte, 1), 0u);
    EXPECT_EQ(bs->chunksize(bs), 0u);
    EXPECT_EQ(bs->auxinfo(bs, 0, kAuxGetPosition, nullptr, 0), kBufstreamFailure);
    EXPECT_EQ(bs->split(bs), kBufstreamFailure);
    bs->done(bs, 0);
    // done clears priv but leaves the record itself, so free must still be callable afterwards.
    EXPECT_EQ(bs->priv, nullptr);
    bs->free(bs);
}

// Expects context to point to a uint32_t that outlives the stream; it adds up the bytes offered
// and claims to have taken them all.
uint32_t TakeAll(bufstream* bs, uint8_t*, uint32_t count) {
    *static_cast<uint32_t*>(bs->context) += count;
    return count;
}

TEST(NullBufstreamTest, AHolderInstallsItsOwnCallbacks) {
    bufstream* bs = open_null_bufstream(nullptr);
    uint32_t taken = 0;
    bs->context = &taken;
    bs->copybytes = TakeAll;
    uint8_t bytes[5] = {};
    EXPECT_EQ(bs->copybytes(bs, bytes, 5), 5u);
    EXPECT_EQ(taken, 5u);
    ReleaseBufstream(&bs);
    EXPECT_EQ(bs, nullptr);
}

int g_freed;
void CountFree(bufstream*) {
    ++g_freed;
}

TEST(ReleaseBufstreamTest, FreesThroughTheRecordAndForgetsIt) {
    // The record is on the stack and its other callbacks are null, so the release may call nothing
    // but free, which here only counts.
    bufstream record{};
    record.free = CountFree;
    bufstream* holder = &record;
    g_freed = 0;
    ReleaseBufstream(&holder);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(holder, nullptr);
    // The holder is null by now, so this call and the next, with no holder at all, must both do
    // nothing.
    ReleaseBufstream(&holder);
    ReleaseBufstream(nullptr);
    EXPECT_EQ(g_freed, 1);
}

TEST(NullBufstreamTest, InitialisesARecordInPlace) {
    bufstream record;
    ASSERT_EQ(init_null_bufstream(&record), 0);
    EXPECT_EQ(record.request(&record, 1), nullptr);
    // The record is the caller's own storage, so it ends with done and is not freed.
    record.done(&record, 0);
}

}  // namespace
}  // namespace Reelkit
