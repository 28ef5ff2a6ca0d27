// Filters that the library takes from plugins: read where a plugin provides
// them, a plain report before anything is read where none does.
#include "common.h"
#include "read_input.h"
#include "snapshot_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include <gtest/gtest.h>

namespace {

// Debian's plugins: this HDF5's own directory, and the serial HDF5's.
const std::string PLUGINS = "/usr/lib/" ARCHITECTURE "/hdf5/openmpi/plugins";
const std::string SERIAL_PLUGINS = "/usr/lib/" ARCHITECTURE "/hdf5/serial/plugins";

// A filter of the test's own, which no plugin provides.
constexpr H5Z_filter_t UNKNOWN_FILTER = 40001;

size_t pass_through(unsigned, size_t, const unsigned[], size_t bytes, size_t *, void **)
{
    return bytes;
}

constexpr hsize_t ENTRIES = 1000;

// Writes the known pair of ENTRIES a field, every field in chunks of 100 of
// `file_type`, filtered by `filter` (with its parameters `values`) as h5py
// adds filters: optional, so that a chunk it can't shrink is stored as it is.
void write_filtered_pair(const ScratchDirectory &dir, hid_t file_type, H5Z_filter_t filter,
                         const std::vector<unsigned> &values = {})
{
    constexpr hsize_t chunk = 100;
    for (int s = 0; s < 2; s++) {
        const hid_t file = create_snapshot(dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT));
        for (int j = 0; j < 12; j++) {
            std::vector<float> known(ENTRIES);
            for (hsize_t i = 0; i < ENTRIES; i++)
                known[i] = known_value(s, j, i);
            const hid_t space = H5Screate_simple(1, &ENTRIES, nullptr);
            const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_chunk(properties, 1, &chunk);
            H5Pset_filter(properties, filter, H5Z_FLAG_OPTIONAL, values.size(), values.data());
            const hid_t dataset = H5Dcreate2(file, FIELD_NAMES[j], file_type, space, H5P_DEFAULT,
                                             properties, H5P_DEFAULT);
            require(dataset >= 0 && H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, known.data()) >= 0 &&
                        H5Dclose(dataset) >= 0,
                    "can't write a field filtered by " + std::to_string(filter));
            H5Pclose(properties);
            H5Sclose(space);
        }
        require(H5Fclose(file) >= 0, "can't write a pair filtered by " + std::to_string(filter));
    }
}

// Whether the first chunk of the first field is stored filtered.
bool first_chunk_filtered(const ScratchDirectory &dir)
{
    const hid_t file = H5Fopen((dir / FIRST_SNAPSHOT).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(file, FIELD_NAMES[0], H5P_DEFAULT);
    const hsize_t origin = 0;
    unsigned mask = 1;
    haddr_t address = HADDR_UNDEF;
    hsize_t bytes = 0;
    H5Dget_chunk_info_by_coord(dataset, &origin, &mask, &address, &bytes);
    H5Dclose(dataset);
    H5Fclose(file);
    return mask == 0 && bytes > 0;
}

std::string missing_report(H5Z_filter_t filter, const std::string &name, const std::string &remedy)
{
    return "\tDataset \"xcoord\" in snapshot file \"tracers_015_0.h5\" is compressed with filter " +
           std::to_string(filter) + " (" + name + "), which this HDF5 can't undo: " + remedy +
           "\n\n";
}

void expect_missing_report(const RunResult &run, const std::string &report)
{
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Input files tracers_015_0.h5, tracers_016_0.h5, -100\nSize of dataset = " +
                           std::to_string(ENTRIES) + "\n0 xcoord\n");
    ASSERT_GE(run.err.size(), report.size());
    EXPECT_EQ(run.err.substr(run.err.size() - report.size()), report) << run.err;
}

}  // namespace

// Doubles of a 40-bit mantissa are the library's to convert, and so to
// undo LZF for; small values of them LZF shrinks.
TEST(MissingFilter, LzfWithoutItsPluginNamesThePackage)
{
    ScratchDirectory dir;
    register_lzf_filter();
    const hid_t mantissa40 = H5Tcopy(H5T_IEEE_F64LE);
    H5Tset_fields(mantissa40, 51, 40, 11, 0, 40);
    H5Tset_precision(mantissa40, 52);
    write_filtered_pair(dir, mantissa40, LZF_FILTER_ID);
    H5Tclose(mantissa40);
    ASSERT_TRUE(first_chunk_filtered(dir));

    const RunResult run = run_in(dir, "env HDF5_PLUGIN_PATH=/nonexistent '" TRACER_READER "'");

    expect_missing_report(run, missing_report(LZF_FILTER_ID, "LZF", "install Debian's hdf5-plugin-lzf"));
}

TEST(MissingFilter, OfNoPluginNamesThePluginPath)
{
    const H5Z_class2_t own = {H5Z_CLASS_T_VERS, UNKNOWN_FILTER, 1, 1, "the test's own", nullptr,
                              nullptr, pass_through};
    ASSERT_GE(H5Zregister(&own), 0);
    ScratchDirectory dir;
    write_filtered_pair(dir, H5T_IEEE_F32LE, UNKNOWN_FILTER);

    const RunResult run = run_program(dir);

    expect_missing_report(
        run, missing_report(UNKNOWN_FILTER, "the test's own",
                            "set HDF5_PLUGIN_PATH to the directory of a plugin that provides it"));
}

class SerialPlugin : public testing::TestWithParam<H5Z_filter_t> {};

// Debian's BZip2 and LZ4 plugins are built for the serial HDF5; this one
// loads them from their directory, which the program has the library look
// in by itself unless HDF5_PLUGIN_PATH names others.
TEST_P(SerialPlugin, ServesThisHDF5ThroughThePluginPath)
{
    const H5Z_filter_t filter = GetParam();
    if (!fs::exists(SERIAL_PLUGINS + (filter == 307 ? "/libh5bz2.so" : "/libh5lz4.so")))
        GTEST_SKIP() << "hdf5-filter-plugin is not installed";
    ASSERT_GE(H5PLappend(SERIAL_PLUGINS.c_str()), 0);
    ScratchDirectory dir;
    write_filtered_pair(dir, H5T_IEEE_F32LE, filter);
    ASSERT_TRUE(first_chunk_filtered(dir));

    const RunResult found = run_in(dir, "env HDF5_PLUGIN_PATH=" + PLUGINS + ":" + SERIAL_PLUGINS +
                                            " '" TRACER_READER "'");
    const RunResult by_itself = run_in(dir, "env -u HDF5_PLUGIN_PATH '" TRACER_READER "'");
    const RunResult lacking = run_in(dir, "env HDF5_PLUGIN_PATH=" + PLUGINS + " '" TRACER_READER "'");

    // LZ4 and BZip2 are the program's own to undo, plugin or not.
    for (const RunResult &run : {found, by_itself, lacking}) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_account(ENTRIES, -100) + "23.000000\n");
        EXPECT_EQ(run.err, "");
    }
}

// The tables as the library reads the pair in `dir`, and as the program
// does, with the number of fields the program read itself.
struct Reads {
    std::vector<float> library[2], own[2];
    int own_fields;
};

Reads read_both_ways(const ScratchDirectory &dir)
{
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    Param.ReadLimit = -100;
    Reads reads;
    for (const bool library : {true, false}) {
        set_library_read_only(library);
        testing::internal::CaptureStdout();
        read_input();
        testing::internal::GetCapturedStdout();
        for (int s = 0; s < 2; s++)
            (library ? reads.library : reads.own)[s].assign(snapshot_table(s),
                                                            snapshot_table(s) + 12 * ENTRIES);
    }
    reads.own_fields = fields_read_by_the_program();
    fs::current_path(previous);
    return reads;
}

// LZ4 and BZip2 the program undoes itself, as the plugins do: LZ4 in
// blocks of the chunk's size and of 256 bytes (a chunk of 400 in two and a
// short one), BZip2 in blocks of 900 kB and of 100 kB.
TEST_P(SerialPlugin, ChunksAreTheProgramsOwnToUndo)
{
    const H5Z_filter_t filter = GetParam();
    if (!fs::exists(SERIAL_PLUGINS + (filter == 307 ? "/libh5bz2.so" : "/libh5lz4.so")))
        GTEST_SKIP() << "hdf5-filter-plugin is not installed";
    ASSERT_GE(H5PLappend(SERIAL_PLUGINS.c_str()), 0);
    for (const std::vector<unsigned> &values :
         {std::vector<unsigned>{}, filter == 307 ? std::vector<unsigned>{1} : std::vector<unsigned>{256}}) {
        ScratchDirectory dir;
        write_filtered_pair(dir, H5T_IEEE_F32LE, filter, values);
        ASSERT_TRUE(first_chunk_filtered(dir));
        const Reads reads = read_both_ways(dir);
        EXPECT_EQ(reads.own_fields, 2 * 12);
        for (int s = 0; s < 2; s++)
            EXPECT_EQ(reads.own[s], reads.library[s]) << "snapshot " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, SerialPlugin, testing::Values(307, 32004),
                         [](const auto &info) { return info.param == 307 ? "BZip2" : "LZ4"; });

namespace {

constexpr H5Z_filter_t FAST_MATH_FILTER = 32500;

// Field j's entry i of snapshot s: a float subnormal, which a thread in
// flush-to-zero or denormals-are-zero mode takes or makes as zero.
float subnormal_value(int s, int j, hsize_t i)
{
    return std::ldexp(1.0f, -149) * static_cast<float>(1 + 100 * s + 7 * j + static_cast<int>(i));
}

// A pair whose first field the library reads through the fast-math plugin
// (in chunks), and whose other fields hold subnormals, stored as doubles
// (converted by the program's workers) or as floats.
void write_fast_math_pair(const ScratchDirectory &dir)
{
    const H5Z_class2_t stand_in = {H5Z_CLASS_T_VERS, FAST_MATH_FILTER, 1, 1, "fast math",
                                   nullptr, nullptr, pass_through};
    require(H5Zregister(&stand_in) >= 0, "can't register the fast-math filter to write");
    for (int s = 0; s < 2; s++) {
        const hid_t file = create_snapshot(dir / (s == 0 ? FIRST_SNAPSHOT : SECOND_SNAPSHOT));
        for (int j = 0; j < 12; j++) {
            std::vector<float> values(ENTRIES);
            for (hsize_t i = 0; i < ENTRIES; i++)
                values[i] = j == 0 ? known_value(s, j, i) : subnormal_value(s, j, i);
            const hid_t space = H5Screate_simple(1, &ENTRIES, nullptr);
            const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            if (j == 0) {
                const hsize_t chunk = 100;
                H5Pset_chunk(properties, 1, &chunk);
                H5Pset_filter(properties, FAST_MATH_FILTER, H5Z_FLAG_OPTIONAL, 0, nullptr);
            }
            const hid_t dataset =
                H5Dcreate2(file, FIELD_NAMES[j], j % 2 == 1 ? H5T_IEEE_F64LE : H5T_IEEE_F32LE,
                           space, H5P_DEFAULT, properties, H5P_DEFAULT);
            require(dataset >= 0 && H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, values.data()) >= 0 &&
                        H5Dclose(dataset) >= 0,
                    "can't write a field of the fast-math pair");
            H5Pclose(properties);
            H5Sclose(space);
        }
        require(H5Fclose(file) >= 0, "can't write the fast-math pair");
    }
    require(H5Zunregister(FAST_MATH_FILTER) >= 0, "can't unregister the fast-math filter");
}

std::string fast_math_account()
{
    std::string account = "Input files tracers_015_0.h5, tracers_016_0.h5, -100\nSize of dataset = " +
                          std::to_string(ENTRIES) + "\n";
    for (int s = 0; s < 2; s++)
        for (int j = 0; j < 12; j++) {
            const auto value = [&](hsize_t i) {
                return static_cast<double>(j == 0 ? known_value(s, j, i) : subnormal_value(s, j, i));
            };
            char lines[256];
            snprintf(lines, sizeof lines, "%d %s\n=====> %e  ==  %e\n", j, FIELD_NAMES[j], value(0),
                     value(ENTRIES - 1));
            account += lines;
        }
    return account + "23.000000\n";
}

}  // namespace

// A plugin that sets flush-to-zero and denormals-are-zero when it is loaded
// changes neither the tables, nor the account's subnormals, nor its host's
// own modes after the read.
TEST(FloatEnvironment, IsTheReadsOwnWhateverAPluginSets)
{
    ScratchDirectory dir;
    write_fast_math_pair(dir);

    const RunResult run =
        run_in(dir, "env HDF5_PLUGIN_PATH=" FAST_MATH_PLUGIN_DIR " '" TRACER_READER "'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fast_math_account());

    ASSERT_GE(H5PLappend(FAST_MATH_PLUGIN_DIR), 0);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    Param.ReadLimit = -100;
    set_worker_threads(3);
    const unsigned host_modes = _mm_getcsr();
    testing::internal::CaptureStdout();
    read_input();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(_mm_getcsr(), host_modes);
    fs::current_path(previous);
    for (int s = 0; s < 2; s++)
        for (int j = 1; j < 12; j++)
            for (hsize_t i = 0; i < ENTRIES; i += ENTRIES - 1) {
                const float read = snapshot_table(s)[j * ENTRIES + i], stored = subnormal_value(s, j, i);
                EXPECT_EQ(memcmp(&read, &stored, sizeof read), 0) << FIELD_NAMES[j] << " " << i;
            }
}
