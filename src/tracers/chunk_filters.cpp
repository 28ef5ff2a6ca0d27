/*
 * Decides whether a dataset's filters can be undone here, then undoes or merely checks them chunk
 * by chunk. The pipeline is recorded in the order of writing and walked backwards, passing over
 * the filters that the chunk's mask marks as skipped. A decoder must be prepared for the chunk
 * size before it checks or decodes, since both use the inflater and buffers made then. Those are
 * overwritten from call to call, so a decoder serves one thread at a time.
 */
#include "chunk_filters.h"

#include <cstdio>
#include <new>

#include <libdeflate.h>

// Filters are appended, so the pipeline must come in empty; after a false return it may hold the
// filters met before the unknown one.
bool known_filter_pipeline(hid_t dcpl, size_t element_bytes, FilterPipeline *pipeline,
                           bool *exact)
{
    *exact = true;
    const int count = H5Pget_nfilters(dcpl);
    // A chunk's mask has 32 bits, one a filter: a longer pipeline would shift past its width when
    // the mask is tested.
    if (count < 0 || count > 32)
        return false;
    int deflates = 0;
    for (int k = 0; k < count; k++) {
        unsigned flags = 0, values[4] = {};
        // In: the room in values; out: how many parameters the filter has. A shuffle with none
        // therefore can't be taken as exact.
        size_t value_count = 4;
        char name[64];
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags,
                                                   &value_count, values, sizeof name, name,
                                                   nullptr);
        if (filter == H5Z_FILTER_DEFLATE) {
            // A second deflate would undo to a size known only from the first.
            if (++deflates > 1)
                return false;
        } else if (filter == H5Z_FILTER_SHUFFLE) {
            // The library shuffles by the element size it recorded.
            if (value_count < 1 || values[0] != element_bytes)
                *exact = false;
        } else {
            // A failed query also ends here, as its negative result matches neither filter.
            return false;
        }
        pipeline->filters.push_back(filter);
    }
    return true;
}

ChunkDecoder::~ChunkDecoder()
{
    if (inflater_ != nullptr)
        libdeflate_free_decompressor(inflater_);
}

bool ChunkDecoder::prepare(size_t chunk_bytes)
{
    // Made once and kept for later chunks; if it can't be had, the null pointer makes the return
    // value false.
    if (inflater_ == nullptr)
        inflater_ = libdeflate_alloc_decompressor();
    try {
        for (std::vector<unsigned char> &buffer : buffers_)
            if (buffer.size() < chunk_bytes)
                buffer.resize(chunk_bytes);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return inflater_ != nullptr;
}

// Byte k of every element lies together in plane k. With 8 bytes of 4-byte elements, count is 2,
// and element 1 is gathered from bytes 1, 3, 5 and 7. The two buffers must not overlap, and
// element_bytes must not be 0.
static void unshuffle(const unsigned char *shuffled, size_t bytes, size_t element_bytes,
                      unsigned char *elements)
{
    const size_t count = bytes / element_bytes;
    for (size_t k = 0; k < element_bytes; k++) {
        const unsigned char *plane = shuffled + k * count;
        for (size_t i = 0; i < count; i++)
            elements[i * element_bytes + k] = plane[i];
    }
}

// Inflates `bytes` of zlib data into exactly `chunk_bytes`; "" or the fault.
static std::string inflate_exactly(libdeflate_decompressor *inflater, const unsigned char *data,
                                   size_t bytes, unsigned char *out, size_t chunk_bytes)
{
    char text[160];
    // The exact size: fewer or more bytes, or a wrong checksum, is damage.
    switch (libdeflate_zlib_decompress(inflater, data, bytes, out, chunk_bytes, nullptr)) {
    case LIBDEFLATE_SUCCESS: return "";
    // Reported because the call's last argument is null: given a place for the actual size,
    // libdeflate would take a shorter output as success.
    case LIBDEFLATE_SHORT_OUTPUT:
        snprintf(text, sizeof text, "it inflates to fewer than its %zu bytes", chunk_bytes);
        return text;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        snprintf(text, sizeof text, "it inflates to more than its %zu bytes", chunk_bytes);
        return text;
    default: return "its compressed data is corrupt";
    }
}

static std::string size_fault(size_t bytes, size_t chunk_bytes)
{
    char text[160];
    snprintf(text, sizeof text, "it holds %zu bytes where %zu were due", bytes, chunk_bytes);
    return text;
}

std::string ChunkDecoder::check(const FilterPipeline &pipeline, const unsigned char *stored,
                                size_t stored_bytes, uint32_t mask, size_t chunk_bytes)
{
    // For shuffle then deflate with mask 0, k = 1 inflates the stored bytes and the shuffle is
    // never undone. With mask 2 the deflate was skipped, so the stored size itself must be the
    // chunk's.
    for (size_t k = pipeline.filters.size(); k-- > 0;)
        if (!(mask & (uint32_t{1} << k)) && pipeline.filters[k] == H5Z_FILTER_DEFLATE) {
            if (buffers_[0].size() < chunk_bytes)
                return "no room was prepared to decode it";
            return inflate_exactly(inflater_, stored, stored_bytes, buffers_[0].data(),
                                   chunk_bytes);
        }
    return stored_bytes == chunk_bytes ? "" : size_fault(stored_bytes, chunk_bytes);
}

// The result points into one of the decoder's buffers, good until its next use, or is `stored`
// itself when every filter was skipped. Failure is told by the null return.
const unsigned char *ChunkDecoder::decode(const FilterPipeline &pipeline,
                                          const unsigned char *stored, size_t stored_bytes,
                                          uint32_t mask, size_t chunk_bytes,
                                          size_t element_bytes, std::string *fault)
{
    // Input of the next stage. For shuffle then deflate, 3000 stored bytes of an 8000-byte chunk
    // are inflated into buffer 0, then unshuffled from there into buffer 1, which is returned.
    const unsigned char *data = stored;
    size_t bytes = stored_bytes;
    int next = 0;  // the buffer the next stage writes into
    for (size_t k = pipeline.filters.size(); k-- > 0;) {
        if (mask & (uint32_t{1} << k))
            continue;  // the writer skipped this filter for this chunk
        std::vector<unsigned char> &out = buffers_[next];
        if (out.size() < chunk_bytes) {
            *fault = "no room was prepared to decode it";
            return nullptr;
        }
        if (pipeline.filters[k] == H5Z_FILTER_DEFLATE) {
            *fault = inflate_exactly(inflater_, data, bytes, out.data(), chunk_bytes);
            if (!fault->empty())
                return nullptr;
        } else {  // shuffle: whole elements only
            // A shuffle doesn't change the size, so a wrong one is refused here, before unshuffle
            // would read by it.
            if (bytes != chunk_bytes) {
                *fault = size_fault(bytes, chunk_bytes);
                return nullptr;
            }
            unshuffle(data, bytes, element_bytes, out.data());
        }
        data = out.data();
        bytes = chunk_bytes;
        // Alternating keeps a stage from writing over its own input, so two buffers do for a
        // pipeline of any length.
        next = 1 - next;
    }
    // Matters when no stage ran: the stored bytes are then the result, and their size has not been
    // checked yet.
    if (bytes != chunk_bytes) {
        *fault = size_fault(bytes, chunk_bytes);
        return nullptr;
    }
    return data;
}
