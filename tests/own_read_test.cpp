// The program's own read against the library's: for every stored form, both
// tables equal, byte for byte, what H5Dread gives for the same files, for
// any number of workers.
#include "common.h"
#include "chunk_map_check.h"
#include "damaged_files.h"
#include "decode/chunk_filters.h"
#include "hdf5_reader.h"
#include "read_input.h"
#include "own_read_check.h"
#include "snapshot_fixture.h"

#include <algorithm>
#include <cinttypes>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <libdeflate.h>
#include <blosc.h>
extern "C" {
#include <szlib.h>
}
#include <bzlib.h>
#include <lz4.h>
#include <lzf.h>
#include <zstd.h>

#include <gtest/gtest.h>

namespace {

// The filters in the order the writer applies them.
enum class Filters { None, Shuffle, Deflate, ShuffleDeflate, DeflateShuffle, SkippedInSomeChunks,
                     Fletcher, FletcherDeflate, ShuffleDeflateFletcher, Lzf, ShuffleLzf };

constexpr H5Z_filter_t LZF = LZF_FILTER_ID;

// As h5py adds it: optional, so that a chunk it can't shrink is stored as it is.
void set_lzf(hid_t properties)
{
    register_lzf_filter();
    H5Pset_filter(properties, LZF, H5Z_FLAG_OPTIONAL, 0, nullptr);
}

struct Form {
    const char *name;
    hid_t file_type;
    hid_t memory_type;
    H5D_layout_t layout;
    Filters filters = Filters::None;
    bool own = true;  // whether the program reads it itself
    FileFormat format = {};
    bool unfiltered_edges = false;  // partial edge chunks stored unfiltered
    bool early_with_fill = false;   // storage allocated at creation, with a fill value
    bool runs = false;              // each value eight times over, which LZF shrinks
    bool whole_pool = false;        // big-endian doubles: beyond the normal range too
};

void PrintTo(const Form &value, std::ostream *out) { *out << value.name; }

constexpr hsize_t CHUNK = 16;

double double_of_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

float float_of_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Values at the edges of each conversion, then ordinary ones.
std::vector<double> double_values()
{
    const double flt_max = FLT_MAX;
    std::vector<double> values = {
        flt_max, std::nextafter(flt_max, INFINITY), 3.4028235e38, flt_max + 0x1p103,
        flt_max + 0x1p103 - 0x1p60, std::nextafter(flt_max + 0x1p104, 0.0), DBL_MAX, INFINITY,
        double_of_bits(0x7ff8000000000001), double_of_bits(0x7ff0000000000001),
        double_of_bits(0xfff80000deadbeef), double_of_bits(0x7ffffffffffff000), 0.0, -0.0,
        FLT_MIN, FLT_MIN / 2, FLT_TRUE_MIN, FLT_TRUE_MIN / 2, FLT_TRUE_MIN * 0.75,
        FLT_TRUE_MIN * 1.5, DBL_MIN, DBL_TRUE_MIN, 1 + 0x1p-24, 1 + 0x1p-24 + 0x1p-52,
        1 + 3 * 0x1p-24, 1e-50, 123.456, 16777217.0};
    for (size_t k = 0, count = values.size(); k < count; k++)
        values.push_back(-values[k]);
    for (int k = 0; k < 40; k++)
        values.push_back(std::ldexp(std::sin(k * 1.7), k % 60 - 30));
    return values;
}

std::vector<float> float_values()
{
    std::vector<float> values = {FLT_MAX, INFINITY, float_of_bits(0x7fc00001),
                                 float_of_bits(0x7f800001), float_of_bits(0xffc0abcd), 0.0f, -0.0f,
                                 FLT_MIN, FLT_TRUE_MIN, 1.5f, 16777216.0f};
    for (size_t k = 0, count = values.size(); k < count; k++)
        values.push_back(-values[k]);
    for (int k = 0; k < 40; k++)
        values.push_back(std::ldexp(static_cast<float>(std::cos(k * 0.9)), k % 50 - 25));
    return values;
}

template <typename Integer>
std::vector<Integer> integer_values()
{
    using Limits = std::numeric_limits<Integer>;
    std::vector<Integer> values = {Limits::min(), Limits::max(), 0, 1, static_cast<Integer>(-1)};
    if constexpr (sizeof(Integer) >= 4) {
        values.push_back(static_cast<Integer>(16777217));
        values.push_back(static_cast<Integer>(16777219));
        values.push_back(static_cast<Integer>(Limits::max() - 1));
    }
    if constexpr (sizeof(Integer) == 8) {
        values.push_back(static_cast<Integer>((uint64_t{1} << 53) + 1));
        // Rounded twice, through a double, it would be 2^54.
        values.push_back(static_cast<Integer>((uint64_t{1} << 54) + (uint64_t{1} << 30) + 1));
        values.push_back(static_cast<Integer>((uint64_t{1} << 63) + 1025));
    }
    for (uint64_t k = 1; k < 40; k++)
        values.push_back(static_cast<Integer>(k * 0x9e3779b97f4a7c15ull >> (64 - 8 * sizeof(Integer))));
    return values;
}

// The values of a native memory type as bytes.
template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T> &values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Halves as h5py stores float16, in both byte orders.
const hid_t HALF = create_half_type(H5T_ORDER_LE), HALF_BE = create_half_type(H5T_ORDER_BE);

// Halves by their bits: every NaN, infinity, subnormal and a run of normals.
std::vector<uint16_t> half_values()
{
    std::vector<uint16_t> values = {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x0400, 0x7bff, 0xfbff,
                                    0x7c00, 0xfc00, 0x7c01, 0x7e00, 0xfe55, 0x7fff, 0x3c00, 0x3c01};
    for (uint16_t k = 0; k < 60; k++)
        values.push_back(static_cast<uint16_t>(k * 0x9e37u));
    return values;
}

// Whether a double converts by the library's own rules when stored
// big-endian: in the normal float range, zero or NaN. Beyond the float
// range, and where it rounds to a float subnormal, the library goes wrong
// and the program takes the little-endian rule, tested on its own.
bool in_normal_float_range(double value)
{
    return std::isnan(value) || value == 0 ||
           (std::fabs(value) >= FLT_MIN && std::fabs(value) <= FLT_MAX);
}

// The values a field of `file_type` is written with, of `memory_type`.
std::vector<unsigned char> value_pool(hid_t file_type, hid_t memory_type, bool whole = false)
{
    if (!whole && H5Tequal(memory_type, H5T_NATIVE_DOUBLE) > 0 &&
        H5Tequal(file_type, H5T_IEEE_F64BE) > 0) {
        std::vector<double> values = double_values();
        std::erase_if(values, [](double value) { return !in_normal_float_range(value); });
        return bytes_of(values);
    }
    if (H5Tequal(memory_type, H5T_NATIVE_DOUBLE) > 0)
        return bytes_of(double_values());
    if (H5Tget_class(memory_type) == H5T_FLOAT && H5Tget_size(memory_type) == 2)
        return bytes_of(half_values());
    if (H5Tequal(memory_type, H5T_NATIVE_FLOAT) > 0)
        return bytes_of(float_values());
    if (H5Tequal(memory_type, H5T_NATIVE_INT8) > 0)
        return bytes_of(integer_values<int8_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_UINT8) > 0)
        return bytes_of(integer_values<uint8_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_INT16) > 0)
        return bytes_of(integer_values<int16_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_UINT16) > 0)
        return bytes_of(integer_values<uint16_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_INT32) > 0)
        return bytes_of(integer_values<int32_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_UINT32) > 0)
        return bytes_of(integer_values<uint32_t>());
    if (H5Tequal(memory_type, H5T_NATIVE_INT64) > 0)
        return bytes_of(integer_values<int64_t>());
    return bytes_of(integer_values<uint64_t>());
}

std::vector<unsigned char> shuffled(const unsigned char *bytes, size_t count, size_t element)
{
    std::vector<unsigned char> planes(count * element);
    for (size_t i = 0; i < count; i++)
        for (size_t k = 0; k < element; k++)
            planes[k * count + i] = bytes[i * element + k];
    return planes;
}

std::vector<unsigned char> deflated(const std::vector<unsigned char> &bytes)
{
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
    std::vector<unsigned char> out(libdeflate_zlib_compress_bound(compressor, bytes.size()));
    out.resize(libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), out.data(),
                                        out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// Rewrites chunks 0, 1 and 2 as the writer may store them when it skips
// filters: deflate skipped (mask bit 1), shuffle skipped (bit 0), both.
void write_skipping_chunks(hid_t dataset, const unsigned char *values, uint64_t entries,
                           size_t element)
{
    const uint32_t masks[] = {2, 1, 3};
    for (uint64_t k = 0; k < 3 && k * CHUNK < entries; k++) {
        std::vector<unsigned char> chunk(CHUNK * element, 0);
        const uint64_t valid = std::min<uint64_t>(CHUNK, entries - k * CHUNK);
        memcpy(chunk.data(), values + k * CHUNK * element, valid * element);
        std::vector<unsigned char> stored;
        if (masks[k] == 2)
            stored = shuffled(chunk.data(), CHUNK, element);
        else if (masks[k] == 1)
            stored = deflated(chunk);
        else
            stored = chunk;
        const hsize_t offset[1] = {k * CHUNK};
        require(H5Dwrite_chunk(dataset, H5P_DEFAULT, masks[k], offset, stored.size(),
                               stored.data()) >= 0,
                "can't write a chunk directly");
    }
}

// Writes a snapshot of `entries` per field in `form`: field j of snapshot s
// holds the value pool from its own starting point.
void write_form(const fs::path &path, int snapshot, const Form &form, uint64_t entries)
{
    const hid_t file = create_snapshot(path, form.format);
    const std::vector<unsigned char> pool =
        value_pool(form.file_type, form.memory_type, form.whole_pool);
    const size_t element = H5Tget_size(form.memory_type);
    const size_t pool_count = pool.size() / element;
    for (int j = 0; j < 12; j++) {
        std::vector<unsigned char> values(entries * element);
        for (uint64_t i = 0; i < entries; i++)
            memcpy(&values[i * element],
                   &pool[(((form.runs ? i / 8 : i) + 7 * j + 50 * snapshot) % pool_count) * element],
                   element);
        const hsize_t dims[1] = {entries};
        // Fewer entries than a chunk: only an extensible dataset may have it.
        const hsize_t most[1] = {H5S_UNLIMITED};
        const bool extensible = form.layout == H5D_CHUNKED && entries < CHUNK;
        const hid_t space = H5Screate_simple(1, dims, extensible ? most : nullptr);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        if (form.layout == H5D_CHUNKED) {
            const hsize_t chunk[1] = {CHUNK};
            H5Pset_chunk(properties, 1, chunk);
            if (form.filters == Filters::Shuffle || form.filters == Filters::ShuffleDeflate ||
                form.filters == Filters::SkippedInSomeChunks)
                H5Pset_shuffle(properties);
            if (form.filters == Filters::Deflate || form.filters == Filters::ShuffleDeflate ||
                form.filters == Filters::SkippedInSomeChunks)
                H5Pset_deflate(properties, 4);
            if (form.filters == Filters::DeflateShuffle) {
                H5Pset_deflate(properties, 4);
                H5Pset_shuffle(properties);
            }
            if (form.filters == Filters::Fletcher || form.filters == Filters::FletcherDeflate)
                H5Pset_fletcher32(properties);
            if (form.filters == Filters::FletcherDeflate)
                H5Pset_deflate(properties, 4);
            if (form.filters == Filters::ShuffleDeflateFletcher) {
                H5Pset_shuffle(properties);
                H5Pset_deflate(properties, 4);
                H5Pset_fletcher32(properties);
            }
            if (form.filters == Filters::ShuffleLzf)
                H5Pset_shuffle(properties);
            if (form.filters == Filters::Lzf || form.filters == Filters::ShuffleLzf)
                set_lzf(properties);
            if (form.unfiltered_edges)
                H5Pset_chunk_opts(properties, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
        } else {
            H5Pset_layout(properties, form.layout);
        }
        if (form.early_with_fill) {
            const double fill = -2.5;
            H5Pset_alloc_time(properties, H5D_ALLOC_TIME_EARLY);
            H5Pset_fill_value(properties, H5T_NATIVE_DOUBLE, &fill);
        }
        const hid_t dataset = H5Dcreate2(file, FIELD_NAMES[j], form.file_type, space,
                                         H5P_DEFAULT, properties, H5P_DEFAULT);
        require(dataset >= 0, "can't create a dataset");
        if (entries > 0)
            require(H5Dwrite(dataset, form.memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                             values.data()) >= 0,
                    "can't write a dataset");
        if (form.filters == Filters::SkippedInSomeChunks)
            write_skipping_chunks(dataset, values.data(), entries, element);
        H5Dclose(dataset);
        H5Pclose(properties);
        H5Sclose(space);
    }
    H5Fclose(file);
}

class OwnRead : public testing::TestWithParam<Form> {};

TEST_P(OwnRead, EqualsTheLibrarysReadByteForByte)
{
    const Form &form = GetParam();
    struct Size {
        uint64_t entries;
        int64_t read_limit;
    };
    const Size sizes[] = {{0, -100},  {1, -100},  {CHUNK - 1, -100}, {CHUNK, -100},
                          {CHUNK + 1, -100}, {50, -100}, {64, -100}, {50, 37}};
    for (const Size &size : sizes) {
        ScratchDirectory dir;
        write_form(dir / FIRST_SNAPSHOT, 0, form, size.entries);
        write_form(dir / SECOND_SNAPSHOT, 1, form, size.entries);

        set_library_read_only(true);
        set_library_read_cap(0);
        set_span_entries(0);
        const Read library = read_pair(dir, size.read_limit);
        set_library_read_only(false);
        // Forms left to the library are read as the program reads them, one
        // library read a field: in pieces, its rounding of big-endian
        // doubles differs from one read of all.
        const std::vector<uint64_t> pieces = form.own ? std::vector<uint64_t>{0, 3}
                                                      : std::vector<uint64_t>{0};
        for (int threads : {1, 2, 3})
            for (uint64_t piece : pieces) {
                set_worker_threads(threads);
                set_library_read_cap(piece);
                set_span_entries(piece);
                const Read own = read_pair(dir, size.read_limit);
                const std::string where = std::to_string(size.entries) + " entries, limit " +
                                          std::to_string(size.read_limit) + ", " +
                                          std::to_string(threads) + " threads, pieces of " +
                                          std::to_string(piece);
                EXPECT_EQ(own.own_fields, form.own && size.entries > 0 ? 24 : 0) << where;
                EXPECT_EQ(own.out, library.out) << where;
                for (int s = 0; s < 2; s++)
                    EXPECT_EQ(first_difference(own.tables[s], library.tables[s]), "")
                        << "table " << s << ", " << where;
            }
    }
}

// The first of `count` values of `bytes` each where two tables differ, in
// hexadecimal bits, or "".
std::string first_value_difference(const unsigned char *own, const unsigned char *library,
                                   uint64_t count, size_t bytes)
{
    for (uint64_t i = 0; i < count; i++) {
        uint64_t a = 0, b = 0;
        memcpy(&a, own + i * bytes, bytes);
        memcpy(&b, library + i * bytes, bytes);
        if (a != b) {
            char text[96];
            snprintf(text, sizeof text, "entry %" PRIu64 ": %" PRIx64 " where the library gives %"
                     PRIx64, i, a, b);
            return text;
        }
    }
    return "";
}

// Read as double precision and in each field's stored type, every form
// comes out as the library's own read of it, byte for byte (NaNs' bits
// too), by the program's conversions where it reads the form itself.
TEST_P(OwnRead, EqualsTheLibrarysReadAsDoublesAndInTheStoredType)
{
    const Form &form = GetParam();
    ScratchDirectory dir;
    write_form(dir / FIRST_SNAPSHOT, 0, form, CHUNK + 1);
    write_form(dir / SECOND_SNAPSHOT, 1, form, CHUNK + 1);
    for (const Values values : {Values::Float64, Values::Stored}) {
        PairRequest request;
        request.first = (dir / FIRST_SNAPSHOT).string();
        request.second = (dir / SECOND_SNAPSHOT).string();
        request.values = values;
        request.library_only = true;
        const PairTables library = read_pair_tables(request);
        request.library_only = false;
        for (int threads : {1, 3}) {
            request.threads = threads;
            const PairTables own = read_pair_tables(request);
            const std::string where = std::string(values == Values::Stored ? "stored" : "doubles") +
                                      ", " + std::to_string(threads) + " threads";
            EXPECT_EQ(own.own_fields, form.own ? 24 : 0) << where;
            ASSERT_EQ(own.types, library.types) << where;
            for (int s = 0; s < 2; s++)
                for (size_t j = 0; j < own.fields.size(); j++)
                    EXPECT_EQ(first_value_difference(own.values[s][j], library.values[s][j],
                                                     own.count, own.types[0].bytes), "")
                        << where << ", snapshot " << s << ", field " << j;
        }
    }
}

// Fields of two dimensions, (N, 3), of each stored type and layout: the
// program reads contiguous ones itself, in spans that end inside rows, and
// chunks of whole rows (deflated, their partial edge chunk unfiltered too);
// chunks that split rows are the library's. Every table, in every value
// type, is the library's read of them.
TEST(OwnRead, OfFieldsOfTwoDimensionsEqualsTheLibrarysRead)
{
    struct Stored {
        hid_t file_type, memory_type;
        hsize_t chunk_columns;  // 0: contiguous
        bool unfiltered_edges = false;
    };
    const Stored forms[] = {{H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, 0},
                            {H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, 0},
                            {H5T_STD_I16BE, H5T_NATIVE_INT16, 0},
                            {HALF, HALF, 0},
                            {H5T_STD_U64LE, H5T_NATIVE_UINT64, 2},
                            {H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, 3},
                            {H5T_STD_I64BE, H5T_NATIVE_INT64, 3, true}};
    constexpr uint64_t ROWS = 1000, COLUMNS = 3;
    ScratchDirectory dir;
    std::vector<std::string> names;
    for (int s = 0; s < 2; s++) {
        const hid_t file = create_snapshot(dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT), {});
        for (size_t f = 0; f < std::size(forms); f++) {
            const std::vector<unsigned char> pool = value_pool(forms[f].file_type, forms[f].memory_type);
            const size_t element = H5Tget_size(forms[f].memory_type);
            std::vector<unsigned char> values(ROWS * COLUMNS * element);
            for (size_t i = 0; i < ROWS * COLUMNS; i++)
                memcpy(&values[i * element], &pool[(i + 13 * f + 50 * s) % (pool.size() / element) * element],
                       element);
            const hsize_t dims[2] = {ROWS, COLUMNS}, chunk[2] = {64, forms[f].chunk_columns};
            const hid_t space = H5Screate_simple(2, dims, nullptr);
            const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            if (forms[f].chunk_columns > 0) {
                H5Pset_chunk(properties, 2, chunk);
                H5Pset_deflate(properties, 1);
            }
            if (forms[f].unfiltered_edges)
                H5Pset_chunk_opts(properties, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
            const std::string name = "field" + std::to_string(f);
            const hid_t dataset = H5Dcreate2(file, name.c_str(), forms[f].file_type, space,
                                             H5P_DEFAULT, properties, H5P_DEFAULT);
            require(dataset >= 0 && H5Dwrite(dataset, forms[f].memory_type, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, values.data()) >= 0,
                    "can't write a field of two dimensions");
            H5Dclose(dataset);
            H5Pclose(properties);
            H5Sclose(space);
            if (s == 0)
                names.push_back(name);
        }
        H5Fclose(file);
    }
    for (const Values values : {Values::Float32, Values::Float64, Values::Stored}) {
        PairRequest request;
        request.first = (dir / FIRST_SNAPSHOT).string();
        request.second = (dir / SECOND_SNAPSHOT).string();
        request.fields = names;
        request.values = values;
        request.two_dimensional = true;
        request.ranged = true;
        request.range_start = 101;
        request.range_stop = 999;
        request.library_only = true;
        const PairTables library = read_pair_tables(request);
        request.library_only = false;
        for (uint64_t span : {uint64_t{0}, uint64_t{7}}) {
            request.threads = 3;
            request.span_entries = span;
            const PairTables own = read_pair_tables(request);
            EXPECT_EQ(own.own_fields, 12);
            ASSERT_EQ(own.columns, std::vector<uint64_t>(std::size(forms), COLUMNS));
            ASSERT_EQ(own.count, 898u);
            for (int s = 0; s < 2; s++)
                for (size_t j = 0; j < names.size(); j++)
                    EXPECT_EQ(first_value_difference(own.values[s][j], library.values[s][j],
                                                     own.count * COLUMNS, own.types[j].bytes), "")
                        << "snapshot " << s << ", " << names[j] << ", spans of " << span;
        }
    }
}

const Form forms[] = {
    {"Float32", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CONTIGUOUS},
    {"Float64", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CONTIGUOUS},
    {"Float32BigEndian", H5T_IEEE_F32BE, H5T_NATIVE_FLOAT, H5D_CONTIGUOUS},
    {"Int8", H5T_STD_I8LE, H5T_NATIVE_INT8, H5D_CONTIGUOUS},
    {"UInt8", H5T_STD_U8LE, H5T_NATIVE_UINT8, H5D_CHUNKED, Filters::ShuffleDeflate},
    {"Int16", H5T_STD_I16LE, H5T_NATIVE_INT16, H5D_CHUNKED, Filters::Shuffle},
    {"UInt16", H5T_STD_U16LE, H5T_NATIVE_UINT16, H5D_CONTIGUOUS},
    {"Int32", H5T_STD_I32LE, H5T_NATIVE_INT32, H5D_CHUNKED, Filters::Deflate},
    {"UInt32", H5T_STD_U32LE, H5T_NATIVE_UINT32, H5D_CONTIGUOUS},
    {"Int64", H5T_STD_I64LE, H5T_NATIVE_INT64, H5D_CONTIGUOUS},
    {"UInt64", H5T_STD_U64LE, H5T_NATIVE_UINT64, H5D_CHUNKED, Filters::ShuffleDeflate},
    {"Float32Chunked", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED},
    {"Float32Shuffled", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Shuffle},
    {"Float32Deflated", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Deflate},
    {"Float32ShuffledDeflated", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED,
     Filters::ShuffleDeflate},
    {"Float64ShuffledDeflated", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::ShuffleDeflate},
    {"Float64FiltersSkipped", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::SkippedInSomeChunks},
    {"Float32BigEndianDeflated", H5T_IEEE_F32BE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Deflate},
    // Shuffled after deflating: the deflated bytes, which make no whole
    // elements, are unshuffled before they are inflated.
    {"Float32DeflatedThenShuffled", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED,
     Filters::DeflateShuffle},
    {"Int16DeflatedThenShuffled", H5T_STD_I16LE, H5T_NATIVE_INT16, H5D_CHUNKED,
     Filters::DeflateShuffle},
    {"Float64DeflatedThenShuffledLatestFormat", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::DeflateShuffle, true, {.low_bound = H5F_LIBVER_LATEST}},
    {"Float32UnfilteredEdgeChunks", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED,
     Filters::ShuffleDeflate, true, {}, true},
    {"UInt64UnfilteredEdgeChunksLatestFormat", H5T_STD_U64LE, H5T_NATIVE_UINT64, H5D_CHUNKED,
     Filters::Deflate, true, {.low_bound = H5F_LIBVER_LATEST}, true},
    // h5py's compression="lzf": chunks it can't shrink are stored as they are.
    {"Float32Lzf", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Lzf},
    {"Float32LzfShrunk", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Lzf, true, {},
     false, false, true},
    {"Int16ShuffledLzfShrunk", H5T_STD_I16LE, H5T_NATIVE_INT16, H5D_CHUNKED, Filters::ShuffleLzf,
     true, {}, false, false, true},
    {"Float64ShuffledLzfUnfilteredEdges", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::ShuffleLzf, true, {}, true, false, true},
    // A fill value of the writer's own, and every entry written: the stored
    // bytes are what the library reads.
    {"Float64EarlyAllocationWithFill", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CONTIGUOUS,
     Filters::None, true, {}, false, true},
    {"Float32ChunkedEarlyAllocationWithFill", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED,
     Filters::Deflate, true, {}, false, true},
    {"Float32UserBlock", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CONTIGUOUS, Filters::None, true,
     {.user_block = 512}},
    {"Float64ShuffledDeflatedUserBlockV18", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::ShuffleDeflate, true, {.low_bound = H5F_LIBVER_V18, .user_block = 4096}},
    {"Int32ChunkIndexOfItsOwn", H5T_STD_I32LE, H5T_NATIVE_INT32, H5D_CHUNKED, Filters::Shuffle,
     true, {.chunk_index_k = 2}},
    // Checksums, alone, before deflating (inflated to the chunk and its
    // checksum) and after, as h5py adds them.
    {"Float32Fletcher32", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5D_CHUNKED, Filters::Fletcher},
    {"Int16Fletcher32ThenDeflated", H5T_STD_I16LE, H5T_NATIVE_INT16, H5D_CHUNKED,
     Filters::FletcherDeflate},
    {"Float64ShuffledDeflatedFletcher32UnfilteredEdges", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
     H5D_CHUNKED, Filters::ShuffleDeflateFletcher, true, {}, true},
    // Converted by the library's own rules, followed in the normal range.
    {"Float64BigEndian", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, H5D_CONTIGUOUS},
    {"Float64BigEndianShuffledDeflated", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, H5D_CHUNKED,
     Filters::ShuffleDeflate},
    {"Float16", HALF, HALF, H5D_CONTIGUOUS},
    {"Float16ShuffledDeflatedFletcher32", HALF, HALF, H5D_CHUNKED, Filters::ShuffleDeflateFletcher},
    {"Float16BigEndianLzf", HALF_BE, HALF, H5D_CHUNKED, Filters::Lzf},
    // Big-endian integers: a byte swap, then the hardware's rounding.
    {"Int32BigEndian", H5T_STD_I32BE, H5T_NATIVE_INT32, H5D_CONTIGUOUS},
    {"UInt16BigEndianShuffledDeflated", H5T_STD_U16BE, H5T_NATIVE_UINT16, H5D_CHUNKED,
     Filters::ShuffleDeflate},
    {"Int64BigEndianLzf", H5T_STD_I64BE, H5T_NATIVE_INT64, H5D_CHUNKED, Filters::Lzf},
    {"UInt64BigEndian", H5T_STD_U64BE, H5T_NATIVE_UINT64, H5D_CONTIGUOUS},
    {"Int8BigEndian", H5T_STD_I8BE, H5T_NATIVE_INT8, H5D_CONTIGUOUS},
    // Left to the library: its own storage.
    {"Compact", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, H5D_COMPACT, Filters::None, false},

};

INSTANTIATE_TEST_SUITE_P(Forms, OwnRead, testing::ValuesIn(forms),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the library's conversion of big-endian doubles goes wrong (beyond
// the float range, where it depends on how many entries one read converts,
// and where a value rounds to a float subnormal), the program converts them
// as the library converts the same values stored little-endian.
TEST(BigEndianDoubles, BeyondTheNormalFloatRangeTakeTheLittleEndianRule)
{
    constexpr uint64_t entries = 300;
    Form big = {"", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, H5D_CONTIGUOUS};
    big.whole_pool = true;
    Form little = big;
    little.file_type = H5T_IEEE_F64LE;
    ScratchDirectory big_dir, little_dir;
    for (int s = 0; s < 2; s++) {
        write_form(big_dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT), s, big, entries);
        write_form(little_dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT), s, little, entries);
    }
    set_worker_threads(2);
    const Read own = read_pair(big_dir, -100);
    set_library_read_only(true);
    const Read library_big = read_pair(big_dir, -100);
    const Read library_little = read_pair(little_dir, -100);
    set_library_read_only(false);

    ASSERT_EQ(own.own_fields, 24);
    const std::vector<double> pool = double_values();
    int beyond = 0;
    for (int s = 0; s < 2; s++)
        for (int j = 0; j < 12; j++)
            for (uint64_t i = 0; i < entries; i++) {
                // As write_form lays the pool out.
                const double value = pool[(i + 7 * j + 50 * s) % pool.size()];
                const Read &rule = in_normal_float_range(value) ? library_big : library_little;
                beyond += !in_normal_float_range(value);
                const size_t at = (j * entries + i) * sizeof(float);
                EXPECT_EQ(memcmp(&own.tables[s][at], &rule.tables[s][at], sizeof(float)), 0)
                    << "table " << s << ", field " << j << ", entry " << i << ": " << value;
            }
    EXPECT_GT(beyond, 0);
}

// Stored types with the native type of their values, as a writer may
// choose them: both byte orders of every width.
struct TypePair {
    hid_t file_type, memory_type;
};

const TypePair type_pairs[] = {
    {H5T_IEEE_F32LE, H5T_NATIVE_FLOAT},  {H5T_IEEE_F32BE, H5T_NATIVE_FLOAT},
    {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE}, {H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE},
    {H5T_STD_I8LE, H5T_NATIVE_INT8},     {H5T_STD_U8BE, H5T_NATIVE_UINT8},
    {H5T_STD_I16LE, H5T_NATIVE_INT16},   {H5T_STD_U16BE, H5T_NATIVE_UINT16},
    {H5T_STD_I32LE, H5T_NATIVE_INT32},   {H5T_STD_I32BE, H5T_NATIVE_INT32},
    {H5T_STD_U32LE, H5T_NATIVE_UINT32},  {H5T_STD_I64LE, H5T_NATIVE_INT64},
    {H5T_STD_U64LE, H5T_NATIVE_UINT64},  {H5T_STD_I64BE, H5T_NATIVE_INT64},
    {HALF, HALF},                        {HALF_BE, HALF},
};

// A field that grows by appends after its file is written, as a writer
// that adds each step's tracers does: its values and the ends of its pieces.
struct Appends {
    int field;
    hid_t memory_type;
    std::vector<unsigned char> values;
    std::vector<uint64_t> ends;
    bool swmr_reads;  // whether the library reads it back after SWMR appends
};

// Appends each field's pieces in turn, with the file open again (for SWMR
// writes where `swmr`, each piece flushed as such a writer does).
void append_pieces(const fs::path &path, const std::vector<Appends> &fields, bool swmr)
{
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    if (swmr)
        H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    const hid_t file =
        H5Fopen(path.c_str(), H5F_ACC_RDWR | (swmr ? H5F_ACC_SWMR_WRITE : 0), access);
    require(file >= 0, "can't open " + path.string() + " to append");
    for (const Appends &appends : fields) {
        const hid_t dataset = H5Dopen2(file, FIELD_NAMES[appends.field], H5P_DEFAULT);
        const size_t element = H5Tget_size(appends.memory_type);
        hsize_t from = 0;
        for (const uint64_t end : appends.ends) {
            const hsize_t extent[1] = {end}, start[1] = {from}, count[1] = {end - from};
            require(H5Dset_extent(dataset, extent) >= 0, "can't extend a dataset");
            const hid_t space = H5Dget_space(dataset);
            const hid_t memory = H5Screate_simple(1, count, nullptr);
            H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
            require(H5Dwrite(dataset, appends.memory_type, memory, space, H5P_DEFAULT,
                             &appends.values[from * element]) >= 0 &&
                        (!swmr || H5Dflush(dataset) >= 0),
                    "can't append to a dataset");
            H5Sclose(memory);
            H5Sclose(space);
            from = end;
        }
        H5Dclose(dataset);
    }
    H5Fclose(file);
    H5Pclose(access);
}

// Writes a snapshot whose fields each take writer settings drawn from
// `random`, told in `what`: type and byte order, layout, chunk size, filters
// in any order, partial edge chunks unfiltered, allocation time, fill value,
// and data written whole, in parts, or (a field that may grow) appended in
// uneven pieces after the file is written, in the latest format also by a
// SWMR writer. Field j holds `lengths[j]` entries.
void write_random_snapshot(const fs::path &path, const FileFormat &format,
                           const uint64_t lengths[12], std::mt19937_64 &random, std::string &what)
{
    auto below = [&](uint64_t bound) { return random() % bound; };
    const hid_t file = create_snapshot(path, format);
    std::vector<Appends> appended;
    for (int j = 0; j < 12; j++) {
        const uint64_t entries = lengths[j];
        const TypePair &type = type_pairs[below(std::size(type_pairs))];
        const std::vector<unsigned char> pool = value_pool(type.file_type, type.memory_type);
        const size_t element = H5Tget_size(type.memory_type);
        const size_t pool_count = pool.size() / element;
        const uint64_t shift = below(pool_count), run = 1 + below(3) * below(6);
        std::vector<unsigned char> values(std::max<uint64_t>(entries, 1) * element);
        for (uint64_t i = 0; i < entries; i++)
            memcpy(&values[i * element], &pool[((i / run + shift) % pool_count) * element], element);

        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        const uint64_t layout = below(5);  // mostly chunked
        bool extensible = false, lzf = false, unfiltered_edges = false;
        char line[200];
        if (layout == 0) {
            snprintf(line, sizeof line, "%d: contiguous", j);
        } else if (layout == 1 && entries * element < 60000) {
            H5Pset_layout(properties, H5D_COMPACT);
            snprintf(line, sizeof line, "%d: compact", j);
        } else {
            const hsize_t chunk[1] = {1 + below(entries + 20)};
            extensible = chunk[0] > entries || below(4) == 0;
            H5Pset_chunk(properties, 1, chunk);
            std::string filters;
            // A packing filter first, now and then: n-bit on any type (a
            // whole one saves nothing), scale-offset on integers. (Not on
            // floats: the pools hold infinities and the largest floats,
            // which the library's scale-offset turns into integers out of
            // range, a conversion C leaves undefined; the table of filters
            // takes floats of ordinary values.)
            const uint64_t packing = below(8);
            if (packing == 0) {
                H5Pset_nbit(properties);
                filters += " nbit";
            } else if (packing == 1 && H5Tget_class(type.file_type) == H5T_INTEGER) {
                H5Pset_scaleoffset(properties, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
                filters += " scaleoffset";
            }
            int compressions = 0;
            for (uint64_t k = 0, count = below(4); k < count; k++) {
                const uint64_t which = below(9);
                if (which < 4 && compressions++ < 1 + (below(8) == 0)) {
                    if (below(3) == 0) {
                        set_lzf(properties);
                        lzf = true;
                        filters += " lzf";
                    } else {
                        H5Pset_deflate(properties, static_cast<unsigned>(below(10)));
                        filters += " deflate";
                    }
                } else if (which < 8) {
                    H5Pset_shuffle(properties);
                    filters += " shuffle";
                } else {
                    H5Pset_fletcher32(properties);
                    filters += " fletcher32";
                }
            }
            unfiltered_edges = below(3) == 0;
            if (unfiltered_edges)
                H5Pset_chunk_opts(properties, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
            snprintf(line, sizeof line, "%d: chunks of %llu%s%s%s", j,
                     static_cast<unsigned long long>(chunk[0]), extensible ? " extensible" : "",
                     filters.c_str(), unfiltered_edges ? " edges unfiltered" : "");
        }
        what += line + (" of type " + std::to_string(&type - type_pairs));
        // HDF5 1.10.8 loses the mask of an optional filter that fails on a
        // chunk allocated before it is written (early, or late: all chunks
        // at the first write), as LZF fails on chunks it can't shrink: the
        // library can't read such a file itself.
        if (layout != 1 && below(3) == 0) {
            const H5D_alloc_time_t times[] = {H5D_ALLOC_TIME_INCR, H5D_ALLOC_TIME_LATE,
                                              H5D_ALLOC_TIME_EARLY};
            const H5D_alloc_time_t time = times[lzf ? 0 : below(3)];
            H5Pset_alloc_time(properties, time);
            what += time == H5D_ALLOC_TIME_EARLY  ? " allocated early"
                    : time == H5D_ALLOC_TIME_LATE ? " allocated late"
                                                  : " allocated incrementally";
        }
        if (below(4) == 0) {
            H5Pset_fill_value(properties, type.memory_type, pool.data());
            H5Pset_fill_time(properties, below(2) ? H5D_FILL_TIME_ALLOC : H5D_FILL_TIME_IFSET);
            what += " fill value";
        }
        // Appended in 2 to 12 pieces of uneven sizes, each a piece of the
        // entries not yet written.
        const bool appends = extensible && entries > 1 && below(3) == 0;
        if (appends) {
            // HDF5 1.10.8 can't read back some fields that its SWMR appends
            // leave with partial edge chunks stored unfiltered (LZF that
            // fails on a chunk, a second shuffle).
            Appends appends = {j, type.memory_type, values, {}, !unfiltered_edges};
            for (uint64_t end = 0, pieces = 2 + below(11); end < entries;) {
                end = appends.ends.size() + 1 == pieces ? entries
                                                       : end + 1 + below((entries - end + 1) / 2);
                appends.ends.push_back(std::min(end, entries));
            }
            what += " appended in " + std::to_string(appends.ends.size()) + " pieces";
            appended.push_back(std::move(appends));
        }
        const hsize_t dims[1] = {appends ? 0 : entries}, most[1] = {H5S_UNLIMITED};
        const hid_t space = H5Screate_simple(1, dims, extensible ? most : nullptr);
        const hid_t dataset = H5Dcreate2(file, FIELD_NAMES[j], type.file_type, space,
                                         H5P_DEFAULT, properties, H5P_DEFAULT);
        require(dataset >= 0, "can't create a dataset: " + what);
        // Whole, or in up to three parts, the last written first.
        const uint64_t parts = appends ? 0 : entries > 2 ? 1 + below(3) : 1;
        for (uint64_t part = parts; entries > 0 && part-- > 0;) {
            const hsize_t start[1] = {part * entries / parts};
            const hsize_t count[1] = {(part + 1) * entries / parts - start[0]};
            const hid_t memory = H5Screate_simple(1, count, nullptr);
            H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
            require(H5Dwrite(dataset, type.memory_type, memory, space, H5P_DEFAULT,
                             &values[start[0] * element]) >= 0,
                    "can't write a dataset: " + what);
            H5Sclose(memory);
        }
        what += parts > 1 ? " in parts; " : "; ";
        H5Dclose(dataset);
        H5Sclose(space);
        H5Pclose(properties);
    }
    H5Fclose(file);
    if (!appended.empty()) {
        const bool swmr = format.low_bound == H5F_LIBVER_LATEST && below(2) == 0 &&
                          std::all_of(appended.begin(), appended.end(),
                                      [](const Appends &a) { return a.swmr_reads; });
        what += swmr ? "appended by a SWMR writer; " : "";
        append_pieces(path, appended, swmr);
    }
}

// TRACER_WRITERS pairs (100) from seed TRACER_WRITERS_SEED (2026), for a
// longer or another campaign.
int random_writers()
{
    const char *count = getenv("TRACER_WRITERS");
    return count ? atoi(count) : 100;
}

uint64_t random_writers_seed()
{
    const char *seed = getenv("TRACER_WRITERS_SEED");
    return seed ? strtoull(seed, nullptr, 10) : 2026;
}

// Pairs written with settings drawn at random, file by file and field by
// field: whatever the program reads itself, it reads as the library does.
TEST(OwnRead, EqualsTheLibrarysReadForRandomWriters)
{
    std::mt19937_64 random(random_writers_seed());
    auto below = [&](uint64_t bound) { return random() % bound; };
    int own_fields = 0;
    for (int pair = 0, pairs = random_writers(); pair < pairs; pair++) {
        ScratchDirectory dir;
        const uint64_t n = below(4) == 0 ? below(3) : below(90);
        std::string what = "pair " + std::to_string(pair) + ", " + std::to_string(n) + " entries";
        for (int s = 0; s < 2; s++) {
            const hsize_t user_blocks[] = {0, 0, 512, 1024, 4096};
            const H5F_libver_t bounds[] = {H5F_LIBVER_EARLIEST, H5F_LIBVER_V18, H5F_LIBVER_LATEST};
            const FileFormat format = {bounds[below(3)],
                                       below(4) == 0 ? static_cast<unsigned>(2 + below(60)) : 0,
                                       user_blocks[below(5)]};
            char line[160];
            snprintf(line, sizeof line, "\nfile %d: user block %llu, bounds %d, chunk index k %u\n",
                     s, static_cast<unsigned long long>(format.user_block), format.low_bound,
                     format.chunk_index_k);
            what += line;
            uint64_t lengths[12];
            for (uint64_t &length : lengths)
                length = n + (below(3) == 0 ? below(4) : 0);
            if (s == 0)
                lengths[0] = n;
            const fs::path path = dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT);
            write_random_snapshot(path, format, lengths, random, what);
            // Every chunked field's map is the library's account of its chunks.
            for (const char *field : FIELD_NAMES) {
                const std::string differences = map_differences(path, field, 0, UINT64_MAX);
                ASSERT_TRUE(differences.empty() || differences == "not chunked")
                    << what << "\nfile " << s << ", " << field << ": " << differences;
            }
        }
        const int64_t read_limit = n > 1 && below(4) == 0 ? static_cast<int64_t>(1 + below(n)) : -100;
        const int threads = static_cast<int>(1 + below(3));
        what += "\nread limit " + std::to_string(read_limit) + ", " + std::to_string(threads) +
                " threads";
        // A fatal report ends this process: the pair it came from is on standard error.
        fprintf(stderr, "%s\n", what.c_str());

        set_library_read_only(true);
        set_library_read_cap(0);
        set_span_entries(0);
        const Read library = read_pair(dir, read_limit);
        set_library_read_only(false);
        set_worker_threads(threads);
        const Read own = read_pair(dir, read_limit);
        own_fields += own.own_fields;

        SCOPED_TRACE(what);
        ASSERT_EQ(own.out, library.out);
        for (int s = 0; s < 2; s++)
            ASSERT_EQ(first_difference(own.tables[s], library.tables[s]), "") << "table " << s;
    }
    printf("%d fields read by the program itself\n", own_fields);
}

// A dataset of one chunk of the 32-bit floats in `chunk`, with the filters
// that `set_filters` sets, in a file in memory: what `with` is given.
void with_one_chunk_dataset(const std::vector<unsigned char> &chunk,
                            const std::function<void(hid_t)> &set_filters,
                            const std::function<void(hid_t)> &with)
{
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_core(access, 1 << 20, false);
    const hid_t file = H5Fcreate("one chunk", H5F_ACC_TRUNC, H5P_DEFAULT, access);
    const hsize_t dims[1] = {chunk.size() / sizeof(float)};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(properties, 1, dims);
    set_filters(properties);
    const hid_t dataset = H5Dcreate2(file, "chunk", H5T_IEEE_F32LE, space, H5P_DEFAULT,
                                     properties, H5P_DEFAULT);
    require(H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, chunk.data()) >= 0,
            "can't write a chunk");
    with(dataset);
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
    H5Pclose(access);
}

// The chunk of 32-bit floats as the library stores it with `set_filters`.
std::vector<unsigned char> stored_by_library(const std::vector<unsigned char> &chunk,
                                             const std::function<void(hid_t)> &set_filters)
{
    std::vector<unsigned char> stored;
    with_one_chunk_dataset(chunk, set_filters, [&](hid_t dataset) {
        const hsize_t origin[1] = {0};
        hsize_t bytes = 0;
        H5Dget_chunk_storage_size(dataset, origin, &bytes);
        stored.resize(bytes);
        uint32_t mask = 0;
        require(H5Dread_chunk(dataset, H5P_DEFAULT, origin, &mask, stored.data()) >= 0 && mask == 0,
                "can't read a stored chunk");
    });
    return stored;
}

// The chunk as the library stores it shuffled, deflated and checksummed
// (Fletcher-32).
std::vector<unsigned char> checksummed_chunk(const std::vector<unsigned char> &chunk)
{
    return stored_by_library(chunk, [](hid_t properties) {
        H5Pset_shuffle(properties);
        H5Pset_deflate(properties, 6);
        H5Pset_fletcher32(properties);
    });
}

// Stored chunks damaged at random, in buffers of exactly their size: every
// one decodes to its elements or to a fault, and never reads or writes past
// a buffer (which the sanitizer build would report).
// A chunk as the Zstandard filter stores it: one frame.
std::vector<unsigned char> zstd_of(const std::vector<unsigned char> &bytes)
{
    std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()));
    const size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    require(!ZSTD_isError(size), "can't compress with Zstandard");
    out.resize(size);
    return out;
}

// A chunk as the LZ4 filter stores it: its size (8 bytes) and the block
// size (4), then each block of `block` bytes after its stored size (4), all
// big-endian; a block that LZ4 can't shrink stays as it is.
std::vector<unsigned char> lz4_of(const std::vector<unsigned char> &bytes, size_t block)
{
    const auto big_endian = [](uint64_t value, int width) {
        std::vector<unsigned char> out;
        for (int k = width - 1; k >= 0; k--)
            out.push_back(static_cast<unsigned char>(value >> (8 * k)));
        return out;
    };
    std::vector<unsigned char> out = big_endian(bytes.size(), 8);
    const std::vector<unsigned char> size = big_endian(block, 4);
    out.insert(out.end(), size.begin(), size.end());
    for (size_t at = 0; at < bytes.size(); at += block) {
        const int length = static_cast<int>(std::min(block, bytes.size() - at));
        std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(length)));
        int stored = LZ4_compress_default(reinterpret_cast<const char *>(&bytes[at]), packed.data(),
                                          length, static_cast<int>(packed.size()));
        if (stored <= 0 || stored >= length) {
            stored = length;
            memcpy(packed.data(), &bytes[at], static_cast<size_t>(length));
        }
        const std::vector<unsigned char> head = big_endian(static_cast<uint64_t>(stored), 4);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), packed.begin(), packed.begin() + stored);
    }
    return out;
}

// A chunk as the BZip2 filter stores it: one bzip2 stream, blocks of
// `level` times 100 kB.
std::vector<unsigned char> bzip2_of(const std::vector<unsigned char> &bytes, int level = 9)
{
    std::vector<unsigned char> out(bytes.size() + bytes.size() / 100 + 600);
    unsigned size = static_cast<unsigned>(out.size());
    require(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size,
                                     const_cast<char *>(reinterpret_cast<const char *>(bytes.data())),
                                     static_cast<unsigned>(bytes.size()), level, 0, 0) == BZ_OK,
            "can't compress with BZip2");
    out.resize(size);
    return out;
}

size_t does_nothing(unsigned, size_t, const unsigned[], size_t bytes, size_t *, void **)
{
    return bytes;
}

// The known pair of 1000 entries a field, every field in chunks of 100
// stored as the Zstandard filter stores them (shuffled first where
// `shuffle`), written chunk by chunk: this process knows the filter only by
// a stand-in, as no plugin of Debian's provides it. The chunk holding entry
// `damaged` of "mach" in the second file, where given, is cut to half its
// frame (a frame keeps no checksum of its data, so that a changed byte of
// it is no damage that anyone can tell).
void write_zstd_pair(const ScratchDirectory &dir, bool shuffle, hsize_t damaged = UINT64_MAX)
{
    const H5Z_class2_t stand_in = {H5Z_CLASS_T_VERS, ZSTD_FILTER, 1, 1, "Zstandard", nullptr,
                                   nullptr, does_nothing};
    require(H5Zregister(&stand_in) >= 0, "can't register a stand-in for Zstandard");
    constexpr hsize_t entries = 1000, chunk = 100;
    for (int s = 0; s < 2; s++) {
        const hid_t file = create_snapshot(dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT));
        for (int j = 0; j < N_TRACER_FIELDS; j++) {
            const hid_t space = H5Screate_simple(1, &entries, nullptr);
            const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_chunk(properties, 1, &chunk);
            if (shuffle)
                H5Pset_shuffle(properties);
            const unsigned level = 3;
            H5Pset_filter(properties, ZSTD_FILTER, H5Z_FLAG_OPTIONAL, 1, &level);
            const hid_t dataset = H5Dcreate2(file, FIELD_NAMES[j], H5T_IEEE_F32LE, space,
                                             H5P_DEFAULT, properties, H5P_DEFAULT);
            for (hsize_t start = 0; start < entries; start += chunk) {
                std::vector<unsigned char> bytes(chunk * sizeof(float));
                for (hsize_t i = 0; i < chunk; i++) {
                    const float value = known_value(s, j, start + i);
                    memcpy(&bytes[i * sizeof(float)], &value, sizeof(float));
                }
                std::vector<unsigned char> stored =
                    zstd_of(shuffle ? shuffled(bytes.data(), chunk, sizeof(float)) : bytes);
                if (s == 1 && j == 8 && damaged / chunk == start / chunk)
                    stored.resize(stored.size() / 2);
                require(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &start, stored.size(),
                                       stored.data()) >= 0,
                        "can't write a Zstandard chunk");
            }
            H5Dclose(dataset);
            H5Pclose(properties);
            H5Sclose(space);
        }
        require(H5Fclose(file) >= 0, "can't write a Zstandard pair");
    }
}

// Zstandard, which the library here can't undo, is the program's own to
// undo: every form of it reads to the known values, and a damaged chunk is
// a report.
TEST(ZstandardChunks, ReadAsTheWriterStoredThem)
{
    for (const bool shuffle : {false, true}) {
        ScratchDirectory dir;
        write_zstd_pair(dir, shuffle);
        const RunResult run = run_program(dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_account(1000, -100) + "23.000000\n") << "shuffled " << shuffle;
    }
    ScratchDirectory dir;
    write_zstd_pair(dir, true, 450);
    const RunResult run = run_program(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\tDataset \"mach\" in snapshot file \"tracers_016_0.h5\" has a damaged "
                           "chunk for entries 400 to 499: "),
              std::string::npos) << run.err;
}

TEST(ChunkDecoder, DamagedChunksAreFaultsNeverOverReads)
{
    constexpr size_t chunk_bytes = 4096;
    std::vector<unsigned char> chunk(chunk_bytes);
    for (size_t i = 0; i < chunk_bytes; i++)
        chunk[i] = static_cast<unsigned char>(i / 24 * 7);
    std::vector<unsigned char> lzf(chunk_bytes);
    lzf.resize(lzf_compress(chunk.data(), chunk_bytes, lzf.data(), chunk_bytes));
    ASSERT_GT(lzf.size(), 0u);
    const std::vector<unsigned char> zlib = deflated(chunk);
    // The bytes that make no whole element stay at the end.
    std::vector<unsigned char> lzf_shuffled = shuffled(lzf.data(), lzf.size() / 4, 4);
    lzf_shuffled.insert(lzf_shuffled.end(), lzf.end() - lzf.size() % 4, lzf.end());
    // Packed: 1,024 values of 12 bits at offset 3; and scale-offset's
    // header (9 bits an offset, a minimum of -5) before 1,024 of 9 bits.
    std::vector<unsigned char> packed(1024 * 12 / 8), scaled(21 + 1024 * 9 / 8);
    for (size_t i = 0; i < packed.size(); i++)
        packed[i] = static_cast<unsigned char>(i * 37);
    scaled[0] = 9;
    scaled[4] = 8;
    memset(&scaled[5], 0xff, 8);
    scaled[5] = 0xfb;
    for (size_t i = 21; i < scaled.size(); i++)
        scaled[i] = static_cast<unsigned char>(i * 11);
    const FilterStage nbit{H5Z_FILTER_NBIT, 0, {1024, 4, 12, 3}};
    const FilterStage scale_offset{H5Z_FILTER_SCALEOFFSET, 0, {}, {1024, 4, false, false, 0, true}};
    const FilterStage decimal_scale{H5Z_FILTER_SCALEOFFSET, 0, {}, {1024, 4, true, true, 3}};
    // Bitshuffle's LZ4 chunk: its size, blocks of 1,024 bytes, each block
    // after its size; and Blosc's of LZ4, shuffled.
    std::vector<unsigned char> bitshuffled = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 4, 0};
    for (size_t at = 0; at < chunk_bytes; at += 1024) {
        std::vector<char> block(LZ4_compressBound(1024));
        const int stored = LZ4_compress_default(reinterpret_cast<const char *>(&chunk[at]),
                                                block.data(), 1024, static_cast<int>(block.size()));
        for (int k = 3; k >= 0; k--)
            bitshuffled.push_back(static_cast<unsigned char>(stored >> (8 * k)));
        bitshuffled.insert(bitshuffled.end(), block.begin(), block.begin() + stored);
    }
    std::vector<unsigned char> blosc(chunk_bytes + BLOSC_MAX_OVERHEAD);
    blosc.resize(static_cast<size_t>(blosc_compress_ctx(5, BLOSC_SHUFFLE, 4, chunk_bytes, chunk.data(),
                                                        blosc.data(), blosc.size(), "lz4", 0, 1)));
    // szip's chunk, as the library stores it: its size, then the stream of
    // 32-bit pixels, 8 a block, nearest-neighbour coded.
    FilterStage szip{H5Z_FILTER_SZIP};
    szip.szip = {169u, 8u, 32u, 1024u};
    SZ_com_t szip_options = {169, 32, 8, 1024};
    std::vector<unsigned char> szipped(2 * chunk_bytes);
    size_t szipped_bytes = szipped.size() - 4;
    ASSERT_EQ(SZ_BufftoBuffCompress(szipped.data() + 4, &szipped_bytes, chunk.data(), chunk_bytes,
                                    &szip_options), SZ_OK);
    szipped.resize(szipped_bytes + 4);
    szipped[1] = chunk_bytes >> 8;
    FilterStage bitshuffle{BITSHUFFLE_FILTER};
    bitshuffle.bitshuffle = {4, 0, BitshuffleParameters::Compression::Lz4};
    struct Stream {
        FilterPipeline pipeline;
        std::vector<unsigned char> stored;
    };
    const Stream streams[] = {
        {{{bitshuffle}}, bitshuffled},
        {{{szip}}, szipped},
        {{{{BLOSC_FILTER, 0}}}, blosc},
        {{{nbit, {H5Z_FILTER_DEFLATE, 0}}}, deflated(packed)},
        {{{nbit, {H5Z_FILTER_SHUFFLE, 4}, {LZ4_FILTER, 0}}}, lz4_of(shuffled(packed.data(), 384, 4), 500)},
        {{{scale_offset}}, scaled},
        {{{decimal_scale, {H5Z_FILTER_DEFLATE, 0}}}, deflated(scaled)},
        {{{{H5Z_FILTER_SHUFFLE, 4}, {H5Z_FILTER_DEFLATE, 0}, {H5Z_FILTER_FLETCHER32, 0}}},
         checksummed_chunk(chunk)},
        {{{{H5Z_FILTER_SHUFFLE, 4}, {LZF_FILTER, 0}}}, lzf},
        {{{{H5Z_FILTER_SHUFFLE, 8}, {H5Z_FILTER_DEFLATE, 0}}}, zlib},
        // Compressed first, shuffled second.
        {{{{LZF_FILTER, 0}, {H5Z_FILTER_SHUFFLE, 4}}}, lzf_shuffled},
        {{{{H5Z_FILTER_SHUFFLE, 4}, {ZSTD_FILTER, 0}}}, zstd_of(shuffled(chunk.data(), 1024, 4))},
        {{{{ZSTD_FILTER, 0}}}, zstd_of(chunk)},
        {{{{H5Z_FILTER_SHUFFLE, 4}, {LZ4_FILTER, 0}}}, lz4_of(shuffled(chunk.data(), 1024, 4), 1000)},
        {{{{H5Z_FILTER_SHUFFLE, 4}, {BZIP2_FILTER, 0}}}, bzip2_of(shuffled(chunk.data(), 1024, 4))},
        {{{{BZIP2_FILTER, 0}}}, bzip2_of(chunk, 1)},
    };
    ChunkDecoder decoder;
    ASSERT_TRUE(decoder.prepare(2 * chunk_bytes) && decoder.prepare_bzip2() && decoder.prepare_szip());
    std::mt19937_64 random(17);
    for (const Stream &stream : streams) {
        for (int k = 0; k < 3000; k++) {
            std::vector<unsigned char> stored = stream.stored;
            const uint64_t damage = random() % 4;
            if (damage == 0)
                stored.resize(random() % stored.size());
            else if (damage == 1)
                stored.resize(stored.size() + 1 + random() % 64, static_cast<unsigned char>(random()));
            for (uint64_t flips = damage >= 2 ? 1 + random() % 4 : 0; flips > 0 && !stored.empty(); flips--)
                stored[random() % stored.size()] ^= static_cast<unsigned char>(1 << random() % 8);
            // Exactly its size, on the heap, so that a read past it is seen.
            const auto exact = std::make_unique<unsigned char[]>(std::max<size_t>(stored.size(), 1));
            memcpy(exact.get(), stored.data(), stored.size());
            std::string fault;
            const unsigned char *elements =
                decoder.decode(stream.pipeline, exact.get(), stored.size(), 0, chunk_bytes, &fault);
            EXPECT_TRUE(elements != nullptr || !fault.empty()) << "damage " << damage;
            EXPECT_TRUE(elements == nullptr || fault.empty()) << fault;
        }
        std::string fault;
        const unsigned char *elements = decoder.decode(stream.pipeline, stream.stored.data(),
                                                       stream.stored.size(), 0, chunk_bytes, &fault);
        ASSERT_NE(elements, nullptr) << fault;
    }
}

// A chunk that undoes to a few bytes more or fewer than its elements is
// damage, whichever filter made it so: the size each decoder produced is
// checked, and the size at the end.
TEST(ChunkDecoder, RefusesAChunkOfAnotherSize)
{
    constexpr size_t chunk_bytes = 4096;
    std::vector<unsigned char> chunk(chunk_bytes + 4);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<unsigned char>(i / 24 * 7);
    const std::vector<unsigned char> short_chunk(chunk.begin(), chunk.end() - 8);
    const auto lzf_of = [](const std::vector<unsigned char> &bytes) {
        std::vector<unsigned char> out(bytes.size());
        out.resize(lzf_compress(bytes.data(), static_cast<unsigned>(bytes.size()), out.data(),
                                static_cast<unsigned>(out.size())));
        return out;
    };
    const auto fletcher_only = [](hid_t properties) { H5Pset_fletcher32(properties); };
    struct SizeCase {
        const char *name;
        FilterPipeline pipeline;
        std::vector<unsigned char> stored;
        std::string fault;
    };
    const SizeCase cases[] = {
        {"ShuffleShort", {{{H5Z_FILTER_SHUFFLE, 4}}}, shuffled(short_chunk.data(), 1023, 4),
         "it holds 4092 bytes where 4096 were due"},
        {"ShuffleLong", {{{H5Z_FILTER_SHUFFLE, 4}}}, shuffled(chunk.data(), 1025, 4),
         "it holds 4100 bytes where 4096 were due"},
        {"LzfShort", {{{LZF_FILTER, 0}}}, lzf_of(short_chunk),
         "it decompresses to fewer than its 4096 bytes"},
        {"ShuffleLzfShort", {{{H5Z_FILTER_SHUFFLE, 4}, {LZF_FILTER, 0}}},
         lzf_of(shuffled(short_chunk.data(), 1023, 4)),
         "it decompresses to fewer than its 4096 bytes"},
        {"LzfLong", {{{LZF_FILTER, 0}}}, lzf_of(chunk),
         "it decompresses to more than its 4096 bytes"},
        {"DeflateShort", {{{H5Z_FILTER_DEFLATE, 0}}}, deflated(short_chunk),
         "it inflates to fewer than its 4096 bytes"},
        {"DeflateLong", {{{H5Z_FILTER_DEFLATE, 0}}}, deflated(chunk),
         "it inflates to more than its 4096 bytes"},
        {"ZstdShort", {{{ZSTD_FILTER, 0}}}, zstd_of(short_chunk),
         "it decompresses to fewer than its 4096 bytes"},
        {"ZstdLong", {{{ZSTD_FILTER, 0}}}, zstd_of(chunk),
         "it decompresses to more than its 4096 bytes"},
        {"Lz4Short", {{{LZ4_FILTER, 0}}}, lz4_of(short_chunk, 1000),
         "it decompresses to fewer than its 4096 bytes"},
        {"Lz4Long", {{{LZ4_FILTER, 0}}}, lz4_of(chunk, 1000),
         "it decompresses to more than its 4096 bytes"},
        {"Bzip2Short", {{{BZIP2_FILTER, 0}}}, bzip2_of(short_chunk),
         "it decompresses to fewer than its 4096 bytes"},
        {"Bzip2Long", {{{BZIP2_FILTER, 0}}}, bzip2_of(chunk),
         "it decompresses to more than its 4096 bytes"},
        {"Bzip2Cut", {{{BZIP2_FILTER, 0}}},
         [&] { auto cut = bzip2_of(short_chunk); cut.resize(cut.size() - 5); return cut; }(),
         "its compressed data is corrupt"},
        {"FletcherShort", {{{H5Z_FILTER_FLETCHER32, 0}}},
         stored_by_library(short_chunk, fletcher_only), "it holds 4092 bytes where 4096 were due"},
    };
    ChunkDecoder decoder;
    ASSERT_TRUE(decoder.prepare(2 * chunk_bytes) && decoder.prepare_bzip2() && decoder.prepare_szip());
    for (const SizeCase &c : cases) {
        ASSERT_FALSE(c.stored.empty()) << c.name;
        std::string fault;
        EXPECT_EQ(decoder.decode(c.pipeline, c.stored.data(), c.stored.size(), 0, chunk_bytes,
                                 &fault), nullptr) << c.name;
        EXPECT_EQ(fault, c.fault) << c.name;
    }
}

// Releases before 1.6.3 stored Fletcher-32 with the bytes of each half
// swapped on little-endian machines; the library still takes it, and so
// must the program.
TEST(ChunkDecoder, TakesTheChecksumOfOldReleases)
{
    std::vector<unsigned char> chunk(4096);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<unsigned char>(i * 13 / 7);
    const auto fletcher_only = [](hid_t properties) { H5Pset_fletcher32(properties); };
    std::vector<unsigned char> old = stored_by_library(chunk, fletcher_only);
    const size_t end = old.size();
    std::swap(old[end - 4], old[end - 3]);
    std::swap(old[end - 2], old[end - 1]);

    std::vector<unsigned char> by_library(chunk.size());
    with_one_chunk_dataset(chunk, fletcher_only, [&](hid_t dataset) {
        const hsize_t origin[1] = {0};
        ASSERT_GE(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin, old.size(), old.data()), 0);
        ASSERT_GE(H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                          by_library.data()), 0);
    });
    EXPECT_EQ(by_library, chunk);

    ChunkDecoder decoder;
    ASSERT_TRUE(decoder.prepare(2 * chunk.size()));
    std::string fault;
    const unsigned char *elements = decoder.decode({{{H5Z_FILTER_FLETCHER32, 0}}}, old.data(),
                                                   old.size(), 0, chunk.size(), &fault);
    ASSERT_NE(elements, nullptr) << fault;
    EXPECT_EQ(std::vector<unsigned char>(elements, elements + chunk.size()), chunk);
}

// Two damaged chunks, each in a batch of its own, decoded by two workers:
// the first is found late, at the end of inflating four MiB, the second at
// once. The report is of the lowest entries, whatever the timing.
TEST(OwnReadFaults, TheLowestOfTwoDamagedChunksIsReported)
{
    constexpr uint64_t chunk = 1 << 20;
    ScratchDirectory dir;
    std::mt19937 random(15);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(2 * chunk);
    for (float &value : values)
        value = uniform(random);
    // The read ends in the first field: the others are never opened.
    const hid_t file = create_snapshot(dir / FIRST_SNAPSHOT);
    const hsize_t dims[1] = {values.size()}, chunk_dims[1] = {chunk};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(properties, 1, chunk_dims);
    H5Pset_deflate(properties, 1);
    const hid_t dataset = H5Dcreate2(file, "xcoord", H5T_IEEE_F32LE, space, H5P_DEFAULT,
                                     properties, H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    chunk_at(dir / FIRST_SNAPSHOT, "xcoord", 0, &address, &bytes);
    ASSERT_GT(bytes, uint64_t{1} << 20);  // a batch of its own
    std::string contents = file_text(dir / FIRST_SNAPSHOT);
    contents[address + bytes - 16] = static_cast<char>(contents[address + bytes - 16] ^ 0x5a);
    std::ofstream(dir / FIRST_SNAPSHOT, std::ios::binary | std::ios::trunc) << contents;
    cut_chunk(dir / FIRST_SNAPSHOT, "xcoord", chunk, 6);
    write_known_snapshot(dir / SECOND_SNAPSHOT, 1, {});
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    set_worker_threads(2);

    EXPECT_EXIT(read_input(), testing::ExitedWithCode(1),
                "In file pass/chunked_read\\.cpp, function read_chunked\\(\\), line [0-9]+ :\n\n\t"
                "Dataset \"xcoord\" in snapshot file \"tracers_015_0\\.h5\" has a damaged chunk "
                "for entries 0 to 1048575: ");
    fs::current_path(previous);
}

}  // namespace

namespace {

// Bitshuffle's rows of one block of `count` elements (a multiple of 8) of
// `width` bytes: row 8 * byte + bit holds that bit of every element.
std::vector<unsigned char> bit_rows(const unsigned char *elements, size_t count, size_t width)
{
    std::vector<unsigned char> rows(count * width);
    for (size_t byte = 0; byte < width; byte++)
        for (size_t bit = 0; bit < 8; bit++)
            for (size_t i = 0; i < count; i++)
                if (elements[i * width + byte] >> bit & 1)
                    rows[(8 * byte + bit) * (count / 8) + i / 8] |= static_cast<unsigned char>(1 << i % 8);
    return rows;
}

void append_big_endian(std::vector<unsigned char> &bytes, uint64_t value, int width)
{
    for (int k = width - 1; k >= 0; k--)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * k)));
}

}  // namespace

// Compression code 3 is Zstandard for bitshuffle's later versions, and
// plain bitshuffle as Debian's 0.3.5 stores it: both read, told apart by
// what the chunk holds. Elements past the last 8 stay as they are.
TEST(BitshuffleChunks, OfCode3AreZstandardOrPlainAsTheChunkHolds)
{
    constexpr size_t count = 1003, width = 4, chunk_bytes = count * width, block = 1000;
    std::vector<unsigned char> elements(chunk_bytes);
    for (size_t i = 0; i < chunk_bytes; i++)
        elements[i] = static_cast<unsigned char>(i * i / 7 + i / 13);
    const std::vector<unsigned char> rows = bit_rows(elements.data(), block, width);
    const std::vector<unsigned char> rest(elements.begin() + block * width, elements.end());

    std::vector<unsigned char> zstandard;
    append_big_endian(zstandard, chunk_bytes, 8);
    append_big_endian(zstandard, 2048 * width, 4);  // the default block
    std::vector<unsigned char> frame(ZSTD_compressBound(rows.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), rows.data(), rows.size(), 3));
    append_big_endian(zstandard, frame.size(), 4);
    zstandard.insert(zstandard.end(), frame.begin(), frame.end());
    zstandard.insert(zstandard.end(), rest.begin(), rest.end());
    std::vector<unsigned char> plain = rows;
    plain.insert(plain.end(), rest.begin(), rest.end());

    FilterStage bitshuffle{BITSHUFFLE_FILTER};
    bitshuffle.bitshuffle = {width, 0, BitshuffleParameters::Compression::Zstandard};
    const FilterPipeline pipeline{{bitshuffle}};
    ChunkDecoder decoder;
    ASSERT_TRUE(decoder.prepare(2 * chunk_bytes));
    for (const auto &stored : {zstandard, plain}) {
        std::string fault;
        const unsigned char *out =
            decoder.decode(pipeline, stored.data(), stored.size(), 0, chunk_bytes, &fault);
        ASSERT_NE(out, nullptr) << fault;
        EXPECT_EQ(std::vector<unsigned char>(out, out + chunk_bytes), elements);
    }
    // A chunk of another size, and a cut Zstandard one, are damage.
    for (size_t cut : {plain.size() - 1, zstandard.size() - 1}) {
        const std::vector<unsigned char> &whole = cut + 1 == plain.size() ? plain : zstandard;
        std::string fault;
        EXPECT_EQ(decoder.decode(pipeline, whole.data(), cut, 0, chunk_bytes, &fault), nullptr);
        EXPECT_FALSE(fault.empty());
    }
}

// libaec's szip interface can report a cut or damaged stream's chunk whole
// with bytes it never wrote: each chunk comes out the same whatever its
// buffers held before, or it is damaged.
TEST(SzipChunks, ComeOutWholeOrAreDamaged)
{
    std::mt19937 random(41);
    int whole = 0, damaged = 0;
    for (const SzipParameters &parameters :
         {SzipParameters{169, 16, 32, 1000}, SzipParameters{141, 8, 16, 500},
          SzipParameters{177, 32, 64, 1000}, SzipParameters{169, 10, 8, 1000}}) {
        const size_t pixel = parameters.bits_per_pixel / 8, chunk_bytes = 1000 * pixel;
        std::vector<unsigned char> chunk(chunk_bytes);
        for (size_t i = 0; i < chunk_bytes; i++)
            chunk[i] = static_cast<unsigned char>(i % pixel == pixel - 1 ? i / 97 : i * 31);
        SZ_com_t options = {static_cast<int>(parameters.options),
                            static_cast<int>(parameters.bits_per_pixel),
                            static_cast<int>(parameters.pixels_per_block),
                            static_cast<int>(parameters.pixels_per_scanline)};
        std::vector<unsigned char> stored(2 * chunk_bytes + 64);
        size_t stream_bytes = stored.size() - 4;
        ASSERT_EQ(SZ_BufftoBuffCompress(stored.data() + 4, &stream_bytes, chunk.data(), chunk_bytes,
                                        &options), SZ_OK);
        stored.resize(stream_bytes + 4);
        for (int k = 0; k < 4; k++)
            stored[k] = static_cast<unsigned char>(chunk_bytes >> (8 * k));
        std::vector<unsigned char> scratch(szip_scratch_bytes(chunk_bytes)), out(chunk_bytes);
        ASSERT_EQ(szip_exactly(parameters, stored.data(), stored.size(), scratch.data(), out.data(),
                               chunk_bytes, nullptr), "");
        ASSERT_EQ(out, chunk);
        for (int k = 0; k < 2000; k++) {
            std::vector<unsigned char> bytes(stored.begin(),
                                             stored.begin() + 4 + random() % (stored.size() - 4));
            if (k % 2 == 1 && bytes.size() > 4)
                bytes[4 + random() % (bytes.size() - 4)] ^= static_cast<unsigned char>(1 << random() % 8);
            std::vector<unsigned char> first(chunk_bytes, 0x00), second(chunk_bytes, 0xff);
            std::fill(scratch.begin(), scratch.end(), 0x00);
            const std::string a = szip_exactly(parameters, bytes.data(), bytes.size(), scratch.data(),
                                               first.data(), chunk_bytes, nullptr);
            std::fill(scratch.begin(), scratch.end(), 0xff);
            const std::string b = szip_exactly(parameters, bytes.data(), bytes.size(), scratch.data(),
                                               second.data(), chunk_bytes, nullptr);
            ASSERT_EQ(a, b);
            if (a.empty()) {
                ASSERT_EQ(first, second) << "a chunk with bytes never written";
            }
            (a.empty() ? whole : damaged)++;
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(damaged, 0);
}

// What a stream holds to its last byte is needed: an n-bit stream alone in
// a buffer of exactly its size reads whole, and a byte short it is damage;
// a bitshuffled chunk whose elements past the last 8 are cut is damage.
TEST(ChunkDecoder, RefusesStreamsCutAtTheirLastBytes)
{
    // 1,000 values of 13 bits: 1,625 bytes.
    const FilterStage nbit{H5Z_FILTER_NBIT, 0, {1000, 4, 13, 0}};
    std::vector<unsigned char> packed(1625);
    for (size_t i = 0; i < packed.size(); i++)
        packed[i] = static_cast<unsigned char>(i * 53 + 7);
    // 1,003 plain elements of 4 bytes: 1,000 bitshuffled, 3 as they are.
    FilterStage bitshuffle{BITSHUFFLE_FILTER};
    bitshuffle.bitshuffle = {4, 0, BitshuffleParameters::Compression::Lz4};
    std::vector<unsigned char> elements(1003 * 4);
    for (size_t i = 0; i < elements.size(); i++)
        elements[i] = static_cast<unsigned char>(i / 5);
    const std::vector<unsigned char> rows = bit_rows(elements.data(), 1000, 4);
    std::vector<unsigned char> lz4_chunk;
    append_big_endian(lz4_chunk, elements.size(), 8);
    append_big_endian(lz4_chunk, 8192, 4);
    std::vector<char> block(LZ4_compressBound(static_cast<int>(rows.size())));
    const int stored = LZ4_compress_default(reinterpret_cast<const char *>(rows.data()), block.data(),
                                            static_cast<int>(rows.size()), static_cast<int>(block.size()));
    append_big_endian(lz4_chunk, static_cast<uint64_t>(stored), 4);
    lz4_chunk.insert(lz4_chunk.end(), block.begin(), block.begin() + stored);
    lz4_chunk.insert(lz4_chunk.end(), elements.end() - 12, elements.end());

    struct Case {
        FilterPipeline pipeline;
        const std::vector<unsigned char> &stored;
        size_t chunk_bytes;
    };
    const Case cases[] = {{{{nbit}}, packed, 4000}, {{{bitshuffle}}, lz4_chunk, elements.size()}};
    ChunkDecoder decoder;
    ASSERT_TRUE(decoder.prepare(8192));
    for (const Case &c : cases) {
        for (size_t cut : {size_t{0}, size_t{1}}) {
            const size_t bytes = c.stored.size() - cut;
            const auto exact = std::make_unique<unsigned char[]>(bytes);
            memcpy(exact.get(), c.stored.data(), bytes);
            std::string fault;
            const unsigned char *out = decoder.decode(c.pipeline, exact.get(), bytes, 0,
                                                      c.chunk_bytes, &fault);
            if (cut == 0) {
                EXPECT_NE(out, nullptr) << fault;
            } else {
                EXPECT_EQ(out, nullptr);
                EXPECT_FALSE(fault.empty());
            }
        }
    }
    std::string fault;
    const unsigned char *out =
        decoder.decode(cases[1].pipeline, lz4_chunk.data(), lz4_chunk.size(), 0, elements.size(), &fault);
    ASSERT_NE(out, nullptr) << fault;
    EXPECT_EQ(std::vector<unsigned char>(out, out + elements.size()), elements);
}

// After a compressed bitshuffle only checksums may come: its blocks pass
// through the room of the stage undone before it, so a shuffle after it is
// the library's to undo (and a shuffle before it, or one after it alone, the
// program's).
TEST(FilterPipeline, TakesOnlyChecksumsAfterACompressedBitshuffle)
{
    const unsigned lz4[5] = {0, 3, 4, 0, 2}, plain[5] = {0, 3, 4, 0, 0}, four = 4;
    // As a dataset records them: the shuffle by the element size.
    const auto shuffle = [&](hid_t p) { H5Pset_filter(p, H5Z_FILTER_SHUFFLE, 0, 1, &four); };
    const auto bitshuffle = [](hid_t p, const unsigned *values) {
        H5Pset_filter(p, BITSHUFFLE_FILTER, H5Z_FLAG_OPTIONAL, 5, values);
    };
    const struct {
        std::function<void(hid_t)> filters;
        bool known;
    } cases[] = {
        {[&](hid_t p) { bitshuffle(p, lz4); shuffle(p); }, false},
        {[&](hid_t p) { bitshuffle(p, lz4); H5Pset_fletcher32(p); }, true},
        {[&](hid_t p) { shuffle(p); bitshuffle(p, lz4); }, true},
        {[&](hid_t p) { bitshuffle(p, plain); shuffle(p); }, true},
    };
    for (const auto &c : cases) {
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        const hsize_t chunk[1] = {100};
        H5Pset_chunk(properties, 1, chunk);
        c.filters(properties);
        FilterPipeline pipeline;
        EXPECT_EQ(known_filter_pipeline(properties, &pipeline), c.known);
        H5Pclose(properties);
    }
}
