// Undoing a chunk's filters (deflate, szip, LZF, Zstandard, LZ4, BZip2, Blosc,
// bitshuffle, n-bit, scale-offset, shuffle, Fletcher-32) in the program's own
// read, with every size bounded: a damaged chunk is a fault, never an
// over-read. Each codec family, its parameters' checks beside its decode,
// has a file of its own; here they are put in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hdf5.h>

#include "decode/block_codecs.h"
#include "decode/filter_plugins.h"
#include "decode/lossy_filters.h"
#include "decode/stored_type.h"
#include "decode/stream_codecs.h"
#include "decode/szip_codec.h"

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;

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
    SzipParameters szip;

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

// "" where every filter of `dcpl` records parameters that the filter allows
// and the dataset's element `type` and chunks of `chunk_entries` agree with,
// as a writer records them; else the first one's fault. The library would
// undo a chunk by a parameter that contradicts the type, or refuse it, or
// read past its buffers: found before any chunk is read, by the program or
// the library.
std::string filter_damage(hid_t dcpl, const StoredType &type, uint64_t chunk_entries);

// Whether every filter of `dcpl` is one that the program undoes exactly as
// the library (or the filter's plugin) does (n-bit or scale-offset first;
// one compression, at most: deflate, szip, LZF, Zstandard, LZ4, BZip2, Blosc, or
// bitshuffle with LZ4 or Zstandard, after which only checksums come;
// shuffle, bitshuffle alone and Fletcher-32); fills `pipeline`. Its
// parameters passed filter_damage.
bool known_filter_pipeline(hid_t dcpl, FilterPipeline *pipeline);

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
    // Room for the state of codecs that need more: BZip2's own (its largest
    // block sorted: some 3.7 MB), szip's padded scanlines (for chunks of the
    // room prepare made: asked again after it grows).
    bool prepare_bzip2();
    bool prepare_szip();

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
    Bzip2Arena bzip2_;
    std::unique_ptr<unsigned char[]> szip_;
    size_t szip_bytes_ = 0;
};
