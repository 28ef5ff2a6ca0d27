// The buffers of the chunked reads (a read's, read_room.h): slots, each for a batch of stored chunks that
// the main thread read through the library; one slot of the main thread's
// own, for a batch it decodes itself; and kits, a decoder with room for one
// stored chunk. A batch's task takes what it uses from a pool and gives it
// back when it ends: buffers belong to a batch, never to a thread number.
// The room is grown on the main thread only, while no task runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "decode/chunk_filters.h"
#include "format/direct_read.h"
#include "pass/buffer_pool.h"

// Room for consecutive batches that the main thread reads at once, past
// the page cache (streamed_chunks): their tasks count down `unfinished`,
// and the last gives the group back.
struct ChunkGroup {
    DirectRoom room;
    std::atomic<size_t> unfinished{0};
};

// A decoder, and room to read one stored chunk into.
struct Kit {
    ChunkDecoder decoder;
    std::unique_ptr<unsigned char[]> input;  // uninitialised
};

class ChunkRoom {
public:
    // Whether it holds `slots` slots of `slot_bytes`, and `kits` kits whose
    // decoders undo chunks through `decode_bytes` and whose inputs hold
    // `input_bytes`.
    bool fits(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
              uint64_t input_bytes) const;
    // Grows it to that, at least; false where memory is short.
    bool prepare(size_t slots, uint64_t slot_bytes, size_t kits, uint64_t decode_bytes,
                 uint64_t input_bytes);

    // Gives every kit, and every kit it grows from now on, room for the
    // state of the pipeline's codecs that need more (BZip2, szip); false
    // where memory is short.
    bool prepare_states(const FilterPipeline &pipeline);
    bool has_states(const FilterPipeline &pipeline) const
    {
        return (bzip2_ || !pipeline.has(BZIP2_FILTER)) && (szip_ || !pipeline.has(H5Z_FILTER_SZIP));
    }

    unsigned char *main_slot() { return main_slot_.get(); }
    Pool<unsigned char> free_slots;
    Pool<Kit> free_kits;

    // Whether it holds `groups` groups of room for `group_bytes` each, and
    // one of the main thread's own, and grows it to that, at least; false
    // where memory is short.
    bool fits_groups(size_t groups, uint64_t group_bytes) const;
    bool prepare_groups(size_t groups, uint64_t group_bytes);
    ChunkGroup *main_group() { return groups_.front().get(); }
    Pool<ChunkGroup> free_groups;

private:
    bool prepare_kit(ChunkDecoder &decoder) const;

    std::vector<std::unique_ptr<unsigned char[]>> slots_;  // uninitialised
    std::unique_ptr<unsigned char[]> main_slot_;
    uint64_t slot_bytes_ = 0;
    std::vector<std::unique_ptr<Kit>> kits_;
    uint64_t decode_bytes_ = 0, input_bytes_ = 0;
    bool bzip2_ = false, szip_ = false;
    std::vector<std::unique_ptr<ChunkGroup>> groups_;
    uint64_t group_bytes_ = 0;
};
