/*
 * Creates HDF5 files and writes arrays of floats into them as datasets, with a choice of stored
 * type, layout and chunk filters. A caller gets a file from create_snapshot, adds datasets through
 * write_dataset or write_rows, which share write_values, and closes the file itself. For chunked
 * datasets write_values has set_filters build the filter pipeline, which registers or looks up a
 * filter where the library has none built in. Checked failures go through require, which ends the
 * process, so callers get no error codes to handle.
 */
#include "snapshot_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include <zstd.h>

void require(bool ok, const std::string &what)
{
    if (ok)
        return;
    fprintf(stderr, "snapshot writer: %s\n", what.c_str());
    exit(1);
}

hid_t create_snapshot(const std::string &path, const FileFormat &format)
{
    const hid_t creation = H5Pcreate(H5P_FILE_CREATE);
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    // A chunk index rank of 0 stands for the library's default: the call is skipped, as
    // H5Pset_istore_k refuses 0.
    require(H5Pset_libver_bounds(access, format.low_bound, H5F_LIBVER_LATEST) >= 0 &&
                (format.chunk_index_k == 0 || H5Pset_istore_k(creation, format.chunk_index_k) >= 0) &&
                (format.user_block == 0 || H5Pset_userblock(creation, format.user_block) >= 0) &&
                H5Pset_sizes(creation, format.offset_bytes, format.length_bytes) >= 0,
            "can't set the file format of " + path);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, creation, access);
    H5Pclose(access);
    H5Pclose(creation);
    require(file >= 0, "can't create " + path);
    return file;
}

hid_t create_half_type(H5T_order_t order)
{
    const hid_t half = H5Tcopy(H5T_IEEE_F32LE);
    // Mantissa in bits 0 to 9, exponent in 10 to 14, sign in 15. The fields move first, because
    // H5Tset_size refuses to cut a float below the bits its fields still use. The copy would keep
    // float's bias of 127; with 15, 1.0 is stored as 15 << 10 = 0x3C00.
    require(half >= 0 && H5Tset_fields(half, 15, 10, 5, 0, 10) >= 0 && H5Tset_size(half, 2) >= 0 &&
                H5Tset_ebias(half, 15) >= 0 && H5Tset_order(half, order) >= 0,
            "can't make a half-precision type");
    return half;
}

void register_lzf_filter()
{
    // Runs once in the process and keeps its result, so later calls don't repeat a failed attempt.
    static const bool registered = [] {
        // Debian's plugin calls liblzf without linking it.
        char directory[4096];
        // RTLD_GLOBAL makes liblzf's symbols visible to the plugin opened below, so this load has
        // to come first.
        if (dlopen("liblzf.so.1", RTLD_NOW | RTLD_GLOBAL) == nullptr ||
            H5PLget(0, directory, sizeof directory) <= 0)
            return false;
        void *plugin = dlopen((std::string(directory) + "/liblzf_filter.so").c_str(), RTLD_NOW);
        using Info = const void *(*)();
        const auto info =
            plugin != nullptr ? reinterpret_cast<Info>(dlsym(plugin, "H5PLget_plugin_info")) : nullptr;
        return info != nullptr && H5Zregister(info()) >= 0;
    }();
    require(registered, "can't register HDF5's LZF plugin: is hdf5-plugin-lzf installed?");
}

hid_t create_mantissa16_type()
{
    const hid_t type = H5Tcopy(H5T_IEEE_F32LE);
    // Mantissa in bits 0 to 15, exponent in 16 to 23, sign in 24. The exponent keeps its 8 bits
    // and its bias of 127, so 1.0 is stored as 127 << 16. The size stays 4 bytes, which leaves 7
    // bits unused.
    require(type >= 0 && H5Tset_fields(type, 24, 16, 8, 0, 16) >= 0 && H5Tset_precision(type, 25) >= 0,
            "can't make a float of a 16-bit mantissa");
    return type;
}

// Zstandard's filter (32015), encoding only: one frame a chunk.
static size_t zstd_filter(unsigned flags, size_t, const unsigned[], size_t bytes, size_t *room,
                          void **buffer)
{
    // A filter returns 0 to tell HDF5 that it failed, so reading back through this one is refused.
    if (flags & H5Z_FLAG_REVERSE)
        return 0;
    const size_t bound = ZSTD_compressBound(bytes);
    void *out = malloc(bound);
    const size_t made = out != nullptr ? ZSTD_compress(out, bound, *buffer, bytes, 3) : 0;
    if (out == nullptr || ZSTD_isError(made)) {
        free(out);
        return 0;
    }
    // The library's buffer is freed and replaced only after success; on failure it stays as it
    // was. room takes the size allocated, while the return value is the bytes in use.
    free(*buffer);
    *buffer = out;
    *room = bound;
    return made;
}

static void set_plugin_filter(hid_t properties, H5Z_filter_t filter, const char *name)
{
    static const bool looking = H5PLappend(SERIAL_PLUGIN_DIR) >= 0;
    require(looking && H5Pset_filter(properties, filter, H5Z_FLAG_MANDATORY, 0, nullptr) >= 0 &&
                H5Zfilter_avail(filter) > 0,
            std::string("can't find HDF5's ") + name + " plugin: is hdf5-filter-plugin installed?");
}

// Filters run in the order they are added here, so shuffle has to come before its compressor, and
// Fletcher32 comes last to sum the compressed bytes. None matches no branch and adds nothing.
static void set_filters(hid_t properties, ChunkFilters filters, hid_t file_type)
{
    if (filters == ChunkFilters::Nbit)
        H5Pset_nbit(properties);
    // Lossy for floats: with three decimals, 1.23456 comes back as about 1.235.
    if (filters == ChunkFilters::ScaleOffset && H5Tget_class(file_type) == H5T_FLOAT)
        H5Pset_scaleoffset(properties, H5Z_SO_FLOAT_DSCALE, 3);
    else if (filters == ChunkFilters::ScaleOffset)
        H5Pset_scaleoffset(properties, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
    if (filters == ChunkFilters::ShuffleLz4 || filters == ChunkFilters::ShuffleZstd)
        H5Pset_shuffle(properties);
    if (filters == ChunkFilters::ShuffleLz4)
        set_plugin_filter(properties, 32004, "LZ4");
    if (filters == ChunkFilters::Bzip2)
        set_plugin_filter(properties, 307, "BZip2");
    if (filters == ChunkFilters::ShuffleZstd) {
        static const H5Z_class2_t zstd = {H5Z_CLASS_T_VERS, 32015, 1, 0, "Zstandard", nullptr,
                                          nullptr, zstd_filter};
        require(H5Zregister(&zstd) >= 0, "can't register Zstandard's filter");
        H5Pset_filter(properties, 32015, H5Z_FLAG_MANDATORY, 0, nullptr);
    }
    if (filters == ChunkFilters::ShuffleDeflate || filters == ChunkFilters::ShuffleLzf ||
        filters == ChunkFilters::ShuffleDeflateFletcher)
        H5Pset_shuffle(properties);
    if (filters == ChunkFilters::ShuffleDeflate || filters == ChunkFilters::ShuffleDeflateFletcher)
        H5Pset_deflate(properties, 1);
    if (filters == ChunkFilters::Lzf || filters == ChunkFilters::ShuffleLzf) {
        register_lzf_filter();
        H5Pset_filter(properties, LZF_FILTER_ID, H5Z_FLAG_OPTIONAL, 0, nullptr);
    }
    if (filters == ChunkFilters::ShuffleDeflateFletcher)
        H5Pset_fletcher32(properties);
}

namespace {

// A dataset of `count` entries, of `columns` values each where not 0 (a
// dataset of two dimensions, chunks of whole rows).
void write_values(hid_t file, const char *name, hid_t file_type, const float *values,
                  uint64_t count, uint64_t columns, Layout layout, uint64_t chunk_entries,
                  ChunkFilters filters, bool extensible, bool track_order)
{
    const int rank = columns > 0 ? 2 : 1;
    const hsize_t dims[2] = {count, columns}, most[2] = {H5S_UNLIMITED, columns};
    const hid_t space = H5Screate_simple(rank, dims, extensible ? most : nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    if (layout == Layout::Chunked) {
        // HDF5 refuses empty chunks, and chunks larger than a dataset of fixed size: 100000
        // entries with chunk_entries at 262144 give a chunk of 100000, and 0 entries a chunk of 1.
        const hsize_t chunk[2] = {extensible ? chunk_entries
                                             : std::clamp<hsize_t>(count, 1, chunk_entries),
                                  columns};
        H5Pset_chunk(properties, rank, chunk);
        set_filters(properties, filters, file_type);
    } else if (layout == Layout::Compact) {
        H5Pset_layout(properties, H5D_COMPACT);
    }
    require(!track_order ||
                (H5Pset_attr_creation_order(properties, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0 &&
                 H5Pset_attr_phase_change(properties, 4, 2) >= 0),
            std::string("can't track the attributes' order of ") + name);
    const hid_t dataset =
        H5Dcreate2(file, name, file_type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    require(dataset >= 0, std::string("can't create dataset ") + name);
    // An empty dataset is created but not written, so values may be null then.
    require(count == 0 ||
                H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0,
            std::string("can't write dataset ") + name);
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
}

}  // namespace

void write_dataset(hid_t file, const char *name, hid_t file_type, const float *values,
                   uint64_t count, Layout layout, uint64_t chunk_entries, ChunkFilters filters,
                   bool extensible, bool track_order)
{
    // The 0 for columns selects the one-dimensional form.
    write_values(file, name, file_type, values, count, 0, layout, chunk_entries, filters,
                 extensible, track_order);
}

void write_rows(hid_t file, const char *name, hid_t file_type, const float *values,
                uint64_t count, uint64_t columns, Layout layout, uint64_t chunk_entries,
                ChunkFilters filters)
{
    write_values(file, name, file_type, values, count, columns, layout, chunk_entries, filters,
                 false, false);
}
