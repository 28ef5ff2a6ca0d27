// Undoing a chunk's filters (deflate and shuffle) in the program's own
// read, with every size bounded: a damaged chunk is a fault, never an
// over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hdf5.h>

struct libdeflate_decompressor;

// A dataset's filter pipeline, in the order the writer applied it.
struct FilterPipeline {
    std::vector<H5Z_filter_t> filters;
};

// Whether every filter of `dcpl` is one that the program knows (deflate, at
// most once, and shuffle); fills `pipeline`. `exact` tells whether it can
// also undo them exactly for elements of `element_bytes`.
bool known_filter_pipeline(hid_t dcpl, size_t element_bytes, FilterPipeline *pipeline,
                           bool *exact);

// One worker's room for decoding chunks: made ready on the main thread, so
// that a worker never allocates.
class ChunkDecoder {
public:
    ChunkDecoder() = default;
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder &) = delete;
    ChunkDecoder &operator=(const ChunkDecoder &) = delete;

    // Room for chunks of `chunk_bytes`; false where memory can't be had.
    bool prepare(size_t chunk_bytes);

    // Undoes the filters of a chunk stored as `stored` (its `mask` bit k set:
    // filter k was skipped for it), which must give exactly `chunk_bytes`
    // bytes of elements of `element_bytes`. Returns them, or null with the
    // fault in `fault`.
    const unsigned char *decode(const FilterPipeline &pipeline, const unsigned char *stored,
                                size_t stored_bytes, uint32_t mask, size_t chunk_bytes,
                                size_t element_bytes, std::string *fault);

    // Only checks that the chunk undoes to exactly `chunk_bytes` (a shuffle
    // keeps the size); "" or the fault.
    std::string check(const FilterPipeline &pipeline, const unsigned char *stored,
                      size_t stored_bytes, uint32_t mask, size_t chunk_bytes);

private:
    libdeflate_decompressor *inflater_ = nullptr;
    // Left uninitialised: the worker that decodes faults its pages in.
    std::unique_ptr<unsigned char[]> buffers_[2];
    size_t buffer_bytes_ = 0;
};
