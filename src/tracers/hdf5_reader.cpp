#include "hdf5_reader.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>

#include <hdf5.h>

#include "../common.h"
#include "tracer_fields.h"

// The snapshot tables, one per file: N entries of each field in turn. They
// are kept for the rest of the run.
static float *FirstTable, *SecondTable;

static hid_t open_snapshot(const char *file_name)
{
    const hid_t file = H5Fopen(file_name, H5F_ACC_RDONLY, H5P_DEFAULT);
    Assert(file >= 0, "Can't open snapshot file \"%s\": missing, unreadable or not HDF5",
           file_name);
    return file;
}

static hid_t open_dataset(hid_t file, const char *file_name, const char *field)
{
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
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
    H5Sget_simple_extent_dims(space, &length, nullptr);
    return length;
}

// Opens a field for reading its first n entries as single precision, after
// checking that it has them: the library itself would read a shorter dataset
// through the kept dataspace without complaint.
static hid_t open_field(hid_t file, const char *file_name, const char *field, uint64_t n)
{
    const hid_t dataset = open_dataset(file, file_name, field);

    const hid_t space = dataset_space(dataset, file_name, field);
    const uint64_t length = extent_of(space, file_name, field);
    H5Sclose(space);
    Assert(length >= n,
           "Dataset \"%s\" in snapshot file \"%s\" holds %" PRIu64 " entries, fewer than the %"
           PRIu64 " to read", field, file_name, length, n);

    const hid_t type = H5Dget_type(dataset);
    const H5T_class_t type_class = H5Tget_class(type);
    H5Tclose(type);
    Assert(type_class == H5T_INTEGER || type_class == H5T_FLOAT,
           "Dataset \"%s\" in snapshot file \"%s\" does not hold numbers", field, file_name);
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

// Reads the first n entries of every field into `table`, field j at entry j*n,
// through the kept file dataspace.
static void read_fields(hid_t file, const char *file_name, hid_t file_space, uint64_t n,
                        float *table)
{
    const hsize_t start[1] = {0};
    const hsize_t count[1] = {n};

    for (int j = 0; j < N_TRACER_FIELDS; j++) {
        const char *field = TRACER_FIELDS[j].Name;
        printf("%d %s\n", j, field);

        const hid_t dataset = open_field(file, file_name, field, n);
        const hid_t memory_space = H5Screate_simple(1, count, nullptr);
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);

        float *values = table + j * n;
        const herr_t status =
            H5Dread(dataset, H5T_NATIVE_FLOAT, memory_space, file_space, H5P_DEFAULT, values);
        Assert(status >= 0, "Can't read dataset \"%s\" in snapshot file \"%s\"", field, file_name);

        if (n > 0)
            printf("=====> %e  ==  %e\n", static_cast<double>(values[0]),
                   static_cast<double>(values[n - 1]));
        else
            printf("=====> no entries\n");

        H5Dclose(dataset);
        H5Sclose(memory_space);
    }
}

double read_input()
{
    printf("Input files %s, %s, %" PRId64 "\n", FIRST_SNAPSHOT, SECOND_SNAPSHOT, Param.ReadLimit);

    const hid_t first_file = open_snapshot(FIRST_SNAPSHOT);

    // The first field of the first file fixes the entry count and the file
    // dataspace for every read of both files.
    const char *first_field = TRACER_FIELDS[0].Name;
    const hid_t dataset = open_dataset(first_file, FIRST_SNAPSHOT, first_field);
    const hid_t file_space = dataset_space(dataset, FIRST_SNAPSHOT, first_field);
    const uint64_t length = extent_of(file_space, FIRST_SNAPSHOT, first_field);
    H5Dclose(dataset);

    uint64_t n = length;
    if (Param.ReadLimit > 0 && static_cast<uint64_t>(Param.ReadLimit) <= length)
        n = static_cast<uint64_t>(Param.ReadLimit);
    printf("Size of dataset = %" PRIu64 "\n", n);

    FirstTable = allocate_table(n);
    SecondTable = allocate_table(n);

    // n fits: a table of n tracers was allocated above.
    const int64_t tracers = static_cast<int64_t>(n);
    const int64_t by_type[N_PART_TYPES] = {tracers, 0, 0, 0, 0, 0};
    int64_t total = 0;
    for (int64_t count : by_type)
        total += count;
    Reallocate_P(total, by_type, +1);

    read_fields(first_file, FIRST_SNAPSHOT, file_space, n, FirstTable);
    H5Fclose(first_file);

    const hid_t second_file = open_snapshot(SECOND_SNAPSHOT);
    read_fields(second_file, SECOND_SNAPSHOT, file_space, n, SecondTable);

    H5Sclose(file_space);
    H5Fclose(second_file);
    return 23.0;
}
