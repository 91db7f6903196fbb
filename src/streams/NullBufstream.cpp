/*
 * Builds a stream that carries no data: counts are 0, a request gives null, and auxinfo and split
 * report failure. Its only state is a small heap block in priv. done releases that block and
 * clears priv, which free checks, so done then free, or free alone, releases it once.
 */
#include <cstdlib>
#include <cstring>

#include "streams/Bufstreams.h"

namespace {

uint32_t NullCount(bufstream*) {
    return 0;
}
uint8_t* NullRequest(bufstream*, uint32_t) {
    return nullptr;
}
uint32_t NullConfirm(bufstream*, uint32_t) {
    return 0;
}
uint32_t NullCopy(bufstream*, uint8_t*, uint32_t) {
    return 0;
}
uint32_t NullAuxinfo(bufstream*, uint32_t, uint32_t, void*, uint32_t) {
    return kBufstreamFailure;
}
uint32_t NullSplit(bufstream*) {
    return kBufstreamFailure;
}
void NullDone(bufstream* bs, int32_t) {
    std::free(bs->priv);
    bs->priv = nullptr;
}
void NullFree(bufstream* bs) {
    if (bs->priv) {
        bs->done(bs, 0);
    }
    // The record itself must come from malloc, as in open_null_bufstream; one that
    // init_null_bufstream set up in other storage is ended with done alone.
    std::free(bs);
}

}  // namespace

int init_null_bufstream(bufstream* bs) {
    std::memset(bs, 0, sizeof *bs);
    auto* block = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!block) {
        return -1;
    }
    *block = 0;
    bs->priv = block;
    bs->usable_bytes = NullCount;
    bs->request = NullRequest;
    bs->confirm = NullConfirm;
    bs->copybytes = NullCopy;
    bs->chunksize = NullCount;
    bs->auxinfo = NullAuxinfo;
    bs->split = NullSplit;
    bs->done = NullDone;
    bs->free = NullFree;
    bs->flags = 0;
    return 0;
}

bufstream* open_null_bufstream(void*) {
    auto* bs = static_cast<bufstream*>(std::malloc(sizeof(bufstream)));
    if (!bs) {
        return nullptr;
    }
    if (init_null_bufstream(bs) != 0) {
        std::free(bs);
        return nullptr;
    }
    return bs;
}
