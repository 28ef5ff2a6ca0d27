// The library's own filters that the program undoes beside deflate (n-bit,
// scale-offset and szip) and the number types they leave, undone and
// converted by the program's workers: every table equals the library's
// read of the same files, for a table of types and parameters.
#include "own_read_check.h"
#include "snapshot_fixture.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A 24-entry chunk, so that 1,000 entries end in a partial one.
constexpr hsize_t CHUNK_ENTRIES = 24, ENTRIES = 1000;

struct PackedForm {
    const char *name;
    std::function<hid_t()> file_type;
    std::function<void(hid_t properties)> filters;
    double low, high;        // the values written, as doubles
    bool own = true;         // read by the program itself, or only checked
    bool whole = false;      // whole numbers only
    double fill = NAN;       // a fill value of the writer's own, written now and then
    bool nan = false;        // a NaN first in some chunks
    hsize_t chunk = CHUNK_ENTRIES;
    bool specials = false;   // infinities and NaNs now and then
};

void PrintTo(const PackedForm &value, std::ostream *out) { *out << value.name; }

hid_t integer(hid_t base, size_t precision, size_t offset)
{
    const hid_t type = H5Tcopy(base);
    H5Tset_precision(type, precision);
    H5Tset_offset(type, offset);
    return type;
}

// A float of its own fields: sign, exponent and mantissa at their bits.
hid_t reduced_float(hid_t base, size_t sign_at, size_t exponent_at, size_t exponent_bits,
                    size_t mantissa_bits, size_t offset, size_t bias)
{
    const hid_t type = H5Tcopy(base);
    H5Tset_fields(type, sign_at, exponent_at, exponent_bits, offset, mantissa_bits);
    H5Tset_offset(type, offset);
    H5Tset_precision(type, sign_at + 1 - offset);
    H5Tset_ebias(type, bias);
    return type;
}

const auto NBIT = [](hid_t properties) { H5Pset_nbit(properties); };
const auto NBIT_DEFLATE = [](hid_t properties) {
    H5Pset_nbit(properties);
    H5Pset_deflate(properties, 6);
};
auto szip(unsigned options, unsigned pixels_a_block)
{
    return [=](hid_t properties) { H5Pset_szip(properties, options, pixels_a_block); };
}
auto scale_offset(H5Z_SO_scale_type_t kind, int factor)
{
    return [=](hid_t properties) { H5Pset_scaleoffset(properties, kind, factor); };
}
// The filter's parameters given as they are: the scale's kind (decimal) and
// a factor that H5Pset_scaleoffset refuses.
auto scale_offset_by_filter(int factor)
{
    return [=](hid_t properties) {
        const unsigned values[2] = {H5Z_SO_FLOAT_DSCALE, static_cast<unsigned>(factor)};
        require(H5Pset_filter(properties, H5Z_FILTER_SCALEOFFSET, H5Z_FLAG_OPTIONAL, 2, values) >= 0,
                "can't set the scale-offset filter");
    };
}
auto scale_offset_then(H5Z_SO_scale_type_t kind, int factor)
{
    return [=](hid_t properties) {
        H5Pset_scaleoffset(properties, kind, factor);
        H5Pset_shuffle(properties);
        H5Pset_deflate(properties, 4);
        H5Pset_fletcher32(properties);
    };
}

void write_packed(const fs::path &path, int snapshot, const PackedForm &form)
{
    const hid_t file = create_snapshot(path);
    std::mt19937_64 random(static_cast<uint64_t>(snapshot) * 7919 + ENTRIES);
    std::uniform_real_distribution<double> uniform(form.low, form.high);
    for (const char *field : FIELD_NAMES) {
        std::vector<double> values(ENTRIES);
        for (uint64_t i = 0; i < ENTRIES; i++) {
            values[i] = form.whole ? std::floor(uniform(random)) : uniform(random);
            if (!std::isnan(form.fill) && i % 7 == 3)
                values[i] = form.fill;
            if (form.nan && i % (4 * form.chunk) == 0)  // the first of a chunk: its minimum
                values[i] = NAN;
            if (form.specials && i % 11 == 5)
                values[i] = i % 3 == 0 ? INFINITY : i % 3 == 1 ? -INFINITY : NAN;
        }
        const hsize_t dims[1] = {ENTRIES}, chunk[1] = {form.chunk};
        const hid_t space = H5Screate_simple(1, dims, nullptr);
        const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(properties, 1, chunk);
        if (!std::isnan(form.fill))
            H5Pset_fill_value(properties, H5T_NATIVE_DOUBLE, &form.fill);
        form.filters(properties);
        const hid_t type = form.file_type();
        const hid_t dataset =
            H5Dcreate2(file, field, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        require(dataset >= 0, "can't create a dataset");
        require(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                         values.data()) >= 0,
                "can't write a dataset");
        H5Dclose(dataset);
        H5Tclose(type);
        H5Pclose(properties);
        H5Sclose(space);
    }
    H5Fclose(file);
}

class LibraryFilters : public testing::TestWithParam<PackedForm> {};

TEST_P(LibraryFilters, EqualTheLibrarysRead)
{
    const PackedForm &form = GetParam();
    ScratchDirectory dir;
    write_packed(dir / FIRST_SNAPSHOT, 0, form);
    write_packed(dir / SECOND_SNAPSHOT, 1, form);
    expect_the_librarys_tables(dir, form.own ? 24 : 0, form.name);
}

constexpr auto DSCALE = H5Z_SO_FLOAT_DSCALE;
constexpr auto INTEGER = H5Z_SO_INT;
constexpr int DEFAULT_BITS = H5Z_SO_INT_MINBITS_DEFAULT;

const PackedForm forms[] = {
    // n-bit integers: any precision at any offset, in either order.
    {"NbitInt32Precision12Offset3", [] { return integer(H5T_STD_I32LE, 12, 3); }, NBIT, -3000, 3000},
    {"NbitUInt16Precision9Offset7BigEndian", [] { return integer(H5T_STD_U16BE, 9, 7); }, NBIT, 0, 600},
    {"NbitInt64Precision40Offset5", [] { return integer(H5T_STD_I64LE, 40, 5); }, NBIT, -1e12, 1e12},
    {"NbitUInt64Precision64", [] { return integer(H5T_STD_U64LE, 63, 0); }, NBIT, 0, 9e18},
    {"NbitUInt8Precision3Offset2", [] { return integer(H5T_STD_U8LE, 3, 2); }, NBIT, 0, 9},
    {"NbitInt32Precision30Deflated", [] { return integer(H5T_STD_I32BE, 30, 1); }, NBIT_DEFLATE, -6e8, 6e8},
    // n-bit floats: a 16-bit mantissa in a float's exponent, the library's
    // own example of 20 bits at offset 7, a half in four bytes.
    {"NbitFloat32Mantissa16", [] { return reduced_float(H5T_IEEE_F32LE, 24, 16, 8, 16, 0, 127); },
     NBIT, -1e6, 1e6},
    {"NbitFloat32Mantissa9BigEndianDeflated",
     [] { return reduced_float(H5T_IEEE_F32BE, 17, 9, 8, 9, 0, 127); }, NBIT_DEFLATE, -3e3, 3e3},
    {"NbitFloatOf20BitsAtOffset7", [] { return reduced_float(H5T_IEEE_F32LE, 26, 20, 6, 13, 7, 31); },
     NBIT, -1e5, 1e5},
    {"NbitFloatWithSubnormals", [] { return reduced_float(H5T_IEEE_F32LE, 15, 7, 8, 7, 0, 140); },
     NBIT, -1e-38, 1e-38},
    {"NbitFloatWithInfinitiesAndNaNs", [] { return reduced_float(H5T_IEEE_F32LE, 24, 16, 8, 16, 0, 127); },
     NBIT, -1e6, 1e6, true, false, NAN, false, CHUNK_ENTRIES, true},
    // A mantissa wider than a float's: the library's to convert.
    {"NbitFloat7BitExponent24BitMantissa",
     [] { return reduced_float(H5T_IEEE_F32LE, 31, 24, 7, 24, 0, 63); }, NBIT, -1e6, 1e6, false},
    {"NbitFloat32WholeIsStoredAsItIs", [] { return H5Tcopy(H5T_IEEE_F32LE); }, NBIT, -1, 1},
    // Beyond a float's range or mantissa: the library converts, the
    // workers check every chunk first.
    {"NbitFloat64Mantissa16", [] { return reduced_float(H5T_IEEE_F64LE, 27, 16, 11, 16, 0, 1023); },
     NBIT, -1e300, 1e300, false},
    // Scale-offset integers: the fewest bits, a given number, a fill value.
    {"ScaleOffsetInt32", [] { return H5Tcopy(H5T_STD_I32LE); }, scale_offset(INTEGER, DEFAULT_BITS),
     -5000, 5000, true, true},
    {"ScaleOffsetUInt16BigEndian", [] { return H5Tcopy(H5T_STD_U16BE); },
     scale_offset(INTEGER, DEFAULT_BITS), 100, 60000, true, true},
    {"ScaleOffsetInt64", [] { return H5Tcopy(H5T_STD_I64LE); }, scale_offset(INTEGER, DEFAULT_BITS),
     -4e15, 4e15, true, true},
    {"ScaleOffsetInt8MinimumBits5", [] { return H5Tcopy(H5T_STD_I8LE); }, scale_offset(INTEGER, 5),
     -10, 20, true, true},
    {"ScaleOffsetInt32FullRange", [] { return H5Tcopy(H5T_STD_I32LE); },
     scale_offset(INTEGER, DEFAULT_BITS), -2.1e9, 2.1e9, true, true},
    {"ScaleOffsetUInt32AllEqual", [] { return H5Tcopy(H5T_STD_U32LE); },
     scale_offset(INTEGER, DEFAULT_BITS), 77, 77, true, true},
    {"ScaleOffsetInt16WithFill", [] { return H5Tcopy(H5T_STD_I16LE); },
     scale_offset(INTEGER, DEFAULT_BITS), -300, 300, true, true, -7},
    {"ScaleOffsetInt32BigEndianWithFill", [] { return H5Tcopy(H5T_STD_I32BE); },
     scale_offset(INTEGER, DEFAULT_BITS), -300, 300, true, true, 17},
    {"ScaleOffsetInt32BigEndianThenDeflated", [] { return H5Tcopy(H5T_STD_I32BE); },
     scale_offset_then(INTEGER, DEFAULT_BITS), -70000, 70000, true, true},
    // Scale-offset floats: rounded to so many decimal digits.
    {"ScaleOffsetFloat32Decimals0", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 0),
     -1000, 1000},
    {"ScaleOffsetFloat32Decimals3", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 3),
     -50, 50},
    {"ScaleOffsetFloat32Decimals6", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 6),
     0, 1},
    // A negative factor, which only H5Pset_filter sets: rounded to hundreds.
    {"ScaleOffsetFloat32NegativeDecimals", [] { return H5Tcopy(H5T_IEEE_F32LE); },
     scale_offset_by_filter(-2), -1e6, 1e6},
    {"ScaleOffsetFloat64Decimals4", [] { return H5Tcopy(H5T_IEEE_F64LE); }, scale_offset(DSCALE, 4),
     -1e4, 1e4},
    // Offsets of 33 to 50 bits.
    {"ScaleOffsetFloat64Decimals10", [] { return H5Tcopy(H5T_IEEE_F64LE); },
     scale_offset(DSCALE, 10), -10, 10},
    {"ScaleOffsetFloat64Decimals12", [] { return H5Tcopy(H5T_IEEE_F64BE); },
     scale_offset(DSCALE, 12), -100, 100},
    {"ScaleOffsetFloat32BigEndian", [] { return H5Tcopy(H5T_IEEE_F32BE); }, scale_offset(DSCALE, 2),
     -100, 100},
    {"ScaleOffsetFloat64BigEndian", [] { return H5Tcopy(H5T_IEEE_F64BE); }, scale_offset(DSCALE, 5),
     -10, 10},
    // Too wide a range to save a bit: stored as they are.
    {"ScaleOffsetFloat32TooWideToSave", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 9),
     -1000, 1000},
    {"ScaleOffsetFloat64BigEndianTooWideToSave", [] { return H5Tcopy(H5T_IEEE_F64BE); },
     scale_offset(DSCALE, 17), -1000, 1000},
    // A NaN among a chunk's values makes its offsets 64 bits wide, which
    // the library reads as the elements themselves.
    {"ScaleOffsetFloat32WithANaN", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 2),
     -10, 10, true, false, NAN, true},
    {"ScaleOffsetFloat32WithFill", [] { return H5Tcopy(H5T_IEEE_F32LE); }, scale_offset(DSCALE, 2),
     -10, 10, true, false, 2.5},
    {"ScaleOffsetFloat64BigEndianWithFill", [] { return H5Tcopy(H5T_IEEE_F64BE); },
     scale_offset(DSCALE, 0), -10, 10, true, false, -2.5},
    {"ScaleOffsetFloat64WithFillThenDeflated", [] { return H5Tcopy(H5T_IEEE_F64LE); },
     scale_offset_then(DSCALE, 3), -10, 10, true, false, -1.25},
    // szip, nearest-neighbour and entropy coding, any type.
    {"SzipNearestNeighbourFloat32", [] { return H5Tcopy(H5T_IEEE_F32LE); },
     szip(H5_SZIP_NN_OPTION_MASK, 8), -1e3, 1e3},
    {"SzipEntropyCodingInt16BigEndian", [] { return H5Tcopy(H5T_STD_I16BE); },
     szip(H5_SZIP_EC_OPTION_MASK, 16), -3e4, 3e4, true, true},
    {"SzipFloat64", [] { return H5Tcopy(H5T_IEEE_F64LE); }, szip(H5_SZIP_NN_OPTION_MASK, 16), -1, 1},
    // Every size of block, pixels of fewer bits than their bytes, scanlines
    // of whole blocks and padded ones, several a chunk.
    {"SzipTwoPixelsABlockInt8ManyScanlines", [] { return H5Tcopy(H5T_STD_I8LE); },
     szip(H5_SZIP_NN_OPTION_MASK, 2), -100, 100, true, true, NAN, false, 600},
    {"SzipTenPixelsABlockInt16Precision12", [] { return integer(H5T_STD_I16LE, 12, 0); },
     szip(H5_SZIP_EC_OPTION_MASK, 10), -2000, 2000, true, true},
    {"SzipInt32Precision20BigEndian", [] { return integer(H5T_STD_I32BE, 20, 0); },
     szip(H5_SZIP_NN_OPTION_MASK, 32), -5e5, 5e5, true, true, NAN, false, 1000},
    {"SzipUInt64FourPixelsABlock", [] { return H5Tcopy(H5T_STD_U64LE); },
     szip(H5_SZIP_EC_OPTION_MASK, 4), 0, 1e15, true, true, NAN, false, 700},
    {"SzipFloat64PaddedScanline", [] { return H5Tcopy(H5T_IEEE_F64BE); },
     szip(H5_SZIP_NN_OPTION_MASK, 14), -1e3, 1e3, true, false, NAN, false, 1000},
    // Integers whose every bit is kept: stored as they are, no header.
    {"ScaleOffsetInt16AllBitsKept", [] { return H5Tcopy(H5T_STD_I16LE); }, scale_offset(INTEGER, 16),
     -3e4, 3e4, true, true},
    {"ScaleOffsetInt8AllBitsKept", [] { return H5Tcopy(H5T_STD_I8LE); }, scale_offset(INTEGER, 8),
     -100, 100, true, true},
    {"ScaleOffsetInt64AllBitsKeptThenDeflated", [] { return H5Tcopy(H5T_STD_I64BE); },
     scale_offset_then(INTEGER, 64), -4e15, 4e15, true, true},
    // A NaN first, where the writer defined a fill value: the library
    // reads that chunk as the fill.
    {"ScaleOffsetFloat32WithANaNAndAFill", [] { return H5Tcopy(H5T_IEEE_F32LE); },
     scale_offset(DSCALE, 2), -10, 10, true, false, 2.5, true},
};

INSTANTIATE_TEST_SUITE_P(Forms, LibraryFilters, testing::ValuesIn(forms),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
