#include "decode/szip_codec.h"

#include "decode/decoded_size.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <libaec.h>
// libaec's szip header declares C functions without saying so to C++.
extern "C" {
#include <szlib.h>
}

namespace {

constexpr unsigned KNOWN_OPTIONS = SZ_ALLOW_K13_OPTION_MASK | SZ_CHIP_OPTION_MASK |
                                   SZ_EC_OPTION_MASK | SZ_LSB_OPTION_MASK | SZ_MSB_OPTION_MASK |
                                   SZ_NN_OPTION_MASK | SZ_RAW_OPTION_MASK;

// The bits a pixel the library records for a type: its precision, the
// whole element where the value does not start at bit 0, and more than 24
// bits as 32 or 64.
size_t bits_a_pixel_of(const StoredType &type)
{
    size_t bits = type.precision;
    if (bits < 8 * type.bytes && type.offset != 0)
        bits = 8 * type.bytes;
    if (bits > 24)
        bits = bits <= 32 ? 32 : 64;
    return bits;
}

// 32- and 64-bit pixels are coded as their bytes, one sample each, the
// element's bytes gathered into planes.
bool byte_planes(const SzipParameters &parameters)
{
    return parameters.bits_per_pixel == 32 || parameters.bits_per_pixel == 64;
}

// libaec's sample: a byte up to 8 bits, two up to 16, else four.
size_t sample_bytes(unsigned bits)
{
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

}  // namespace

std::string szip_damage(const unsigned *values, size_t count, const StoredType &type)
{
    char text[200];
    if (count < 4) {
        snprintf(text, sizeof text, "its szip filter records %zu parameters, not 4", count);
        return text;
    }
    const SzipParameters p = {values[0], values[1], values[2], values[3]};
    const unsigned order = p.options & (SZ_LSB_OPTION_MASK | SZ_MSB_OPTION_MASK);
    const size_t bits = bits_a_pixel_of(type);
    if ((p.options & ~KNOWN_OPTIONS) != 0)
        snprintf(text, sizeof text, "its szip filter records options %#x, which szip does not "
                 "define", p.options & ~KNOWN_OPTIONS);
    else if (order != (type.big_endian ? SZ_MSB_OPTION_MASK : SZ_LSB_OPTION_MASK))
        snprintf(text, sizeof text, "its szip filter records another byte order than the "
                 "dataset's %s-endian elements", type.big_endian ? "big" : "little");
    else if (p.pixels_per_block < 2 || p.pixels_per_block > SZ_MAX_PIXELS_PER_BLOCK ||
             p.pixels_per_block % 2 != 0)
        snprintf(text, sizeof text, "its szip filter records %u pixels a block, not an even "
                 "number from 2 to %d", p.pixels_per_block, SZ_MAX_PIXELS_PER_BLOCK);
    else if (p.pixels_per_scanline < p.pixels_per_block ||
             p.pixels_per_scanline > p.pixels_per_block * SZ_MAX_BLOCKS_PER_SCANLINE)
        snprintf(text, sizeof text, "its szip filter records %u pixels a scanline, not from "
                 "one to %d blocks of %u", p.pixels_per_scanline, SZ_MAX_BLOCKS_PER_SCANLINE,
                 p.pixels_per_block);
    else if (p.bits_per_pixel != bits)
        snprintf(text, sizeof text, "its szip filter records %u bits a pixel, where the "
                 "dataset's elements take %zu", p.bits_per_pixel, bits);
    else
        return "";
    return text;
}

size_t szip_scratch_bytes(size_t chunk_bytes)
{
    // A padded scanline is shorter than twice its pixels, and at most
    // 4,127 samples of 4 bytes.
    return 2 * chunk_bytes + 2 * (size_t{SZ_MAX_PIXELS_PER_SCANLINE} + SZ_MAX_PIXELS_PER_BLOCK) * 4;
}

std::string szip_exactly(const SzipParameters &parameters, const unsigned char *data, size_t bytes,
                         unsigned char *scratch, unsigned char *out, size_t chunk_bytes,
                         size_t *got)
{
    if (bytes < 4)
        return "its compressed data is corrupt";
    const size_t size = data[0] | data[1] << 8 | data[2] << 16 | static_cast<size_t>(data[3]) << 24;
    if (std::string fault = size_came_out(size, chunk_bytes, got); !fault.empty())
        return fault;
    const bool planes = byte_planes(parameters);
    const unsigned bits = planes ? 8 : parameters.bits_per_pixel;
    const size_t sample = sample_bytes(bits);
    const size_t element = planes ? parameters.bits_per_pixel / 8 : sample;
    if (size % element != 0)
        return "its compressed data is corrupt";

    // Each scanline of the stream is padded to whole blocks; only the
    // samples up to the chunk's last are decoded.
    const size_t pixels = parameters.pixels_per_scanline, block = parameters.pixels_per_block;
    const size_t blocks = (pixels + block - 1) / block;
    const size_t line = blocks * block * sample, kept = pixels * sample;
    const size_t lines = (size + kept - 1) / kept;
    const bool padded = line != kept;
    const size_t decoded = lines == 0 ? 0 : (lines - 1) * line + (size - (lines - 1) * kept);
    unsigned char *into = padded || planes ? scratch : out;

    aec_stream stream = {};
    stream.next_in = data + 4;
    stream.avail_in = bytes - 4;
    stream.next_out = into;
    stream.avail_out = decoded;
    stream.bits_per_sample = bits;
    stream.block_size = static_cast<unsigned>(block);
    stream.rsi = static_cast<unsigned>(blocks);
    stream.flags = AEC_NOT_ENFORCE |
                   (parameters.options & SZ_MSB_OPTION_MASK ? AEC_DATA_MSB : 0) |
                   (parameters.options & SZ_NN_OPTION_MASK ? AEC_DATA_PREPROCESS : 0);
    if (aec_decode_init(&stream) != AEC_OK)
        return "its compressed data is corrupt";
    const int status = aec_decode(&stream, AEC_FLUSH);
    const size_t made = stream.total_out;
    aec_decode_end(&stream);
    // Every byte written by the decoder, or the chunk is damaged.
    if (status != AEC_OK || made != decoded)
        return "its compressed data is corrupt";

    unsigned char *samples = into;
    if (padded) {
        // In place: every scanline moves towards the start.
        for (size_t k = 1; k < lines; k++)
            memmove(scratch + k * kept, scratch + k * line, k + 1 < lines ? kept : size - k * kept);
    }
    if (planes) {
        const size_t count = size / element;
        for (size_t k = 0; k < element; k++)
            for (size_t i = 0; i < count; i++)
                out[i * element + k] = samples[k * count + i];
    } else if (samples != out) {
        memcpy(out, samples, size);
    }
    if (got != nullptr)
        *got = size;
    return "";
}
