// The chunk indexes of the latest format bounds that the program maps
// itself, from a version 4 layout message: a single chunk, implicit
// (chunks end to end, allocated early and never filtered), and the fixed
// array (paged or not). Their structures are checked before use: signature,
// version, checksum, every address and length inside the declared end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/chunk_index.h"
#include "format/file_bytes.h"

// The places of chunks [first_chunk, first_chunk + chunks) as the version 4
// layout message `layout` indexes them, for chunks of `chunk_entries` of
// `element_bytes`; false where the index is of another kind or amiss (then
// `*damage` names a structure that fails its checks).
bool map_latest_index(const MappedFile &file, const std::vector<unsigned char> &layout,
                      uint64_t chunk_entries, size_t element_bytes, uint64_t first_chunk,
                      size_t chunks, std::vector<ChunkPlace> *places, const char **damage);
