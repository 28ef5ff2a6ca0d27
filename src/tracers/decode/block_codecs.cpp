#include "decode/block_codecs.h"

#include "decode/decoded_size.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <blosc.h>
#include <lz4.h>
#include <zstd.h>

namespace {

// The filter's own default block: 8 KiB of elements, a multiple of 8, at
// least 128 of them.
uint64_t default_block_elements(unsigned element_bytes)
{
    // Elements of 4 bytes give 2048, of 3 bytes 2728 (2730 rounded down to a multiple of 8), and
    // of 256 bytes the floor of 128, as 32 would be too few.
    return std::max<uint64_t>(128, 8192 / element_bytes / 8 * 8);
}

// Bit j of byte b of x moves to bit b of byte j: an 8-by-8 transpose of bits.
uint64_t transpose_bits(uint64_t x)
{
    // Three rounds of swaps across the diagonal: single bits 7 apart, then pairs 14 apart, then
    // nibbles 28 apart. With x = 2, bit 1 of byte 0, the first round gives 0x100, bit 0 of byte 1,
    // and the others leave it there.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

// One block of `count` elements (a multiple of 8) of `element_bytes`: row
// 8 * byte + bit holds that bit of every element, element i at bit i % 8
// of byte i / 8. Eight elements at a time: each of their bytes from one
// transpose of eight rows' bytes.
template <unsigned ElementBytes>
void unshuffle_bits_of(const unsigned char *rows, uint64_t count, unsigned element_bytes,
                       unsigned char *elements)
{
    // A width fixed at compile time gives the loops and the memcpy a constant size; 0 stands for a
    // width known only at run time.
    const unsigned width = ElementBytes != 0 ? ElementBytes : element_bytes;
    const uint64_t row_bytes = count / 8;
    for (uint64_t k = 0; k < row_bytes; k++) {
        // The second bound holds because bitshuffle_parameters refuses elements of more than 256
        // bytes.
        unsigned char gathered[8][256];  // [element][byte]: at most 256 bytes an element
        for (unsigned byte = 0; byte < width; byte++) {
            const unsigned char *plane = rows + uint64_t{byte} * 8 * row_bytes + k;
            uint64_t x = 0;
            for (int bit = 0; bit < 8; bit++)
                x |= uint64_t{plane[bit * row_bytes]} << (8 * bit);
            x = transpose_bits(x);
            for (int j = 0; j < 8; j++)
                gathered[j][byte] = static_cast<unsigned char>(x >> (8 * j));
        }
        for (int j = 0; j < 8; j++)
            memcpy(elements + (8 * k + j) * width, gathered[j], width);
    }
}

// Four-byte elements, the most common: each element a word of the four
// transposes' bytes.
void unshuffle_words(const unsigned char *rows, uint64_t count, unsigned char *elements)
{
    const uint64_t row_bytes = count / 8;
    for (uint64_t k = 0; k < row_bytes; k++) {
        uint64_t x[4];
        for (unsigned byte = 0; byte < 4; byte++) {
            const unsigned char *plane = rows + uint64_t{byte} * 8 * row_bytes + k;
            uint64_t gathered = 0;
            for (int bit = 0; bit < 8; bit++)
                gathered |= uint64_t{plane[bit * row_bytes]} << (8 * bit);
            x[byte] = transpose_bits(gathered);
        }
        // Byte j of each transpose is element j's byte of that plane.
        uint32_t words[8];
        // Byte 0 goes to the low end of the word, which a little-endian machine stores first.
        for (int j = 0; j < 8; j++)
            words[j] = static_cast<uint32_t>((x[0] >> (8 * j)) & 0xff) |
                       static_cast<uint32_t>((x[1] >> (8 * j)) & 0xff) << 8 |
                       static_cast<uint32_t>((x[2] >> (8 * j)) & 0xff) << 16 |
                       static_cast<uint32_t>((x[3] >> (8 * j)) & 0xff) << 24;
        memcpy(elements + 32 * k, words, sizeof words);
    }
}

void unshuffle_bits(const unsigned char *rows, uint64_t count, unsigned element_bytes,
                    unsigned char *elements)
{
    if (element_bytes == 4)
        unshuffle_words(rows, count, elements);
    else if (element_bytes == 8)
        unshuffle_bits_of<8>(rows, count, 8, elements);
    else
        unshuffle_bits_of<0>(rows, count, element_bytes, elements);
}

// Every block of `elements` elements of a chunk, from `rows` into `out`,
// and the bytes past the last whole 8 as they are.
void unshuffle_chunk(const unsigned char *rows, size_t bytes, unsigned element_bytes,
                     uint64_t block_elements, unsigned char *out)
{
    const uint64_t elements = bytes / element_bytes;
    uint64_t done = 0;
    while (elements - done >= 8) {
        // The count must never be 0, or the loop would not end, so callers pass a block size that
        // is a nonzero multiple of 8. With 10,003 bytes of 4-byte elements and blocks of 2048, the
        // 2500 elements go as 2048 and 448, and the last 19 bytes are copied as they are.
        const uint64_t count = std::min(block_elements, (elements - done) / 8 * 8);
        unshuffle_bits(rows + done * element_bytes, count, element_bytes, out + done * element_bytes);
        done += count;
    }
    memcpy(out + done * element_bytes, rows + done * element_bytes, bytes - done * element_bytes);
}

}  // namespace

std::string bitshuffle_damage(const unsigned *values, size_t count, const StoredType &type)
{
    char text[160];
    // Compression 0 is none, 2 LZ4, 3 Zstandard; the plugin takes any other
    // for none, and undoes such a chunk to fewer bytes than the library then
    // copies out of it.
    const unsigned compression = count > 4 ? values[4] : 0;
    if (count < 3)
        snprintf(text, sizeof text, "its bitshuffle filter records %zu parameters, fewer than 3",
                 count);
    else if (values[2] != type.bytes)
        snprintf(text, sizeof text, "its bitshuffle filter records elements of %u bytes, where "
                 "the dataset's have %zu", values[2], type.bytes);
    else if (compression != 0 && compression != 2 && compression != 3)
        snprintf(text, sizeof text, "its bitshuffle filter records compression %u, which "
                 "bitshuffle does not define", compression);
    else
        return "";
    return text;
}

bool bitshuffle_parameters(const unsigned *values, size_t count, BitshuffleParameters *parameters)
{
    // The first two values are not looked at. An element size of 0 would divide by zero later.
    if (count < 3 || values[2] == 0 || values[2] > 256)
        return false;
    parameters->element_bytes = values[2];
    // Used only without compression: a compressed chunk states its own block size.
    parameters->block_elements = count > 3 ? values[3] : 0;
    const unsigned compression = count > 4 ? values[4] : 0;
    if (parameters->block_elements % 8 != 0 || compression == 1 || compression > 3)
        return false;
    using Compression = BitshuffleParameters::Compression;
    parameters->compression = compression == 0   ? Compression::None
                              : compression == 2 ? Compression::Lz4
                                                 : Compression::Zstandard;
    return true;
}

std::string undo_bitshuffle(const BitshuffleParameters &parameters, ZSTD_DCtx_s *unzstd,
                            const unsigned char *data, size_t bytes, unsigned char *scratch,
                            unsigned char *out, size_t chunk_bytes, size_t *got)
{
    const unsigned element_bytes = parameters.element_bytes;
    if (parameters.compression == BitshuffleParameters::Compression::None) {
        const uint64_t block = parameters.block_elements != 0 ? parameters.block_elements
                                                              : default_block_elements(element_bytes);
        unshuffle_chunk(data, bytes, element_bytes, block, out);
        return "";
    }
    const uint64_t total = bytes < 12 ? 0 : big_endian(data, 8);
    if (parameters.compression == BitshuffleParameters::Compression::Zstandard &&
        bytes == chunk_bytes && total != chunk_bytes) {
        const uint64_t block = parameters.block_elements != 0 ? parameters.block_elements
                                                              : default_block_elements(element_bytes);
        unshuffle_chunk(data, bytes, element_bytes, block, out);
        if (got != nullptr)
            *got = bytes;
        return "";
    }
    if (bytes < 12)
        return "its compressed data is corrupt";
    const uint64_t block_bytes = big_endian(data + 8, 4);
    if (std::string fault = size_came_out(total, chunk_bytes, got); !fault.empty())
        return fault;
    if (block_bytes == 0 || block_bytes % (8 * uint64_t{element_bytes}) != 0 || block_bytes > INT_MAX)
        return "its compressed data is corrupt";
    const uint64_t elements = total / element_bytes, block_elements = block_bytes / element_bytes;
    size_t at = 12;
    uint64_t done = 0;
    while (elements - done >= 8) {
        const uint64_t count = std::min(block_elements, (elements - done) / 8 * 8);
        const size_t block = count * element_bytes;
        if (bytes - at < 4)
            return "its compressed data is corrupt";
        const uint64_t stored = big_endian(data + at, 4);
        at += 4;
        if (stored > bytes - at || stored > INT_MAX)
            return "its compressed data is corrupt";
        unsigned char *into = scratch + done * element_bytes;
        const bool whole =
            parameters.compression == BitshuffleParameters::Compression::Lz4
                ? LZ4_decompress_safe(reinterpret_cast<const char *>(data + at),
                                      reinterpret_cast<char *>(into), static_cast<int>(stored),
                                      static_cast<int>(block)) == static_cast<int>(block)
                : ZSTD_decompressDCtx(unzstd, into, block, data + at, stored) == block;
        if (!whole)
            return "its compressed data is corrupt";
        at += stored;
        done += count;
    }
    // The elements past the last whole 8, and bytes of no whole element, as they are.
    const size_t rest = total - done * element_bytes;
    if (bytes - at < rest)
        return "its compressed data is corrupt";
    memcpy(scratch + done * element_bytes, data + at, rest);
    unshuffle_chunk(scratch, total, element_bytes, block_elements, out);
    return "";
}

std::string blosc_damage(const unsigned *values, size_t count)
{
    const char *name = nullptr;
    char text[160];
    // Its revision, Blosc's version, the element size and the chunk's bytes
    // are always recorded, and the filter reads them.
    if (count < 4)
        snprintf(text, sizeof text, "its Blosc filter records %zu parameters, fewer than 4", count);
    else if (count >= 7 && blosc_compcode_to_compname(static_cast<int>(values[6]), &name) < 0)
        snprintf(text, sizeof text, "its Blosc filter records compressor %u, which this Blosc "
                 "does not have", values[6]);
    else
        return "";
    return text;
}

std::string undo_blosc(const unsigned char *data, size_t bytes, unsigned char *out,
                       size_t chunk_bytes, size_t *got)
{
    size_t made = 0, stored = 0, block = 0;
    // blosc_cbuffer_sizes is given no length and reads the header regardless, so the header must
    // be there first.
    if (bytes < BLOSC_MIN_HEADER_LENGTH)
        return "its compressed data is corrupt";
    blosc_cbuffer_sizes(data, &made, &stored, &block);
    // Validation gets the size the header states, once that is known to lie within the bytes at
    // hand.
    if (stored > bytes || blosc_cbuffer_validate(data, stored, &made) != 0)
        return "its compressed data is corrupt";
    if (std::string fault = size_came_out(made, chunk_bytes, got); !fault.empty())
        return fault;
    // The _ctx call uses none of libblosc's global state, so several workers can decode at once.
    if (blosc_decompress_ctx(data, out, made, 1) != static_cast<int>(made))
        return "its compressed data is corrupt";
    return "";
}
