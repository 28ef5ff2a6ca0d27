// The program's own read of a field: the HDF5 library tells where the
// stored bytes are, and worker threads read, inflate and convert them into
// the table, each into its own part of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

#include "chunk_filters.h"
#include "storage_check.h"
#include "stored_elements.h"

// The tables lie on huge pages of this size, and the workers' pieces of
// them end on their boundaries, so that no two workers fault in one page.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;

// An open snapshot file: the library's handle, and a descriptor of the
// program's own with the size of the file as this task sees it.
struct SnapshotFile {
    const char *name;
    hid_t file;
    int fd;
    uint64_t bytes;
    uint64_t declared_end;  // the end of the file that its superblock declares
};

// How the program reads a field itself; where `own` is false, the library
// reads it (compact or external storage, unwritten storage that the library
// fills, which has no offset or no chunk sizes, other filters, other types).
struct OwnReadPlan {
    bool own = false;
    // Chunked in a type the program does not convert: the workers only
    // check that every chunk inflates to its size before the library reads.
    bool check_chunks = false;
    StoredElement element = StoredElement::Float32;
    uint64_t data_offset = 0;  // contiguous: where the data starts in the file
    FilterPipeline pipeline;   // chunked
    // Chunked: the first entry of the partial edge chunk that the writer
    // stored unfiltered, as the library reads it; none where UINT64_MAX.
    uint64_t unfiltered_from = UINT64_MAX;
};

// On the main thread: whether and how the program reads `count` entries of
// the field itself.
OwnReadPlan plan_own_read(hid_t dataset, const StoredField &stored, uint64_t count);

// The workers worth starting for `count` entries of the field, at most
// `threads`: one a MiB.
int workers_for(const StoredField &stored, uint64_t count, int threads);

// Reads entries [first, first + count) of the field into `values` with at
// most `threads` workers, as `plan` says (or only checks its chunks), in
// pieces of at most `piece_entries` (0: pieces that end on the table's huge
// pages). A fault ends the run with a located report naming the file, the
// field and the entries of the share it concerns, after every worker is
// done: the report of the lowest entry, whatever the timing, located where
// the fault was found.
void read_own(hid_t dataset, const OwnReadPlan &plan, const StoredField &stored,
              const SnapshotFile &file, const char *field, uint64_t first, uint64_t count,
              float *values, int threads, uint64_t piece_entries);
