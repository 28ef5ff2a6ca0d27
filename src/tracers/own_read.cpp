#include "own_read.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <omp.h>

#include "../common.h"
#include "exact_read.h"
#include "hdf5_handle.h"
#include "library_guard.h"

namespace {

constexpr uint64_t PIECE_ENTRIES = HUGE_PAGE_BYTES / sizeof(float);

// Bytes a worker reads at once where it converts what it reads.
constexpr uint64_t BLOCK_BYTES = uint64_t{256} << 10;

// Stored bytes of chunks that one worker's task decodes, at least.
constexpr uint64_t BATCH_BYTES = uint64_t{1} << 20;

// Room for `threads` workers of `bytes` each, kept from field to field;
// taken on the main thread only. Null where it can't be had.
unsigned char *worker_scratch(int threads, uint64_t bytes)
{
    static std::unique_ptr<unsigned char[]> scratch;
    static uint64_t held = 0;
    const uint64_t wanted = static_cast<uint64_t>(threads) * bytes;
    if (wanted > held) {
        scratch.reset(new (std::nothrow) unsigned char[wanted]);
        held = scratch ? wanted : 0;
    }
    return scratch.get();
}

// Where in the sources a fault was found: its report names that place.
struct Place {
    const char *func, *file;
    int line;
};
#define HERE (Place{__func__, __FILE__, __LINE__})

// The fault at the lowest entry that any worker met. Workers only record
// it; the main thread reports it.
class FirstFault {
public:
    void record(const Place &place, uint64_t entry, std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry < entry_) {
            entry_ = entry;
            place_ = place;
            text_ = std::move(text);
        }
    }
    bool seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entry_ != UINT64_MAX;
    }

    // Ends the run with the report of the fault, if there was one.
    void report(const char *file_name, const char *field)
    {
        if (seen())
            Assert_Info(place_.func, place_.file, place_.line, false,
                        "Dataset \"%s\" in snapshot file \"%s\" %s", field, file_name,
                        text_.c_str());
    }

private:
    std::mutex mutex_;
    uint64_t entry_ = UINT64_MAX;
    Place place_{};
    std::string text_;
};

std::string entries_text(uint64_t from, uint64_t to)
{
    return "entries " + std::to_string(from) + " to " + std::to_string(to);
}

// The entries [from, to) of the chunk of `chunk_entries` from `start` on
// that the share [first, end) holds: those its values and faults concern.
struct EntryRange {
    uint64_t from, to;
};

EntryRange in_share(uint64_t start, uint64_t chunk_entries, uint64_t first, uint64_t end)
{
    return {std::max(start, first), end - start > chunk_entries ? start + chunk_entries : end};
}

std::string entries_text(const EntryRange &range)
{
    return entries_text(range.from, range.to - 1);
}

// Reads `bytes` bytes at `offset` of the file; "" or what went wrong with
// the entries `from` to `to` that they hold.
std::string read_exactly(int fd, void *into, size_t bytes, uint64_t offset, uint64_t from,
                         uint64_t to)
{
    size_t done = 0;
    const int error = read_fully(fd, into, bytes, offset, &done);
    if (error > 0) {
        char reason[128];
        return "can't be read at " + entries_text(from, to) + ": " +
               strerror_r(error, reason, sizeof reason);
    }
    if (error < 0)
        return "has " + entries_text(from, to) + " past the end of the file at byte " +
               std::to_string(offset + done) + ": the file is truncated or damaged";
    return "";
}

void read_contiguous(const OwnReadPlan &plan, const SnapshotFile &file, const char *field,
                     uint64_t first, uint64_t count, float *values, int threads,
                     uint64_t piece_entries)
{
    const size_t element_bytes = stored_element_bytes(plan.element);
    // In 128 bits none of these overflows.
    using Wide = unsigned __int128;
    const Wide wide_begin = Wide{plan.data_offset} + Wide{first} * element_bytes;
    const Wide wide_end = wide_begin + Wide{count} * element_bytes;
    if (wide_end > file.declared_end) {
        // Entries up to the declared end are there; the first one past it
        // is where the damage begins.
        const auto inside = static_cast<uint64_t>(
            wide_begin >= file.declared_end ? 0 : (file.declared_end - wide_begin) / element_bytes);
        Assert(false, "Dataset \"%s\" in snapshot file \"%s\" stores %s past the end of the "
               "file, which the file declares at byte %" PRIu64 ": the file is damaged", field,
               file.name, entries_text(first + inside, first + count - 1).c_str(),
               file.declared_end);
    }
    const auto begin = static_cast<uint64_t>(wide_begin);

    // The first piece runs up to the table's first huge-page boundary.
    const uint64_t piece = piece_entries > 0 ? std::min(piece_entries, PIECE_ENTRIES) : PIECE_ENTRIES;
    const uint64_t skew = reinterpret_cast<uintptr_t>(values) % HUGE_PAGE_BYTES / sizeof(float);
    const uint64_t lead = piece_entries > 0 ? 0 : std::min(count, skew == 0 ? 0 : piece - skew);
    const uint64_t pieces = (lead > 0) + (count - lead + piece - 1) / piece;

    const bool in_place = plan.element == StoredElement::Float32;
    // Converted forms pass through a small block of each worker's, kept in cache.
    const uint64_t block = std::max<uint64_t>(1, BLOCK_BYTES / element_bytes);
    unsigned char *scratch = in_place ? nullptr : worker_scratch(threads, BLOCK_BYTES);
    Assert(in_place || scratch != nullptr, "Allocation failed, room for %d blocks of %" PRIu64
           " bytes to read dataset \"%s\" in snapshot file \"%s\"", threads, BLOCK_BYTES, field,
           file.name);

    FirstFault fault;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (uint64_t p = 0; p < pieces; p++) {
        const uint64_t from = p == 0 ? 0 : lead + (p - (lead > 0)) * piece;
        const uint64_t to = p == 0 && lead > 0 ? lead : std::min(count, from + piece);
        unsigned char *own_block =
            in_place ? nullptr : scratch + static_cast<uint64_t>(omp_get_thread_num()) * BLOCK_BYTES;
        for (uint64_t at = from; at < to; at += in_place ? to - from : block) {
            const uint64_t until = in_place ? to : std::min(to, at + block);
            void *into = in_place ? static_cast<void *>(values + at) : own_block;
            const std::string problem =
                read_exactly(file.fd, into, (until - at) * element_bytes,
                             begin + at * element_bytes, first + at, first + until - 1);
            if (!problem.empty()) {
                fault.record(HERE, first + at, problem);
                break;
            }
            if (!in_place)
                convert_elements(plan.element, own_block, until - at, values + at);
        }
    }
    fault.report(file.name, field);
}

// The slots and decoders of the chunk reads, kept from field to field so
// that their pages are faulted in once; grown on the main thread only.
struct ChunkRoom {
    std::vector<std::unique_ptr<unsigned char[]>> slots;  // uninitialised
    uint64_t slot_bytes = 0;
    std::vector<std::unique_ptr<ChunkDecoder>> decoders;

    bool prepare(size_t slot_count, uint64_t bytes, int threads, uint64_t chunk_bytes)
    {
        try {
            if (bytes > slot_bytes) {
                slots.clear();
                slot_bytes = bytes;
            }
            while (slots.size() < slot_count)
                slots.emplace_back(new unsigned char[slot_bytes]);
            while (decoders.size() < static_cast<size_t>(threads))
                decoders.push_back(std::make_unique<ChunkDecoder>());
        } catch (const std::bad_alloc &) {
            slots.clear();
            slot_bytes = 0;
            return false;
        }
        for (auto &decoder : decoders)
            if (!decoder->prepare(chunk_bytes))
                return false;
        return true;
    }
};

ChunkRoom &chunk_room()
{
    static ChunkRoom room;
    return room;
}

void read_chunked(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored,
                  const SnapshotFile &file, const char *field, uint64_t first, uint64_t count,
                  float *values, int threads)
{
    const size_t element_bytes = stored.element_bytes;
    const uint64_t chunk_entries = stored.chunk_entries;
    // A chunk may inflate to far more than the whole file (zeros do), but
    // the format keeps every chunk below 4 GiB.
    constexpr uint64_t most_chunk_bytes = (uint64_t{1} << 32) - 1;
    uint64_t chunk_bytes = 0;
    Assert(!__builtin_mul_overflow(chunk_entries, element_bytes, &chunk_bytes) &&
               chunk_bytes <= most_chunk_bytes,
           "Dataset \"%s\" in snapshot file \"%s\" has chunks of %" PRIu64 " entries of %zu bytes, "
           "more than a chunk may hold: the file is damaged", field, file.name, chunk_entries,
           element_bytes);

    const uint64_t first_chunk = first / chunk_entries;
    const uint64_t end = first + count;
    const size_t chunks = stored.chunk_bytes.size();
    uint64_t most_stored = 0;
    for (size_t k = 0; k < chunks; k++) {
        const uint64_t start = (first_chunk + k) * chunk_entries;
        Assert(stored.chunk_bytes[k] <= file.declared_end,
               "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes for %s, more "
               "than the file's %" PRIu64 ": the file is damaged", field, file.name,
               stored.chunk_bytes[k],
               entries_text(in_share(start, chunk_entries, first, end)).c_str(),
               file.declared_end);
        most_stored = std::max(most_stored, stored.chunk_bytes[k]);
    }

    // The main thread reads chunks through the library into slots, which
    // workers decode and free again.
    // Consecutive chunks go together up to about a MiB of stored bytes, so
    // that a worker's task is worth starting.
    const uint64_t batch_bytes = std::max<uint64_t>(most_stored, BATCH_BYTES);
    std::vector<size_t> batch_starts;  // the first chunk of each batch, then `chunks`
    std::vector<uint64_t> place(chunks);  // where each chunk lies in its batch's slot
    uint64_t filled = batch_bytes;
    for (size_t k = 0; k < chunks; k++) {
        if (filled + stored.chunk_bytes[k] > batch_bytes) {
            batch_starts.push_back(k);
            filled = 0;
        }
        place[k] = filled;
        filled += stored.chunk_bytes[k];
    }
    const size_t batches = batch_starts.size();
    batch_starts.push_back(chunks);
    std::vector<uint32_t> masks(chunks);

    // A ring of slots that the workers decode and free again, and one of the
    // main thread's own: when the ring is full, it decodes a batch itself
    // rather than wait for the workers.
    const size_t ring = std::min<size_t>(batches, static_cast<size_t>(threads) + 2);
    const size_t slot_count = ring + 1;
    ChunkRoom &room = chunk_room();
    // Undone filters may pass through the stored size on the way, and the
    // chunk's checksums.
    const uint64_t checksum_bytes = 4 * plan.pipeline.stages.size();
    Assert(room.prepare(slot_count, batch_bytes, threads,
                        std::max(chunk_bytes + checksum_bytes, most_stored)),
           "Allocation failed, room for %zu chunks of %" PRIu64 " bytes to read dataset \"%s\" "
           "in snapshot file \"%s\"", slot_count + 2 * static_cast<size_t>(threads), chunk_bytes,
           field, file.name);
    auto &slots = room.slots;
    auto &decoders = room.decoders;
    const auto slot_free = std::make_unique<std::atomic<bool>[]>(slot_count);
    for (size_t s = 0; s < slot_count; s++)
        slot_free[s] = true;

    FirstFault fault;
#pragma omp parallel num_threads(threads)
#pragma omp master
    for (size_t batch = 0; batch < batches && !fault.seen(); batch++) {
        // The team may be smaller than asked for, down to this thread alone:
        // the threads there are run the deferred tasks. A full ring holds
        // ring - workers batches waiting; while they keep every worker busy,
        // the main thread decodes a batch in its own slot rather than wait
        // (its own slot is free here: what it reads there, it decodes at
        // once). With more workers, its reading is worth more.
        const size_t workers = static_cast<size_t>(omp_get_num_threads()) - 1;
        const bool main_decodes = ring >= 2 * workers;
        size_t slot = ring;
        for (;;) {
            for (size_t s = 0; s < ring && slot == ring; s++)
                if (slot_free[s].load(std::memory_order_acquire))
                    slot = s;
            if (slot < ring || main_decodes)
                break;
            std::this_thread::yield();
        }
        slot_free[slot].store(false, std::memory_order_relaxed);
        const bool deferred = workers > 0 && slot < ring;

        const size_t from_chunk = batch_starts[batch], to_chunk = batch_starts[batch + 1];
        // One guard for the batch: small chunks are read in a few microseconds.
        arm_library_guard(__func__, __FILE__, __LINE__, "reading", file.name, field);
        for (size_t k = from_chunk; k < to_chunk; k++) {
            const hsize_t start = (first_chunk + k) * chunk_entries;
            const herr_t status = H5Dread_chunk(dataset, H5P_DEFAULT, &start, &masks[k],
                                                slots[slot].get() + place[k]);
            if (status < 0) {
                const EntryRange range = in_share(start, chunk_entries, first, end);
                fault.record(HERE, range.from, "can't be read at " + entries_text(range));
                break;
            }
        }
        disarm_library_guard();
        if (fault.seen()) {
            slot_free[slot].store(true, std::memory_order_release);
            break;
        }
        // One worker decodes the batch; the main thread does so at once in a
        // team of one, and in a slot of its own.
#pragma omp task firstprivate(slot, from_chunk, to_chunk) if (deferred)
        {
            ChunkDecoder &decoder = *decoders[static_cast<size_t>(omp_get_thread_num())];
            for (size_t k = from_chunk; k < to_chunk; k++) {
                const uint64_t start = (first_chunk + k) * chunk_entries;
                const EntryRange range = in_share(start, chunk_entries, first, end);
                const unsigned char *stored_chunk = slots[slot].get() + place[k];
                // The library reads an unfiltered partial edge chunk as stored.
                const uint32_t mask = start >= plan.unfiltered_from ? UINT32_MAX : masks[k];
                std::string problem;
                const unsigned char *elements =
                    decoder.decode(plan.pipeline, stored_chunk, stored.chunk_bytes[k], mask,
                                   chunk_bytes, &problem);
                if (elements == nullptr) {
                    fault.record(HERE, range.from,
                                 "has a damaged chunk for " + entries_text(range) + ": " +
                                     problem + ": the file is damaged");
                    break;
                }
                // The share's entries of it; the last chunk is stored whole.
                if (plan.own)
                    convert_elements(plan.element,
                                     elements + (range.from - start) * element_bytes,
                                     range.to - range.from, values + (range.from - first));
            }
            slot_free[slot].store(true, std::memory_order_release);
        }
    }
    fault.report(file.name, field);
}

}  // namespace

// Where the dataset's last chunk starts if it is a partial edge chunk
// (UINT64_MAX if it is whole); false where the extent can't be had.
static bool partial_edge_start(hid_t dataset, uint64_t chunk_entries, uint64_t *start)
{
    const Handle space(H5Dget_space(dataset), H5Sclose);
    hsize_t extent = 0;
    if (space.get() < 0 || H5Sget_simple_extent_ndims(space.get()) != 1 ||
        H5Sget_simple_extent_dims(space.get(), &extent, nullptr) != 1)
        return false;
    *start = extent % chunk_entries == 0 ? UINT64_MAX : extent - extent % chunk_entries;
    return true;
}

int workers_for(const StoredField &stored, uint64_t count, int threads)
{
    // A MiB (stored, or read into the table) is worth a worker's wake-up.
    constexpr uint64_t bytes_a_worker = uint64_t{1} << 20;
    const uint64_t bytes = count * std::max<size_t>(stored.element_bytes, 1);
    const uint64_t useful = std::max<uint64_t>(1, bytes / bytes_a_worker);
    return static_cast<int>(std::min<uint64_t>(useful, static_cast<uint64_t>(threads)));
}

OwnReadPlan plan_own_read(hid_t dataset, const StoredField &stored, uint64_t count)
{
    OwnReadPlan plan;
    if (count == 0)
        return plan;
    const Handle type(H5Dget_type(dataset), H5Tclose);
    const bool known_type = type.get() >= 0 && stored_element_of(type.get(), &plan.element);

    if (stored.layout == H5D_CHUNKED) {
        const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
        const bool known = properties.get() >= 0 && !stored.chunk_bytes.empty() &&
                           known_filter_pipeline(properties.get(), &plan.pipeline) &&
                           (!plan.pipeline.partial_edges_unfiltered ||
                            partial_edge_start(dataset, stored.chunk_entries, &plan.unfiltered_from));
        plan.own = known && known_type;
        plan.check_chunks = known && !known_type;
    }
    if (!known_type)
        return plan;
    if (stored.layout == H5D_CONTIGUOUS) {
        const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
        const haddr_t offset = H5Dget_offset(dataset);
        plan.own = properties.get() >= 0 && H5Pget_external_count(properties.get()) == 0 &&
                   offset != HADDR_UNDEF;
        plan.data_offset = offset;
    }
    return plan;
}

// The stack size the OpenMP runtime gives its threads: its settings, as
// it reads them (a number, of KiB unless B, K, M or G follows), else the
// system's default (0).
static size_t worker_stack_bytes()
{
    for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char *setting = getenv(name);
        if (setting == nullptr)
            continue;
        char *unit = nullptr;
        const unsigned long long number = strtoull(setting, &unit, 10);
        const char *units = "BKMG";
        const char *found = *unit == '\0' ? units + 1 : strchr(units, toupper(*unit));
        if (unit == setting || found == nullptr || *found == '\0')
            continue;
        return static_cast<size_t>(number) << (10 * (found - units));
    }
    return 0;
}

extern "C" void *idle_thread(void *) { return nullptr; }

// The OpenMP runtime ends the process with a bare line of its own where it
// can't start a thread. Before a team larger than any so far, the threads
// that it adds are started (and ended) here, so that a lack of room ends in
// a report; the runtime keeps a team's threads for the next ones.
static void check_team_starts(int threads)
{
    static int started = 1;
    if (threads <= started)
        return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const size_t stack = worker_stack_bytes(); stack > 0)
        pthread_attr_setstacksize(&attributes, stack);
    std::vector<pthread_t> probes(static_cast<size_t>(threads - started));
    int error = 0;
    size_t made = 0;
    while (made < probes.size() &&
           (error = pthread_create(&probes[made], &attributes, idle_thread, nullptr)) == 0)
        made++;
    for (size_t k = 0; k < made; k++)
        pthread_join(probes[k], nullptr);
    pthread_attr_destroy(&attributes);
    Assert(error == 0, "Can't start %d worker threads: %s (%zu of them could be; "
           "OMP_NUM_THREADS sets fewer)", threads, strerror(error), started + made);
    started = threads;
}

void read_own(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored,
              const SnapshotFile &file, const char *field, uint64_t first, uint64_t count,
              float *values, int threads, uint64_t piece_entries)
{
    check_team_starts(threads);
    if (stored.layout == H5D_CONTIGUOUS && plan.own)
        read_contiguous(plan, file, field, first, count, values, threads, piece_entries);
    else
        read_chunked(dataset, plan, stored, file, field, first, count, values, threads);
}
