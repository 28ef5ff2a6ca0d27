// What the walkers of chunk indexes share: the place of a chunk that each
// of them finds, and the entries of the fixed and the extensible array,
// which hold those places in the same form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/file_bytes.h"

// Where a chunk is stored: its address from the start of the file, its
// stored bytes, and the filters it skipped.
struct ChunkPlace {
    uint64_t address = 0, bytes = 0;
    uint32_t mask = 0;
};

// The entries of the fixed and the extensible array, one a chunk: the
// chunk's address and, where the chunks are filtered, its stored size (in
// the bytes left but 4) and its filter mask.
struct ArrayEntries {
    size_t entry_bytes;
    bool filtered;
    int offset_bytes;

    // Whether entries of this width hold what they must.
    bool hold_places() const;
    // The place that `entry` of the structure named `structure` tells, for
    // chunks of `chunk_bytes` when unfiltered; false where it tells none
    // inside the file: a chunk never written, one that lies past the file's
    // end (which the library's reads report), or (named in `*damage`) a
    // filtered chunk of no bytes.
    bool place(const MappedFile &file, const unsigned char *entry, uint64_t chunk_bytes,
               ChunkPlace *place, const char *structure, const char **damage) const;
};

// Why there is no map, where a structure of the index fails its checks: its
// name goes to `*damage` (where it is asked for), and there is no map. A map
// that fails for any other reason (a form it does not know, a chunk never
// written) leaves `*damage` as it was.
inline bool damaged(const char **damage, const char *structure)
{
    if (damage != nullptr)
        *damage = structure;
    return false;
}
