#include "pass/streamed_chunks.h"

#include <algorithm>
#include <string>
#include <vector>

#include <omp.h>

#include "format/direct_read.h"
#include "pass/chunk_decode.h"
#include "pass/chunk_room.h"
#include "pass/pass_report.h"
#include "pass/pass_state.h"

namespace {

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
    const uint64_t first = work.first, end = work.end;
    for (size_t k = from; k < to; k++) {
        const EntryRange range = entries_of(
            in_share((first / chunk_entries + k) * chunk_entries, chunk_entries, first, end),
            work.width);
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

}  // namespace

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
    for (size_t batch = 0;
         batch < batches.count() && !work.fault.seen() && !stopping(pass);) {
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
            read = read_direct_around(direct_fd, pass.file.fd, base, span, first_address,
                                      &start) == 0;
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
