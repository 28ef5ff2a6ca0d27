// The library's n-bit and scale-offset filters, undone as the library
// undoes them: each packs every element of a chunk into a stream of so many
// bits, most significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/stored_type.h"

// The n-bit filter on a number type (not a compound or array): `precision`
// bits at `offset` of each `bytes`-byte element; the rest of it is zero
// when undone. A chunk the filter found no bits to save in is stored as it is.
struct NbitParameters {
    uint64_t elements = 0;  // of a chunk
    unsigned bytes = 0, precision = 0, offset = 0;
    bool big_endian = false;
    bool stored_as_is = false;
};

// The scale-offset filter: each element is its chunk's minimum plus a
// stored offset of `bits` bits (a chunk's own number); integers as they
// were, floats rounded to `decimals` digits after the point. With a fill
// value, an offset of all ones stands for it. Integers given as many bits
// as their elements are stored as they are.
struct ScaleOffsetParameters {
    uint64_t elements = 0;  // of a chunk
    unsigned bytes = 0;
    bool is_float = false, big_endian = false;  // integers of either sign add alike
    int decimals = 0;
    bool has_fill = false;
    uint64_t fill = 0;  // its bits, as a number
    bool stored_as_is = false;
};

// "" where the filters' parameters are ones the library records for the
// dataset's `type` and chunks of `chunk_entries`; else the fault.
std::string nbit_damage(const unsigned *values, size_t count, const StoredType &type,
                        uint64_t chunk_entries);
std::string scale_offset_damage(const unsigned *values, size_t count, const StoredType &type,
                                uint64_t chunk_entries);

// The filters' parameters, as the library records them: false where they
// are not the ones described above (the library then undoes the filter).
bool nbit_parameters(const unsigned *values, size_t count, NbitParameters *parameters);
bool scale_offset_parameters(const unsigned *values, size_t count,
                             ScaleOffsetParameters *parameters);

// Undo `bytes` of a chunk into exactly `chunk_bytes`; "" or the fault.
std::string undo_nbit(const NbitParameters &parameters, const unsigned char *data, size_t bytes,
                      unsigned char *out, size_t chunk_bytes);
std::string undo_scale_offset(const ScaleOffsetParameters &parameters, const unsigned char *data,
                              size_t bytes, unsigned char *out, size_t chunk_bytes);
