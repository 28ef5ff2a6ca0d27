#include "pass/chunk_plan.h"

#include <algorithm>

bool chunk_element_bytes(uint64_t chunk_entries, size_t element_bytes, uint64_t *bytes)
{
    constexpr uint64_t most_chunk_bytes = (uint64_t{1} << 32) - 1;
    return !__builtin_mul_overflow(chunk_entries, uint64_t{element_bytes}, bytes) &&
           *bytes <= most_chunk_bytes;
}

ChunkBatches plan_batches(const std::vector<uint64_t> &stored_bytes, uint64_t element_bytes,
                          size_t stages)
{
    ChunkBatches batches;
    for (const uint64_t bytes : stored_bytes)
        batches.most_stored = std::max(batches.most_stored, bytes);
    batches.slot_bytes = std::max(batches.most_stored, BATCH_BYTES);
    batches.offsets.resize(stored_bytes.size());
    uint64_t filled = batches.slot_bytes;  // the first chunk starts a batch
    for (size_t k = 0; k < stored_bytes.size(); k++) {
        if (stored_bytes[k] > batches.slot_bytes - filled) {
            batches.starts.push_back(k);
            filled = 0;
        }
        batches.offsets[k] = filled;
        filled += stored_bytes[k];
    }
    batches.starts.push_back(stored_bytes.size());
    // Undone filters may pass through the stored size on the way, and
    // through the chunk's elements with their checksums.
    batches.decode_bytes = std::max(element_bytes + 4 * uint64_t{stages}, batches.most_stored);
    return batches;
}
