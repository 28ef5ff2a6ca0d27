#include "own_read.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <time.h>
#include <sched.h>
#include <unistd.h>

#include <omp.h>

#include "../common.h"
#include "exact_read.h"
#include "account.h"
#include "hdf5_handle.h"
#include "job.h"
#include "library_guard.h"
#include "tracer_fields.h"

namespace {

constexpr uint64_t PIECE_ENTRIES = HUGE_PAGE_BYTES / sizeof(float);

// Bytes a worker reads at once where it converts what it reads.
constexpr uint64_t BLOCK_BYTES = uint64_t{256} << 10;

// Stored bytes of chunks that one worker's task decodes, at least.
constexpr uint64_t BATCH_BYTES = uint64_t{1} << 20;

// Room for `threads` workers of `bytes` each, kept from field to field;
// taken on the main thread only, while no task uses it. Null where it
// can't be had.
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

// The fault at the lowest field and entry that any worker met. Workers only
// record it, with its report composed; the main thread reports it.
class FirstFault {
public:
    void record(const Place &place, int field, uint64_t entry, const char *file_name,
                const char *field_name, const std::string &text, bool past_end = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::pair(field, entry) >= std::pair(field_, entry_))
            return;
        field_ = field;
        entry_ = entry;
        past_end_ = past_end;
        place_ = place;
        message_ = std::string("Dataset \"") + field_name + "\" in snapshot file \"" + file_name +
                   "\" " + text;
        char header[1024];
        snprintf(header, sizeof header, REPORT_HEADER_FORMAT, ThisTask.Rank, place.file,
                 place.func, place.line);
        report_ = header + message_ + "\n\n";
    }
    bool seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return field_ != INT_MAX;
    }
    int field()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return field_;
    }
    // Whether the file ended before the fault's bytes did.
    bool past_end()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return past_end_;
    }

    // Ends the run with the report of the fault, if there was one.
    void report()
    {
        if (seen())
            Assert_Info(place_.func, place_.file, place_.line, false, "%s", message_.c_str());
    }

    // Once no worker runs, without a lock (in a signal handler): the field
    // of the fault (INT_MAX: none) and its whole report.
    int field_when_done() const { return field_; }
    const std::string &report_when_done() const { return report_; }

private:
    std::mutex mutex_;
    int field_ = INT_MAX;
    uint64_t entry_ = UINT64_MAX;
    bool past_end_ = false;
    Place place_{};
    std::string message_, report_;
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
// the entries `from` to `to` that they hold (*past_end: the file ended first).
std::string read_exactly(int fd, void *into, size_t bytes, uint64_t offset, uint64_t from,
                         uint64_t to, bool *past_end)
{
    size_t done = 0;
    const int error = read_fully(fd, into, bytes, offset, &done);
    *past_end = error < 0;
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

// A field's part in the pass. Its account is owed once its last hold (the
// main thread's, and one a queued task) is let go.
struct FieldWork {
    OwnReadPlan plan;
    StoredField stored;
    float *values = nullptr;
    uint64_t chunk_bytes = 0;  // chunked: the bytes of a chunk's elements
    std::vector<uint64_t> place;  // chunked: where each chunk lies in its batch's slot
    std::vector<uint32_t> masks;  // chunked: the filters each chunk skipped
    std::vector<uint64_t> address;  // chunked, read by the workers: where each chunk lies
    std::atomic<int64_t> holds{0};
    // Its lines of the account, made before they are owed: a crash report
    // may only write them.
    char name_line[FIELD_LINE_BYTES] = {}, value_line[FIELD_LINE_BYTES] = {};
};

}  // namespace

struct FilePass::State {
    State(const SnapshotFile &file_, uint64_t n_, uint64_t first_, uint64_t count_, float *table_,
          int threads_, uint64_t piece_entries_, WholeCheck check_whole_)
        : file(file_), n(n_), first(first_), count(count_), table(table_), threads(threads_),
          piece_entries(piece_entries_), check_whole(check_whole_)
    {
        for (size_t s = 0; s <= ring; s++)
            slot_free[s] = true;
    }

    const SnapshotFile &file;
    uint64_t n, first, count;
    float *table;
    int threads;
    uint64_t piece_entries;
    WholeCheck check_whole;
    // Whether this task's share is every entry, so that it can tell the
    // values of a field.
    bool alone = job_alone();

    std::array<FieldWork, N_TRACER_FIELDS> fields;
    std::atomic<int> current{-1};  // the field that the main thread plans
    // Its part of the current field is done (it closes it): that field's
    // values come before a report too, as they came before its closing.
    std::atomic<bool> current_read{false};
    std::atomic<int64_t> pending{0};  // tasks queued and not yet done
    FirstFault fault;

    // A ring of slots for batches of chunks that the workers decode and free
    // again, and one of the main thread's own (the last): when the ring is
    // full, it decodes a batch itself rather than wait for the workers.
    size_t ring = static_cast<size_t>(threads) + 2;
    std::unique_ptr<std::atomic<bool>[]> slot_free = std::make_unique<std::atomic<bool>[]>(ring + 1);
};

namespace {

// The pass under way, for the reports that end it; set on the main thread
// in the team's region only.
FilePass::State *active_pass;

// What the account owes before a report about field k: the lines of the
// fields before it, and its name line (and its values, where `read`), as
// far as they are certain: the account stops before the first field whose
// tasks are not all done. Only a task that holds every entry can tell them.
// Async-signal-safe.
void write_owed_account(const FilePass::State &pass, int k, bool read)
{
    if (!pass.alone || !job_prints() || k < 0)
        return;
    for (int f = 0; f <= k; f++) {
        const FieldWork &work = pass.fields[static_cast<size_t>(f)];
        const bool done = work.holds.load(std::memory_order_acquire) == 0;
        if (f < k && !done)
            return;
        write_whole(STDOUT_FILENO, work.name_line, strlen(work.name_line));
        if (f < k || (read && done))
            write_whole(STDOUT_FILENO, work.value_line, strlen(work.value_line));
    }
}

// Whether the workers' fault in `field` comes before a report of the main
// thread's now: read field by field, it came once that field was read.
bool comes_first(const FilePass::State &pass, int field)
{
    return field < pass.current || (field == pass.current && pass.current_read);
}

// Until every queued task is done, the main thread runs them with the others.
void wait_for_workers()
{
#pragma omp taskwait
}

// Ends the run with the report of the fault that the workers met: where
// the file ended before the bytes they read, and is shorter now than it
// declares, the reader's report that it shrank (whatever the timing of its
// own checks). Once no worker runs.
void report_workers_fault(FilePass::State &pass)
{
    pass.current_read = false;
    pass.current = pass.fault.field();
    if (pass.fault.past_end())
        pass.check_whole(pass.file, TRACER_FIELDS[static_cast<size_t>(pass.current)].Name);
    pass.fault.report();
}

// The report of a fault that the workers met, with what the account owes
// before it. Ends the run where there was one.
void report_faults(FilePass::State &pass)
{
    wait_for_workers();
    if (pass.fault.seen())
        report_workers_fault(pass);
}

// Before any report of the main thread's in the pass: the account owed,
// unless the workers met a fault in an earlier field, whose report then
// comes in its place.
void fatal_prelude()
{
    FilePass::State &pass = *active_pass;
    wait_for_workers();
    const bool theirs = pass.fault.seen() && comes_first(pass, pass.fault.field());
    fflush(stdout);
    if (theirs)
        write_owed_account(pass, pass.fault.field(), false);
    else
        write_owed_account(pass, pass.current, pass.current_read);
    if (theirs)
        report_workers_fault(pass);
}

// Seconds the crash report waits for a task to end before it gives up on
// the rest: a worker may be stuck for good on a lock that the crashed
// thread holds (the allocator's, after the library corrupted the heap).
constexpr int CRASH_WAIT_SECONDS = 2;

// Whether every queued task ended, waiting while they end one after another
// but never longer than CRASH_WAIT_SECONDS for the next. Async-signal-safe.
bool tasks_end_in_time(const FilePass::State &pass)
{
    int64_t left = pass.pending.load(std::memory_order_acquire);
    timespec since{};
    clock_gettime(CLOCK_MONOTONIC, &since);
    while (left > 0) {
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        const int64_t now_left = pass.pending.load(std::memory_order_acquire);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now_left < left) {
            left = now_left;
            since = now;
        } else if (now.tv_sec - since.tv_sec > CRASH_WAIT_SECONDS) {
            return false;
        }
    }
    return true;
}

// The same where the library crashed on the main thread, in a signal
// handler: the workers need nothing of it to finish the fields before
// (the main thread is done with every field before the current one). Where
// they don't finish in time, only what is certain is written: the lines of
// the fields whose tasks are done, and the crash's report (a fault that a
// worker may still be recording is not read).
bool crash_prelude()
{
    const FilePass::State &pass = *active_pass;
    const int fault_field = tasks_end_in_time(pass) ? pass.fault.field_when_done() : INT_MAX;
    const bool theirs = comes_first(pass, fault_field);
    if (theirs)
        write_owed_account(pass, fault_field, false);
    else
        write_owed_account(pass, pass.current, pass.current_read);
    if (theirs) {
        const std::string &report = pass.fault.report_when_done();
        write_whole(STDERR_FILENO, report.data(), report.size());
    }
    return theirs;
}

// A task on the field is queued: it holds the field.
void hold(FilePass::State &pass, FieldWork &work)
{
    pass.pending.fetch_add(1, std::memory_order_relaxed);
    work.holds.fetch_add(1, std::memory_order_relaxed);
}

// Lets go of a hold on the field; the last makes its line of values.
void let_go(FilePass::State &pass, FieldWork &work)
{
    if (work.holds.fetch_sub(1, std::memory_order_acq_rel) == 1 && pass.alone)
        field_value_line(pass.count > 0 ? work.values[0] : 0.0f,
                         pass.count > 0 ? work.values[pass.count - 1] : 0.0f, pass.n,
                         work.value_line);
}

// The task's hold on the field ends: it let go last of all, so that a crash
// report that sees no task pending finds every line made.
void task_done(FilePass::State &pass, FieldWork &work)
{
    let_go(pass, work);
    pass.pending.fetch_sub(1, std::memory_order_release);
}

// Queues the pieces of a contiguous field, each a task, that end on the
// table's huge pages.
void read_contiguous(FilePass::State &pass, int j)
{
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    const SnapshotFile &file = pass.file;
    const char *field = TRACER_FIELDS[static_cast<size_t>(j)].Name;
    const OwnReadPlan &plan = work.plan;
    const uint64_t first = pass.first, count = pass.count;
    float *values = work.values;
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
    const uint64_t piece_entries = pass.piece_entries;
    const uint64_t piece = piece_entries > 0 ? std::min(piece_entries, PIECE_ENTRIES) : PIECE_ENTRIES;
    const uint64_t skew = reinterpret_cast<uintptr_t>(values) % HUGE_PAGE_BYTES / sizeof(float);
    const uint64_t lead = piece_entries > 0 ? 0 : std::min(count, skew == 0 ? 0 : piece - skew);
    const uint64_t pieces = (lead > 0) + (count - lead + piece - 1) / piece;

    const bool in_place = plan.element == StoredElement::Float32;
    // Converted forms pass through a small block of each worker's, kept in cache.
    const uint64_t block = std::max<uint64_t>(1, BLOCK_BYTES / element_bytes);
    unsigned char *scratch = in_place ? nullptr : worker_scratch(pass.threads, BLOCK_BYTES);
    Assert(in_place || scratch != nullptr, "Allocation failed, room for %d blocks of %" PRIu64
           " bytes to read dataset \"%s\" in snapshot file \"%s\"", pass.threads, BLOCK_BYTES,
           field, file.name);

    // Tasks take copies of what they use: pointers and numbers.
    FilePass::State *const shared = &pass;
    FieldWork *const own = &work;
    const StoredElement element = plan.element;
    const int fd = file.fd;
    const char *file_name = file.name;
    const bool deferred = omp_get_num_threads() > 1;
    for (uint64_t p = 0; p < pieces; p++) {
        const uint64_t from = p == 0 ? 0 : lead + (p - (lead > 0)) * piece;
        const uint64_t to = p == 0 && lead > 0 ? lead : std::min(count, from + piece);
        hold(pass, work);
#pragma omp task if (deferred)
        {
            unsigned char *own_block =
                in_place ? nullptr
                         : scratch + static_cast<uint64_t>(omp_get_thread_num()) * BLOCK_BYTES;
            for (uint64_t at = from; at < to; at += in_place ? to - from : block) {
                const uint64_t until = in_place ? to : std::min(to, at + block);
                void *into = in_place ? static_cast<void *>(values + at) : own_block;
                bool past_end = false;
                const std::string problem =
                    read_exactly(fd, into, (until - at) * element_bytes,
                                 begin + at * element_bytes, first + at, first + until - 1,
                                 &past_end);
                if (!problem.empty()) {
                    shared->fault.record(HERE, j, first + at, file_name, field, problem, past_end);
                    break;
                }
                if (!in_place)
                    convert_elements(element, own_block, until - at, values + at);
            }
            task_done(*shared, *own);
        }
    }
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
        plan.pipeline, stored_chunk, work.stored.chunk_bytes[k], mask, work.chunk_bytes, &problem);
    if (elements == nullptr) {
        pass.fault.record(place, j, range.from, pass.file.name,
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
    // A chunk may inflate to far more than the whole file (zeros do), but
    // the format keeps every chunk below 4 GiB.
    constexpr uint64_t most_chunk_bytes = (uint64_t{1} << 32) - 1;
    uint64_t chunk_bytes = 0;
    Assert(!__builtin_mul_overflow(chunk_entries, element_bytes, &chunk_bytes) &&
               chunk_bytes <= most_chunk_bytes,
           "Dataset \"%s\" in snapshot file \"%s\" has chunks of %" PRIu64 " entries of %zu bytes, "
           "more than a chunk may hold: the file is damaged", field, file.name, chunk_entries,
           element_bytes);
    work.chunk_bytes = chunk_bytes;

    const uint64_t first_chunk = first / chunk_entries;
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

    // Consecutive chunks go together up to about a MiB of stored bytes, so
    // that a worker's task is worth starting.
    const uint64_t batch_bytes = std::max<uint64_t>(most_stored, BATCH_BYTES);
    std::vector<size_t> batch_starts;  // the first chunk of each batch, then `chunks`
    work.place.resize(chunks);
    uint64_t filled = batch_bytes;
    for (size_t k = 0; k < chunks; k++) {
        if (filled + stored.chunk_bytes[k] > batch_bytes) {
            batch_starts.push_back(k);
            filled = 0;
        }
        work.place[k] = filled;
        filled += stored.chunk_bytes[k];
    }
    const size_t batches = batch_starts.size();
    batch_starts.push_back(chunks);
    work.masks.assign(chunks, 0);

    const size_t ring = pass.ring, slot_count = ring + 1;
    ChunkRoom &room = chunk_room();
    // Undone filters may pass through the stored size on the way, and the
    // chunk's checksums.
    const uint64_t checksum_bytes = 4 * work.plan.pipeline.stages.size();
    const uint64_t decode_bytes = std::max(chunk_bytes + checksum_bytes, most_stored);
    if (!room.fits(slot_count, batch_bytes, pass.threads, decode_bytes, most_stored)) {
        wait_for_workers();
        Assert(room.prepare(slot_count, batch_bytes, pass.threads, decode_bytes, most_stored),
               "Allocation failed, room for %zu chunks of %" PRIu64 " bytes to read dataset "
               "\"%s\" in snapshot file \"%s\"", slot_count + 3 * static_cast<size_t>(pass.threads),
               chunk_bytes, field, file.name);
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
                pass.fault.record(HERE, j, range.from, file.name, field,
                                  "can't be read at " + entries_text(range));
                report_faults(pass);  // ends the run
            }
        for (size_t batch = 0; batch < batches; batch++) {
            const size_t from_chunk = batch_starts[batch], to_chunk = batch_starts[batch + 1];
            hold(pass, work);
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
                        shared->fault.record(HERE, j, range.from, file_name, field, problem,
                                             past_end);
                        break;
                    }
                    if (!decode_chunk(*shared, j, k, inputs[thread].get(), *decoders[thread],
                                      HERE))
                        break;
                }
                task_done(*shared, own);
            }
        }
        return;
    }

    for (size_t batch = 0; batch < batches && !pass.fault.seen(); batch++) {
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
        unsigned char *slot_bytes = room.slots[slot].get();

        const size_t from_chunk = batch_starts[batch], to_chunk = batch_starts[batch + 1];
        // One guard for the batch: small chunks are read in a few microseconds.
        arm_library_guard(__func__, __FILE__, __LINE__, "reading", file.name, field);
        for (size_t k = from_chunk; k < to_chunk; k++) {
            const hsize_t start = (first_chunk + k) * chunk_entries;
            const herr_t status = H5Dread_chunk(dataset, H5P_DEFAULT, &start, &work.masks[k],
                                                slot_bytes + work.place[k]);
            if (status < 0) {
                const EntryRange range = in_share(start, chunk_entries, first, end);
                pass.fault.record(HERE, j, range.from, file.name, field,
                                  "can't be read at " + entries_text(range));
                break;
            }
        }
        disarm_library_guard();
        if (pass.fault.seen()) {
            pass.slot_free[slot].store(true, std::memory_order_release);
            break;
        }
        // One worker decodes the batch; the main thread does so at once in a
        // team of one, and in a slot of its own.
        hold(pass, work);
#pragma omp task if (deferred)
        {
            ChunkDecoder &decoder = *decoders[omp_get_thread_num()];
            FieldWork &own = shared->fields[static_cast<size_t>(j)];
            for (size_t k = from_chunk; k < to_chunk; k++)
                if (!decode_chunk(*shared, j, k, slot_bytes + own.place[k], decoder, HERE))
                    break;
            shared->slot_free[slot].store(true, std::memory_order_release);
            task_done(*shared, own);
        }
    }
    if (pass.fault.seen())
        report_faults(pass);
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

int workers_for(uint64_t bytes, int threads)
{
    // A MiB (stored, or read into the table) is worth a worker's wake-up.
    constexpr uint64_t bytes_a_worker = uint64_t{1} << 20;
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

// A stack size as GNU OpenMP reads OMP_STACKSIZE: blanks around a decimal
// number (strtoul's), then one of B, K, M or G in either case (K where
// none); false for anything else, which the runtime refuses.
static bool parse_stack_bytes(const char *setting, size_t *bytes)
{
    while (isspace(static_cast<unsigned char>(*setting)))
        setting++;
    if (*setting == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long number = strtoul(setting, &end, 10);
    if (errno != 0 || end == setting)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    int shift = 10;
    if (*end != '\0') {
        switch (tolower(static_cast<unsigned char>(*end))) {
        case 'b': shift = 0; break;
        case 'k': shift = 10; break;
        case 'm': shift = 20; break;
        case 'g': shift = 30; break;
        default: return false;
        }
        for (end++; isspace(static_cast<unsigned char>(*end));)
            end++;
        if (*end != '\0')
            return false;
    }
    if (((number << shift) >> shift) != number)
        return false;
    *bytes = number << shift;
    return true;
}

// The stack size the OpenMP runtime gives its threads: the first of its
// settings that it takes, else the system's default (0).
static size_t worker_stack_bytes()
{
    size_t bytes = 0;
    for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"})
        if (const char *setting = getenv(name); setting != nullptr && parse_stack_bytes(setting, &bytes))
            return bytes;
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

FilePass::FilePass(const SnapshotFile &file, uint64_t n, uint64_t first, uint64_t count,
                   float *table, int threads, uint64_t piece_entries, WholeCheck check_whole)
    : state_(std::make_unique<State>(file, n, first, count, table, threads, piece_entries,
                                     check_whole))
{
}

FilePass::~FilePass() = default;

void FilePass::run(const std::function<void()> &plan_fields)
{
    check_team_starts(state_->threads);
    active_pass = state_.get();
#pragma omp parallel num_threads(state_->threads)
#pragma omp master
    {
        Set_Fatal_Prelude(fatal_prelude);
        set_crash_prelude(crash_prelude);
        plan_fields();
        report_faults(*state_);
        set_crash_prelude(nullptr);
        Set_Fatal_Prelude(nullptr);
    }
    active_pass = nullptr;
}

void FilePass::begin_field(int j)
{
    State &pass = *state_;
    if (pass.fault.seen())
        report_faults(pass);
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.values = pass.table + static_cast<uint64_t>(j) * pass.count;
    work.holds = 1;
    field_name_line(j, work.name_line);
    pass.current_read = false;
    pass.current = j;
}

void FilePass::read(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored)
{
    State &pass = *state_;
    const int j = pass.current;
    FieldWork &work = pass.fields[static_cast<size_t>(j)];
    work.plan = plan;
    work.stored = stored;
    if (stored.layout == H5D_CONTIGUOUS && plan.own) {
        read_contiguous(pass, j);
        return;
    }
    read_chunked(pass, j, dataset);
    // The library reads the field once its chunks are known to be whole.
    if (!plan.own)
        report_faults(pass);
}

void FilePass::end_field()
{
    State &pass = *state_;
    let_go(pass, pass.fields[static_cast<size_t>(pass.current.load())]);
    pass.current_read = true;
}

