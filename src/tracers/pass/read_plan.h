// The read plan: whether the program reads a field itself, and how (its
// stored element, where its data starts, its filters, its partial edge
// chunk); every other field is the library's to read. On the main thread,
// with the library's calls.
#pragma once

#include <cstdint>

#include <hdf5.h>

#include "checks/storage_check.h"
#include "decode/chunk_filters.h"
#include "decode/stored_elements.h"

// How the program reads a field itself; where `own` is false, the library
// reads it (compact or external storage, unwritten storage that the library
// fills, which has no offset or no chunk sizes, other filters, other types).
struct OwnReadPlan {
    bool own = false;
    // Chunked in a type the program does not convert: the workers only
    // check that every chunk inflates to its size before the library reads.
    bool check_chunks = false;
    StoredElement element = StoredElement::Float32;
    PackedNumber packed;  // a Packed element's fields
    uint64_t data_offset = 0;  // contiguous: where the data starts in the file
    FilterPipeline pipeline;   // chunked
    // Chunked: the first value (entry, of one dimension) of the partial edge chunk that the writer
    // stored unfiltered, as the library reads it; none where UINT64_MAX.
    uint64_t unfiltered_from = UINT64_MAX;
    uint64_t header = 0;  // chunked: the dataset's object header, where its map begins
};

// On the main thread: whether and how the program reads `count` entries of
// the field itself, as values of `out` (single precision where not said).
OwnReadPlan plan_own_read(hid_t dataset, const StoredField &stored, uint64_t count,
                          ValueType out = FLOAT32);

// On the main thread: whether the program reads a field of the dataset's
// stored form itself, as plan_own_read decides it where every chunk is
// stored (what describes a file, which reads none).
bool program_reads_form(hid_t dataset);
