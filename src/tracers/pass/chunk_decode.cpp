/*
 * Runs one stored chunk through the caller's decoder, then converts the part that lies in this
 * task's share to its place in the table. A false result tells the caller to leave its batch,
 * whether for damage or a stop.
 */
#include "pass/chunk_decode.h"

#include <string>

#include "decode/chunk_filters.h"
#include "decode/stored_elements.h"
#include "pass/pass_state.h"

bool decode_chunk(PassState &pass, int j, size_t k, const unsigned char *stored_chunk,
                  ChunkDecoder &decoder, const Place &place)
{
    if (stopping(pass))
        return false;
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const OwnReadPlan &plan = work.plan;
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first = work.first;
    // Chunk k counts from the one that holds the share's first element. With 100 to a chunk and
    // first = 250, k = 0 starts at 200: its elements are taken from 50 on and land at the table's
    // start. k = 1 starts at 300 and lands 50 elements in.
    const uint64_t start = (first / chunk_entries + k) * chunk_entries;
    const EntryRange range = in_share(start, chunk_entries, first, work.end);
    // The library reads an unfiltered partial edge chunk as stored.
    const uint32_t mask = start >= plan.unfiltered_from ? UINT32_MAX : work.masks[k];
    std::string problem;
    const unsigned char *elements = decoder.decode(
        plan.pipeline, stored_chunk, work.stored.chunk_bytes[k], mask, work.element_bytes_of_chunk, &problem);
    // Chunks that are only checked come this far too, so their damage is recorded although nothing
    // is converted.
    if (elements == nullptr) {
        const EntryRange entries = entries_of(range, work.width);
        work.fault.record(place, entries.from, pass.file.name,
                          pass.names[static_cast<size_t>(j)].c_str(),
                          "has a damaged chunk for " + entries_text(entries) + ": " + problem +
                              ": the file is damaged");
        return false;
    }
    // The share's entries of it; the last chunk is stored whole.
    if (plan.own)
        convert_elements(plan.element, plan.packed,
                         elements + (range.from - start) * work.stored.element_bytes,
                         range.to - range.from, work.type,
                         work.values + (range.from - first) * work.type.bytes);
    return true;
}
