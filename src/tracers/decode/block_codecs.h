// Codecs that cut a chunk into blocks of their own: bitshuffle (the
// program's own), alone or with LZ4 or Zstandard, and Blosc (libblosc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/stored_type.h"

struct ZSTD_DCtx_s;

// The bitshuffle filter (32008): within blocks of a multiple of 8
// elements, bit k of every element is gathered into a row of its own; the
// elements left over past the last block of 8 stay as they are. With a
// compression, the chunk is its size (8 bytes) and its block size (4), then
// each block compressed after its stored size (4), all numbers big-endian.
struct BitshuffleParameters {
    unsigned element_bytes = 0;
    uint64_t block_elements = 0;  // 0: the filter's default
    enum class Compression { None, Lz4, Zstandard } compression = Compression::None;
};

// "" where the element size it records is the dataset's and its compression
// one the filter defines, else the fault.
std::string bitshuffle_damage(const unsigned *values, size_t count, const StoredType &type);

// Its parameters as the filter records them (versions, the element size,
// the block size, the compression): false where they are not those above.
bool bitshuffle_parameters(const unsigned *values, size_t count, BitshuffleParameters *parameters);

// Undoes a bitshuffled chunk of `bytes` into `out`: uncompressed, into
// `bytes`; compressed, into exactly `chunk_bytes`, or at most that where
// `got` is given (set to the size), its blocks decompressed through
// `scratch`, which holds `chunk_bytes` too. Compression code 3 is
// Zstandard for the filter's later versions, and nothing for 0.3.5
// (Debian's), which stores plain bitshuffle under it: a chunk of exactly
// the elements' size that holds no Zstandard chunk's header is that.
// "" or the fault.
std::string undo_bitshuffle(const BitshuffleParameters &parameters, ZSTD_DCtx_s *unzstd,
                            const unsigned char *data, size_t bytes, unsigned char *scratch,
                            unsigned char *out, size_t chunk_bytes, size_t *got);

// "" where Blosc's filter records the parameters it reads, and a compressor
// (which it checks before it undoes a chunk) that this libblosc has; else
// the fault.
std::string blosc_damage(const unsigned *values, size_t count);

// Undoes a chunk of Blosc (32001; any of its codecs and shuffles) into
// exactly `chunk_bytes`, or at most that where `got` is given. The buffer
// is checked whole before libblosc decodes it, one thread. "" or the fault.
std::string undo_blosc(const unsigned char *data, size_t bytes, unsigned char *out,
                       size_t chunk_bytes, size_t *got);
