// The plan of a chunked field's read, pure arithmetic with no HDF5 in it:
// how many bytes a chunk's elements take, which consecutive chunks one task
// decodes together (a batch), where each lies in its batch's slot, and how
// much room a slot and a decoder need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Stored bytes of chunks that one task decodes, at least: less is not worth
// a worker's start.
constexpr uint64_t BATCH_BYTES = uint64_t{1} << 20;

// The bytes of the elements of a chunk of `chunk_entries` of `element_bytes`
// each; false where that is more than a chunk may hold (the format keeps
// every chunk below 4 GiB), which only a damaged file declares.
bool chunk_element_bytes(uint64_t chunk_entries, size_t element_bytes, uint64_t *bytes);

struct ChunkBatches {
    std::vector<size_t> starts;    // the first chunk of each batch, then the number of chunks
    std::vector<uint64_t> offsets;  // where each chunk lies in its batch's slot
    uint64_t slot_bytes = 0;        // a batch's slot: at least BATCH_BYTES, and the largest chunk
    uint64_t most_stored = 0;       // the largest stored chunk
    uint64_t decode_bytes = 0;      // each of a decoder's two buffers

    size_t count() const { return starts.size() - 1; }
};

// Batches of the chunks whose stored sizes are `stored_bytes`, in order,
// each of consecutive chunks up to BATCH_BYTES (a larger chunk alone), for
// chunks whose elements take `element_bytes` and whose filters are
// `stages` (a checksum may pass through each on the way).
ChunkBatches plan_batches(const std::vector<uint64_t> &stored_bytes, uint64_t element_bytes,
                          size_t stages);
