#include "decode/chunk_filters.h"

#include "decode/decoded_size.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzf.h>
// libaec's szip header declares C functions without saying so to C++.
extern "C" {
#include <szlib.h>
}
#include <zstd.h>
#include <zstd_errors.h>

// BZip2's state: its fixed part, and its block (at most 900,000 32-bit
// entries where it decodes fast).
constexpr size_t BZIP2_ARENA_BYTES = size_t{900000} * 4 + (size_t{128} << 10);

bool known_filter_pipeline(hid_t dcpl, FilterPipeline *pipeline)
{
    const int count = H5Pget_nfilters(dcpl);
    unsigned options = 0;
    if (count < 0 || count > 32 || H5Pget_chunk_opts(dcpl, &options) < 0)
        return false;
    pipeline->partial_edges_unfiltered = options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS;
    int compressions = 0;
    // After a compressed bitshuffle only checksums may come: its blocks pass
    // through the room of the stage undone before it.
    bool only_checksums = false;
    for (int k = 0; k < count; k++) {
        unsigned flags = 0, values[20] = {};
        size_t value_count = 20;
        char name[64];
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags,
                                                   &value_count, values, sizeof name, name,
                                                   nullptr);
        if (only_checksums && filter != H5Z_FILTER_FLETCHER32)
            return false;
        FilterStage stage;
        stage.filter = filter;
        if (filter == H5Z_FILTER_NBIT || filter == H5Z_FILTER_SCALEOFFSET) {
            // Applied first, they take the elements themselves.
            if (k != 0 || !(filter == H5Z_FILTER_NBIT
                                ? nbit_parameters(values, value_count, &stage.nbit)
                                : scale_offset_parameters(values, value_count, &stage.scale_offset)))
                return false;
        } else if (filter == BITSHUFFLE_FILTER) {
            if (!bitshuffle_parameters(values, value_count, &stage.bitshuffle))
                return false;
            only_checksums = !stage.keeps_size();
            if (only_checksums && ++compressions > 1)
                return false;
        } else if (filter == H5Z_FILTER_SZIP) {
            if (value_count < 4 || ++compressions > 1)
                return false;
            std::copy(values, values + 4, stage.szip);
        } else if (filter == H5Z_FILTER_DEFLATE || filter == LZF_FILTER || filter == ZSTD_FILTER ||
            filter == LZ4_FILTER || filter == BZIP2_FILTER || filter == BLOSC_FILTER) {
            // A second would undo to a size known only from the first.
            if (++compressions > 1)
                return false;
        } else if (filter == H5Z_FILTER_FLETCHER32) {
            // A checksum appended: any number of them, anywhere.
        } else if (filter == H5Z_FILTER_SHUFFLE) {
            // The library shuffles by the element size it recorded; without
            // one, what it does is its own matter.
            if (value_count != 1 || values[0] == 0)
                return false;
            stage.shuffle_bytes = values[0];
        } else {
            return false;
        }
        pipeline->stages.push_back(stage);
    }
    return true;
}

namespace {

// Filters of HDF5's plugins that Debian packages. All but LZF are built for
// the serial HDF5 only, and serve this one from the serial one's directory,
// where the library looks unless HDF5_PLUGIN_PATH says where to.
struct PackagedFilter {
    H5Z_filter_t filter;
    const char *name, *package;
    bool serial_only;
};

constexpr PackagedFilter PACKAGED_FILTERS[] = {
    {LZF_FILTER, "LZF", "hdf5-plugin-lzf", false},
    {LZ4_FILTER, "LZ4", "hdf5-filter-plugin", true},
    {BZIP2_FILTER, "BZip2", "hdf5-filter-plugin", true},
    {32008, "Bitshuffle", "hdf5-filter-plugin", true},
    {32001, "Blosc", "hdf5-filter-plugin-blosc-serial", true},
    {32013, "ZFP", "hdf5-filter-plugin-zfp-serial", true},
};

bool library_undoes(H5Z_filter_t filter)
{
    unsigned config = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_DECODE_ENABLED) != 0;
}

}  // namespace

void look_for_serial_plugins()
{
    static bool looking = false;
    if (!looking && getenv("HDF5_PLUGIN_PATH") == nullptr)
        looking = H5PLappend(SERIAL_PLUGIN_DIR) >= 0;
}

std::string filter_the_library_lacks(hid_t dcpl)
{
    const int count = H5Pget_nfilters(dcpl);
    for (int k = 0; k < count; k++) {
        unsigned flags = 0;
        size_t value_count = 0;
        char stored_name[256] = "";
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags,
                                                   &value_count, nullptr, sizeof stored_name,
                                                   stored_name, nullptr);
        if (filter < 0 || library_undoes(filter))
            continue;
        const PackagedFilter *packaged = nullptr;
        for (const PackagedFilter &known : PACKAGED_FILTERS)
            if (known.filter == filter)
                packaged = &known;
        const char *name = packaged != nullptr ? packaged->name
                           : stored_name[0] != '\0' ? stored_name
                                                    : "unnamed";
        std::string remedy;
        if (packaged == nullptr)
            remedy = "set HDF5_PLUGIN_PATH to the directory of a plugin that provides it";
        else if (!packaged->serial_only || getenv("HDF5_PLUGIN_PATH") == nullptr)
            remedy = std::string("install Debian's ") + packaged->package;
        else
            remedy = std::string("install Debian's ") + packaged->package +
                     ", whose plugin this HDF5 loads from the serial one's directory: "
                     "HDF5_PLUGIN_PATH=" DEFAULT_PLUGIN_DIR ":" SERIAL_PLUGIN_DIR;
        return "filter " + std::to_string(filter) + " (" + name + "), which this HDF5 can't undo: " +
               remedy;
    }
    return "";
}

ChunkDecoder::~ChunkDecoder()
{
    if (inflater_ != nullptr)
        libdeflate_free_decompressor(inflater_);
    ZSTD_freeDCtx(unzstd_);
}

bool ChunkDecoder::prepare(size_t bytes)
{
    if (inflater_ == nullptr)
        inflater_ = libdeflate_alloc_decompressor();
    if (unzstd_ == nullptr)
        unzstd_ = ZSTD_createDCtx();
    if (buffer_bytes_ < bytes) {
        buffer_bytes_ = 0;
        for (auto &buffer : buffers_) {
            buffer.reset(new (std::nothrow) unsigned char[bytes]);
            if (!buffer)
                return false;
        }
        buffer_bytes_ = bytes;
    }
    return inflater_ != nullptr && unzstd_ != nullptr;
}

bool ChunkDecoder::prepare_bzip2()
{
    if (!bzip2_.bytes)
        bzip2_.bytes.reset(new (std::nothrow) unsigned char[BZIP2_ARENA_BYTES]);
    return bzip2_.bytes != nullptr;
}

// Gathers element i from byte k of every plane; 4- and 8-byte elements in
// one pass of whole words, which the compiler vectorises.
template <typename Word>
static void unshuffle_words(const unsigned char *shuffled, size_t count, unsigned char *elements)
{
    for (size_t i = 0; i < count; i++) {
        Word word = 0;
        for (size_t k = 0; k < sizeof(Word); k++)
            word |= static_cast<Word>(shuffled[k * count + i]) << (8 * k);
        memcpy(elements + i * sizeof(Word), &word, sizeof(Word));
    }
}

// As the library does it: bytes that make no whole element stay at the end
// as they are, and a single element or byte is not shuffled at all.
static void unshuffle(const unsigned char *shuffled, size_t bytes, size_t element_bytes,
                      unsigned char *elements)
{
    const size_t count = bytes / element_bytes;
    if (element_bytes <= 1 || count <= 1) {
        memcpy(elements, shuffled, bytes);
        return;
    }
    if (element_bytes == 4) {
        unshuffle_words<uint32_t>(shuffled, count, elements);
    } else if (element_bytes == 8) {
        unshuffle_words<uint64_t>(shuffled, count, elements);
    } else {
        for (size_t k = 0; k < element_bytes; k++) {
            const unsigned char *plane = shuffled + k * count;
            for (size_t i = 0; i < count; i++)
                elements[i * element_bytes + k] = plane[i];
        }
    }
    const size_t whole = count * element_bytes;
    memcpy(elements + whole, shuffled + whole, bytes - whole);
}

// Each decompression below undoes `bytes` of a chunk into exactly
// `chunk_bytes`, or, where `got` is given, into at most that many, whose
// number it sets (decoded_size.h); "" or the fault.

static std::string inflate_exactly(libdeflate_decompressor *inflater, const unsigned char *data,
                                   size_t bytes, unsigned char *out, size_t chunk_bytes,
                                   size_t *got)
{
    char text[160];
    // The exact size: fewer or more bytes, or a wrong checksum, is damage.
    switch (libdeflate_zlib_decompress(inflater, data, bytes, out, chunk_bytes, got)) {
    case LIBDEFLATE_SUCCESS: return "";
    case LIBDEFLATE_SHORT_OUTPUT:
        snprintf(text, sizeof text, "it inflates to fewer than its %zu bytes", chunk_bytes);
        return text;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        snprintf(text, sizeof text, "it inflates to more than its %zu bytes", chunk_bytes);
        return text;
    default: return "its compressed data is corrupt";
    }
}

static std::string lzf_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                               size_t chunk_bytes, size_t *got)
{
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
static std::string zstd_exactly(ZSTD_DCtx *context, const unsigned char *data, size_t bytes,
                                unsigned char *out, size_t chunk_bytes, size_t *got)
{
    const size_t made = ZSTD_decompressDCtx(context, out, chunk_bytes, data, bytes);
    if (!ZSTD_isError(made))
        return size_came_out(made, chunk_bytes, got);
    if (ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall)
        return decompressed_size_fault(true, chunk_bytes);
    return "its compressed data is corrupt";
}

// The LZ4 filter's chunk. Every size is checked before it is used: the
// chunk's own, the block size, each block's stored size.
static std::string lz4_exactly(const unsigned char *data, size_t bytes, unsigned char *out,
                               size_t chunk_bytes, size_t *got)
{
    if (bytes < 12)
        return "its compressed data is corrupt";
    const uint64_t total = big_endian(data, 8), block = big_endian(data + 8, 4);
    if (std::string fault = size_came_out(total, chunk_bytes, got); !fault.empty())
        return fault;
    if (block == 0 || block > INT32_MAX)
        return "its compressed data is corrupt";
    size_t at = 12;
    for (uint64_t done = 0; done < total;) {
        const uint64_t this_block = std::min(block, total - done);
        if (bytes - at < 4)
            return "its compressed data is corrupt";
        const uint64_t stored = big_endian(data + at, 4);
        at += 4;
        if (stored == 0 || stored > INT32_MAX || stored > bytes - at)
            return "its compressed data is corrupt";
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

// szip (libaec's): the chunk's size (4 bytes, little-endian), then its
// stream.
static std::string szip_exactly(const unsigned (&parameters)[4], const unsigned char *data,
                                size_t bytes, unsigned char *out, size_t chunk_bytes, size_t *got)
{
    if (bytes < 4)
        return "its compressed data is corrupt";
    const size_t size = data[0] | data[1] << 8 | data[2] << 16 | static_cast<size_t>(data[3]) << 24;
    if (std::string fault = size_came_out(size, chunk_bytes, got); !fault.empty())
        return fault;
    // The library records pixels a block before bits a pixel.
    SZ_com_t options = {static_cast<int>(parameters[0]), static_cast<int>(parameters[2]),
                        static_cast<int>(parameters[1]), static_cast<int>(parameters[3])};
    size_t made = size;
    if (SZ_BufftoBuffDecompress(out, &made, data + 4, bytes - 4, &options) != SZ_OK || made != size)
        return "its compressed data is corrupt";
    return size_came_out(made, chunk_bytes, got);
}

static void *bzip2_take(void *opaque, int items, int size)
{
    auto *arena = static_cast<ChunkDecoder::Arena *>(opaque);
    const size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size);
    const size_t at = (arena->used + 15) / 16 * 16;
    if (items < 0 || size < 0 || !arena->bytes || bytes > BZIP2_ARENA_BYTES - std::min(at, BZIP2_ARENA_BYTES))
        return nullptr;
    arena->used = at + bytes;
    return arena->bytes.get() + at;
}

static void bzip2_give(void *, void *) {}

// One bzip2 stream, its state in `arena`. Bytes after the stream's end are
// left, as the filter leaves them.
static std::string bzip2_exactly(ChunkDecoder::Arena &arena, const unsigned char *data,
                                 size_t bytes, unsigned char *out, size_t chunk_bytes, size_t *got)
{
    if (bytes > UINT_MAX || chunk_bytes > UINT_MAX)
        return "its compressed data is corrupt";
    arena.used = 0;
    bz_stream stream = {};
    stream.bzalloc = bzip2_take;
    stream.bzfree = bzip2_give;
    stream.opaque = &arena;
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
    if (status == BZ_OK && full)
        return decompressed_size_fault(true, chunk_bytes);
    return "its compressed data is corrupt";  // cut short, or not bzip2
}

// The library's Fletcher-32: 16-bit words, the first byte high, an odd last
// byte as a word of its own; sums folded to 16 bits every 360 words, before
// they can overflow.
static uint32_t fletcher32(const unsigned char *data, size_t bytes)
{
    uint32_t sum1 = 0, sum2 = 0;
    const auto fold = [&] {
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    };
    for (size_t words = bytes / 2; words > 0;) {
        const size_t run = std::min<size_t>(words, 360);
        words -= run;
        for (size_t k = 0; k < run; k++, data += 2) {
            sum1 += static_cast<uint32_t>(data[0]) << 8 | data[1];
            sum2 += sum1;
        }
        fold();
    }
    if (bytes % 2 != 0) {
        sum1 += static_cast<uint32_t>(data[0]) << 8;
        sum2 += sum1;
        fold();
    }
    fold();
    return sum2 << 16 | sum1;
}

// Checks the checksum that ends `bytes` of a chunk; "" or the fault. The
// library also takes the checksum with the bytes of each half swapped, as
// its releases before 1.6.3 wrote it on little-endian machines.
static std::string fletcher_checked(const unsigned char *data, size_t bytes)
{
    if (bytes < 4)
        return "it is too short to hold its checksum";
    const size_t body = bytes - 4;
    const uint32_t stored = static_cast<uint32_t>(data[body]) |
                            static_cast<uint32_t>(data[body + 1]) << 8 |
                            static_cast<uint32_t>(data[body + 2]) << 16 |
                            static_cast<uint32_t>(data[body + 3]) << 24;
    const uint32_t sum = fletcher32(data, body);
    const uint32_t swapped = (sum & 0x00ff00ffu) << 8 | (sum & 0xff00ff00u) >> 8;
    return stored == sum || stored == swapped ? "" : "its Fletcher-32 checksum does not match its data";
}

static std::string size_fault(size_t bytes, size_t chunk_bytes)
{
    char text[160];
    snprintf(text, sizeof text, "it holds %zu bytes where %zu were due", bytes, chunk_bytes);
    return text;
}

const unsigned char *ChunkDecoder::decode(const FilterPipeline &pipeline,
                                          const unsigned char *stored, size_t stored_bytes,
                                          uint32_t mask, size_t chunk_bytes, std::string *fault)
{
    const auto skipped = [mask](size_t k) { return (mask & (uint32_t{1} << k)) != 0; };
    // The one compression was applied to the whole chunk and the checksums
    // that came before it, or to what a packing filter made of them, whose
    // size only that filter knows.
    size_t compressed_from = chunk_bytes;
    bool size_known = true;
    for (size_t k = 0; k < pipeline.stages.size(); k++) {
        const FilterStage &stage = pipeline.stages[k];
        if (skipped(k) || stage.keeps_size())
            continue;
        if (stage.filter == H5Z_FILTER_FLETCHER32)
            compressed_from += 4;
        else if (stage.packs())
            size_known = false;
        else
            break;
    }

    const unsigned char *data = stored;
    size_t bytes = stored_bytes;
    int next = 0;  // the buffer the next stage writes into
    for (size_t k = pipeline.stages.size(); k-- > 0;) {
        if (skipped(k))
            continue;  // the writer skipped this filter for this chunk
        const FilterStage &stage = pipeline.stages[k];
        if (stage.filter == H5Z_FILTER_FLETCHER32) {
            *fault = fletcher_checked(data, bytes);
            if (!fault->empty())
                return nullptr;
            bytes -= 4;  // the elements stay where they are
            continue;
        }
        // A shuffle keeps the size; packing filters undo to the chunk.
        const bool shuffle = stage.keeps_size();
        size_t out_bytes = shuffle ? bytes
                           : stage.packs() ? chunk_bytes
                           : size_known    ? compressed_from
                                           : buffer_bytes_;
        if (out_bytes > buffer_bytes_) {
            *fault = "no room was prepared to decode it";
            return nullptr;
        }
        unsigned char *out = buffers_[next].get();
        size_t *const got = shuffle || stage.packs() || size_known ? nullptr : &out_bytes;
        if (stage.filter == BITSHUFFLE_FILTER)
            // Compressed, nothing but checksums came after it: the other
            // buffer is free for its blocks.
            *fault = undo_bitshuffle(stage.bitshuffle, unzstd_, data, bytes,
                                     buffers_[1 - next].get(), out, out_bytes, got);
        else if (shuffle)
            unshuffle(data, bytes, stage.shuffle_bytes, out);
        else if (stage.filter == H5Z_FILTER_SZIP)
            *fault = szip_exactly(stage.szip, data, bytes, out, out_bytes, got);
        else if (stage.filter == BLOSC_FILTER)
            *fault = undo_blosc(data, bytes, out, out_bytes, got);
        else if (stage.filter == H5Z_FILTER_NBIT)
            *fault = undo_nbit(stage.nbit, data, bytes, out, out_bytes);
        else if (stage.filter == H5Z_FILTER_SCALEOFFSET)
            *fault = undo_scale_offset(stage.scale_offset, data, bytes, out, out_bytes);
        else if (stage.filter == H5Z_FILTER_DEFLATE)
            *fault = inflate_exactly(inflater_, data, bytes, out, out_bytes, got);
        else if (stage.filter == ZSTD_FILTER)
            *fault = zstd_exactly(unzstd_, data, bytes, out, out_bytes, got);
        else if (stage.filter == LZ4_FILTER)
            *fault = lz4_exactly(data, bytes, out, out_bytes, got);
        else if (stage.filter == BZIP2_FILTER)
            *fault = bzip2_exactly(bzip2_, data, bytes, out, out_bytes, got);
        else
            *fault = lzf_exactly(data, bytes, out, out_bytes, got);
        if (!fault->empty())
            return nullptr;
        data = out;
        bytes = out_bytes;
        next = 1 - next;
    }
    if (bytes != chunk_bytes) {
        *fault = size_fault(bytes, chunk_bytes);
        return nullptr;
    }
    return data;
}
