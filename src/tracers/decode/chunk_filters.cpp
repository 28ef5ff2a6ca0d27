/*
 * Judges a dataset's filter pipeline, translates it into stages, and undoes those stages for one
 * chunk at a time. filter_damage and known_filter_pipeline each walk the same HDF5 property list,
 * the first for faults in the recorded parameters, the second to fill the FilterPipeline that
 * decode follows. A ChunkDecoder needs prepare before decode, and prepare_szip after prepare where
 * the pipeline has szip, since its scratch is sized from the buffers. Within decode the bytes pass
 * back and forth between two equal buffers, and the codecs themselves are called from other files
 * of the decoder.
 */
#include "decode/chunk_filters.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <zstd.h>

#include "decode/byte_filters.h"

std::string filter_damage(hid_t dcpl, const StoredType &type, uint64_t chunk_entries)
{
    const int count = H5Pget_nfilters(dcpl);
    for (int k = 0; k < count; k++) {
        unsigned flags = 0, values[20] = {};
        // Goes in as the room in `values` and comes back as the number of parameters the filter
        // recorded, so it must be set to 20 again for each filter. The zeroed array leaves a
        // parameter that was not recorded reading as 0.
        size_t value_count = 20;
        const H5Z_filter_t filter = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags,
                                                   &value_count, values, 0, nullptr, nullptr);
        std::string fault;
        // Past 20 parameters, only their count is seen: no filter here takes more.
        switch (filter) {
        case H5Z_FILTER_DEFLATE: fault = deflate_damage(values, value_count); break;
        case H5Z_FILTER_SHUFFLE: fault = shuffle_damage(values, value_count); break;
        case H5Z_FILTER_SZIP: fault = szip_damage(values, value_count, type); break;
        case H5Z_FILTER_NBIT: fault = nbit_damage(values, value_count, type, chunk_entries); break;
        case H5Z_FILTER_SCALEOFFSET:
            fault = scale_offset_damage(values, value_count, type, chunk_entries);
            break;
        case BITSHUFFLE_FILTER: fault = bitshuffle_damage(values, value_count, type); break;
        case BLOSC_FILTER: fault = blosc_damage(values, value_count); break;
        // What the others record is the library's, or their plugins', to judge.
        default: break;
        }
        if (!fault.empty())
            return fault;
    }
    return "";
}

// Stages are appended as they are accepted and `pipeline` is not cleared first: pass an empty one,
// and use it only after true, since a refusal at a later filter leaves the earlier stages in it.
bool known_filter_pipeline(hid_t dcpl, FilterPipeline *pipeline)
{
    const int count = H5Pget_nfilters(dcpl);
    unsigned options = 0;
    // A chunk's filter mask has 32 bits, one for each filter, and decode shifts a 32-bit 1 by the
    // stage's index: with at most 32 stages that index stays within 0 to 31, where the shift is
    // defined.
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
            // keeps_size reads the stage's filter and its bitshuffle parameters, so both must be
            // set by now. Plain bitshuffle keeps the size and is not counted as a compression;
            // with LZ4 or Zstandard it is, so deflate followed by bitshuffle with LZ4 counts 2 and
            // is refused.
            only_checksums = !stage.keeps_size();
            if (only_checksums && ++compressions > 1)
                return false;
        } else if (filter == H5Z_FILTER_SZIP) {
            if (value_count < 4 || ++compressions > 1)
                return false;
            stage.szip = {values[0], values[1], values[2], values[3]};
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
            // Never 0 here, which matters because unshuffle divides the chunk's size by it.
            stage.shuffle_bytes = values[0];
        } else {
            return false;
        }
        pipeline->stages.push_back(stage);
    }
    return true;
}

ChunkDecoder::~ChunkDecoder()
{
    if (inflater_ != nullptr)
        libdeflate_free_decompressor(inflater_);
    // Freeing a null context does nothing, so a decoder that was never prepared needs no check.
    ZSTD_freeDCtx(unzstd_);
}

bool ChunkDecoder::prepare(size_t bytes)
{
    if (inflater_ == nullptr)
        inflater_ = libdeflate_alloc_decompressor();
    if (unzstd_ == nullptr)
        unzstd_ = ZSTD_createDCtx();
    // The buffers only grow: after prepare(1000), prepare(500) changes nothing, while
    // prepare(2000) replaces both and discards what they held, including elements that decode
    // returned.
    if (buffer_bytes_ < bytes) {
        // Zero until both allocations succeed. Were the second to fail with the old size still
        // recorded, decode would write through a null buffer; with 0 it refuses any stage that has
        // output.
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
    return bzip2_.prepare();
}

bool ChunkDecoder::prepare_szip()
{
    // Sized for the largest output decode can ask of szip, which is the whole of a buffer; decode
    // compares again before it uses the scratch.
    const size_t bytes = szip_scratch_bytes(buffer_bytes_);
    if (szip_bytes_ < bytes) {
        szip_bytes_ = 0;
        szip_.reset(new (std::nothrow) unsigned char[bytes]);
        if (!szip_)
            return false;
        szip_bytes_ = bytes;
    }
    return true;
}

static std::string size_fault(size_t bytes, size_t chunk_bytes)
{
    char text[160];
    snprintf(text, sizeof text, "it holds %zu bytes where %zu were due", bytes, chunk_bytes);
    return text;
}

// The result points into `stored` itself where no stage wrote anything (all skipped, or checksums
// alone), else into one of the two buffers, which the next decode or a growing prepare overwrites.
// The caller must keep `stored` alive for as long as it uses the result.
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
    // Runs in the writer's order and stops at the compression, so checksums added after it are not
    // counted. With shuffle, Fletcher-32 and deflate on a chunk of 4000 bytes, compressed_from is
    // 4004: inflating gives 4004, the checksum takes off 4, and the shuffle is undone on 4000.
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
    // The decrement comes within the test, so the unsigned index visits 2, 1, 0 for three stages
    // and never wraps; an empty pipeline skips the loop.
    for (size_t k = pipeline.stages.size(); k-- > 0;) {
        if (skipped(k))
            continue;  // the writer skipped this filter for this chunk
        const FilterStage &stage = pipeline.stages[k];
        if (stage.filter == H5Z_FILTER_FLETCHER32) {
            *fault = fletcher_checked(data, bytes);
            // fletcher_checked refuses fewer than 4 bytes, so the subtraction below cannot wrap.
            if (!fault->empty())
                return nullptr;
            bytes -= 4;  // the elements stay where they are
            continue;
        }
        // A shuffle keeps the size; packing filters undo to the chunk.
        const bool shuffle = stage.keeps_size();
        // Where a packing filter came before the compression, the whole buffer is offered as an
        // upper limit, and the codec reports through `got` how much it really made.
        size_t out_bytes = shuffle ? bytes
                           : stage.packs() ? chunk_bytes
                           : size_known    ? compressed_from
                                           : buffer_bytes_;
        // Catches a shuffle too, whose output is as large as its input: a stored chunk larger than
        // the prepared room stops here before anything is written.
        if (out_bytes > buffer_bytes_) {
            *fault = "no room was prepared to decode it";
            return nullptr;
        }
        unsigned char *out = buffers_[next].get();
        // Null asks the codec for exactly out_bytes. Otherwise it points at out_bytes, so the size
        // handed on to the next stage is the one the codec found.
        size_t *const got = shuffle || stage.packs() || size_known ? nullptr : &out_bytes;
        if (stage.filter == BITSHUFFLE_FILTER)
            // Compressed, nothing but checksums came after it: the other
            // buffer is free for its blocks.
            *fault = undo_bitshuffle(stage.bitshuffle, unzstd_, data, bytes,
                                     buffers_[1 - next].get(), out, out_bytes, got);
        else if (shuffle)
            unshuffle(data, bytes, stage.shuffle_bytes, out);
        else if (stage.filter == H5Z_FILTER_SZIP)
            *fault = szip_bytes_ >= szip_scratch_bytes(out_bytes)
                         ? szip_exactly(stage.szip, data, bytes, szip_.get(), out, out_bytes, got)
                         : "no room was prepared to decode it";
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
        // The next stage reads from the buffer just written and writes into the other, so input
        // and output never overlap. Checksums and skipped stages write nothing and leave the turn
        // as it is.
        next = 1 - next;
    }
    // Stages that keep the size never compare it with the chunk's, so a short chunk that was only
    // shuffled, or whose filters were all skipped, is found here.
    if (bytes != chunk_bytes) {
        *fault = size_fault(bytes, chunk_bytes);
        return nullptr;
    }
    return data;
}
