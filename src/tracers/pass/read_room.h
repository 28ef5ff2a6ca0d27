// What one read's passes share: their buffers, kept from file to file so
// that their pages are faulted in once, and the way to what is not in
// memory; freed with the read, whether it ends well or not. The buffers
// grow on the main thread only, while no task holds a buffer of the part
// it grows.
#pragma once

#include <memory>
#include <vector>

#include "pass/buffer_pool.h"
#include "pass/chunk_room.h"
#include "pass/cold_reads.h"

// Blocks where the tasks of a contiguous field convert what they read.
// Blocks are only ever added, so that the tasks that hold one keep it.
struct BlockRoom {
    // At least one a thread of a team of `threads`; false where they can't
    // be had.
    bool prepare(int threads);

    Pool<unsigned char> pool;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
};

struct ReadRoom {
    ChunkRoom chunks;
    BlockRoom blocks;
    ColdReads cold;
};
