// The workers' read of a chunked field: batches of chunks that a worker
// reads (where the library tells their addresses cheaply) or the main
// thread reads through the library into a ring of slots, and that a worker
// checks, inflates and converts into the table.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "../common.h"
#include "chunk_plan.h"
#include "library_guard.h"
#include "pass_state.h"

namespace {

// The slots and decoders of the chunk reads, kept from file to file so that
// their pages are faulted in once; grown on the main thread only, while no
// task uses them.
struct ChunkRoom {
    std::vector<std::unique_ptr<unsigned char[]>> slots;  // uninitialised
    uint64_t slot_bytes = 0;
    std::vector<std::unique_ptr<ChunkDecoder>> decoders;
    uint64_t decoder_bytes = 0;
    // A worker's own: where it reads the stored chunks that it decodes.
    std::vector<std::unique_ptr<unsigned char[]>> inputs;  // uninitialised
    uint64_t input_bytes = 0;

    bool fits(size_t slot_count, uint64_t bytes, int threads, uint64_t chunk_bytes,
              uint64_t stored_bytes) const
    {
        return slots.size() >= slot_count && slot_bytes >= bytes &&
               decoders.size() >= static_cast<size_t>(threads) && decoder_bytes >= chunk_bytes &&
               inputs.size() >= static_cast<size_t>(threads) && input_bytes >= stored_bytes;
    }

    // Grows each part to what is asked, at least.
    bool prepare(size_t slot_count, uint64_t bytes, int threads, uint64_t chunk_bytes,
                 uint64_t stored_bytes)
    {
        try {
            grow(slots, slot_bytes, slot_count, bytes);
            grow(inputs, input_bytes, static_cast<size_t>(threads), stored_bytes);
            while (decoders.size() < static_cast<size_t>(threads))
                decoders.push_back(std::make_unique<ChunkDecoder>());
        } catch (const std::bad_alloc &) {
            slots.clear();
            slot_bytes = 0;
            inputs.clear();
            input_bytes = 0;
            return false;
        }
        chunk_bytes = std::max(chunk_bytes, decoder_bytes);
        decoder_bytes = 0;
        for (auto &decoder : decoders)
            if (!decoder->prepare(chunk_bytes))
                return false;
        decoder_bytes = chunk_bytes;
        return true;
    }

    static void grow(std::vector<std::unique_ptr<unsigned char[]>> &buffers, uint64_t &held,
                     size_t count, uint64_t bytes)
    {
        if (bytes > held) {
            buffers.clear();
            held = bytes;
        }
        while (buffers.size() < count)
            buffers.emplace_back(new unsigned char[held]);
    }
};

ChunkRoom &chunk_room()
{
    static ChunkRoom room;
    return room;
}
// Undoes the filters of chunk k of the field, stored as `stored_chunk`, and
// converts the share's entries of it into the table; false (the fault
// recorded, found at `place`) where it is damaged. On a worker, or the main
// thread in a team of its own.
bool decode_chunk(FilePass::State &pass, int j, size_t k, const unsigned char *stored_chunk,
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
                          TRACER_FIELDS[static_cast<size_t>(j)].Name,
                          "has a damaged chunk for " + entries_text(range) + ": " + problem +
                              ": the file is damaged");
        return false;
    }
    // The share's entries of it; the last chunk is stored whole.
    if (plan.own)
        convert_elements(plan.element, elements + (range.from - start) * work.stored.element_bytes,
                         range.to - range.from, work.values + (range.from - first));
    return true;
}

// Index entries that the library walks to tell where the chunks of a share
// lie: in this HDF5 each lookup of a chunk's address walks the index from its
// start. About half a millisecond's worth.
constexpr uint64_t ADDRESS_WALK_STEPS = uint64_t{1} << 14;

// Where the library tells the address of each chunk of the share cheaply,
// the workers read them themselves: fills work.address and work.masks. False
// where it does not, or tells what the check did not find (the main thread
// then reads them through the library).
bool chunk_addresses(FilePass::State &pass, int j, hid_t dataset)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const uint64_t chunk_entries = work.stored.chunk_entries;
    const uint64_t first_chunk = pass.first / chunk_entries;
    const uint64_t chunks = work.stored.chunk_bytes.size();
    // This HDF5 tells a chunk's address from the superblock on, where the
    // dataset's data offset counts the user block: with one, the library reads.
    if (pass.file.base != 0)
        return false;
    // Steps of the walks: first_chunk + 1, first_chunk + 2, ... (in 128 bits).
    const auto steps = static_cast<unsigned __int128>(chunks) * first_chunk +
                       static_cast<unsigned __int128>(chunks) * (chunks + 1) / 2;
    if (steps > ADDRESS_WALK_STEPS)
        return false;
    work.address.resize(chunks);
    bool told = true;
    arm_library_guard(__func__, __FILE__, __LINE__, "reading", pass.file.name,
                      TRACER_FIELDS[static_cast<size_t>(j)].Name);
    for (size_t k = 0; k < chunks && told; k++) {
        const hsize_t start[1] = {(first_chunk + k) * chunk_entries};
        haddr_t address = HADDR_UNDEF;
        hsize_t bytes = 0;
        told = H5Dget_chunk_info_by_coord(dataset, start, &work.masks[k], &address, &bytes) >= 0 &&
               address != HADDR_UNDEF && bytes == work.stored.chunk_bytes[k];
        work.address[k] = address;
    }
    disarm_library_guard();
    if (!told)
        work.address.clear();
    return told;
}

}  // namespace

// The field's chunks, in batches of about a MiB of stored bytes that a
// worker decodes (and converts, or only checks): where the library tells
// their addresses cheaply, the workers read them too; otherwise the main
// thread reads them through the library into slots of the ring, which the
// workers free again.
void read_chunked(FilePass::State &pass, int j, hid_t dataset)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const SnapshotFile &file = pass.file;
    const char *field = TRACER_FIELDS[static_cast<size_t>(j)].Name;
    const StoredField &stored = work.stored;
    const size_t element_bytes = stored.element_bytes;
    const uint64_t chunk_entries = stored.chunk_entries;
    const uint64_t first = pass.first, end = pass.first + pass.count;
    // A chunk may inflate to far more than the whole file (zeros do).
    uint64_t element_bytes_of_chunk = 0;
    Assert(chunk_element_bytes(chunk_entries, element_bytes, &element_bytes_of_chunk),
           "Dataset \"%s\" in snapshot file \"%s\" has chunks of %" PRIu64 " entries of %zu bytes, "
           "more than a chunk may hold: the file is damaged", field, file.name, chunk_entries,
           element_bytes);
    const uint64_t first_chunk = first / chunk_entries;
    const size_t chunks = stored.chunk_bytes.size();
    for (size_t k = 0; k < chunks; k++) {
        const uint64_t start = (first_chunk + k) * chunk_entries;
        Assert(stored.chunk_bytes[k] <= file.declared_end,
               "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes for %s, more "
               "than the file's %" PRIu64 ": the file is damaged", field, file.name,
               stored.chunk_bytes[k],
               entries_text(in_share(start, chunk_entries, first, end)).c_str(),
               file.declared_end);
    }
    work.chunks = plan_batches(stored.chunk_bytes, element_bytes_of_chunk,
                               work.plan.pipeline.stages.size());
    work.element_bytes_of_chunk = element_bytes_of_chunk;
    const ChunkBatches &batches = work.chunks;
    work.masks.assign(chunks, 0);

    const size_t ring = pass.ring, slot_count = ring + 1;
    ChunkRoom &room = chunk_room();
    if (!room.fits(slot_count, batches.slot_bytes, pass.threads, batches.decode_bytes,
                   batches.most_stored)) {
        wait_for_workers();
        Assert(room.prepare(slot_count, batches.slot_bytes, pass.threads, batches.decode_bytes,
                            batches.most_stored),
               "Allocation failed, room for %zu chunks of %" PRIu64 " bytes to read dataset "
               "\"%s\" in snapshot file \"%s\"", slot_count + 3 * static_cast<size_t>(pass.threads),
               element_bytes_of_chunk, field, file.name);
    }

    // Tasks take copies of what they use: pointers and numbers.
    FilePass::State *const shared = &pass;
    const std::unique_ptr<ChunkDecoder> *decoders = room.decoders.data();
    const std::unique_ptr<unsigned char[]> *inputs = room.inputs.data();
    const int fd = file.fd;
    const char *file_name = file.name;
    const size_t workers = static_cast<size_t>(omp_get_num_threads()) - 1;

    if (chunk_addresses(pass, j, dataset)) {
        for (size_t k = 0; k < chunks; k++)
            if (work.address[k] > file.declared_end - stored.chunk_bytes[k]) {
                const EntryRange range =
                    in_share((first_chunk + k) * chunk_entries, chunk_entries, first, end);
                work.fault.record(HERE, range.from, file.name, field,
                                  "can't be read at " + entries_text(range));
                report_fault_of(pass, j);  // ends the run
            }
        for (size_t batch = 0; batch < batches.count(); batch++) {
            const size_t from_chunk = batches.starts[batch], to_chunk = batches.starts[batch + 1];
            begin_work(work);
#pragma omp task if (workers > 0)
            {
                const auto thread = static_cast<size_t>(omp_get_thread_num());
                FieldWork &own = shared->fields[static_cast<size_t>(j)];
                for (size_t k = from_chunk; k < to_chunk; k++) {
                    const EntryRange range =
                        in_share((first_chunk + k) * chunk_entries, chunk_entries, first, end);
                    bool past_end = false;
                    const std::string problem =
                        read_exactly(fd, inputs[thread].get(), own.stored.chunk_bytes[k],
                                     own.address[k], range.from, range.to - 1, &past_end);
                    if (!problem.empty()) {
                        own.fault.record(HERE, range.from, file_name, field, problem, past_end);
                        break;
                    }
                    if (!decode_chunk(*shared, j, k, inputs[thread].get(), *decoders[thread],
                                      HERE))
                        break;
                }
                finish_work(*shared, own);
            }
        }
        return;
    }

    for (size_t batch = 0; batch < batches.count() && !work.fault.seen(); batch++) {
        // The team may be smaller than asked for, down to this thread alone:
        // the threads there are run the deferred tasks. A full ring holds
        // ring - workers batches waiting; while they keep every worker busy,
        // the main thread decodes a batch in its own slot rather than wait
        // (its own slot is free here: what it reads there, it decodes at
        // once). With more workers, its reading is worth more.
        const bool main_decodes = ring >= 2 * workers;
        size_t slot = ring;
        for (;;) {
            for (size_t s = 0; s < ring && slot == ring; s++)
                if (pass.slot_free[s].load(std::memory_order_acquire))
                    slot = s;
            if (slot < ring || main_decodes)
                break;
            std::this_thread::yield();
        }
        pass.slot_free[slot].store(false, std::memory_order_relaxed);
        const bool deferred = workers > 0 && slot < ring;
        unsigned char *slot_start = room.slots[slot].get();

        const size_t from_chunk = batches.starts[batch], to_chunk = batches.starts[batch + 1];
        // One guard for the batch: small chunks are read in a few microseconds.
        arm_library_guard(__func__, __FILE__, __LINE__, "reading", file.name, field);
        for (size_t k = from_chunk; k < to_chunk; k++) {
            const hsize_t start = (first_chunk + k) * chunk_entries;
            const herr_t status = H5Dread_chunk(dataset, H5P_DEFAULT, &start, &work.masks[k],
                                                slot_start + work.chunks.offsets[k]);
            if (status < 0) {
                const EntryRange range = in_share(start, chunk_entries, first, end);
                work.fault.record(HERE, range.from, file.name, field,
                                  "can't be read at " + entries_text(range));
                break;
            }
        }
        disarm_library_guard();
        if (work.fault.seen()) {
            pass.slot_free[slot].store(true, std::memory_order_release);
            break;
        }
        // One worker decodes the batch; the main thread does so at once in a
        // team of one, and in a slot of its own.
        begin_work(work);
#pragma omp task if (deferred)
        {
            ChunkDecoder &decoder = *decoders[omp_get_thread_num()];
            FieldWork &own = shared->fields[static_cast<size_t>(j)];
            for (size_t k = from_chunk; k < to_chunk; k++)
                if (!decode_chunk(*shared, j, k, slot_start + own.chunks.offsets[k], decoder, HERE))
                    break;
            shared->slot_free[slot].store(true, std::memory_order_release);
            finish_work(*shared, own);
        }
    }
    if (work.fault.seen())
        report_fault_of(pass, j);
}
