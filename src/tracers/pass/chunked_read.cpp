#include "pass/chunked_read.h"

#include <algorithm>
#include <string>
#include <vector>

#include <omp.h>

#include "base/read_failure.h"
#include "checks/library_guard.h"
#include "pass/chunk_decode.h"
#include "pass/chunk_plan.h"
#include "pass/chunk_room.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"
#include "pass/streamed_chunks.h"

namespace {

// The slots of the ring: one a thread of the team, and two batches read
// ahead.
size_t ring_slots(const PassState &pass)
{
    return static_cast<size_t>(pass.threads) + 2;
}

// Where the program mapped the field's chunk index itself (the storage
// check did, before the library's calls walked it): fills work.masks from
// the map, whose places the workers read. False where there is none: the main thread then
// reads the chunks through the library. A stored size in the map that is
// not the one the library told the check is damage: the library would read
// the one and the workers the other.
bool mapped_chunks(PassState &pass, int j)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const std::vector<ChunkPlace> &places = work.stored.places;
    const size_t chunks = work.stored.chunk_bytes.size();
    if (!work.stored.mapped || places.size() != chunks)
        return false;
    const uint64_t first = work.first, end = work.end;
    const uint64_t chunk_entries = work.stored.chunk_entries;
    for (size_t k = 0; k < chunks; k++) {
        const uint64_t start = (first / chunk_entries + k) * chunk_entries;
        Require(places[k].bytes == work.stored.chunk_bytes[k],
               "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk for %s: its index "
               "says %" PRIu64 " stored bytes, where the chunk takes %" PRIu64 ": the file is damaged",
               pass.names[static_cast<size_t>(j)].c_str(), pass.file.name,
               entries_text(entries_of(in_share(start, chunk_entries, first, end), work.width)).c_str(),
               places[k].bytes,
               work.stored.chunk_bytes[k]);
    }
    for (size_t k = 0; k < chunks; k++)
        work.masks[k] = places[k].mask;
    return true;
}

// The descriptor by which the main thread reads the field's chunks past
// the page cache, or -1 (cold_reads.h), asked for the bytes from its first
// chunk to the end of its last: one range (chunks of a field mostly follow
// one another).
int chunks_direct_fd(PassState &pass, const std::vector<ChunkPlace> &places)
{
    if (places.empty())
        return -1;
    uint64_t from = UINT64_MAX, to = 0;
    for (const ChunkPlace &place : places) {
        from = std::min(from, place.address);
        to = std::max(to, place.address + place.bytes);  // inside the file: no overflow
    }
    return pass.room.cold.direct_fd(pass.file.fd, from, to - from);
}

// Stored chunks that workers read themselves, each batch a task: it takes
// a kit for its length, reads each chunk into it, and decodes it. The map
// keeps every chunk inside the file's declared end.
void queue_worker_reads(PassState &pass, int j, const Place &place)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const char *field = pass.names[static_cast<size_t>(j)].c_str();
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first = work.first, end = work.end;
    const uint64_t first_chunk = first / chunk_entries;

    // Tasks take copies of what they use: pointers and numbers.
    PassState *const shared = &pass;
    ChunkRoom *const room = &pass.room.chunks;
    const bool deferred = omp_get_num_threads() > 1;
    for (size_t batch = 0; batch < work.chunks.count(); batch++) {
        const size_t from_chunk = work.chunks.starts[batch], to_chunk = work.chunks.starts[batch + 1];
        begin_work(work);
#pragma omp task if (deferred)
        {
            FieldWork &task_field = shared->fields[static_cast<size_t>(j)];
            {
                const Taken<Kit> kit(room->free_kits, room->free_kits.take());
                for (size_t k = from_chunk; k < to_chunk && !stopping(*shared); k++) {
                    const EntryRange range = entries_of(
                        in_share((first_chunk + k) * chunk_entries, chunk_entries, first, end),
                        task_field.width);
                    bool past_end = false;
                    const std::string problem =
                        read_exactly(shared->file.fd, -1, kit->input.get(), task_field.stored.chunk_bytes[k],
                                     task_field.stored.places[k].address, range.from, range.to - 1,
                                     &past_end);
                    if (!problem.empty()) {
                        task_field.fault.record(place, range.from, shared->file.name, field, problem,
                                         past_end);
                        break;
                    }
                    if (!decode_chunk(*shared, j, k, kit->input.get(), kit->decoder, place))
                        break;
                }
            }
            finish_work(*shared, task_field);
        }
    }
}

// Reads the chunk at `offset` (its coordinates) through the library into
// its `bytes` at `into`: "" or what went wrong with the entries `range` of it. The
// library writes as many bytes as the chunk's index says it holds, which in
// a damaged index may be fewer than the stored size it told the check: the
// last byte, set before the read to two values in turn, tells whether the
// read reached it, so that no byte that no read wrote is ever decoded.
std::string read_library_chunk(hid_t dataset, const hsize_t *offset, uint32_t *mask,
                               unsigned char *into, uint64_t bytes, const EntryRange &range)
{
    for (const unsigned char mark : {0xa5, 0x5a}) {
        into[bytes - 1] = mark;
        if (H5Dread_chunk(dataset, H5P_DEFAULT, offset, mask, into) < 0)
            return "can't be read at " + entries_text(range);
        if (into[bytes - 1] != mark)
            return "";
    }
    return "has a damaged chunk for " + entries_text(range) + ": fewer than its " +
           std::to_string(bytes) + " stored bytes could be read: the file is damaged";
}

// The slot where the main thread reads the next batch: a free one of the
// `slots`, which a worker's task gives back when it has decoded the batch.
// Where none is free and they keep every worker busy (a small team), the
// main thread's own: it then decodes the batch itself at once
// (*main_slot is set). With more workers its reading is worth more: it waits for a slot.
unsigned char *slot_for_batch(ChunkRoom &room, size_t slots, size_t workers, bool *main_slot)
{
    *main_slot = false;
    if (unsigned char *slot = room.free_slots.try_take())
        return slot;
    if (workers == 0 || slots >= 2 * workers) {
        *main_slot = true;
        return room.main_slot();
    }
    return room.free_slots.take();
}

// Stored chunks of the field that the main thread reads through the library
// into the slots, a batch at a time, each then decoded by a task.
void read_through_ring(PassState &pass, int j, hid_t dataset, const Place &place)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const char *field = pass.names[static_cast<size_t>(j)].c_str();
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first = work.first, end = work.end;
    const uint64_t first_chunk = first / chunk_entries;
    PassState *const shared = &pass;
    ChunkRoom *const room = &pass.room.chunks;
    // The team may be smaller than asked for, down to this thread alone: the
    // threads there are run the deferred tasks.
    const size_t workers = static_cast<size_t>(omp_get_num_threads()) - 1;
    for (size_t batch = 0;
         batch < work.chunks.count() && !work.fault.seen() && !stopping(pass);
         batch++) {
        bool in_main_slot = false;
        unsigned char *const slot = slot_for_batch(*room, ring_slots(pass), workers, &in_main_slot);
        const size_t from_chunk = work.chunks.starts[batch], to_chunk = work.chunks.starts[batch + 1];
        // One guard for the batch: small chunks are read in a few microseconds.
        arm_library_guard(__func__, __FILE__, __LINE__, "reading", pass.file.name, field);
        for (size_t k = from_chunk; k < to_chunk; k++) {
            // Of two dimensions, the chunk's first row, of whole rows.
            const hsize_t start = (first_chunk + k) * chunk_entries;
            const hsize_t offset[2] = {start / work.width, 0};
            const EntryRange range =
                entries_of(in_share(start, chunk_entries, first, end), work.width);
            const std::string problem =
                read_library_chunk(dataset, offset, &work.masks[k], slot + work.chunks.offsets[k],
                                   work.stored.chunk_bytes[k], range);
            if (!problem.empty()) {
                work.fault.record(place, range.from, pass.file.name, field, problem);
                break;
            }
        }
        disarm_library_guard();
        if (work.fault.seen()) {
            if (!in_main_slot)
                room->free_slots.give(slot);
            break;
        }
        begin_work(work);
#pragma omp task if (workers > 0 && !in_main_slot)
        {
            FieldWork &task_field = shared->fields[static_cast<size_t>(j)];
            {
                const Taken<Kit> kit(room->free_kits, room->free_kits.take());
                for (size_t k = from_chunk; k < to_chunk; k++)
                    if (!decode_chunk(*shared, j, k, slot + task_field.chunks.offsets[k], kit->decoder,
                                      place))
                        break;
            }
            if (!in_main_slot)
                room->free_slots.give(slot);
            finish_work(*shared, task_field);
        }
    }
    if (work.fault.seen())
        report_fault_of(pass, j);
}

// Checks the chunks' sizes, plans their batches and makes room for them.
void prepare_chunks(PassState &pass, int j)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const SnapshotFile &file = pass.file;
    const char *field = pass.names[static_cast<size_t>(j)].c_str();
    const StoredField &stored = work.stored;
    const uint64_t chunk_entries = stored.chunk_entries;
    const uint64_t first = work.first, end = work.end;
    // A chunk may inflate to far more than the whole file (zeros do).
    uint64_t element_bytes_of_chunk = 0;
    Require(chunk_element_bytes(chunk_entries, stored.element_bytes, &element_bytes_of_chunk),
           "Dataset \"%s\" in snapshot file \"%s\" has chunks of %" PRIu64 " entries of %zu bytes, "
           "more than a chunk may hold: the file is damaged", field, file.name, chunk_entries,
           stored.element_bytes);
    const uint64_t first_chunk = first / chunk_entries;
    for (size_t k = 0; k < stored.chunk_bytes.size(); k++) {
        const uint64_t start = (first_chunk + k) * chunk_entries;
        Require(stored.chunk_bytes[k] <= file.declared_end,
               "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes for %s, more "
               "than the file's %" PRIu64 ": the file is damaged", field, file.name,
               stored.chunk_bytes[k],
               entries_text(entries_of(in_share(start, chunk_entries, first, end), work.width)).c_str(),
               file.declared_end);
    }
    // A packing filter may make more of a chunk than its elements, which
    // the decoders' room takes too.
    const uint64_t decoded_bytes =
        std::max(element_bytes_of_chunk, work.plan.pipeline.most_packed_bytes(element_bytes_of_chunk));
    work.chunks = plan_batches(stored.chunk_bytes, decoded_bytes, work.plan.pipeline.stages.size());
    work.element_bytes_of_chunk = element_bytes_of_chunk;
    work.masks.assign(stored.chunk_bytes.size(), 0);

    const ChunkBatches &batches = work.chunks;
    const size_t threads = static_cast<size_t>(pass.threads);
    const size_t slots = ring_slots(pass);
    ChunkRoom &room = pass.room.chunks;
    if (!room.fits(slots, batches.slot_bytes, threads, batches.decode_bytes, batches.most_stored)) {
        // Growing waits for every task of the fields before: grown at once
        // to a chunk's elements with its checksums (or more, where the
        // filters grew a chunk), so that the next fields' stored chunks,
        // whatever they shrank to, fit without another wait.
        const uint64_t input_bytes = batches.decode_bytes;  // at least the largest stored chunk
        wait_for_workers();  // no task holds a buffer of the room
        Require(room.prepare(slots, std::max(batches.slot_bytes, input_bytes), threads,
                            batches.decode_bytes, input_bytes),
               "Allocation failed, room for %zu chunks of %" PRIu64 " bytes to read dataset "
               "\"%s\" in snapshot file \"%s\"", slots + 3 * threads, element_bytes_of_chunk,
               field, file.name);
    }
    if (!room.has_states(work.plan.pipeline)) {
        wait_for_workers();  // no task holds a kit
        Require(room.prepare_states(work.plan.pipeline), "Allocation failed, room for the "
                "decoders' state in %zu decoders to read dataset \"%s\" in snapshot file \"%s\"",
                threads, field, file.name);
    }
}

}  // namespace

// The field's chunks, in batches of about a MiB of stored bytes that a
// worker decodes (and converts, or only checks): where the program has
// mapped them, the workers read them too; otherwise the main thread reads
// them through the library into slots, which the workers give back.
void read_chunked(PassState &pass, int j, hid_t dataset)
{
    prepare_chunks(pass, j);
    if (!mapped_chunks(pass, j)) {
        read_through_ring(pass, j, dataset, HERE);
        return;
    }
    const int direct_fd = chunks_direct_fd(pass, pass.fields[static_cast<size_t>(j)].stored.places);
    if (direct_fd >= 0)
        stream_chunks(pass, j, direct_fd, HERE);
    else
        queue_worker_reads(pass, j, HERE);
}
