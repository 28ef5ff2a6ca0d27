// Undoing a chunk's filters (deflate, szip, LZF, Zstandard, LZ4, BZip2, Blosc,
// bitshuffle, n-bit, scale-offset, shuffle, Fletcher-32) in the program's own
// read, with every size bounded: a damaged chunk is a fault, never an
// over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hdf5.h>

#include "decode/block_codecs.h"
#include "decode/lossy_filters.h"

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;

// h5py's LZF filter, which the library reads through its plugin
// (hdf5-plugin-lzf).
constexpr H5Z_filter_t LZF_FILTER = 32000;

// The Zstandard filter of the HDF5 ecosystem (hdf5plugin's and others'): a
// chunk is one Zstandard frame.
constexpr H5Z_filter_t ZSTD_FILTER = 32015;

// The LZ4 filter (Debian's hdf5-filter-plugin has it for the serial HDF5): a
// chunk is its size, a block size, then blocks of LZ4, each after its
// stored size, all numbers big-endian; a block that LZ4 can't shrink is
// stored as it is.
constexpr H5Z_filter_t LZ4_FILTER = 32004;

// The BZip2 filter (hdf5-filter-plugin, for the serial HDF5; PyTables' and
// hdf5plugin's alike): a chunk is one bzip2 stream.
constexpr H5Z_filter_t BZIP2_FILTER = 307;

// Bitshuffle and Blosc (block_codecs.h), as hdf5plugin and Debian's plugins
// for the serial HDF5 write them.
constexpr H5Z_filter_t BITSHUFFLE_FILTER = 32008;
constexpr H5Z_filter_t BLOSC_FILTER = 32001;

// A dataset's filter pipeline, in the order the writer applied it: each
// stage deflate, szip, LZF, Zstandard, LZ4, BZip2, Blosc, bitshuffle, a
// Fletcher-32 checksum, shuffle by the element size it recorded, or, first
// of all, the n-bit or the scale-offset filter.
struct FilterStage {
    H5Z_filter_t filter = H5Z_FILTER_NONE;
    size_t shuffle_bytes = 0;  // shuffle: the bytes of an element
    NbitParameters nbit;
    ScaleOffsetParameters scale_offset;
    BitshuffleParameters bitshuffle;
    // szip: the options mask, pixels a block, bits a pixel, pixels a scanline.
    unsigned szip[4] = {};

    // Shuffle and bitshuffle alone put bytes back in place, the size kept.
    bool keeps_size() const
    {
        return filter == H5Z_FILTER_SHUFFLE ||
               (filter == BITSHUFFLE_FILTER &&
                bitshuffle.compression == BitshuffleParameters::Compression::None);
    }
    // The n-bit and scale-offset filters undo to the chunk's elements.
    bool packs() const { return filter == H5Z_FILTER_NBIT || filter == H5Z_FILTER_SCALEOFFSET; }
};

struct FilterPipeline {
    std::vector<FilterStage> stages;
    // The writer stores partial edge chunks unfiltered
    // (H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS).
    bool partial_edges_unfiltered = false;

    // The most bytes its packing filter may make of a chunk of
    // `chunk_bytes`: n-bit a partial byte more; scale-offset its header and
    // offsets of up to 64 bits each (floats' may take so many), a byte more.
    uint64_t most_packed_bytes(uint64_t chunk_bytes) const
    {
        for (const FilterStage &stage : stages)
            if (stage.filter == H5Z_FILTER_NBIT)
                return chunk_bytes + 1;
            else if (stage.filter == H5Z_FILTER_SCALEOFFSET && stage.scale_offset.bytes > 0)
                return 22 + chunk_bytes / stage.scale_offset.bytes * 8;
        return 0;
    }

    bool has(H5Z_filter_t filter) const
    {
        for (const FilterStage &stage : stages)
            if (stage.filter == filter)
                return true;
        return false;
    }
};

// Whether every filter of `dcpl` is one that the program undoes exactly as
// the library (or the filter's plugin) does (n-bit or scale-offset first;
// one compression, at most: deflate, szip, LZF, Zstandard, LZ4, BZip2, Blosc, or
// bitshuffle with LZ4 or Zstandard, after which only checksums come;
// shuffle, bitshuffle alone and Fletcher-32); fills `pipeline`.
bool known_filter_pipeline(hid_t dcpl, FilterPipeline *pipeline);

// "" where the library can undo every filter of `dcpl` (a plugin loaded
// where needed); else, for the first that it can't, "filter <id> (<name>),
// which this HDF5 can't undo: <remedy>", the remedy naming the Debian package
// that provides it where there is one.
std::string filter_the_library_lacks(hid_t dcpl);

// Has the library look for filter plugins in the serial HDF5's directory
// too, after its own, where Debian installs most of them: unless the user
// chose the directories with HDF5_PLUGIN_PATH. Once, before files open.
void look_for_serial_plugins();

// One worker's room for decoding chunks: made ready on the main thread, so
// that a worker never allocates.
class ChunkDecoder {
public:
    ChunkDecoder() = default;
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder &) = delete;
    ChunkDecoder &operator=(const ChunkDecoder &) = delete;

    // Room for chunks that are stored in, or undo to, at most `bytes` (with
    // their checksums); false where memory can't be had.
    bool prepare(size_t bytes);
    // Room for BZip2's own state as well (its largest block sorted: some
    // 3.7 MB), which it takes from here, never from the heap.
    bool prepare_bzip2();

    // Undoes the filters of a chunk stored as `stored` (its `mask` bit k set:
    // filter k was skipped for it), from the last applied to the first, each
    // to the size the next one takes, checksums checked; the chunk must come
    // out as exactly `chunk_bytes`. Returns its elements, or null with the
    // fault in `fault`.
    const unsigned char *decode(const FilterPipeline &pipeline, const unsigned char *stored,
                                size_t stored_bytes, uint32_t mask, size_t chunk_bytes,
                                std::string *fault);

private:
    libdeflate_decompressor *inflater_ = nullptr;
    ZSTD_DCtx_s *unzstd_ = nullptr;
    // Left uninitialised: the worker that decodes faults its pages in.
    std::unique_ptr<unsigned char[]> buffers_[2];
    size_t buffer_bytes_ = 0;

public:
    // BZip2's state for one chunk, taken in turn and given back all at once.
    struct Arena {
        std::unique_ptr<unsigned char[]> bytes;
        size_t used = 0;
    };

private:
    Arena bzip2_;
};
