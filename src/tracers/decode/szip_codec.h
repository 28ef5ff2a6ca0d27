// szip, as the library writes it through libaec: the chunk's size (4 bytes,
// little-endian), then the stream. Decoded by libaec's own interface, so
// that every byte of a chunk is known to have been decoded: the szip
// interface can report a cut stream's chunk whole.
#pragma once

#include <cstddef>
#include <string>

#include "decode/stored_type.h"

// The filter's parameters, in the order the library records them.
struct SzipParameters {
    unsigned options = 0, pixels_per_block = 0, bits_per_pixel = 0, pixels_per_scanline = 0;
};

// "" where the parameters are ones that szip and libaec allow, and those
// the writer takes from the type (its bits a pixel, its byte order); else
// the fault.
std::string szip_damage(const unsigned *values, size_t count, const StoredType &type);

// The most room that decoding a chunk of `chunk_bytes` takes beside its
// output: its scanlines padded to whole blocks.
size_t szip_scratch_bytes(size_t chunk_bytes);

// Undoes `bytes` of a chunk into exactly `chunk_bytes`, or at most that
// where `got` is given, through `scratch` (szip_scratch_bytes); "" or the
// fault.
std::string szip_exactly(const SzipParameters &parameters, const unsigned char *data, size_t bytes,
                         unsigned char *scratch, unsigned char *out, size_t chunk_bytes,
                         size_t *got);
