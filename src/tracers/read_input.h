// The programs' read: the two tracer snapshots of the working directory
// read into this rank's tables by the reader (hdf5_reader.h), the account
// printed as it goes, and particle storage reserved for the tracers. A
// failure of the read ends the run here, in its located report.
#pragma once

#include <cstdint>

// Reads both tracer snapshots of the working directory, reporting as it goes,
// and reserves particle storage for the tracers. Returns 23.0.
double read_input();

// This rank's share of the N entries of every field: [first, first + count).
struct TableShare {
    uint64_t first, count;
};

// What the last read_input left, read-only: the table of snapshot `file`
// (0: the first, 1: the second), field j at entry j * count, and the share.
const float *snapshot_table(int file);
TableShare snapshot_share();

// Caps the entries that one library read moves (0: only the job's own
// bound), so that reads in many steps can be tried on small files.
void set_library_read_cap(uint64_t entries);

// Caps the entries of one span of a worker's contiguous read (0: spans that
// end on the table's huge pages).
void set_span_entries(uint64_t entries);

// Has the library read every field (the program's own read is the default
// for the stored forms it knows), to compare the two in tests.
void set_library_read_only(bool library_only);

// Runs the program's own read with `threads` workers (0: as many as the job
// gives this rank).
void set_worker_threads(int threads);

// How many fields of the last read the program read itself.
int fields_read_by_the_program();
