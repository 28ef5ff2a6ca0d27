// The sample writer's command line: what it says, and what it refuses.
#include <gtest/gtest.h>

#include "snapshot_fixture.h"

namespace {

// The expected words are substrings, each searched for on its own, so their order and the text
// around them are free, while the exit status has to match exactly.
struct CommandCase {
    const char *name;
    std::string arguments;
    int status;
    std::vector<std::string> out_words, err_words;
    // Stays false for help, which exits 0 yet leaves no files: success alone does not imply a
    // pair.
    bool writes = false;  // the pair
};

void PrintTo(const CommandCase &value, std::ostream *out) { *out << value.name; }

// Rejected options expect status 2, an unusable directory status 1. DirectoryIsAFile needs no
// setup: the shell in run_in creates stdout.txt for the redirection before the program starts, so
// the name already belongs to a regular file.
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
};

class SampleWriter : public testing::TestWithParam<CommandCase> {};

TEST_P(SampleWriter, SaysWhatItDoesAndRefusesWhatWouldBeIgnored)
{
    ScratchDirectory dir;
    // The program's path is quoted but the arguments are not, so the shell splits them into
    // separate words.
    const RunResult run = run_in(dir, "'" MAKE_SNAPSHOTS "' " + GetParam().arguments);

    EXPECT_EQ(run.status, GetParam().status) << run.err;
    for (const std::string &words : GetParam().out_words)
        EXPECT_NE(run.out.find(words), std::string::npos) << "missing: " << words << "\n" << run.out;
    for (const std::string &words : GetParam().err_words)
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\n" << run.err;
    if (GetParam().status == 0) {
        EXPECT_EQ(run.err, "");
    }
    // A refused command writes nothing.
    EXPECT_EQ(fs::exists(dir / FIRST_SNAPSHOT), GetParam().writes);
    // Both names are checked, so half a pair fails the test whichever outcome is expected.
    EXPECT_EQ(fs::exists(dir / SECOND_SNAPSHOT), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, SampleWriter, testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
