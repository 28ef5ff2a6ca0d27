#include "hdf5_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <omp.h>

#include <hdf5.h>

#include "../common.h"
#include "base/hdf5_handle.h"
#include "base/tracer_fields.h"
#include "checks/field_failure.h"
#include "checks/library_guard.h"
#include "checks/open_failure.h"
#include "checks/storage_check.h"
#include "decode/chunk_filters.h"
#include "format/superblock.h"
#include "job/job.h"
#include "pass/account.h"
#include "pass/file_pass.h"
#include "pass/worker_team.h"

// The snapshot tables, one per file: this rank's share of each field in
// turn. They are kept for the rest of the run.
static float *FirstTable, *SecondTable;
static TableShare Share;

// Seams for tests. The most entries one library read moves, below the job's
// own bound (0: no cap), and one span of a worker's contiguous read (0: up
// to a huge page); the library's read for every field; the workers of the
// program's own read (0: as the job gives them).
static uint64_t LibraryReadCap, SpanEntries;
static bool LibraryReadOnly;
static int WorkerThreads;
static int OwnReadFields;  // fields of the last read that the program read itself

const float *snapshot_table(int file) { return file == 0 ? FirstTable : SecondTable; }

TableShare snapshot_share() { return Share; }

void set_library_read_cap(uint64_t entries) { LibraryReadCap = entries; }

void set_span_entries(uint64_t entries) { SpanEntries = entries; }

void set_library_read_only(bool library_only) { LibraryReadOnly = library_only; }

void set_worker_threads(int threads) { WorkerThreads = threads; }

int fields_read_by_the_program() { return OwnReadFields; }

// Workers for the program's own read: as many as the CPUs this rank may run
// on, shared with the ranks of the job that run on the same ones, unless
// the user set OMP_NUM_THREADS. In a job every rank asks at the same step.
static int worker_threads()
{
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int threads = job_threads(usable);
    if (WorkerThreads > 0)
        threads = WorkerThreads;
    else if (getenv("OMP_NUM_THREADS") != nullptr)
        threads = omp_get_max_threads();
    return std::max(threads, 1);
}

// Entries of `element_bytes` each (stored) that one library read may move.
static uint64_t read_cap(size_t element_bytes)
{
    const uint64_t job_bound = job_read_entries(element_bytes);
    return LibraryReadCap > 0 ? std::min(LibraryReadCap, job_bound) : job_bound;
}

// Opens a snapshot with the library and with a descriptor of the program's
// own, which also tells the size of the file as this rank sees it: every
// byte that the snapshot declares must be there.
static SnapshotFile open_snapshot(const char *file_name)
{
    // What the program alone opens is a snapshot: a rank of a job opens the
    // file so first, since the MPI-IO driver goes on past reads that fail
    // (a damaged superblock that points past the file) where the program's
    // driver stops.
    const hid_t access = job_file_access();
    hid_t file = GUARDED("opening", file_name, nullptr,
                         H5Fopen(file_name, H5F_ACC_RDONLY, H5P_DEFAULT));
    if (file >= 0 && access != H5P_DEFAULT) {
        GUARDED("closing", file_name, nullptr, H5Fclose(file));
        file = GUARDED("opening", file_name, nullptr, H5Fopen(file_name, H5F_ACC_RDONLY, access));
    }
    if (file < 0) {
        char cause[512];
        open_failure_cause(file_name, cause, sizeof cause);
        Assert(false, "Can't open snapshot file \"%s\": %s", file_name, cause);
    }

    const int fd = open(file_name, O_RDONLY | O_CLOEXEC);
    struct stat status;
    Assert(fd >= 0 && fstat(fd, &status) == 0, "Can't open snapshot file \"%s\": %s",
           file_name, strerror(errno));
    const auto bytes = static_cast<uint64_t>(status.st_size);
    // The library learns the end of the file once (in a job, from rank 0)
    // and reads what lies beyond this rank's end as zeros.
    int error = 0;
    const Superblock superblock = read_superblock(fd, bytes, &error);
    const uint64_t end = superblock.declared_end;
    Assert(error == 0, "Can't read snapshot file \"%s\": %s", file_name, strerror(error));
    Assert(end > 0, "Can't find the end of snapshot file \"%s\" in its superblock", file_name);
    Assert(bytes >= end, "Snapshot file \"%s\" is truncated: the file has %" PRIu64
           " bytes, the snapshot declares %" PRIu64, file_name, bytes, end);
    H5O_info_t root;
    Assert(H5Oget_info2(file, &root, H5O_INFO_BASIC) >= 0,
           "Can't get the root group of snapshot file \"%s\"", file_name);
    return {file_name, file, fd, bytes, end, static_cast<uint64_t>(superblock.offset),
            root.fileno, superblock.offset_bytes, superblock.length_bytes};
}

static void close_snapshot(const SnapshotFile &snapshot)
{
    close(snapshot.fd);
    GUARDED("closing", snapshot.name, nullptr, H5Fclose(snapshot.file));
}

static hid_t open_dataset(hid_t file, const char *file_name, const char *field)
{
    const hid_t dataset =
        GUARDED("opening", file_name, field, H5Dopen2(file, field, H5P_DEFAULT));
    if (dataset < 0) {
        char cause[512];
        arm_library_guard(__func__, __FILE__, __LINE__, "opening", file_name, field);
        field_failure_cause(file, field, cause, sizeof cause);
        disarm_library_guard();
        Assert(false, "Can't open dataset \"%s\" in snapshot file \"%s\": %s", field, file_name,
               cause);
    }
    return dataset;
}

static hid_t dataset_space(hid_t dataset, const char *file_name, const char *field)
{
    const hid_t space = H5Dget_space(dataset);
    Assert(space >= 0, "Can't get the extent of dataset \"%s\" in snapshot file \"%s\"", field,
           file_name);
    return space;
}

// Entries of a one-dimensional dataspace; any other rank ends the run, since
// the extent is read into a single dimension.
static uint64_t extent_of(hid_t space, const char *file_name, const char *field)
{
    const int rank = H5Sget_simple_extent_ndims(space);
    Assert(rank == 1, "Dataset \"%s\" in snapshot file \"%s\" has rank %d, not 1", field,
           file_name, rank);
    hsize_t length = 0;
    Assert(H5Sget_simple_extent_dims(space, &length, nullptr) == 1,
           "Can't get the extent of dataset \"%s\" in snapshot file \"%s\"", field, file_name);
    return length;
}

// Where the program can read the dataset's bytes: none where it does not lie
// in the snapshot file itself (one reached through an external link lies in
// another file, which only the library follows).
static std::optional<FieldBytes> bytes_in(const SnapshotFile &snapshot, hid_t dataset)
{
    H5O_info_t info;
    if (H5Oget_info2(dataset, &info, H5O_INFO_BASIC) < 0 || info.fileno != snapshot.number)
        return std::nullopt;
    return FieldBytes{{snapshot.fd, snapshot.base, snapshot.declared_end, snapshot.offset_bytes,
                       snapshot.length_bytes},
                      info.addr};
}

// Opens a field for reading its first n entries as single precision, after
// checking that it has them: the library itself would read a shorter dataset
// through the kept dataspace without complaint. Tells how it is stored, and
// where the program can read its bytes.
static hid_t open_field(const SnapshotFile &snapshot, const char *field, uint64_t n,
                        uint64_t first, uint64_t count, StoredField *stored,
                        std::optional<FieldBytes> *bytes)
{
    const char *file_name = snapshot.name;
    const hid_t dataset = open_dataset(snapshot.file, file_name, field);

    const hid_t space = dataset_space(dataset, file_name, field);
    const uint64_t length = extent_of(space, file_name, field);
    H5Sclose(space);
    Assert(length >= n,
           "Dataset \"%s\" in snapshot file \"%s\" holds %" PRIu64 " entries, fewer than the %"
           PRIu64 " to read", field, file_name, length, n);

    *bytes = bytes_in(snapshot, dataset);
    *stored = check_contents(dataset, file_name, field, n, first, count,
                             bytes->has_value() ? &**bytes : nullptr);
    return dataset;
}

// A table of n tracers, on huge pages: filling a fresh table costs mostly
// page faults, and on huge pages there are 512 times fewer of them (the
// kernel may grant them only on request). A second read in one process (as
// tests do) replaces the first one's.
static float *allocate_table(float *previous, uint64_t n)
{
    free(previous);
    constexpr size_t tracer_bytes = N_TRACER_FIELDS * sizeof(float);
    Assert(n <= (SIZE_MAX - HUGE_PAGE_BYTES) / tracer_bytes,
           "Allocation failed, a snapshot table of %" PRIu64 " tracers exceeds the address space", n);
    const size_t bytes = n * tracer_bytes;
    const size_t padded = (bytes / HUGE_PAGE_BYTES + 1) * HUGE_PAGE_BYTES;  // never 0
    auto *table = static_cast<float *>(aligned_alloc(HUGE_PAGE_BYTES, padded));
    Assert(table != nullptr, "Allocation failed, <%zu> bytes for a snapshot table of %" PRIu64
           " tracers", bytes, n);
    madvise(table, padded, MADV_HUGEPAGE);  // advice only: refused, the read is just slower
    return table;
}

// Reads `count` entries from `first` on into `values`, in library reads of at
// most `cap` entries (one read when the share fits in one), through the kept
// file dataspace.
static void read_share(hid_t dataset, hid_t file_space, uint64_t first, uint64_t count,
                       uint64_t cap, float *values, const char *file_name, const char *field)
{
    uint64_t done = 0;
    do {
        const hsize_t start[1] = {first + done};
        const hsize_t entries[1] = {std::min(cap, count - done)};
        const hid_t memory_space = H5Screate_simple(1, entries, nullptr);
        Assert(memory_space >= 0 && H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start,
                                                        nullptr, entries, nullptr) >= 0,
               "Can't select %" PRIu64 " entries of dataset \"%s\" in snapshot file \"%s\"",
               uint64_t{entries[0]}, field, file_name);
        const herr_t status = GUARDED("reading", file_name, field,
                                      H5Dread(dataset, H5T_NATIVE_FLOAT, memory_space, file_space,
                                              H5P_DEFAULT, values + done));
        Assert(status >= 0, "Can't read dataset \"%s\" in snapshot file \"%s\"", field,
               file_name);
        H5Sclose(memory_space);
        done += entries[0];
    } while (done < count);
}

// Where the library reads a chunked field, it must be able to undo its
// filters: found before anything of it is read.
static void check_library_filters(hid_t dataset, const char *file_name, const char *field)
{
    const Handle properties(H5Dget_create_plist(dataset), H5Pclose);
    Assert(properties.get() >= 0, "Can't get the filters of dataset \"%s\" in snapshot file "
           "\"%s\"", field, file_name);
    const std::string lacking = filter_the_library_lacks(properties.get());
    Assert(lacking.empty(), "Dataset \"%s\" in snapshot file \"%s\" is compressed with %s",
           field, file_name, lacking.c_str());
}

// The library reads what lies past the end of a file as zeros: after a
// field's read, the file must still hold every byte that it declares. The
// program's own reads find a shorter file by themselves.
static void check_still_whole(const SnapshotFile &snapshot, const char *field)
{
    struct stat status;
    Assert(fstat(snapshot.fd, &status) == 0, "Can't read snapshot file \"%s\": %s",
           snapshot.name, strerror(errno));
    const auto bytes = static_cast<uint64_t>(status.st_size);
    Assert(bytes >= snapshot.declared_end, "Snapshot file \"%s\" is truncated: the file has %"
           PRIu64 " bytes, the snapshot declares %" PRIu64 " (it shrank while dataset \"%s\" "
           "was read)", snapshot.name, bytes, snapshot.declared_end, field);
}

// Reads this rank's share (`count` entries from `first` on) of the first n
// entries of every field into `table`, field j at entry j*count, in one
// pass of the workers: the program's own read where it can take the stored
// form, the library's otherwise. Then prints the file's account.
static void read_fields(const SnapshotFile &snapshot, hid_t file_space, uint64_t n,
                        uint64_t first, uint64_t count, int threads, float *table)
{
    const int team = WorkerThreads > 0
                         ? WorkerThreads
                         : workers_for(count * N_TRACER_FIELDS * sizeof(float), threads);
    FilePass pass(snapshot, n, first, count, table, team, SpanEntries, check_still_whole);
    pass.run([&] {
        for (int j = 0; j < N_TRACER_FIELDS; j++) {
            const char *field = TRACER_FIELDS[j].Name;
            pass.begin_field(j);

            StoredField stored;
            std::optional<FieldBytes> bytes;
            const hid_t dataset = open_field(snapshot, field, n, first, count, &stored, &bytes);
            OwnReadPlan plan = LibraryReadOnly || !bytes ? OwnReadPlan{}
                                                         : plan_own_read(dataset, stored, count);
            plan.header = bytes ? bytes->header : 0;
            OwnReadFields += plan.own;
            const size_t element_bytes = stored.element_bytes;
            if (!plan.own && stored.layout == H5D_CHUNKED)
                check_library_filters(dataset, snapshot.name, field);
            if (plan.own || plan.check_chunks)
                pass.read(dataset, plan, std::move(stored));
            if (!plan.own)
                read_share(dataset, file_space, first, count, read_cap(element_bytes),
                           table + j * count, snapshot.name, field);
            check_still_whole(snapshot, field);
            pass.end_field();
            GUARDED("closing", snapshot.name, field, H5Dclose(dataset));
        }
    });
    account_fields(table, count, n);
}

double read_input()
{
    account("Input files %s, %s, %" PRId64 "\n", FIRST_SNAPSHOT, SECOND_SNAPSHOT,
            Param.ReadLimit);

    look_for_serial_plugins();
    const SnapshotFile first_file = open_snapshot(FIRST_SNAPSHOT);

    // The first field of the first file fixes the entry count and the file
    // dataspace for every read of both files.
    const char *first_field = TRACER_FIELDS[0].Name;
    const hid_t dataset = open_dataset(first_file.file, FIRST_SNAPSHOT, first_field);
    const hid_t file_space = dataset_space(dataset, FIRST_SNAPSHOT, first_field);
    const uint64_t length = extent_of(file_space, FIRST_SNAPSHOT, first_field);

    uint64_t n = length;
    if (Param.ReadLimit > 0 && static_cast<uint64_t>(Param.ReadLimit) <= length)
        n = static_cast<uint64_t>(Param.ReadLimit);
    uint64_t first = 0, count = 0;
    job_share(n, &first, &count);
    job_agree_on(FIRST_SNAPSHOT, first_field, {first_file.bytes, first_file.declared_end, length});
    // A damaged extent must not size the tables.
    const std::optional<FieldBytes> bytes = bytes_in(first_file, dataset);
    check_contents(dataset, FIRST_SNAPSHOT, first_field, n, first, count,
                   bytes ? &*bytes : nullptr);
    GUARDED("closing", FIRST_SNAPSHOT, first_field, H5Dclose(dataset));
    account("Size of dataset = %" PRIu64 "\n", n);

    Share = {first, count};
    OwnReadFields = 0;
    FirstTable = allocate_table(FirstTable, count);
    SecondTable = allocate_table(SecondTable, count);

    // The share fits: a table of that many tracers was allocated above.
    const int64_t tracers = static_cast<int64_t>(count);
    const int64_t by_type[N_PART_TYPES] = {tracers, 0, 0, 0, 0, 0};
    int64_t total = 0;
    for (int64_t type_count : by_type)
        total += type_count;
    Reallocate_P(total, by_type, +1);

    const int threads = worker_threads();
    read_fields(first_file, file_space, n, first, count, threads, FirstTable);
    close_snapshot(first_file);

    const SnapshotFile second_file = open_snapshot(SECOND_SNAPSHOT);
    job_agree_on(SECOND_SNAPSHOT, first_field, {second_file.bytes, second_file.declared_end, 0});
    read_fields(second_file, file_space, n, first, count, threads, SecondTable);

    H5Sclose(file_space);
    close_snapshot(second_file);
    return 23.0;
}
