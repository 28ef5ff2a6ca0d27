// Blosc and bitshuffle as h5py users write them (hdf5plugin, through
// Debian's plugins for the serial HDF5), undone by the program's workers:
// every table equals the library's read of the same files.
#include "own_read_check.h"
#include "snapshot_fixture.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class BlockCodecs : public testing::TestWithParam<const char *> {};

TEST_P(BlockCodecs, EqualTheLibrarysRead)
{
    ScratchDirectory dir;
    const std::string command = "/usr/bin/python3 '" WRITE_WITH_PLUGINS "' '" + dir.path.string() +
                                "' " + GetParam();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    expect_the_librarys_tables(dir, 24, GetParam());
    // The program's own to undo, plugin or not.
    const RunResult found = run_in(dir, "env -u HDF5_PLUGIN_PATH '" TRACER_READER "'");
    const RunResult lacking = run_in(dir, "env HDF5_PLUGIN_PATH=/nonexistent '" TRACER_READER "'");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(lacking.status, 0) << lacking.err;
    EXPECT_EQ(lacking.out, found.out);
}

const char *const forms[] = {
    "bitshuffle", "bitshuffle-lz4", "bitshuffle-lz4-blocks-of-16", "bitshuffle-lz4-fletcher32",
    "blosc-lz4-shuffle", "blosc-blosclz", "blosc-lz4hc-bitshuffle", "blosc-zlib",
    "blosc-zstd-bitshuffle", "blosc-level-0", "bitshuffle-zstd", "bitshuffle-lz4-large-chunks",
    "bitshuffle-blocks-of-16-in-104", "bitshuffle-blocks-of-32-uncompressed",
};

INSTANTIATE_TEST_SUITE_P(Forms, BlockCodecs, testing::ValuesIn(forms), [](const auto &info) {
    std::string name = info.param;
    std::erase(name, '-');
    return name;
});

}  // namespace
