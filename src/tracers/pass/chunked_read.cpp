#include "pass/chunked_read.h"

#include <algorithm>
#include <string>
#include <vector>

#include <omp.h>

#include "base/read_failure.h"
#include "checks/library_guard.h"
#include "pass/chunk_plan.h"
#include "pass/chunk_room.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"

namespace {

// The slots of the ring: one a thread of the team, and two batches read
// ahead.
size_t ring_slots(const PassState &pass)
{
    return static_cast<size_t>(pass.threads) + 2;
}

// Undoes the filters of chunk k of the field, stored as `stored_chunk`, and
// converts the share's entries of it into the table; false (the fault
// recorded, found at `place`) where it is damaged. On a worker, or the main
// thread in a team of its own.
bool decode_chunk(PassState &pass, int j, size_t k, const unsigned char *stored_chunk,
                  ChunkDecoder &decoder, const Place &place)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const OwnReadPlan &plan = work.plan;
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first = pass.first;
    const uint64_t start = (first / chunk_entries + k) * chunk_entries;
    const EntryRange range = in_share(start, chunk_entries, first, first + pass.count);
    // The library reads an unfiltered partial edge chunk as stored.
    const uint32_t mask = start >= plan.unfiltered_from ? UINT32_MAX : work.masks[k];
    std::string problem;
    const unsigned char *elements = decoder.decode(
        plan.pipeline, stored_chunk, work.stored.chunk_bytes[k], mask, work.element_bytes_of_chunk, &problem);
    if (elements == nullptr) {
        work.fault.record(place, range.from, pass.file.name,
                          pass.names[static_cast<size_t>(j)].c_str(),
                          "has a damaged chunk for " + entries_text(range) + ": " + problem +
                              ": the file is damaged");
        return false;
    }
    // The share's entries of it; the last chunk is stored whole.
    if (plan.own)
        convert_elements(plan.element, plan.packed, elements + (range.from - start) * work.stored.element_bytes,
                         range.to - range.from, work.values + (range.from - first));
    return true;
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
    const uint64_t first = pass.first, end = pass.first + pass.count;
    const uint64_t chunk_entries = work.stored.chunk_entries;
    for (size_t k = 0; k < chunks; k++) {
        const uint64_t start = (first / chunk_entries + k) * chunk_entries;
        Require(places[k].bytes == work.stored.chunk_bytes[k],
               "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk for %s: its index "
               "says %" PRIu64 " stored bytes, where the chunk takes %" PRIu64 ": the file is damaged",
               pass.names[static_cast<size_t>(j)].c_str(), pass.file.name,
               entries_text(in_share(start, chunk_entries, first, end)).c_str(), places[k].bytes,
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
    const uint64_t first = pass.first, end = pass.first + pass.count;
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
                for (size_t k = from_chunk; k < to_chunk; k++) {
                    const EntryRange range =
                        in_share((first_chunk + k) * chunk_entries, chunk_entries, first, end);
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

// Reads the chunk at entry `start` through the library into its `bytes`
// at `into`: "" or what went wrong with the entries `range` of it. The
// library writes as many bytes as the chunk's index says it holds, which in
// a damaged index may be fewer than the stored size it told the check: the
// last byte, set before the read to two values in turn, tells whether the
// read reached it, so that no byte that no read wrote is ever decoded.
std::string read_library_chunk(hid_t dataset, hsize_t start, uint32_t *mask, unsigned char *into,
                               uint64_t bytes, const EntryRange &range)
{
    for (const unsigned char mark : {0xa5, 0x5a}) {
        into[bytes - 1] = mark;
        if (H5Dread_chunk(dataset, H5P_DEFAULT, &start, mask, into) < 0)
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
    const uint64_t first = pass.first, end = pass.first + pass.count;
    const uint64_t first_chunk = first / chunk_entries;
    PassState *const shared = &pass;
    ChunkRoom *const room = &pass.room.chunks;
    // The team may be smaller than asked for, down to this thread alone: the
    // threads there are run the deferred tasks.
    const size_t workers = static_cast<size_t>(omp_get_num_threads()) - 1;
    for (size_t batch = 0; batch < work.chunks.count() && !work.fault.seen(); batch++) {
        bool in_main_slot = false;
        unsigned char *const slot = slot_for_batch(*room, ring_slots(pass), workers, &in_main_slot);
        const size_t from_chunk = work.chunks.starts[batch], to_chunk = work.chunks.starts[batch + 1];
        // One guard for the batch: small chunks are read in a few microseconds.
        arm_library_guard(__func__, __FILE__, __LINE__, "reading", pass.file.name, field);
        for (size_t k = from_chunk; k < to_chunk; k++) {
            const hsize_t start = (first_chunk + k) * chunk_entries;
            const EntryRange range = in_share(start, chunk_entries, first, end);
            const std::string problem =
                read_library_chunk(dataset, start, &work.masks[k], slot + work.chunks.offsets[k],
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

// Read past the page cache, the main thread reads this much of a field's
// chunks at once where they follow one another: a worker's batch at a time,
// each waiting for the disk, would keep it less busy.
constexpr uint64_t GROUP_BYTES = uint64_t{8} << 20;

// At most this much of what lies between chunks (the chunk index's nodes,
// which the library writes among them) is read with them.
constexpr uint64_t MOST_GAP_BYTES = uint64_t{64} << 10;

// Whether the chunks `from` to `to` of the field follow one another in the
// file, each at most MOST_GAP_BYTES after the one before.
bool consecutive(const FieldWork &work, size_t from, size_t to)
{
    const std::vector<ChunkPlace> &places = work.stored.places;
    for (size_t k = from + 1; k < to; k++) {
        const uint64_t end = places[k - 1].address + work.stored.chunk_bytes[k - 1];
        if (places[k].address < end || places[k].address - end > MOST_GAP_BYTES)
            return false;
    }
    return true;
}

// The batches from `batch` on that one group holds: one, and the next ones
// while every chunk follows the one before and they take at most `room_bytes`
// from the first to the end of the last (*together: the chunks follow one
// another, the first batch's too, in as much).
size_t group_end(const FieldWork &work, size_t batch, uint64_t room_bytes, bool *together)
{
    const std::vector<size_t> &starts = work.chunks.starts;
    const std::vector<ChunkPlace> &places = work.stored.places;
    size_t end = batch + 1;
    const size_t last = starts[end] - 1;
    *together = consecutive(work, starts[batch], starts[end]) &&
                places[last].address + work.stored.chunk_bytes[last] - places[starts[batch]].address <=
                    room_bytes;
    while (*together && end < work.chunks.count()) {
        const size_t next_last = starts[end + 1] - 1;
        const uint64_t span = places[next_last].address + work.stored.chunk_bytes[next_last] -
                              places[starts[batch]].address;
        if (span > room_bytes || !consecutive(work, starts[end] - 1, starts[end + 1]))
            break;
        end++;
    }
    return end;
}

// Reads the stored chunks `from` to `to` of the field into `room`, each at
// `place_of(k)` of it, one at a time by `direct_fd` (-1: through the page
// cache); false where one can't be read (the fault recorded).
template <typename PlaceOf>
bool read_each_chunk(PassState &pass, int j, size_t from, size_t to, int direct_fd,
                     PlaceOf place_of, const Place &place)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first = pass.first, end = pass.first + pass.count;
    for (size_t k = from; k < to; k++) {
        const EntryRange range = in_share((first / chunk_entries + k) * chunk_entries,
                                          chunk_entries, first, end);
        bool past_end = false;
        const std::string problem =
            read_exactly(pass.file.fd, direct_fd, place_of(k), work.stored.chunk_bytes[k],
                         work.stored.places[k].address, range.from, range.to - 1, &past_end);
        if (!problem.empty()) {
            work.fault.record(place, range.from, pass.file.name,
                              pass.names[static_cast<size_t>(j)].c_str(), problem, past_end);
            return false;
        }
    }
    return true;
}

// Stored chunks of a field not in memory that the main thread reads past
// the page cache, a group of batches at a time (GROUP_BYTES at once where
// they follow one another), each batch then decoded by a task. Where no
// group is free, as for the ring's slots: while the groups keep every worker
// busy (a small team), it reads the next into a group of its own and
// decodes it itself at once; in a larger team it waits for a task to give
// one back.
void stream_chunks(PassState &pass, int j, int direct_fd, const Place &place)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const char *field = pass.names[static_cast<size_t>(j)].c_str();
    const ChunkBatches &batches = work.chunks;
    const std::vector<ChunkPlace> &places = work.stored.places;
    ChunkRoom *const room = &pass.room.chunks;
    const uint64_t group_bytes = std::max(GROUP_BYTES, batches.slot_bytes);
    const size_t threads = static_cast<size_t>(pass.threads);
    const size_t groups = (threads * batches.slot_bytes + group_bytes - 1) / group_bytes + 2;
    if (!room->fits_groups(groups, group_bytes)) {
        wait_for_workers();  // no task holds a group
        Require(room->prepare_groups(groups, group_bytes), "Allocation failed, room for %zu "
               "groups of %" PRIu64 " bytes to read dataset \"%s\" in snapshot file \"%s\"",
               groups, group_bytes, field, pass.file.name);
    }
    PassState *const shared = &pass;
    const size_t workers = static_cast<size_t>(omp_get_num_threads()) - 1;
    for (size_t batch = 0; batch < batches.count() && !work.fault.seen();) {
        ChunkGroup *group = room->free_groups.try_take();
        const bool own = group == nullptr && (workers == 0 || groups >= 2 * workers);
        if (own)
            group = room->main_group();
        else if (group == nullptr)
            group = room->free_groups.take();
        bool together = false;
        const size_t end = group_end(work, batch, group_bytes, &together);
        const size_t from_chunk = batches.starts[batch], to_chunk = batches.starts[end];
        const uint64_t first_address = places[from_chunk].address;
        unsigned char *const base = group->room.get();
        // Where chunk k lies in the group: as in the file where they follow
        // one another, else as in its batch's slot.
        auto place_of = [&](size_t k) {
            return together ? base + (places[k].address - first_address) : base + batches.offsets[k];
        };
        size_t start = 0;
        bool read = false;
        if (together) {
            const uint64_t span = places[to_chunk - 1].address +
                                  work.stored.chunk_bytes[to_chunk - 1] - first_address;
            bool past_end = false;
            read = read_into_room(pass.file.fd, direct_fd, base, span, first_address, 0, 0,
                                  &past_end, &start)
                       .empty();
        }
        // A group read that fails is read again a chunk at a time, through
        // the page cache, to tell which chunk it concerns.
        if (!read && !read_each_chunk(pass, j, from_chunk, to_chunk, together ? -1 : direct_fd,
                                      place_of, place)) {
            if (!own)
                room->free_groups.give(group);
            break;
        }
        const unsigned char *const data = base + start;
        group->unfinished = end - batch;
        for (; batch < end; batch++) {
            const size_t from = batches.starts[batch], to = batches.starts[batch + 1];
            begin_work(work);
#pragma omp task if (workers > 0 && !own)
            {
                FieldWork &task_field = shared->fields[static_cast<size_t>(j)];
                {
                    const Taken<Kit> kit(room->free_kits, room->free_kits.take());
                    for (size_t k = from; k < to; k++) {
                        const unsigned char *const stored =
                            together ? data + (task_field.stored.places[k].address - first_address)
                                     : data + task_field.chunks.offsets[k];
                        if (!decode_chunk(*shared, j, k, stored, kit->decoder, place))
                            break;
                    }
                }
                if (group->unfinished.fetch_sub(1) == 1 && !own)
                    room->free_groups.give(group);
                finish_work(*shared, task_field);
            }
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
    const uint64_t first = pass.first, end = pass.first + pass.count;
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
               entries_text(in_share(start, chunk_entries, first, end)).c_str(),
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
    if (work.plan.pipeline.has(BZIP2_FILTER) && !room.has_bzip2()) {
        wait_for_workers();  // no task holds a kit
        Require(room.prepare_bzip2(), "Allocation failed, room for BZip2's state in %zu "
                "decoders to read dataset \"%s\" in snapshot file \"%s\"", threads, field,
                file.name);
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
    if (!mapped_chunks(pass, j))
        read_through_ring(pass, j, dataset, HERE);
    else if (const int direct_fd = chunks_direct_fd(pass, pass.fields[static_cast<size_t>(j)].stored.places);
             direct_fd >= 0)
        stream_chunks(pass, j, direct_fd, HERE);
    else
        queue_worker_reads(pass, j, HERE);
}
