// What every decoder checks of the size a chunk undoes to: exactly the
// chunk's, or, where a packing filter came before it and only that filter
// knows the size (`got` given), at most the room, the size made set in `got`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A chunk that decompresses to another size than its `chunk_bytes`.
inline std::string decompressed_size_fault(bool more, size_t chunk_bytes)
{
    char text[160];
    snprintf(text, sizeof text, "it decompresses to %s than its %zu bytes", more ? "more" : "fewer",
             chunk_bytes);
    return text;
}

// The size `made` (or told by a header before decoding): "" where it will
// do, the size set in `got` where that is given; else the fault.
inline std::string size_came_out(uint64_t made, size_t chunk_bytes, size_t *got)
{
    if (got == nullptr ? made != chunk_bytes : made > chunk_bytes)
        return decompressed_size_fault(made > chunk_bytes, chunk_bytes);
    if (got != nullptr)
        *got = made;
    return "";
}

// A big-endian number of `width` bytes, as the block codecs store sizes.
inline uint64_t big_endian(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int k = 0; k < width; k++)
        value = value << 8 | bytes[k];
    return value;
}
