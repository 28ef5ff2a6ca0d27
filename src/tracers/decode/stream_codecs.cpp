/*
 * Each function here undoes one chunk's compressed stream into a buffer of the caller's and
 * returns "" or the text of a fault. All but inflate_exactly hand the size that came out, or the
 * lack of room, to the shared functions of decoded_size.h, so that `got` is treated alike;
 * libdeflate takes `got` itself. LZ4 is walked block by block here, the others in one library
 * call. bzip2 alone takes its working memory from an arena, which must have been prepared before
 * bzip2_exactly runs and serves one stream at a time.
 */
#include "decode/stream_codecs.h"

#include "decode/decoded_size.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <bzlib.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lzf.h>
#include <zstd.h>
#include <zstd_errors.h>

// BZip2's state: its fixed part, and its block (at most 900,000 32-bit
// entries where it decodes fast).
constexpr size_t BZIP2_ARENA_BYTES = size_t{900000} * 4 + (size_t{128} << 10);

std::string deflate_damage(const unsigned *values, size_t count)
{
    char text[160];
    // The count comes first, so that values[0] is not read from an empty list.
    if (count != 1)
        snprintf(text, sizeof text, "its deflate filter records %zu parameters, not 1", count);
    else if (values[0] > 9)
        snprintf(text, sizeof text, "its deflate filter records level %u, beyond 9", values[0]);
    else
        return "";
    return text;
}

std::string inflate_exactly(libdeflate_decompressor *inflater, const unsigned char *data,
                            size_t bytes, unsigned char *out, size_t chunk_bytes, size_t *got)
{
    char text[160];
    // The exact size: fewer or more bytes, or a wrong checksum, is damage.
    switch (libdeflate_zlib_decompress(inflater, data, bytes, out, chunk_bytes, got)) {
    case LIBDEFLATE_SUCCESS: return "";
    // libdeflate reports this only where `got` is null; given `got`, it succeeds and stores the
    // smaller size.
    case LIBDEFLATE_SHORT_OUTPUT:
        snprintf(text, sizeof text, "it inflates to fewer than its %zu bytes", chunk_bytes);
        return text;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        snprintf(text, sizeof text, "it inflates to more than its %zu bytes", chunk_bytes);
        return text;
    default: return "its compressed data is corrupt";
    }
}

std::string lzf_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                        size_t chunk_bytes, size_t *got)
{
    // A 0 from lzf_decompress is explained by errno alone; cleared, an E2BIG left by an earlier
    // call can't pass for this one's.
    errno = 0;
    // The format keeps chunks below 4 GiB, and so the sizes in an unsigned int.
    const unsigned made = lzf_decompress(data, static_cast<unsigned>(bytes), out,
                                         static_cast<unsigned>(chunk_bytes));
    if (made == 0 && errno != E2BIG)
        return "its compressed data is corrupt";
    if (made == 0)
        return decompressed_size_fault(true, chunk_bytes);
    return size_came_out(made, chunk_bytes, got);
}

// Zstandard frames, with the decoder's own context.
std::string zstd_exactly(ZSTD_DCtx *context, const unsigned char *data, size_t bytes,
                         unsigned char *out, size_t chunk_bytes, size_t *got)
{
    // The result is a size or an error code in one number, so ZSTD_isError has to come before any
    // use of it as a size.
    const size_t made = ZSTD_decompressDCtx(context, out, chunk_bytes, data, bytes);
    if (!ZSTD_isError(made))
        return size_came_out(made, chunk_bytes, got);
    if (ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall)
        return decompressed_size_fault(true, chunk_bytes);
    return "its compressed data is corrupt";
}

// The LZ4 filter's chunk: its size, a block size, then blocks of LZ4, each
// after its stored size, all numbers big-endian; a block that LZ4 can't
// shrink is stored as it is. Every size is checked before it is used.
std::string lz4_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                        size_t chunk_bytes, size_t *got)
{
    if (bytes < 12)
        return "its compressed data is corrupt";
    // A total of 10,000 with blocks of 4,096 gives blocks of 4,096, 4,096 and 1,808 bytes. The
    // total bounds every write to `out`, so it is held against the chunk's size before the loop.
    const uint64_t total = big_endian(data, 8), block = big_endian(data + 8, 4);
    if (std::string fault = size_came_out(total, chunk_bytes, got); !fault.empty())
        return fault;
    // A block of 0 would never advance the loop, and LZ4 takes its sizes as int.
    if (block == 0 || block > INT32_MAX)
        return "its compressed data is corrupt";
    size_t at = 12;
    for (uint64_t done = 0; done < total;) {
        const uint64_t this_block = std::min(block, total - done);
        // `at` never passes `bytes`: it starts at 12, and each step is checked against what
        // remains, so the subtraction can't wrap.
        if (bytes - at < 4)
            return "its compressed data is corrupt";
        const uint64_t stored = big_endian(data + at, 4);
        at += 4;
        if (stored == 0 || stored > INT32_MAX || stored > bytes - at)
            return "its compressed data is corrupt";
        // Equal sizes are the only mark of a block stored uncompressed.
        if (stored == this_block) {
            memcpy(out + done, data + at, this_block);
        } else if (LZ4_decompress_safe(reinterpret_cast<const char *>(data + at),
                                       reinterpret_cast<char *>(out + done), static_cast<int>(stored),
                                       static_cast<int>(this_block)) !=
                   static_cast<int>(this_block)) {
            return "its compressed data is corrupt";
        }
        at += stored;
        done += this_block;
    }
    return "";
}

// Allocates on the first call only; later calls keep the same memory. False means that there was
// none to be had.
bool Bzip2Arena::prepare()
{
    if (!bytes)
        bytes.reset(new (std::nothrow) unsigned char[BZIP2_ARENA_BYTES]);
    return bytes != nullptr;
}

static void *bzip2_take(void *opaque, int items, int size)
{
    auto *arena = static_cast<Bzip2Arena *>(opaque);
    const size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size);
    // Rounded up to a multiple of 16 for alignment: after 100 bytes used, the next piece starts at
    // 112.
    const size_t at = (arena->used + 15) / 16 * 16;
    // The min keeps the subtraction from wrapping where the rounded start lies past the arena's
    // end.
    if (items < 0 || size < 0 || !arena->bytes || bytes > BZIP2_ARENA_BYTES - std::min(at, BZIP2_ARENA_BYTES))
        return nullptr;
    arena->used = at + bytes;
    return arena->bytes.get() + at;
}

// Single pieces are not given back; bzip2_exactly reclaims them all by setting `used` to 0.
static void bzip2_give(void *, void *) {}

// Bytes after the stream's end are left, as the filter leaves them.
std::string bzip2_exactly(Bzip2Arena &arena, const unsigned char *data, size_t bytes,
                          unsigned char *out, size_t chunk_bytes, size_t *got)
{
    // bz_stream counts its bytes in unsigned ints, which larger sizes would not fit.
    if (bytes > UINT_MAX || chunk_bytes > UINT_MAX)
        return "its compressed data is corrupt";
    arena.used = 0;
    bz_stream stream = {};
    stream.bzalloc = bzip2_take;
    stream.bzfree = bzip2_give;
    stream.opaque = &arena;
    // The last 0 picks the fast decoder, whose 4 bytes an entry the arena is sized for.
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return "its compressed data is corrupt";
    stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
    stream.avail_in = static_cast<unsigned>(bytes);
    stream.next_out = reinterpret_cast<char *>(out);
    stream.avail_out = static_cast<unsigned>(chunk_bytes);
    const int status = BZ2_bzDecompress(&stream);
    const bool full = stream.avail_out == 0;
    const size_t made = chunk_bytes - stream.avail_out;
    BZ2_bzDecompressEnd(&stream);
    if (status == BZ_STREAM_END)
        return size_came_out(made, chunk_bytes, got);
    // BZ_OK means that the stream's end was not reached: with the room used up the chunk counts as
    // too large, with room left as cut short.
    if (status == BZ_OK && full)
        return decompressed_size_fault(true, chunk_bytes);
    return "its compressed data is corrupt";  // cut short, or not bzip2
}
