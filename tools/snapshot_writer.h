// Writing of tracer snapshot files, for sample data and test fixtures.
#pragma once

#include <cstdint>
#include <string>

#include <hdf5.h>

enum class Layout { Contiguous, Chunked, Compact };

// Ends the process with a message on standard error unless `ok` holds.
void require(bool ok, const std::string &what);

// The file-wide settings a writer may choose, each of which moves or
// changes the superblock and the structures it leads to.
struct FileFormat {
    // The oldest format the library may write: H5F_LIBVER_EARLIEST gives
    // superblock version 0, H5F_LIBVER_V18 version 2 and H5F_LIBVER_LATEST
    // version 3 with the newest object headers, indexes and messages.
    H5F_libver_t low_bound = H5F_LIBVER_EARLIEST;
    unsigned chunk_index_k = 0;  // the chunk B-tree's rank where not 0: superblock version 1
    hsize_t user_block = 0;      // bytes before the superblock: 0, or 512, 1024, 2048, ...
    size_t offset_bytes = 8, length_bytes = 8;  // the widths of addresses and lengths: 2, 4 or 8
};

hid_t create_snapshot(const std::string &path, const FileFormat &format = {});

// IEEE half precision in `order`, as h5py stores numpy's float16; the caller
// closes it.
hid_t create_half_type(H5T_order_t order = H5T_ORDER_LE);

// The filters of a chunked dataset, in the order the writer applies them
// (deflate at level 1; LZF as h5py adds it, optional, so that a chunk it
// can't shrink is stored as it is; n-bit; scale-offset, floats to three
// decimals and integers in the fewest bits; LZ4 and BZip2 through Debian's
// plugins for the serial HDF5; Zstandard at level 3 by a filter of the
// writer's own, as no Debian plugin has it).
enum class ChunkFilters { None, ShuffleDeflate, Lzf, ShuffleLzf, ShuffleDeflateFletcher, Nbit,
                          ScaleOffset, ShuffleLz4, Bzip2, ShuffleZstd };

// h5py's LZF filter (32000), as HDF5's plugin (hdf5-plugin-lzf) provides it.
constexpr H5Z_filter_t LZF_FILTER_ID = 32000;

// The library loads a plugin only to read: a writer registers the LZF
// plugin's filter itself. Ends the process where it can't.
void register_lzf_filter();

// A float of 25 bits in 4 bytes: a float's sign and exponent, and a mantissa
// of 16 bits, as writers reduce precision for the n-bit filter; the caller
// closes it.
hid_t create_mantissa16_type();

// Writes `count` values as a one-dimensional dataset `name` in the root group,
// stored as `file_type`; chunked datasets are filtered by `filters` in
// chunks of at most `count` entries (of exactly
// `chunk_entries` where `extensible`: a dataset that may grow may have
// chunks larger than itself); compact ones (at most 64 KiB) live in their
// object header. With `track_order`, the dataset tracks the creation order
// of its attributes and keeps phase-change values of its own, as h5py's
// track_order and other writers leave them in its object header.
void write_dataset(hid_t file, const char *name, hid_t file_type, const float *values,
                   uint64_t count, Layout layout, uint64_t chunk_entries = 1 << 18,
                   ChunkFilters filters = ChunkFilters::ShuffleDeflate, bool extensible = false,
                   bool track_order = false);

// A dataset of two dimensions, (count, columns), from `values` row after
// row, as write_dataset writes one (chunks of whole rows).
void write_rows(hid_t file, const char *name, hid_t file_type, const float *values,
                uint64_t count, uint64_t columns, Layout layout, uint64_t chunk_entries,
                ChunkFilters filters);
