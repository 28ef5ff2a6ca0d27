// A stored chunk undone and converted into the table, by whichever read
// brought it in (chunked_read.h, streamed_chunks.h).
#pragma once

#include <cstddef>

#include "base/read_failure.h"

class ChunkDecoder;
struct PassState;

// Undoes the filters of chunk k of field j, stored as `stored_chunk`, and
// converts the share's entries of it into the table; false (the fault
// recorded, found at `place`) where it is damaged, or (nothing recorded)
// where the read was asked to stop. On a worker, or the main thread in a
// team of its own.
bool decode_chunk(PassState &pass, int j, size_t k, const unsigned char *stored_chunk,
                  ChunkDecoder &decoder, const Place &place);
