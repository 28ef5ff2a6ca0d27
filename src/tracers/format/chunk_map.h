// The map of a chunked field, read by the program itself: where each chunk
// of a share is stored, found in the dataset's object header and its chunk
// index, so that the workers can read every chunk without asking the
// library chunk by chunk. Every structure is checked before anything in it
// is used (its signature and version, every address and length inside the
// file's declared end, keys in order and matching the entries they describe,
// no node visited twice); where anything fails, or the form is one it does
// not know, there is no map and the library tells instead. On the main
// thread.
//
// Known forms: version 1 and 2 object headers (with their continuation
// blocks); the version 3 layout message and the version 1 B-tree of chunks
// (the earliest and the 1.8 format bounds, h5py's default, any
// H5Pset_istore_k); the version 4 layout message and the latest format's
// single-chunk, implicit, fixed-array and extensible-array indexes
// (latest_indexes.h, extensible_array.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/chunk_index.h"
#include "format/file_bytes.h"

// The places of the `chunks` chunks from `first_chunk` on of the
// one-dimensional chunked dataset whose object header is at `header` (an
// address of the file's), each of `chunk_entries` entries of
// `element_bytes`. False where there is no checked map of them; where that
// is because a structure of an index of a known form fails its checks,
// `*damage` (where given) names it.
bool map_chunks(const MappedFile &file, uint64_t header, uint64_t chunk_entries,
                size_t element_bytes, uint64_t first_chunk, size_t chunks,
                std::vector<ChunkPlace> *places, const char **damage = nullptr);
