// The compressions that make a chunk one stream of their own: deflate
// (libdeflate), LZF, Zstandard, LZ4 (the filter's blocks) and BZip2. Each
// undoes `bytes` of a chunk into exactly `chunk_bytes`, or, where `got` is
// given, into at most that many, whose number it sets (decoded_size.h);
// "" or the fault.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;

// Deflate's one parameter, its level, which the library checks before it
// undoes a chunk: "" where it is one of 0 to 9, else the fault.
std::string deflate_damage(const unsigned *values, size_t count);

std::string inflate_exactly(libdeflate_decompressor *inflater, const unsigned char *data,
                            size_t bytes, unsigned char *out, size_t chunk_bytes, size_t *got);
std::string lzf_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                        size_t chunk_bytes, size_t *got);
std::string zstd_exactly(ZSTD_DCtx_s *context, const unsigned char *data, size_t bytes,
                         unsigned char *out, size_t chunk_bytes, size_t *got);
std::string lz4_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                        size_t chunk_bytes, size_t *got);

// BZip2's state (its largest block sorted: some 3.7 MB), taken from here in
// turn and given back all at once, never from the heap: a worker never
// allocates.
struct Bzip2Arena {
    std::unique_ptr<unsigned char[]> bytes;
    size_t used = 0;

    bool prepare();
};

// One bzip2 stream, its state in `arena`.
std::string bzip2_exactly(Bzip2Arena &arena, const unsigned char *data, size_t bytes,
                          unsigned char *out, size_t chunk_bytes, size_t *got);
