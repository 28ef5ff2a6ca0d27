// What differs between reading the snapshots alone and as one rank of an MPI
// job. The reader is the same; serial_job.cpp (tracer_reader) and mpi_job.cpp
// (tracer_reader_mpi) each define these for their program.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

// Access properties for opening a snapshot file; they belong to the job.
hid_t job_file_access();

// This rank's share of n entries: [*first, *first + *count).
void job_share(uint64_t n, uint64_t *first, uint64_t *count);

// Rank r of K's share of n entries, [r*n/K, (r+1)*n/K): the products are
// taken in 128 bits, since r*n overflows 64 bits for large n.
inline void share_of(uint64_t n, int rank, int ranks, uint64_t *first, uint64_t *count)
{
    const auto k = static_cast<unsigned __int128>(ranks), r = static_cast<unsigned __int128>(rank);
    const auto begin = static_cast<uint64_t>(r * n / k), end = static_cast<uint64_t>((r + 1) * n / k);
    *first = begin;
    *count = end - begin;
}

// Whether this rank prints the account.
bool job_prints();

// The most entries of `element_bytes` each (stored) that one library read may move.
uint64_t job_read_entries(size_t element_bytes);

// What a rank sees of a snapshot file: its size, the end that it declares,
// and (the first file) the length of the field that fixes N.
struct FileView {
    uint64_t bytes, declared_end, entries;
};

// Fails the read on rank 0 (whose report then ends the job), where another
// rank sees `file_name` otherwise than rank 0 does. Collective.
void job_agree_on(const char *file_name, const char *field, const FileView &view);

// The workers this rank may run, given the `cpus` it may run on: in an MPI
// job, ranks of one machine whose CPUs overlap share them. Collective.
int job_threads(int cpus);

// The first and the last entry of each of `fields` fields of n > 0 entries,
// from the ranks holding them: where `holds`, this rank's share of field j
// begins with ends[2j] and ends with ends[2j + 1]. The results count on the
// printing rank only. In an MPI job this is a collective call: every rank
// must make it for every file, or the job hangs.
void job_field_ends(const double *ends, bool holds, int fields, double *firsts, double *lasts);

// Whether this rank holds every entry: it alone can tell a field's values.
bool job_alone();

// Whether this rank may close a snapshot file by itself. A job's ranks close
// a file together (MPI-IO's close is collective): a rank whose read failed
// leaves it open, for the job ends on its report.
bool job_closes_alone();
