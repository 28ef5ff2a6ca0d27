// Checks that a field's entries are numbers that the file really stores,
// before any of them is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <hdf5.h>

#include "format/chunk_index.h"

// Where the program can read a field's bytes itself (it lies in the
// snapshot file): the file as the program reads it, and the address of the
// dataset's object header.
struct FieldBytes {
    MappedFile file;
    uint64_t header;
};

// What the check learned of a field's storage, for the read that follows.
struct StoredField {
    size_t element_bytes = 0;
    H5D_layout_t layout = H5D_LAYOUT_ERROR;  // where n > 0
    bool library_fills = false;  // storage never written reads as the writer's fill value
    uint64_t chunk_entries = 0;  // chunked: entries a chunk (of two dimensions: elements)
    // Chunked, where every entry of the share is stored (none otherwise):
    // the stored bytes of each chunk that holds entries of the share, the
    // first chunk first.
    std::vector<uint64_t> chunk_bytes;
    // Chunked, where the program mapped the share's chunks itself: the
    // place of each, in the order of chunk_bytes.
    bool mapped = false;
    std::vector<ChunkPlace> places;
};

// Checks the first n entries of an open dataset (of chunks, those that hold
// the `count` entries from `first` on, this rank's share); fails the read with
// a located report naming the file and the field unless they are numbers
// that the file stores, or that the library fills with the writer's own fill
// value. Where the program can read the field's bytes (`bytes`) and knows
// the form of its chunk index, it maps the share's chunks itself before any
// library call walks the index: an index that fails its checks is damage,
// reported, which the library might read past. A field of two dimensions
// holds `columns` values an entry (0: one dimension).
StoredField check_contents(hid_t dataset, const char *file_name, const char *field, uint64_t n,
                           uint64_t first, uint64_t count, const FieldBytes *bytes = nullptr,
                           uint64_t columns = 0);
