#include "hdf5_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>

#include <sys/mman.h>

#include <hdf5.h>

#include "../common.h"
#include "job.h"
#include "library_guard.h"
#include "tracer_fields.h"

// The snapshot tables, one per file: this task's share of each field in
// turn. They are kept for the rest of the run.
static float *FirstTable, *SecondTable;

// A line of the account, printed by one task of a job only.
__attribute__((format(printf, 1, 2))) static void account(const char *format, ...)
{
    if (!job_prints())
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

static hid_t open_snapshot(const char *file_name)
{
    const hid_t file = GUARDED("opening", file_name, nullptr,
                               H5Fopen(file_name, H5F_ACC_RDONLY, job_file_access()));
    Assert(file >= 0, "Can't open snapshot file \"%s\": missing, unreadable or not HDF5",
           file_name);
    return file;
}

static hid_t open_dataset(hid_t file, const char *file_name, const char *field)
{
    const hid_t dataset =
        GUARDED("opening", file_name, field, H5Dopen2(file, field, H5P_DEFAULT));
    Assert(dataset >= 0, "Can't open dataset \"%s\" in snapshot file \"%s\"", field, file_name);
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

// A contiguous or compact dataset must store every byte of the entries read:
// the library would read storage that was never written as the fill value,
// and read a stored extent larger than the data past the data's end.
static void check_contiguous_storage(hid_t dataset, const char *file_name, const char *field,
                                     uint64_t n, size_t element_bytes, bool user_fill)
{
    H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
    Assert(GUARDED("measuring", file_name, field, H5Dget_space_status(dataset, &status)) >= 0,
           "Can't get the storage of dataset \"%s\" in snapshot file \"%s\"", field, file_name);
    // A writer may mean its own fill value for data it never wrote.
    if (status == H5D_SPACE_STATUS_NOT_ALLOCATED && user_fill)
        return;
    Assert(status != H5D_SPACE_STATUS_NOT_ALLOCATED,
           "Dataset \"%s\" in snapshot file \"%s\" was never written: it has no storage and no "
           "fill value of its own", field, file_name);

    const uint64_t stored = GUARDED("measuring", file_name, field, H5Dget_storage_size(dataset));
    uint64_t needed = 0;
    const bool fits = !__builtin_mul_overflow(n, uint64_t{element_bytes}, &needed);
    Assert(fits && stored >= needed,
           "Dataset \"%s\" in snapshot file \"%s\" stores %" PRIu64 " bytes, fewer than the %"
           PRIu64 " entries of %zu bytes to read: the file is damaged or incomplete",
           field, file_name, stored, n, element_bytes);
}

// Every chunk that holds one of the `count` entries from `first` on must be
// stored, unless the writer gave a fill value of its own for unwritten chunks.
static void check_chunks(hid_t dataset, hid_t properties, const char *file_name,
                         const char *field, uint64_t first, uint64_t count, bool user_fill)
{
    hsize_t chunk_entries = 0;
    Assert(H5Pget_chunk(properties, 1, &chunk_entries) == 1 && chunk_entries > 0,
           "Dataset \"%s\" in snapshot file \"%s\" has a damaged chunk layout", field, file_name);
    if (user_fill || count == 0)
        return;

    // A lookup per chunk: no more than the read itself does.
    const uint64_t end = first + count;
    for (hsize_t offset = first - first % chunk_entries; offset < end; offset += chunk_entries) {
        unsigned filter_mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t bytes = 0;
        const herr_t status = GUARDED(
            "measuring", file_name, field,
            H5Dget_chunk_info_by_coord(dataset, &offset, &filter_mask, &address, &bytes));
        Assert(status >= 0, "Can't get the chunk at entry %" PRIu64 " of dataset \"%s\" in "
               "snapshot file \"%s\"", uint64_t{offset}, field, file_name);
        Assert(address != HADDR_UNDEF && bytes > 0,
               "Dataset \"%s\" in snapshot file \"%s\" has no stored chunk for entries %" PRIu64
               " to %" PRIu64 ": the file is damaged or incomplete", field, file_name,
               uint64_t{offset}, uint64_t{std::min<uint64_t>(offset + chunk_entries, end) - 1});
        if (chunk_entries >= end - offset)
            break;
    }
}

// Checks that the first n entries of a field are numbers that the file
// really stores (of chunks, those of this task's share); returns the size of
// a stored element.
static size_t check_contents(hid_t dataset, const char *file_name, const char *field, uint64_t n,
                             uint64_t first, uint64_t count)
{
    const hid_t type = H5Dget_type(dataset);
    Assert(type >= 0, "Can't get the element type of dataset \"%s\" in snapshot file \"%s\"",
           field, file_name);
    const H5T_class_t type_class = H5Tget_class(type);
    const size_t element_bytes = H5Tget_size(type);
    H5Tclose(type);
    Assert(type_class == H5T_INTEGER || type_class == H5T_FLOAT,
           "Dataset \"%s\" in snapshot file \"%s\" does not hold numbers", field, file_name);
    if (n == 0)
        return element_bytes;

    const hid_t properties = H5Dget_create_plist(dataset);
    Assert(properties >= 0, "Can't get the storage of dataset \"%s\" in snapshot file \"%s\"",
           field, file_name);
    H5D_fill_value_t fill = H5D_FILL_VALUE_ERROR;
    Assert(H5Pfill_value_defined(properties, &fill) >= 0,
           "Can't get the fill value of dataset \"%s\" in snapshot file \"%s\"", field,
           file_name);
    const bool user_fill = fill == H5D_FILL_VALUE_USER_DEFINED;

    switch (H5Pget_layout(properties)) {
    case H5D_CONTIGUOUS:
    case H5D_COMPACT:
        check_contiguous_storage(dataset, file_name, field, n, element_bytes, user_fill);
        break;
    case H5D_CHUNKED:
        check_chunks(dataset, properties, file_name, field, first, count, user_fill);
        break;
    default:  // virtual: its source datasets are the library's to find
        break;
    }
    H5Pclose(properties);
    return element_bytes;
}

// Opens a field for reading its first n entries as single precision, after
// checking that it has them: the library itself would read a shorter dataset
// through the kept dataspace without complaint. Gives the stored element size.
static hid_t open_field(hid_t file, const char *file_name, const char *field, uint64_t n,
                        uint64_t first, uint64_t count, size_t *element_bytes)
{
    const hid_t dataset = open_dataset(file, file_name, field);

    const hid_t space = dataset_space(dataset, file_name, field);
    const uint64_t length = extent_of(space, file_name, field);
    H5Sclose(space);
    Assert(length >= n,
           "Dataset \"%s\" in snapshot file \"%s\" holds %" PRIu64 " entries, fewer than the %"
           PRIu64 " to read", field, file_name, length, n);

    *element_bytes = check_contents(dataset, file_name, field, n, first, count);
    return dataset;
}

// Filling a fresh table costs mostly page faults; on huge pages there are
// 512 times fewer of them. The kernel may grant them only on request.
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

static float *allocate_table(uint64_t n)
{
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

// Reads `count` entries from `first` on into `values`, in pieces of at most
// `piece` entries (one read when the share fits in one), through the kept
// file dataspace.
static void read_share(hid_t dataset, hid_t file_space, uint64_t first, uint64_t count,
                       uint64_t piece, float *values, const char *file_name, const char *field)
{
    uint64_t done = 0;
    do {
        const hsize_t start[1] = {first + done};
        const hsize_t entries[1] = {std::min(piece, count - done)};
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

// Reads this task's share (`count` entries from `first` on) of the first n
// entries of every field into `table`, field j at entry j*count.
static void read_fields(hid_t file, const char *file_name, hid_t file_space, uint64_t n,
                        uint64_t first, uint64_t count, float *table)
{
    for (int j = 0; j < N_TRACER_FIELDS; j++) {
        const char *field = TRACER_FIELDS[j].Name;
        account("%d %s\n", j, field);

        size_t element_bytes = 0;
        const hid_t dataset = open_field(file, file_name, field, n, first, count, &element_bytes);
        float *values = table + j * count;
        read_share(dataset, file_space, first, count, job_read_entries(element_bytes), values,
                   file_name, field);

        if (n > 0) {
            float first_value = 0, last_value = 0;
            job_field_ends(values, count, &first_value, &last_value);
            account("=====> %e  ==  %e\n", static_cast<double>(first_value),
                    static_cast<double>(last_value));
        } else {
            account("=====> no entries\n");
        }

        GUARDED("closing", file_name, field, H5Dclose(dataset));
    }
}

double read_input()
{
    account("Input files %s, %s, %" PRId64 "\n", FIRST_SNAPSHOT, SECOND_SNAPSHOT,
            Param.ReadLimit);

    const hid_t first_file = open_snapshot(FIRST_SNAPSHOT);

    // The first field of the first file fixes the entry count and the file
    // dataspace for every read of both files.
    const char *first_field = TRACER_FIELDS[0].Name;
    const hid_t dataset = open_dataset(first_file, FIRST_SNAPSHOT, first_field);
    const hid_t file_space = dataset_space(dataset, FIRST_SNAPSHOT, first_field);
    const uint64_t length = extent_of(file_space, FIRST_SNAPSHOT, first_field);

    uint64_t n = length;
    if (Param.ReadLimit > 0 && static_cast<uint64_t>(Param.ReadLimit) <= length)
        n = static_cast<uint64_t>(Param.ReadLimit);
    uint64_t first = 0, count = 0;
    job_share(n, &first, &count);
    // A damaged extent must not size the tables.
    check_contents(dataset, FIRST_SNAPSHOT, first_field, n, first, count);
    GUARDED("closing", FIRST_SNAPSHOT, first_field, H5Dclose(dataset));
    account("Size of dataset = %" PRIu64 "\n", n);

    FirstTable = allocate_table(count);
    SecondTable = allocate_table(count);

    // The share fits: a table of that many tracers was allocated above.
    const int64_t tracers = static_cast<int64_t>(count);
    const int64_t by_type[N_PART_TYPES] = {tracers, 0, 0, 0, 0, 0};
    int64_t total = 0;
    for (int64_t type_count : by_type)
        total += type_count;
    Reallocate_P(total, by_type, +1);

    read_fields(first_file, FIRST_SNAPSHOT, file_space, n, first, count, FirstTable);
    GUARDED("closing", FIRST_SNAPSHOT, nullptr, H5Fclose(first_file));

    const hid_t second_file = open_snapshot(SECOND_SNAPSHOT);
    read_fields(second_file, SECOND_SNAPSHOT, file_space, n, first, count, SecondTable);

    H5Sclose(file_space);
    GUARDED("closing", SECOND_SNAPSHOT, nullptr, H5Fclose(second_file));
    return 23.0;
}
