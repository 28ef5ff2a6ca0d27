// The extensible array of the latest format, which chunked datasets that
// may grow take (appending writers, single-writer/multiple-reader files):
// a header ("EAHD"), an index block ("EAIB") with the first entries and the
// addresses of the first data blocks and of super blocks ("EASB"), and data
// blocks ("EADB"), paged where they hold more than a page. One entry a chunk;
// every structure's checksum and bounds are checked before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/chunk_index.h"
#include "format/file_bytes.h"

// The places of chunks [first_chunk, first_chunk + chunks) that the array
// whose header is at `header` indexes, for chunks of `chunk_bytes` when
// unfiltered; false where a chunk was never written, or (named in
// `*damage`) a structure fails its checks.
bool map_extensible_array(const MappedFile &file, uint64_t header, uint64_t chunk_bytes,
                          uint64_t first_chunk, size_t chunks, std::vector<ChunkPlace> *places,
                          const char **damage);
