// Filter parameters and element types that contradict one another, or that
// their filter does not allow: each is the one report that names it, before
// any chunk is read by the program or the library, never a crash, a memory
// error or a value the file does not store. And the forms of valid writers
// that read as the library reads them.
#include "damaged_files.h"
#include "decode/chunk_filters.h"
#include "own_read_check.h"
#include "report.h"
#include "snapshot_fixture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr hsize_t ENTRIES = 200, CHUNK = 50;

// How every field of a pair is stored.
struct FieldForm {
    std::function<hid_t()> type;
    std::function<void(hid_t properties)> filters;  // none: contiguous
    double fill = NAN;  // a fill value of the writer's own
};

// The known pair, every field of ENTRIES in `form` (chunks of CHUNK).
void write_pair(const ScratchDirectory &dir, const FieldForm &form)
{
    for (int s = 0; s < 2; s++) {
        const hid_t file = create_snapshot(dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT));
        for (int j = 0; j < 12; j++) {
            std::vector<double> values(ENTRIES);
            for (hsize_t i = 0; i < ENTRIES; i++)
                values[i] = std::fmod(known_value(s, j, i), 100.0) - 50;
            const hid_t space = H5Screate_simple(1, &ENTRIES, nullptr);
            const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            if (form.filters) {
                H5Pset_chunk(properties, 1, &CHUNK);
                form.filters(properties);
            }
            if (!std::isnan(form.fill))
                H5Pset_fill_value(properties, H5T_NATIVE_DOUBLE, &form.fill);
            const hid_t type = form.type();
            const hid_t dataset =
                H5Dcreate2(file, FIELD_NAMES[j], type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
            require(dataset >= 0 && H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, values.data()) >= 0 &&
                        H5Dclose(dataset) >= 0,
                    "can't write a field");
            H5Tclose(type);
            H5Pclose(properties);
            H5Sclose(space);
        }
        require(H5Fclose(file) >= 0, "can't write a pair");
    }
}

std::string le32(uint32_t value)
{
    return std::string(little_endian(value), 0, 4);
}

// Where filter `filter` of `field` stands in the file's own pipeline
// message (version 1: each filter's id, name length, flags and count, its
// name padded to eight bytes, then its values), and its values' count.
size_t pipeline_entry(const fs::path &path, const char *field, unsigned filter, size_t *count,
                      size_t *name_bytes)
{
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    const hid_t properties = H5Dget_create_plist(dataset);
    unsigned flags = 0, values[20] = {};
    *count = 20;
    char name[64] = "";
    const H5Z_filter_t id = H5Pget_filter2(properties, filter, &flags, count, values, sizeof name,
                                           name, nullptr);
    H5Pclose(properties);
    H5Dclose(dataset);
    H5Fclose(file);
    *name_bytes = name[0] == '\0' ? 0 : (strlen(name) + 1 + 7) / 8 * 8;
    const auto le16 = [](size_t v) { return std::string(le32(static_cast<uint32_t>(v)), 0, 2); };
    const std::string entry = le16(static_cast<size_t>(id)) + le16(*name_bytes) + le16(flags) +
                              le16(*count);
    const size_t at = file_text(path).find(entry, object_header(path, field));
    require(at != std::string::npos, "no pipeline entry of filter " + std::to_string(id));
    return at;
}

void patch_at(const fs::path &path, size_t at, const std::string &replacement)
{
    std::string bytes = file_text(path);
    bytes.replace(at, replacement.size(), replacement);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets parameter `index` of filter `filter` of `field` to `value`.
void set_parameter(const fs::path &path, const char *field, unsigned filter, size_t index,
                   uint32_t value)
{
    size_t count = 0, name_bytes = 0;
    const size_t at = pipeline_entry(path, field, filter, &count, &name_bytes);
    require(index < count, "no such parameter");
    patch_at(path, at + 8 + name_bytes + 4 * index, le32(value));
}

// Records `count` parameters for filter `filter` of `field`, its values kept.
void set_parameter_count(const fs::path &path, const char *field, unsigned filter, uint16_t count)
{
    size_t stored = 0, name_bytes = 0;
    const size_t at = pipeline_entry(path, field, filter, &stored, &name_bytes);
    patch_at(path, at + 6, std::string(le32(count), 0, 2));
}

hid_t copy_of(hid_t type) { return H5Tcopy(type); }

hid_t integer(hid_t base, size_t precision, size_t offset)
{
    const hid_t type = H5Tcopy(base);
    H5Tset_precision(type, precision);
    H5Tset_offset(type, offset);
    return type;
}

const auto F32 = [] { return copy_of(H5T_IEEE_F32LE); };
const auto I32 = [] { return copy_of(H5T_STD_I32LE); };

auto szip(unsigned options, unsigned pixels_a_block)
{
    return [=](hid_t properties) { H5Pset_szip(properties, options, pixels_a_block); };
}
const auto NBIT = [](hid_t properties) { H5Pset_nbit(properties); };
const auto SCALE_INTEGERS = [](hid_t properties) {
    H5Pset_scaleoffset(properties, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
};
// Plugins' filters, which this HDF5 can't apply: optional, as h5py adds
// them, the chunks are stored as they are, the parameters as given.
auto plugin(H5Z_filter_t filter, std::vector<unsigned> values)
{
    return [=](hid_t properties) {
        H5Pset_filter(properties, filter, H5Z_FLAG_OPTIONAL, values.size(), values.data());
    };
}

struct Damage {
    const char *name;
    FieldForm form;
    std::function<void(const fs::path &)> damage;  // to the second file's xcoord
    std::string report;  // the report's sentence
};

void PrintTo(const Damage &value, std::ostream *out) { *out << value.name; }

std::function<void(const fs::path &)> parameter(unsigned filter, size_t index, uint32_t value)
{
    return [=](const fs::path &path) { set_parameter(path, "xcoord", filter, index, value); };
}

const std::string SUBJECT = "Dataset \"xcoord\" in snapshot file \"tracers_016_0.h5\" ";

std::string filter_report(const std::string &why)
{
    return SUBJECT + "has damaged filter parameters: " + why + ": the file is damaged";
}

class DamagedParameters : public testing::TestWithParam<Damage> {};

TEST_P(DamagedParameters, AreReportedBeforeAnyChunkIsRead)
{
    const Damage &form = GetParam();
    ScratchDirectory dir;
    write_pair(dir, form.form);
    form.damage(dir / SECOND_SNAPSHOT);
    const RunResult run = run_program(dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    EXPECT_NE(run.err.find("\n\n\t" + form.report + "\n\n"), std::string::npos) << run.err;
    // The first file read whole; of the second, nothing but its size.
    EXPECT_EQ(run.out.find("1 xcoord"), std::string::npos) << run.out;
}

const auto NBIT_INT12 = [] { return integer(H5T_STD_I32LE, 12, 3); };
constexpr unsigned NN = H5_SZIP_NN_OPTION_MASK;

const Damage damages[] = {
    // szip: what libaec would overflow its buffers by, or decode otherwise.
    {"SzipNoPixelsABlock", {F32, szip(NN, 16)}, parameter(0, 1, 0),
     filter_report("its szip filter records 0 pixels a block, not an even number from 2 to 32")},
    {"SzipOddPixelsABlock", {F32, szip(NN, 16)}, parameter(0, 1, 33),
     filter_report("its szip filter records 33 pixels a block, not an even number from 2 to 32")},
    {"SzipNoPixelsAScanline", {F32, szip(NN, 16)}, parameter(0, 3, 0),
     filter_report("its szip filter records 0 pixels a scanline, not from one to 128 blocks of 16")},
    {"SzipBitsAPixelOfAnotherType", {F32, szip(NN, 16)}, parameter(0, 2, 16),
     filter_report("its szip filter records 16 bits a pixel, where the dataset's elements take 32")},
    {"SzipByteOrderOfAnotherType", {F32, szip(NN, 16)}, parameter(0, 0, 169 - 8 + 16),
     filter_report("its szip filter records another byte order than the dataset's little-endian "
                   "elements")},
    {"SzipOptionOfNoMeaning", {F32, szip(NN, 16)}, parameter(0, 0, 169 | 64),
     filter_report("its szip filter records options 0x40, which szip does not define")},
    // Scale-offset and n-bit: what they record of the type.
    {"ScaleOffsetElementSize", {I32, SCALE_INTEGERS}, parameter(0, 4, 1u << 31),
     filter_report("its scale-offset filter records elements of 2147483648 bytes, where the "
                   "dataset's have 4")},
    {"ScaleOffsetClass", {I32, SCALE_INTEGERS}, parameter(0, 3, 1),
     filter_report("its scale-offset filter records elements of class 1, where the dataset's "
                   "are integer")},
    {"ScaleOffsetSign", {I32, SCALE_INTEGERS}, parameter(0, 5, 0),
     filter_report("its scale-offset filter records unsigned integers, where the dataset's are "
                   "signed")},
    {"ScaleOffsetByteOrder", {I32, SCALE_INTEGERS}, parameter(0, 6, 1),
     filter_report("its scale-offset filter records another byte order than the dataset's "
                   "little-endian elements")},
    {"ScaleOffsetElementsAChunk", {I32, SCALE_INTEGERS}, parameter(0, 2, 49),
     filter_report("its scale-offset filter records 49 elements a chunk, where the dataset's "
                   "chunks hold 50")},
    {"NbitElementsAChunk", {NBIT_INT12, NBIT}, parameter(0, 2, 40),
     filter_report("its n-bit filter records 40 elements a chunk, where the dataset's chunks "
                   "hold 50")},
    {"NbitPrecision", {NBIT_INT12, NBIT}, parameter(0, 6, 13),
     filter_report("its n-bit filter records 13 bits at offset 3, where the dataset's elements "
                   "hold 12 at offset 3")},
    {"NbitElementSize", {NBIT_INT12, NBIT}, parameter(0, 4, 2),
     filter_report("its n-bit filter records elements of 2 bytes, where the dataset's have 4")},
    {"NbitClass", {NBIT_INT12, NBIT}, parameter(0, 3, 2),
     filter_report("its n-bit filter records a type of class 2, where the dataset's elements "
                   "are numbers")},
    {"NbitStoredAsItIs", {NBIT_INT12, NBIT}, parameter(0, 1, 1),
     filter_report("its n-bit filter records chunks stored as they are, where the dataset's "
                   "elements hold 12 bits")},
    {"NbitPackedWhole", {I32, NBIT}, parameter(0, 1, 0),
     filter_report("its n-bit filter records packed chunks, where the dataset's elements take "
                   "all 32 bits")},
    // Parameters that no decode uses but the library refuses.
    {"DeflateLevel", {F32, [](hid_t properties) { H5Pset_deflate(properties, 6); }},
     parameter(0, 0, 10), filter_report("its deflate filter records level 10, beyond 9")},
    {"ShuffleOfNoBytes",
     {F32, [](hid_t properties) {
          H5Pset_shuffle(properties);
          H5Pset_deflate(properties, 1);
      }},
     parameter(0, 0, 0), filter_report("its shuffle filter records elements of 0 bytes")},
    {"BloscCompressor", {F32, plugin(BLOSC_FILTER, {2, 2, 4, 200, 5, 1, 1})}, parameter(0, 6, 9),
     filter_report("its Blosc filter records compressor 9, which this Blosc does not have")},
    {"BloscWithoutItsParameters", {F32, plugin(BLOSC_FILTER, {2, 2, 4, 200, 5, 1, 1})},
     [](const fs::path &path) { set_parameter_count(path, "xcoord", 0, 2); },
     filter_report("its Blosc filter records 2 parameters, fewer than 4")},
    // The plugin takes an unknown compression for none, and the library
    // then reads past the shorter chunk it makes.
    {"BitshuffleCompressionOfNoMeaning", {F32, plugin(BITSHUFFLE_FILTER, {0, 3, 4, 0, 2})},
     parameter(0, 4, 31),
     filter_report("its bitshuffle filter records compression 31, which bitshuffle does not "
                   "define")},
    {"BitshuffleElementSize", {F32, plugin(BITSHUFFLE_FILTER, {0, 3, 4, 0, 2})},
     parameter(0, 2, 20),
     filter_report("its bitshuffle filter records elements of 20 bytes, where the dataset's "
                   "have 4")},
    // A byte of 1,029 bits: the library's conversion would write past its own.
    {"TypeOfMoreBitsThanItsBytes", {[] { return copy_of(H5T_STD_I8LE); }, nullptr},
     [](const fs::path &path) {
         patch_first(path, std::string("\x10\x08\x00\x00\x01\x00\x00\x00\x00\x00\x08\x00", 12),
                     object_header(path, "xcoord"),
                     std::string("\x10\x08\x00\x00\x01\x00\x00\x00\x00\x00\x05\x04", 12));
     },
     SUBJECT + "has a damaged element type: 1029 bits at offset 0 do not fit in its 1-byte "
               "elements: the file is damaged"},
};

INSTANTIATE_TEST_SUITE_P(Parameters, DamagedParameters, testing::ValuesIn(damages),
                         [](const auto &info) { return std::string(info.param.name); });

// A chunk stored with every filter skipped must hold the chunk's elements:
// the library, which reads this pipeline (two compressions), would read
// past the bytes it holds.
TEST(UnfilteredChunks, ThatAreShortAreReportedBeforeTheLibraryReads)
{
    ScratchDirectory dir;
    write_pair(dir, {F32, [](hid_t properties) {
                         H5Pset_deflate(properties, 1);
                         H5Pset_deflate(properties, 9);
                     }});
    const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "xcoord", H5P_DEFAULT);
    const hsize_t origin[1] = {0};
    const float few[3] = {1, 2, 3};
    ASSERT_GE(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0x3, origin, sizeof few, few), 0);
    H5Dclose(dataset);
    H5Fclose(file);
    const RunResult run = run_program(dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(ends_with_a_report(run.err)) << run.err;
    EXPECT_NE(run.err.find("\t" + SUBJECT + "stores 12 bytes for a chunk that skips every filter, "
                           "where its entries take 200: the file is damaged\n"),
              std::string::npos) << run.err;
}

}  // namespace

namespace {

// Overwrites the first chunk of the second file's xcoord with `stored`.
void write_first_chunk(const ScratchDirectory &dir, const std::vector<unsigned char> &stored)
{
    const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, "xcoord", H5P_DEFAULT);
    const hsize_t origin[1] = {0};
    require(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin, stored.size(), stored.data()) >= 0 &&
                H5Dclose(dataset) >= 0 && H5Fclose(file) >= 0,
            "can't write a chunk");
}

std::vector<float> library_values(const ScratchDirectory &dir, const char *field)
{
    std::vector<float> values(ENTRIES);
    const hid_t file = H5Fopen((dir / SECOND_SNAPSHOT).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, field, H5P_DEFAULT);
    H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(dataset);
    H5Fclose(file);
    return values;
}

// A scale-offset chunk whose header gives its offsets no bits, where the
// writer defined a fill value: the library reads each entry as the fill.
TEST(ScaleOffsetChunks, OfNoBitsReadAsTheFillWhereOneIsDefined)
{
    ScratchDirectory dir;
    write_pair(dir, {I32, SCALE_INTEGERS, 17});
    std::vector<unsigned char> chunk(21);
    chunk[4] = 8;  // the minimum's bytes
    chunk[5] = 5;  // the minimum
    write_first_chunk(dir, chunk);
    ASSERT_EQ(library_values(dir, "xcoord")[0], 17.0f);
    expect_the_librarys_tables(dir, 24, "no bits, a fill");
}

}  // namespace
