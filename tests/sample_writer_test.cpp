// The sample writer's command line: what it says, and what it refuses.
#include <algorithm>

#include <gtest/gtest.h>

#include "snapshot_fixture.h"

namespace {

// Runs the snapshot writer through the shell in scratch directories and judges it by exit status,
// captured output and the files left behind. Two tests read the HDF5 files back: one compares a
// series with the default pair, the other compares row datasets with the per-axis fields. A table
// of command lines drives the third test, which looks for expected phrases and checks whether the
// pair exists. The tests share no files.
struct CommandCase {
    const char *name;
    std::string arguments;
    int status;
    std::vector<std::string> out_words, err_words;
    // Kept apart from the status because success need not leave files: --help exits with 0 and
    // writes none.
    bool writes = false;  // the pair
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const CommandCase &value, std::ostream *out) { *out << value.name; }

// A usage error expects status 2, an unusable directory 1. The stdout.txt row relies on run_in:
// the shell's redirection creates that file before the writer starts, so the path exists but is no
// directory.
const CommandCase command_cases[] = {
    {"Help", "--help", 0,
     {"usage: make_tracer_snapshots ", "(default 100000)", "(default .)", "(default float32)",
      "(default contiguous)", "(default 262144)", "(default shuffle-deflate)"},
     {}},
    {"FiltersWithoutChunks", "--filters lzf", 2, {},
     {"make_tracer_snapshots: --filters applies to chunked snapshots only: add --layout "
      "chunked\n", "usage: make_tracer_snapshots "}},
    {"ChunkEntriesOfAContiguousPair", "--layout contiguous --chunk-entries 64", 2, {},
     {"--chunk-entries applies to chunked snapshots only"}},
    {"DirectoryMissing", "--dir no/such/place", 1, {},
     {"make_tracer_snapshots: can't write in \"no/such/place\": no such directory\n"}},
    {"DirectoryIsAFile", "--dir stdout.txt", 1, {}, {"it is not a directory\n"}},
    {"UnknownType", "--type float128", 2, {}, {"unknown value for --type: float128"}},
    {"ChunkedWithFilters", "--tracers 10 --layout chunked --chunk-entries 4 --filters lzf", 0,
     {"10 tracers", "chunked, filters lzf"}, {}, true},
    {"SnapshotsBackwards", "--snapshots 16:15", 2, {}, {"not a range of snapshots"}},
    {"SnapshotsOfFourDigits", "--snapshots 15:1000", 2, {}, {"not a range of snapshots"}},
};

// A series, one step apart, with identifiers the same in each file; its
// first pair is the pair the writer writes by default.
TEST(SampleWriter, WritesASeriesOfConsecutiveSnapshots)
{
    // Separate directories, since both commands write files of the same names.
    ScratchDirectory series, pair;
    ASSERT_EQ(run_in(series, "'" MAKE_SNAPSHOTS "' --tracers 50 --snapshots 15:18 --ids").status, 0);
    ASSERT_EQ(run_in(pair, "'" MAKE_SNAPSHOTS "' --tracers 50").status, 0);
    for (const char *name : {"tracers_015_0.h5", "tracers_016_0.h5", "tracers_017_0.h5",
                             "tracers_018_0.h5"})
        ASSERT_TRUE(fs::exists(series / name)) << name;
    // Only the two ends of the series are compared, 015 and 018.
    std::vector<int64_t> ids[2];
    for (int k = 0; k < 2; k++) {
        const hid_t file = H5Fopen((series / (k == 0 ? "tracers_015_0.h5" : "tracers_018_0.h5")).c_str(),
                                   H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t dataset = H5Dopen2(file, "ids", H5P_DEFAULT);
        // Sized before the read: H5S_ALL transfers the whole dataset into this buffer.
        ids[k].resize(50);
        ASSERT_GE(H5Dread(dataset, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, ids[k].data()), 0);
        H5Dclose(dataset);
        H5Fclose(file);
    }
    EXPECT_EQ(ids[0], ids[1]);
    std::vector<int64_t> sorted = ids[0];
    // Sorting a copy leaves the stored order unasserted: the identifiers must be 2^40 to 2^40 +
    // 49, each once, values too large for 32 bits.
    std::sort(sorted.begin(), sorted.end());
    for (int64_t i = 0; i < 50; i++)
        EXPECT_EQ(sorted[static_cast<size_t>(i)], (int64_t{1} << 40) + i);
    // The pair's positions, as the series' first two hold them.
    const std::string run_pair = "'" TRACER_READER "'";
    // The reader prints the first and last value of a field, so equal output compares those ends,
    // not the entries between.
    const RunResult of_series = run_in(series, run_pair), of_pair = run_in(pair, run_pair);
    EXPECT_EQ(of_series.out, of_pair.out);
}

// With --vectors, "pos" and "vel" hold each tracer's coordinates and
// velocities as rows of three, in the snapshot's type and layout.
TEST(SampleWriter, WritesPositionsAndVelocitiesAsRowsOfThree)
{
    ScratchDirectory dir;
    ASSERT_EQ(run_in(dir, "'" MAKE_SNAPSHOTS "' --tracers 70 --vectors --layout chunked "
                          "--chunk-entries 16 --type float64").status, 0);
    const hid_t file = H5Fopen((dir / FIRST_SNAPSHOT).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // The order matters: axes[v][a] names the field expected in column a.
    const char *axes[2][3] = {{"xcoord", "ycoord", "zcoord"}, {"xvelocity", "yvelocity", "zvelocity"}};
    for (int v = 0; v < 2; v++) {
        const hid_t rows = H5Dopen2(file, v == 0 ? "pos" : "vel", H5P_DEFAULT);
        const hid_t space = H5Dget_space(rows), type = H5Dget_type(rows);
        const hid_t properties = H5Dget_create_plist(rows);
        hsize_t dims[2] = {0, 0}, chunk[2] = {0, 0};
        // The call returns the rank, so a dataset that is not two-dimensional stops the test here.
        ASSERT_EQ(H5Sget_simple_extent_dims(space, dims, nullptr), 2);
        EXPECT_EQ(dims[0], 70u);
        EXPECT_EQ(dims[1], 3u);
        // --chunk-entries counts rows: 70 rows in chunks of 16 by 3 take five chunks, the last
        // with 6 rows in use.
        ASSERT_EQ(H5Pget_chunk(properties, 2, chunk), 2);
        EXPECT_EQ(chunk[0], 16u);
        EXPECT_EQ(chunk[1], 3u);
        // H5Tequal is negative on failure, so only a positive result means equal types.
        EXPECT_GT(H5Tequal(type, H5T_IEEE_F64LE), 0);
        // Rows lie one after another: tracer 2's second coordinate is values[3 * 2 + 1], entry 7.
        std::vector<double> values(3 * 70), axis(70);
        ASSERT_GE(H5Dread(rows, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        for (int a = 0; a < 3; a++) {
            const hid_t field = H5Dopen2(file, axes[v][a], H5P_DEFAULT);
            ASSERT_GE(H5Dread(field, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, axis.data()), 0);
            H5Dclose(field);
            for (size_t i = 0; i < 70; i++)
                ASSERT_EQ(values[3 * i + static_cast<size_t>(a)], axis[i]) << axes[v][a] << " " << i;
        }
        H5Pclose(properties);
        H5Tclose(type);
        H5Sclose(space);
        H5Dclose(rows);
    }
    H5Fclose(file);
}

// Adds only the parameter; its runs are listed under CommandLine/SampleWriter, apart from the
// plain tests above.
class SampleWriter : public testing::TestWithParam<CommandCase> {};

TEST_P(SampleWriter, SaysWhatItDoesAndRefusesWhatWouldBeIgnored)
{
    // Fresh for each row, so the existence checks below see only this run's files.
    ScratchDirectory dir;
    const RunResult run = run_in(dir, "'" MAKE_SNAPSHOTS "' " + GetParam().arguments);

    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // Phrases may appear in any order, and an empty list checks nothing.
    for (const std::string &words : GetParam().out_words)
        EXPECT_NE(run.out.find(words), std::string::npos) << "missing: " << words << "\n" << run.out;
    for (const std::string &words : GetParam().err_words)
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\n" << run.err;
    // Success must leave standard error empty.
    if (GetParam().status == 0) {
        EXPECT_EQ(run.err, "");
    }
    // A refused command writes nothing.
    EXPECT_EQ(fs::exists(dir / FIRST_SNAPSHOT), GetParam().writes);
    // Both names are checked, so half a pair fails either way.
    EXPECT_EQ(fs::exists(dir / SECOND_SNAPSHOT), GetParam().writes);
}

// Row names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(CommandLine, SampleWriter, testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
